// Maps a 64-bit Windows DLL image held in a byte buffer into executable
// memory and prepares it as the system loader would: headers checked, memory
// reserved, headers and sections copied, base relocations applied, imports
// bound, section protections set, TLS callbacks run and DllMain called with
// DLL_PROCESS_ATTACH. Exports are then found by name or ordinal.
//
// The component knows nothing of its caller. Everything outside the image
// goes through five callbacks with an opaque user-data pointer: reserving and
// releasing memory, and loading, looking symbols up in, and releasing the
// libraries the image imports. A callback for a dependency may load another
// image from memory, so loads nest. Failures are reported the Windows way: a
// NULL result and an error code set with SetLastError (kernel_layer.h).
//
// Every offset the image gives is checked, with 64-bit arithmetic, against
// the input or the mapped image before it is used; the image's code itself
// (TLS callbacks, DllMain) is trusted once the headers pass.
//
// No lock and no global state: one load runs on one thread. The first lookup
// by name builds the image's sorted name table, so the caller serialises
// lookups on one image.
#pragma once

#include "pe_loader/kernel_layer.h"

#include <cstddef>
#include <cstdint>

namespace vivireve::pe {

using win::ModuleHandle;

// Same contract as VirtualAlloc / VirtualFree.
using AllocateCallback = void* (*)(void* address, std::size_t size, std::uint32_t type,
                                   std::uint32_t protect, void* user_data);
using ReleaseCallback = int (*)(void* address, std::size_t size, std::uint32_t type,
                                void* user_data);
// A library named by the import table (NUL-terminated), or NULL.
using LoadLibraryCallback = ModuleHandle (*)(const char* name, void* user_data);
// A symbol by NUL-terminated name, or by an ordinal passed in place of the
// name pointer (its value below 65536; see win::is_ordinal); NULL if absent.
using GetSymbolCallback = void* (*)(ModuleHandle module, const char* name_or_ordinal,
                                    void* user_data);
using FreeLibraryCallback = void (*)(ModuleHandle module, void* user_data);

// A region rejected because it crossed a 4 GiB boundary, kept reserved until
// the image is unloaded so that the next reservation lands elsewhere.
struct SetAsideBlock {
  SetAsideBlock* next;
  void* address;
};

// One exported name, as the sorted name table keeps it: where the name lies,
// its index into the function table, and the length of its sort key (its
// first bytes, up to kExportNameKeyLength; a key of that length means a name
// at least that long).
struct ExportName {
  std::uint32_t name;
  std::uint16_t index;
  std::uint16_t key_length;
};

// Names are sorted by their first bytes only, so that neither the sort nor a
// lookup reads a long name to its end.
inline constexpr std::uint16_t kExportNameKeyLength = 256;

// One loaded image, allocated zeroed from the heap; the caller's handle.
struct LoadedImage {
  void* nt_headers; // inside the image's mapped copy of its headers
  std::uint8_t* image_base;
  ModuleHandle* imported_modules; // one per import descriptor bound, in order
  std::int32_t imported_module_count;
  std::int32_t attached;   // DllMain(DLL_PROCESS_ATTACH) returned TRUE
  std::int32_t is_library; // IMAGE_FILE_DLL is set
  AllocateCallback allocate;
  ReleaseCallback release;
  LoadLibraryCallback load_library;
  GetSymbolCallback get_symbol;
  FreeLibraryCallback free_library;
  void* user_data;
  std::uint32_t page_size;
  SetAsideBlock* set_aside_blocks;
  std::size_t image_size; // the mapped region's size: the bound of every offset
  // The loader's copy of the NT headers and section table, which every step
  // reads: a section sharing the headers' page may make the mapped copy
  // unreadable.
  void* header_copy;
  // The exported names sorted by name, built at the first lookup by name
  // (heap; NULL before). Names that do not lie in readable memory of the
  // image are left out.
  ExportName* export_name_table;
  std::uint32_t export_name_count;
};

// A new image, or NULL with the last error set. `data` is read during the
// call only: everything is copied.
LoadedImage* load_image_from_memory(const void* data, std::size_t size, AllocateCallback allocate,
                                    ReleaseCallback release, LoadLibraryCallback load_library,
                                    GetSymbolCallback get_symbol, FreeLibraryCallback free_library,
                                    void* user_data);

// The address of an export, by name or by ordinal (a value below 65536 passed
// as the pointer), or NULL with ERROR_PROC_NOT_FOUND (ERROR_OUTOFMEMORY when
// the name table cannot be built). Names are found by bisection over the
// image's name table, sorted once at the first lookup by name, whatever the
// order of the image's own table; each probe reads at most the wanted name's
// length plus one byte of the probed name. A forwarder (an export that
// names another library's export) is not followed: ERROR_PROC_NOT_FOUND.
void* find_image_export(LoadedImage* image, const char* name_or_ordinal);

// Calls DllMain(DLL_PROCESS_DETACH) when attached, releases the imported
// libraries and every region, and frees the record. NULL does nothing.
void free_memory_image(LoadedImage* image);

} // namespace vivireve::pe
