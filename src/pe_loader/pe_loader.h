// Maps a 64-bit Windows DLL image held in a byte buffer into executable
// memory and prepares it as the system loader would: headers checked, memory
// reserved, headers and sections copied, base relocations applied, imports
// bound, section protections set, TLS callbacks run and DllMain called with
// DLL_PROCESS_ATTACH. Exports are then found by name or ordinal. An image
// mapped away from its preferred base (taken by another mapping) that has
// no base relocations, or whose IMAGE_FILE_RELOCS_STRIPPED flag is set,
// cannot be used there: its load fails with ERROR_IMAGE_NOT_AT_BASE.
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
// No lock and no global state but the name hash's bases (drawn once per
// process): one load runs on one thread. The first lookup by name builds the
// image's name table, so the caller serialises lookups on one image.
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

// One exported name, as the image's name table keeps it: where the name
// lies, its index into the function table, its length and its hash.
struct ExportName {
  std::uint32_t name;
  std::uint16_t index;
  std::uint64_t length;
  std::uint64_t hash;
};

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
  // The exported names sorted by length and hash, built at the first lookup
  // by name (heap; NULL before). Names that do not end in readable memory of
  // the image are left out.
  ExportName* export_name_table;
  std::uint32_t export_name_count;
};

// A new image, or NULL with the last error set. `data` is read during the
// call only: everything is copied.
LoadedImage* load_image_from_memory(const void* data, std::size_t size, AllocateCallback allocate,
                                    ReleaseCallback release, LoadLibraryCallback load_library,
                                    GetSymbolCallback get_symbol, FreeLibraryCallback free_library,
                                    void* user_data);

// Calls `visit` with the name of each library the DLL image in `data`
// imports, in the order of its import descriptors, read from the input
// without loading it: a caller can have them ready before the load, which
// asks for them only once the whole image is mapped and relocated. The list
// ends at the first descriptor or name that the headers or a section's raw
// data do not hold; nothing for headers that fail the load's checks.
using ImportedLibraryVisitor = void (*)(const char* name, void* user_data);
void list_imported_libraries(const void* data, std::size_t size, ImportedLibraryVisitor visit,
                             void* user_data);

// The address of an export, by name or by ordinal (a value below 65536 passed
// as the pointer), or NULL with ERROR_PROC_NOT_FOUND (ERROR_OUTOFMEMORY when
// the name table cannot be built). Names are found by bisection over the
// image's names by length and hash, hashed once at the first lookup by name,
// whatever the order of the image's own table; only a name of the wanted
// length and hash is compared, byte by byte. A forwarder (an export that
// names another library's export) is not followed: ERROR_PROC_NOT_FOUND.
void* find_image_export(LoadedImage* image, const char* name_or_ordinal);

// The text of a forwarder export ("other.name"), found as find_image_export
// finds exports, so that a caller can say where the export it could not
// use points; NULL with ERROR_PROC_NOT_FOUND for anything else, or for text
// that does not end inside the export directory.
const char* find_image_forwarder(LoadedImage* image, const char* name_or_ordinal);

// Calls DllMain(DLL_PROCESS_DETACH) when attached, releases the imported
// libraries and every region, and frees the record. NULL does nothing.
void free_memory_image(LoadedImage* image);

} // namespace vivireve::pe
