#include "pe_loader/kernel_layer.h"
#include "support/ascii.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace vivireve::win {
namespace {

thread_local std::uint32_t last_error = ERROR_SUCCESS;

// One region VirtualAlloc made: its size and, per page, whether it can be
// read (what IsBadReadPtr answers).
struct Region {
  std::size_t size;
  std::vector<bool> readable;
};

// Every region not yet released, by start. Commit, decommit and protect act
// only inside one of them, so a bad address from an image never reaches
// memory that is not ours.
struct Regions {
  std::mutex lock;
  std::map<std::uintptr_t, Region> by_start;
};

Regions& regions() {
  static Regions instance;
  return instance;
}

std::atomic<std::size_t> heap_blocks{0};

// Fuzz builds follow every region with an inaccessible page that belongs to
// no region: a write past a region's end faults at once instead of changing a
// neighbouring mapping.
#if defined(VIVIREVE_GUARD_PAGES)
constexpr std::size_t kGuardPages = 1;
#else
constexpr std::size_t kGuardPages = 0;
#endif

int posix_protection(std::uint32_t protect) {
  switch (protect & 0xff) {
  case PAGE_READONLY:
    return PROT_READ;
  case PAGE_READWRITE:
  case PAGE_WRITECOPY:
    return PROT_READ | PROT_WRITE;
  case PAGE_EXECUTE:
    return PROT_EXEC;
  case PAGE_EXECUTE_READ:
    return PROT_READ | PROT_EXEC;
  case PAGE_EXECUTE_READWRITE:
  case PAGE_EXECUTE_WRITECOPY:
    return PROT_READ | PROT_WRITE | PROT_EXEC;
  default:
    return PROT_NONE;
  }
}

bool valid_protection(std::uint32_t protect) {
  const std::uint32_t base = protect & ~PAGE_NOCACHE;
  return base != 0 && (base & (base - 1)) == 0 && base <= PAGE_EXECUTE_WRITECOPY;
}

// [address, address + size) widened to whole pages; false on overflow or an
// empty range.
bool page_span(const void* address, std::size_t size, std::uintptr_t& start, std::size_t& length) {
  const std::uintptr_t page = page_size();
  const auto first = reinterpret_cast<std::uintptr_t>(address);
  if (size == 0 || first > UINTPTR_MAX - size || first + size > UINTPTR_MAX - page) return false;
  start = first & ~(page - 1);
  const std::uintptr_t end = (first + size + page - 1) & ~(page - 1);
  length = end - start;
  return true;
}

using RegionEntry = std::map<std::uintptr_t, Region>::iterator;

// The region holding all of [start, start + length), or the end. Requires
// the lock.
RegionEntry region_holding(Regions& table, std::uintptr_t start, std::size_t length) {
  auto after = table.by_start.upper_bound(start);
  if (after == table.by_start.begin()) return table.by_start.end();
  auto region = std::prev(after);
  const std::size_t offset = start - region->first;
  if (offset > region->second.size || length > region->second.size - offset) {
    return table.by_start.end();
  }
  return region;
}

// Gives whole pages [start, start + length) of a region `prot`. Requires the
// lock.
bool set_protection(RegionEntry region, std::uintptr_t start, std::size_t length, int prot) {
  if (mprotect(reinterpret_cast<void*>(start), length, prot) != 0) return false;
  const auto first = static_cast<std::ptrdiff_t>((start - region->first) / page_size());
  std::fill_n(region->second.readable.begin() + first, length / page_size(),
              (prot & PROT_READ) != 0);
  return true;
}

void* fail(std::uint32_t code) {
  last_error = code;
  return nullptr;
}

void* reserve(void* address, std::size_t size, std::uint32_t type, std::uint32_t protect) {
  const std::uintptr_t page = page_size();
  if (reinterpret_cast<std::uintptr_t>(address) % page != 0) return fail(ERROR_INVALID_ADDRESS);
  if (size > SIZE_MAX - (kGuardPages + 1) * page) return fail(ERROR_NOT_ENOUGH_MEMORY);
  const std::size_t length = (size + page - 1) & ~(page - 1);
  const std::size_t mapped_length = length + kGuardPages * page;
  const int prot = (type & MEM_COMMIT) != 0 ? posix_protection(protect) : PROT_NONE;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  // Never replace a mapping that is already there: the address is a wish.
  if (address != nullptr) flags |= MAP_FIXED_NOREPLACE;
  void* mapped = mmap(address, mapped_length, prot, flags, -1, 0);
  if (mapped == MAP_FAILED) {
    return fail(address != nullptr ? ERROR_INVALID_ADDRESS : ERROR_NOT_ENOUGH_MEMORY);
  }
  if (address != nullptr && mapped != address) { // a kernel without MAP_FIXED_NOREPLACE
    munmap(mapped, mapped_length);
    return fail(ERROR_INVALID_ADDRESS);
  }
  if (kGuardPages != 0 &&
      mprotect(static_cast<std::uint8_t*>(mapped) + length, kGuardPages * page, PROT_NONE) != 0) {
    munmap(mapped, mapped_length);
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  Regions& table = regions();
  std::lock_guard guard(table.lock);
  try {
    table.by_start.emplace(
        reinterpret_cast<std::uintptr_t>(mapped),
        Region{length, std::vector<bool>(length / page, (prot & PROT_READ) != 0)});
  } catch (const std::bad_alloc&) {
    munmap(mapped, mapped_length);
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  return mapped;
}

// The library table: entries never move, so a handle is an entry's address.
struct SystemLibrary {
  std::string name;
  SymbolResolver resolver;
  void* context;
  std::size_t loads = 0;
};

struct SystemLibraries {
  std::mutex lock;
  std::list<SystemLibrary> entries;
};

SystemLibraries& system_libraries() {
  static SystemLibraries instance;
  return instance;
}

// Windows compares DLL names without regard to case, whatever the locale.
bool same_library_name(const std::string& a, const char* b) {
  return equals_ascii_ignoring_case(a, b);
}

// Requires the table's lock.
SystemLibrary* find_library(SystemLibraries& table, const char* name) {
  for (SystemLibrary& entry : table.entries)
    if (same_library_name(entry.name, name)) return &entry;
  return nullptr;
}

// Requires the table's lock.
SystemLibrary* library_of(SystemLibraries& table, ModuleHandle module) {
  for (SystemLibrary& entry : table.entries)
    if (&entry == module) return &entry;
  return nullptr;
}

} // namespace

std::uint32_t GetLastError() {
  return last_error;
}

void SetLastError(std::uint32_t code) {
  last_error = code;
}

std::uint32_t page_size() {
  static const auto size = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void* VirtualAlloc(void* address, std::size_t size, std::uint32_t type, std::uint32_t protect) {
  if (size == 0 || (type & (MEM_RESERVE | MEM_COMMIT)) == 0 ||
      ((type & MEM_COMMIT) != 0 && !valid_protection(protect))) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if ((type & MEM_RESERVE) != 0) return reserve(address, size, type, protect);
  std::uintptr_t start = 0;
  std::size_t length = 0;
  if (!page_span(address, size, start, length)) return fail(ERROR_INVALID_ADDRESS);
  Regions& table = regions();
  std::lock_guard guard(table.lock);
  auto region = region_holding(table, start, length);
  if (region == table.by_start.end() ||
      !set_protection(region, start, length, posix_protection(protect))) {
    return fail(ERROR_INVALID_ADDRESS);
  }
  return address;
}

int VirtualFree(void* address, std::size_t size, std::uint32_t type) {
  Regions& table = regions();
  std::lock_guard guard(table.lock);
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  if (type == MEM_RELEASE) {
    auto region = table.by_start.find(start);
    if (size != 0 || region == table.by_start.end()) {
      last_error = region == table.by_start.end() ? ERROR_INVALID_ADDRESS : ERROR_INVALID_PARAMETER;
      return 0;
    }
    munmap(address, region->second.size + kGuardPages * page_size());
    table.by_start.erase(region);
    return 1;
  }
  std::uintptr_t first = 0;
  std::size_t length = 0;
  if (type != MEM_DECOMMIT || !page_span(address, size, first, length)) {
    last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  auto region = region_holding(table, first, length);
  if (region == table.by_start.end()) {
    last_error = ERROR_INVALID_ADDRESS;
    return 0;
  }
  // Private anonymous pages read as zeros again once committed anew.
  madvise(reinterpret_cast<void*>(first), length, MADV_DONTNEED);
  set_protection(region, first, length, PROT_NONE);
  return 1;
}

int VirtualProtect(void* address, std::size_t size, std::uint32_t protect) {
  std::uintptr_t start = 0;
  std::size_t length = 0;
  if (!valid_protection(protect) || !page_span(address, size, start, length)) {
    last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  Regions& table = regions();
  std::lock_guard guard(table.lock);
  auto region = region_holding(table, start, length);
  if (region == table.by_start.end() ||
      !set_protection(region, start, length, posix_protection(protect))) {
    last_error = ERROR_INVALID_ADDRESS;
    return 0;
  }
  return 1;
}

int IsBadReadPtr(const void* address, std::size_t size) {
  if (size == 0) return 0;
  std::uintptr_t start = 0;
  std::size_t length = 0;
  if (!page_span(address, size, start, length)) return 1;
  Regions& table = regions();
  std::lock_guard guard(table.lock);
  auto region = region_holding(table, start, length);
  if (region == table.by_start.end()) return 1;
  const std::size_t first = (start - region->first) / page_size();
  const auto& readable = region->second.readable;
  for (std::size_t page = first; page < first + length / page_size(); ++page)
    if (!readable[page]) return 1;
  return 0;
}

void* HeapAlloc(std::size_t size) {
  void* block = std::calloc(1, std::max<std::size_t>(size, 1));
  if (block != nullptr) ++heap_blocks;
  return block;
}

void* HeapReAlloc(void* block, std::size_t size) {
  if (block == nullptr) return HeapAlloc(size);
  return std::realloc(block, std::max<std::size_t>(size, 1));
}

void HeapFree(void* block) {
  if (block == nullptr) return;
  --heap_blocks;
  std::free(block);
}

bool register_system_library(const char* name, SymbolResolver resolver, void* context) {
  SystemLibraries& table = system_libraries();
  std::lock_guard guard(table.lock);
  try {
    if (SystemLibrary* entry = find_library(table, name)) {
      entry->resolver = resolver;
      entry->context = context;
    } else {
      table.entries.push_back(SystemLibrary{name, resolver, context});
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void unregister_system_library(const char* name) {
  SystemLibraries& table = system_libraries();
  std::lock_guard guard(table.lock);
  table.entries.remove_if(
      [&](const SystemLibrary& entry) { return same_library_name(entry.name, name); });
}

ModuleHandle LoadLibraryA(const char* name) {
  SystemLibraries& table = system_libraries();
  std::lock_guard guard(table.lock);
  SystemLibrary* entry = name != nullptr ? find_library(table, name) : nullptr;
  if (entry == nullptr) return fail(ERROR_MOD_NOT_FOUND);
  ++entry->loads;
  return entry;
}

void* GetProcAddress(ModuleHandle module, const char* name_or_ordinal) {
  SymbolResolver resolver = nullptr;
  void* context = nullptr;
  {
    SystemLibraries& table = system_libraries();
    std::lock_guard guard(table.lock);
    SystemLibrary* entry = library_of(table, module);
    if (entry == nullptr) return fail(ERROR_MOD_NOT_FOUND);
    resolver = entry->resolver;
    context = entry->context;
  }
  void* symbol = resolver(name_or_ordinal, context);
  if (symbol == nullptr) return fail(ERROR_PROC_NOT_FOUND);
  return symbol;
}

int FreeLibrary(ModuleHandle module) {
  SystemLibraries& table = system_libraries();
  std::lock_guard guard(table.lock);
  SystemLibrary* entry = library_of(table, module);
  if (entry == nullptr || entry->loads == 0) {
    last_error = ERROR_MOD_NOT_FOUND;
    return 0;
  }
  --entry->loads;
  return 1;
}

std::size_t system_library_load_count(const char* name) {
  SystemLibraries& table = system_libraries();
  std::lock_guard guard(table.lock);
  SystemLibrary* entry = find_library(table, name);
  return entry != nullptr ? entry->loads : 0;
}

std::size_t live_region_count() {
  Regions& table = regions();
  std::lock_guard guard(table.lock);
  return table.by_start.size();
}

std::size_t live_heap_block_count() {
  return heap_blocks;
}

} // namespace vivireve::win
