#include "embed/pyalloc.h"

#include "support/fatal.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vivireve {
namespace {

// glibc's malloc aligns every block to 2 * sizeof(size_t), i.e. 16 bytes on
// 64-bit targets, and realloc accepts blocks from posix_memalign. There realloc
// keeps our alignment and may grow a block in place (mremap for large ones).
// Elsewhere we cannot rely on it and resize by allocate, copy and free.
#if defined(__GLIBC__) && UINTPTR_MAX > 0xffffffffu
constexpr bool kReallocKeepsAlignment = true;
#else
constexpr bool kReallocKeepsAlignment = false;
#endif

bool is_aligned(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % kTrackedAlignment == 0;
}

// posix_memalign rather than aligned_alloc: the latter requires the size to be
// a multiple of the alignment (and sanitizers enforce it).
void* heap_allocate(std::size_t size) {
  void* block = nullptr;
  if (posix_memalign(&block, kTrackedAlignment, size) != 0) return nullptr;
  return block;
}

void* heap_resize(void* block, [[maybe_unused]] std::size_t old_size, std::size_t new_size) {
  if constexpr (kReallocKeepsAlignment) {
    return std::realloc(block, new_size);
  } else {
    void* moved = heap_allocate(new_size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, old_size < new_size ? old_size : new_size);
    std::free(block);
    return moved;
  }
}

// A block's layout matters to heaps that free by size; the C heap does not
// need it, but the record was still checked on the way here.
void heap_release(void* block, const BlockLayout& /*layout*/) {
  std::free(block);
}

AllocationRegistry& registry_of(void* ctx) {
  if (ctx == nullptr) fatal("must not pass NULL pointer");
  return *static_cast<AllocationRegistry*>(ctx);
}

std::size_t at_least_one(std::size_t size) {
  return size == 0 ? 1 : size;
}

void release_tracked(void* ctx, void* ptr) {
  AllocationRegistry& tracked = registry_of(ctx);
  if (ptr == nullptr) return;
  AllocationRegistry::Locked registry = tracked.lock();
  std::optional<BlockLayout> layout = registry.forget(ptr);
  if (!layout) {
    char message[96];
    std::snprintf(message, sizeof message, "could not find allocated memory record: 0x%" PRIxPTR,
                  reinterpret_cast<std::uintptr_t>(ptr));
    registry.stop(message);
  }
  heap_release(ptr, *layout);
}

// Records a block just allocated. The record needs memory of its own; when
// there is none the block goes back and CPython sees an ordinary allocation
// failure instead of a C++ exception unwinding through its frames.
void* recorded_or_released(AllocationRegistry::Locked& registry, void* block,
                           std::size_t size) noexcept {
  if (block == nullptr) return nullptr;
  try {
    registry.record(block, size);
  } catch (const std::bad_alloc&) {
    std::free(block);
    return nullptr;
  }
  return block;
}

[[noreturn]] void unavailable_backend(const char* name) {
  char message[256];
  std::snprintf(message, sizeof message,
                "%s allocator requested but it isn't compiled into this build configuration; "
                "this build offers no way to include %s: choose the default or tracking "
                "allocator",
                name, name);
  fatal(message);
}

} // namespace

AllocationRegistry::AllocationRegistry() {
  blocks_.reserve(128);
}

AllocationRegistry::Locked AllocationRegistry::lock() {
  return Locked(*this);
}

void AllocationRegistry::record(void* address, std::size_t size) {
  lock().record(address, size);
}

std::optional<BlockLayout> AllocationRegistry::lookup(const void* address) {
  return lock().lookup(address);
}

std::optional<BlockLayout> AllocationRegistry::forget(const void* address) {
  return lock().forget(address);
}

std::size_t AllocationRegistry::live_blocks() {
  return lock().live_blocks();
}

AllocationRegistry::Locked::Locked(AllocationRegistry& registry)
    : registry_(registry), hold_(registry.mutex_) {
  if (registry_.broken()) {
    hold_.unlock();
    fatal("allocation registry used after a fatal stop broke its lock");
  }
}

void AllocationRegistry::Locked::record(void* address, std::size_t size) {
  registry_.blocks_.insert_or_assign(address, BlockLayout{size, kTrackedAlignment});
}

std::optional<BlockLayout> AllocationRegistry::Locked::lookup(const void* address) const {
  auto found = registry_.blocks_.find(address);
  if (found == registry_.blocks_.end()) return std::nullopt;
  return found->second;
}

std::optional<BlockLayout> AllocationRegistry::Locked::forget(const void* address) {
  auto found = registry_.blocks_.find(address);
  if (found == registry_.blocks_.end()) return std::nullopt;
  BlockLayout layout = found->second;
  registry_.blocks_.erase(found);
  return layout;
}

void AllocationRegistry::Locked::stop(const char* message) {
  registry_.broken_.store(true, std::memory_order_release);
  hold_.unlock();
  fatal(message);
}

AllocatorHooks::AllocatorHooks(AllocatorHooks&& other) noexcept
    : memory_(std::exchange(other.memory_, std::nullopt)),
      arena_(std::exchange(other.arena_, std::nullopt)), registry_(std::move(other.registry_)),
      backend_(std::exchange(other.backend_, std::nullopt)) {}

AllocatorHooks& AllocatorHooks::operator=(AllocatorHooks&& other) noexcept {
  if (this != &other) {
    memory_ = std::exchange(other.memory_, std::nullopt);
    arena_ = std::exchange(other.arena_, std::nullopt);
    registry_ = std::move(other.registry_);
    backend_ = std::exchange(other.backend_, std::nullopt);
  }
  return *this;
}

AllocatorHooks AllocatorHooks::tracking() {
  AllocatorHooks hooks;
  hooks.registry_ = std::make_unique<AllocationRegistry>();
  void* ctx = hooks.registry_.get();
  hooks.memory_ =
      PyMemAllocatorEx{ctx, tracking_malloc, tracking_calloc, tracking_realloc, tracking_free};
  hooks.arena_ = PyObjectArenaAllocator{ctx, tracking_malloc, tracking_arena_free};
  hooks.backend_ = AllocatorBackend::Tracking;
  return hooks;
}

AllocatorHooks make_allocator_hooks(AllocatorBackend backend) {
  switch (backend) {
  case AllocatorBackend::Default:
    return AllocatorHooks{};
  case AllocatorBackend::Tracking:
    return AllocatorHooks::tracking();
  case AllocatorBackend::Jemalloc:
    unavailable_backend("jemalloc");
  case AllocatorBackend::Mimalloc:
    unavailable_backend("mimalloc");
  case AllocatorBackend::Snmalloc:
    unavailable_backend("snmalloc");
  }
  fatal("make_allocator_hooks: unknown allocator back-end");
}

extern "C" {

void* tracking_malloc(void* ctx, std::size_t size) {
  AllocationRegistry::Locked registry = registry_of(ctx).lock();
  size = at_least_one(size);
  return recorded_or_released(registry, heap_allocate(size), size);
}

void* tracking_calloc(void* ctx, std::size_t count, std::size_t element_size) {
  AllocationRegistry::Locked registry = registry_of(ctx).lock();
  std::size_t size = 0;
  if (__builtin_mul_overflow(count, element_size, &size)) return nullptr;
  size = at_least_one(size);
  void* block = heap_allocate(size);
  if (block == nullptr) return nullptr;
  std::memset(block, 0, size);
  return recorded_or_released(registry, block, size);
}

void* tracking_realloc(void* ctx, void* ptr, std::size_t new_size) {
  AllocationRegistry::Locked registry = registry_of(ctx).lock();
  new_size = at_least_one(new_size);
  if (ptr == nullptr) return recorded_or_released(registry, heap_allocate(new_size), new_size);
  // Taken out before the resize (the old address means nothing after a
  // move) and put back if the heap refuses; the lock is held throughout.
  std::optional<BlockLayout> layout = registry.forget(ptr);
  if (!layout) registry.stop("memory address not tracked");
  void* moved = heap_resize(ptr, layout->size, new_size);
  // Either record needs memory of its own. Without it the registry could no
  // longer account for a live block (the old one kept after a failed resize,
  // or the new one after the old is gone), so the process stops.
  try {
    if (moved == nullptr) {
      registry.record(ptr, layout->size); // the old block stays as it was
      return nullptr;
    }
    if (!is_aligned(moved)) registry.stop("realloc returned a block below 16-byte alignment");
    registry.record(moved, new_size);
  } catch (const std::bad_alloc&) {
    registry.stop("memory exhausted");
  }
  return moved;
}

void tracking_free(void* ctx, void* ptr) {
  release_tracked(ctx, ptr);
}

void tracking_arena_free(void* ctx, void* ptr, std::size_t /*size*/) {
  release_tracked(ctx, ptr);
}

} // extern "C"

} // namespace vivireve
