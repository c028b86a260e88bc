// The few kernel32 services the PE image loader and its callers use, built on
// POSIX: address-space reservations with mmap, page protections with
// mprotect, a thread-local last error, a counted heap, and a table of
// "system libraries" that LoadLibraryA and GetProcAddress consult.
//
// Linux has no Windows DLLs to load, so the system-library table is empty in
// the product; tests register the libraries an image may import (for
// instance "python310.dll" resolved to the running interpreter).
//
// Every function here is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vivireve::win {

// Allocation types and page protections, with the values Windows gives them.
inline constexpr std::uint32_t MEM_COMMIT = 0x1000;
inline constexpr std::uint32_t MEM_RESERVE = 0x2000;
inline constexpr std::uint32_t MEM_DECOMMIT = 0x4000;
inline constexpr std::uint32_t MEM_RELEASE = 0x8000;

inline constexpr std::uint32_t PAGE_NOACCESS = 0x01;
inline constexpr std::uint32_t PAGE_READONLY = 0x02;
inline constexpr std::uint32_t PAGE_READWRITE = 0x04;
inline constexpr std::uint32_t PAGE_WRITECOPY = 0x08;
inline constexpr std::uint32_t PAGE_EXECUTE = 0x10;
inline constexpr std::uint32_t PAGE_EXECUTE_READ = 0x20;
inline constexpr std::uint32_t PAGE_EXECUTE_READWRITE = 0x40;
inline constexpr std::uint32_t PAGE_EXECUTE_WRITECOPY = 0x80;
inline constexpr std::uint32_t PAGE_NOCACHE = 0x200;

// Error codes, with their Windows values.
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_INVALID_DATA = 13;
inline constexpr std::uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr std::uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr std::uint32_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr std::uint32_t ERROR_INVALID_ADDRESS = 487;
// An image without base relocations could not be mapped at its preferred
// base (Windows warns with this code; here the load fails).
inline constexpr std::uint32_t ERROR_IMAGE_NOT_AT_BASE = 700;
inline constexpr std::uint32_t ERROR_DLL_INIT_FAILED = 1114;

using ModuleHandle = void*;

// The calling thread's last error.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);

// The system page size (what GetNativeSystemInfo reports as dwPageSize).
std::uint32_t page_size();

// MEM_RESERVE (with or without MEM_COMMIT) makes a new region: at exactly
// `address` (page-aligned) when it is not NULL, else anywhere. MEM_COMMIT
// alone gives pages of an existing region the protection; they read as zeros
// until written. NULL with the last error set on failure.
void* VirtualAlloc(void* address, std::size_t size, std::uint32_t type, std::uint32_t protect);
// MEM_RELEASE (size 0, address the region's start) unmaps a region;
// MEM_DECOMMIT discards pages of a region and makes them inaccessible.
// Non-zero on success.
int VirtualFree(void* address, std::size_t size, std::uint32_t type);
// Changes the protection of pages inside one region. The previous protection
// is not tracked. Non-zero on success.
int VirtualProtect(void* address, std::size_t size, std::uint32_t protect);

// Non-zero unless every byte of [address, address + size) can be read. Only
// memory of VirtualAlloc's regions is known: anything else counts as
// unreadable.
int IsBadReadPtr(const void* address, std::size_t size);

// Zeroed blocks of the process heap; NULL without memory.
void* HeapAlloc(std::size_t size);
void* HeapReAlloc(void* block, std::size_t size);
void HeapFree(void* block);

// Resolves a symbol of a registered system library: a NUL-terminated name, or
// an ordinal passed in place of the name pointer (its value below 65536).
using SymbolResolver = void* (*)(const char* name_or_ordinal, void* context);

// Adds a library to the system-library table (names compare without regard
// to ASCII case, as Windows compares DLL names). A name already registered is
// replaced. Returns false without memory.
bool register_system_library(const char* name, SymbolResolver resolver, void* context);
void unregister_system_library(const char* name);

// A registered library's handle (each call counts one load), or NULL with
// ERROR_MOD_NOT_FOUND.
ModuleHandle LoadLibraryA(const char* name);
// NULL with ERROR_PROC_NOT_FOUND when the resolver knows no such symbol.
void* GetProcAddress(ModuleHandle module, const char* name_or_ordinal);
// Counts one load of the library back; non-zero on success.
int FreeLibrary(ModuleHandle module);
// Loads of the library not yet freed (for tests).
std::size_t system_library_load_count(const char* name);

// Live regions and heap blocks (for tests that check that a load releases
// everything it took).
std::size_t live_region_count();
std::size_t live_heap_block_count();

// Whether a name-or-ordinal argument is an ordinal, and the ordinal argument
// for a number.
inline bool is_ordinal(const char* name_or_ordinal) {
  return reinterpret_cast<std::uintptr_t>(name_or_ordinal) < 0x10000;
}
inline const char* ordinal_argument(std::uint16_t ordinal) {
  return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(ordinal));
}

} // namespace vivireve::win
