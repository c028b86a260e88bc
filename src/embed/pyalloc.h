// Allocator hooks for CPython's memory domains.
//
// The tracking back-end serves every request from the C heap and records each
// live block in an `AllocationRegistry`, so that every release and resize is
// checked against what was handed out. A pointer we never handed out, or one
// released twice, stops the process: CPython would otherwise corrupt the heap.
//
// The hooks only build the CPython allocator records; installing them (and
// saving the allocators they replace) is the interpreter's job. The records'
// context points at the registry, which lives on the heap inside the hooks, so
// the hooks may be moved while installed but must outlive their installation.
#pragma once

#include "embed/allocator_backend.h"

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace vivireve {

// Every block handed to CPython is aligned to this many bytes.
inline constexpr std::size_t kTrackedAlignment = 16;

struct BlockLayout {
  std::size_t size = 0;
  std::size_t alignment = kTrackedAlignment;
  friend bool operator==(const BlockLayout&, const BlockLayout&) = default;
};

// Address -> layout of every live block, behind one mutex. A holder that stops
// the process fatally marks the registry broken first, so that any later use
// (a signal handler, another thread racing the abort) stops as well instead of
// reading a map left half-updated.
class AllocationRegistry {
public:
  class Locked;

  AllocationRegistry();
  AllocationRegistry(const AllocationRegistry&) = delete;
  AllocationRegistry& operator=(const AllocationRegistry&) = delete;

  // Each takes the mutex for the one operation.
  void record(void* address, std::size_t size);
  std::optional<BlockLayout> lookup(const void* address);
  std::optional<BlockLayout> forget(const void* address);
  std::size_t live_blocks();

  // One hold of the mutex across several steps, for the callbacks.
  Locked lock();

  bool broken() const { return broken_.load(std::memory_order_acquire); }

private:
  friend class Locked;
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  std::unordered_map<const void*, BlockLayout> blocks_;
};

class AllocationRegistry::Locked {
public:
  explicit Locked(AllocationRegistry& registry);
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  void record(void* address, std::size_t size);
  std::optional<BlockLayout> lookup(const void* address) const;
  std::optional<BlockLayout> forget(const void* address);
  std::size_t live_blocks() const { return registry_.blocks_.size(); }

  // Marks the registry broken, lets go of the mutex and stops the process.
  [[noreturn]] void stop(const char* message);

private:
  AllocationRegistry& registry_;
  std::unique_lock<std::mutex> hold_;
};

// The hooks one back-end contributes. With the default back-end everything is
// empty: CPython keeps its own allocators.
class AllocatorHooks {
public:
  AllocatorHooks() = default;
  AllocatorHooks(AllocatorHooks&& other) noexcept;
  AllocatorHooks& operator=(AllocatorHooks&& other) noexcept;
  AllocatorHooks(const AllocatorHooks&) = delete;
  AllocatorHooks& operator=(const AllocatorHooks&) = delete;
  ~AllocatorHooks() = default;

  static AllocatorHooks tracking();

  // The back-end that built these hooks; none when nothing is to be installed.
  std::optional<AllocatorBackend> backend() const { return backend_; }

  // Records ready for PyMem_SetAllocator / PyObject_SetArenaAllocator; their
  // context is the registry. None with the default back-end.
  const std::optional<PyMemAllocatorEx>& memory_allocator() const { return memory_; }
  const std::optional<PyObjectArenaAllocator>& arena_allocator() const { return arena_; }

  AllocationRegistry* registry() const { return registry_.get(); }

private:
  std::optional<PyMemAllocatorEx> memory_;
  std::optional<PyObjectArenaAllocator> arena_;
  std::unique_ptr<AllocationRegistry> registry_;
  std::optional<AllocatorBackend> backend_;
};

// Default: empty hooks. Tracking: a fresh registry and both records. The
// back-ends this build does not include stop the process.
AllocatorHooks make_allocator_hooks(AllocatorBackend backend);

// The callbacks CPython calls; `ctx` is the AllocationRegistry.
extern "C" {
void* tracking_malloc(void* ctx, std::size_t size);
void* tracking_calloc(void* ctx, std::size_t count, std::size_t element_size);
void* tracking_realloc(void* ctx, void* ptr, std::size_t new_size);
void tracking_free(void* ctx, void* ptr);
void tracking_arena_free(void* ctx, void* ptr, std::size_t size);
}

} // namespace vivireve
