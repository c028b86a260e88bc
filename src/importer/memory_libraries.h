// Shared libraries loaded from the bytes of index records, once per process,
// by the name the importing module asks for.
//
// A library's bytes are either a Windows DLL image ("MZ", mapped by the PE
// image loader) or an ELF shared object ("\x7fELF", written to a memfd and
// opened with dlopen through /proc/self/fd/N). The memfd of an ELF library
// stays open while the library is loaded: glibc recognises a loaded object by
// its path name, and a closed descriptor's number would be reused for the
// next library. An ELF library's own in-memory dependencies (its record's
// dependency names) are loaded first, so that the dynamic linker finds them
// among the loaded objects by their soname when it reads DT_NEEDED.
//
// The registry has a lock of its own, never held while a library is loaded or
// freed. A library and the in-memory libraries it needs are loaded as one
// chain, kept in a list on the loading thread, deepest first: a load never
// runs inside another, so the stack a chain takes does not grow with its
// length, and unloads are queued the same way. A name that is asked for while
// the same thread's chain is loading it (a cycle) fails, and so does a chain
// deeper than kMaxLibraryNesting; two threads may load one library at once,
// and the second to finish uses the first one's copy. An ELF library whose
// soname another library of the registry holds under another name is
// refused: the dynamic linker would bind objects that need it to that other
// library, and so is a DLL image that an ELF library needs.
#pragma once

#include "importer/elf_dynamic.h"
#include "importer/python_resources.h"
#include "pe_loader/pe_loader.h"
#include "platform/file_descriptor.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vivireve::importer {

// Libraries loaded from memory, each for the one before, before a load is
// refused: far deeper than any real chain.
inline constexpr std::size_t kMaxLibraryNesting = 64;

// The result of acquiring a library by name.
struct AcquiredLibrary {
  // Pending: asked for from inside a load of this thread's chain, which
  // loads it next and then loads the library that asked again.
  enum class Outcome { Loaded, NotInMemory, Pending, Failed };
  Outcome outcome;
  void* handle = nullptr; // a pe::LoadedImage* or a dlopen handle, when Loaded
  std::string error;      // why, when Failed
};

// Counts one more user of the library `name`: loads it from its record's
// in-memory bytes on first use. NotInMemory when no record of exactly that
// name carries library bytes; Failed when the bytes cannot be loaded (or the
// name is in a cycle). Requires the GIL (the index is read).
AcquiredLibrary acquire_memory_library(const PythonResourcesState& state, std::string_view name);

// Whether `handle` is a library of the registry.
bool is_memory_library(void* handle);

// Counts one user of a registered library less, and unloads it when none is
// left. False when the handle is not in the registry.
bool release_memory_library(void* handle);

// A symbol of a registered library (by name or, for a DLL image, ordinal), or
// NULL. `found_library` tells whether the handle was in the registry.
void* memory_library_symbol(void* handle, const char* name_or_ordinal, bool& found_library);

// The reference count of the library registered under `name`, if any.
std::optional<std::size_t> memory_library_count(std::string_view name);

// The callbacks a DLL image loaded for the importer is given, with the
// resources state as user data: dependencies come from the index when a
// record carries them, else from the system-library table.
namespace dll_callbacks {
void* allocate(void* address, std::size_t size, std::uint32_t type, std::uint32_t protect,
               void* user_data);
int release(void* address, std::size_t size, std::uint32_t type, void* user_data);
win::ModuleHandle load_library(const char* name, void* user_data);
void* get_symbol(win::ModuleHandle module, const char* name_or_ordinal, void* user_data);
void free_library(win::ModuleHandle module, void* user_data);
} // namespace dll_callbacks

// A DLL image loaded with the callbacks above; the error names the loader's
// error code, or for a dependency that failed to load, why it did.
Result<pe::LoadedImage*> load_dll_image(const PythonResourcesState& state, ByteView bytes);

// Which loader the bytes are for, by their magic bytes.
enum class LibraryFormat { Pe, Elf, Unknown };
LibraryFormat library_format(ByteView bytes);

// An ELF object opened from memory, and the memfd that must stay open while
// it is loaded.
struct ElfObject {
  void* handle;
  platform::FileDescriptor memfd;
};

// Writes the bytes to a new memfd (named `name` for /proc listings, cut to
// the kernel's limit) and opens it with dlopen (RTLD_NOW | RTLD_LOCAL). Bytes
// of one of the state's file-backed blobs have their pages given back as
// they are written. The error carries the system's text (dlerror's for
// dlopen).
Result<ElfObject> open_elf_object(const PythonResourcesState& state, ByteView bytes,
                                  std::string_view name);

// The libraries held in memory that the ELF object `name` needs, acquired
// in order: its DT_NEEDED entries (`names.needed`), then the dependency names
// its record lists beside them; names the index holds no bytes for are left
// to the dynamic linker. An error, with nothing held, when one fails to load
// or is a DLL image.
Result<std::vector<void*>> acquire_elf_dependencies(const PythonResourcesState& state,
                                                    std::string_view name,
                                                    const ElfDynamicNames& names);

// Closes the object with dlclose. Its memfd is closed only when the object
// is really unloaded; one that stays loaded (marked not to be unloaded, or
// still used by another object) keeps the descriptor, and so its path, for
// the life of the process.
void close_elf_object(ElfObject object);

} // namespace vivireve::importer
