#include "importer/memory_libraries.h"

#include "importer/mapped_file.h"
#include "support/fatal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vivireve::importer {
namespace {

using packed::RelativePath;

struct Library {
  std::string name;
  void* handle = nullptr;
  LibraryFormat format = LibraryFormat::Unknown;
  std::size_t count = 0;
  platform::FileDescriptor memfd;    // an ELF library's memfd
  std::vector<void*> dependencies;   // an ELF library's in-memory dependencies
  std::optional<std::string> soname; // an ELF library's DT_SONAME
};

// The process-wide registry; never released.
struct Registry {
  std::mutex lock;
  std::vector<std::unique_ptr<Library>> libraries; // in load order
  std::set<std::string, std::less<>> loading;      // names being loaded now
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Requires the registry lock.
Library* by_name(Registry& table, std::string_view name) {
  for (auto& library : table.libraries)
    if (library->name == name) return library.get();
  return nullptr;
}

// Requires the registry lock.
auto by_handle(Registry& table, void* handle) {
  return std::find_if(table.libraries.begin(), table.libraries.end(),
                      [&](const auto& library) { return library->handle == handle; });
}

void release_all(const std::vector<void*>& handles) {
  for (void* handle : handles)
    release_memory_library(handle);
}

// The dynamic linker knows a loaded object by its soname too: a second
// library with the soname of one already loaded would never be bound to.
Status check_soname_is_free(std::string_view name, const std::optional<std::string>& soname) {
  if (!soname) return {};
  Registry& table = registry();
  std::lock_guard guard(table.lock);
  for (const auto& library : table.libraries) {
    if (library->soname == soname && library->name != name) {
      return fail("library " + std::string(name) + " has the soname " + *soname +
                  " of the loaded library " + library->name);
    }
  }
  return {};
}

// An ELF library: its in-memory dependencies first, then the object itself.
Result<std::unique_ptr<Library>> load_elf_library(const PythonResourcesState& state,
                                                  std::string_view name, ByteView bytes) {
  auto names = read_elf_dynamic_names(bytes);
  if (!names) return std::unexpected(std::move(names.error()));
  if (auto free = check_soname_is_free(name, names->soname); !free) {
    return std::unexpected(std::move(free.error()));
  }
  auto dependencies = acquire_elf_dependencies(state, name, *names);
  if (!dependencies) return std::unexpected(std::move(dependencies.error()));
  auto object = open_elf_object(state, bytes, name);
  if (!object) {
    release_all(*dependencies);
    return std::unexpected(std::move(object.error()));
  }
  auto library = std::make_unique<Library>();
  library->handle = object->handle;
  library->memfd = std::move(object->memfd);
  library->format = LibraryFormat::Elf;
  library->dependencies = std::move(*dependencies);
  library->soname = std::move(names->soname);
  return library;
}

Result<std::unique_ptr<Library>> load_library(const PythonResourcesState& state,
                                              std::string_view name, ByteView bytes) {
  switch (library_format(bytes)) {
  case LibraryFormat::Elf:
    return load_elf_library(state, name, bytes);
  case LibraryFormat::Pe: {
    auto image = load_dll_image(state, bytes);
    if (!image) return std::unexpected(std::move(image.error()));
    auto library = std::make_unique<Library>();
    library->handle = *image;
    library->format = LibraryFormat::Pe;
    return library;
  }
  case LibraryFormat::Unknown:
    break;
  }
  return fail("bytes of no known library format");
}

// Why the last library or symbol a DLL image asked for on this thread could
// not be had: the image loader itself only knows that it was not.
thread_local std::string last_dependency_failure;

// The name an in-memory library was loaded under; empty for a system library.
std::string memory_library_name(void* handle) {
  Registry& table = registry();
  std::lock_guard guard(table.lock);
  auto found = by_handle(table, handle);
  return found != table.libraries.end() ? (*found)->name : std::string();
}

// What an image loader's failure code means, for the codes that have no
// cause of their own.
std::string image_failure_text(std::uint32_t code) {
  static constexpr std::pair<std::uint32_t, const char*> kMeanings[] = {
      {win::ERROR_INVALID_DATA, "the DLL image is cut short"},
      {win::ERROR_BAD_EXE_FORMAT, "not a valid 64-bit DLL image"},
      {win::ERROR_OUTOFMEMORY, "out of memory"},
      {win::ERROR_MOD_NOT_FOUND, "a library the DLL image imports cannot be loaded"},
      {win::ERROR_PROC_NOT_FOUND, "a symbol the DLL image imports cannot be found"},
      {win::ERROR_DLL_INIT_FAILED, "the DLL image's DllMain failed"},
  };
  std::string text = "the DLL image cannot be loaded";
  for (const auto& [known, meaning] : kMeanings)
    if (known == code) text = meaning;
  return text + " (DLL image loader error " + std::to_string(code) + ")";
}

void unload(Library& library) {
  if (library.format == LibraryFormat::Pe) {
    pe::free_memory_image(static_cast<pe::LoadedImage*>(library.handle));
    return;
  }
  close_elf_object(ElfObject{library.handle, std::move(library.memfd)});
  release_all(library.dependencies);
}

// Writes a library's bytes to its memfd. Bytes of a file-backed blob go a
// piece at a time, each piece's pages given back once written: the blob's
// pages of a library would otherwise stay resident beside the memfd's copy.
Status write_library_bytes(int fd, ByteView bytes, bool give_back_pages) {
  // Pieces end on piece boundaries of the address, so that each one after
  // the first starts on a page and its pages are given back whole.
  constexpr std::uintptr_t kPiece = 1024 * 1024;
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  for (std::size_t written = 0; written < bytes.size();) {
    const std::uintptr_t at = start + written;
    const std::size_t piece =
        std::min<std::size_t>(bytes.size() - written, (at / kPiece + 1) * kPiece - at);
    const ssize_t count = write(fd, bytes.data() + written, piece);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return fail(std::string("writing the memfd: ") + std::strerror(errno));
    if (give_back_pages)
      release_file_pages(bytes.subspan(written, static_cast<std::size_t>(count)));
    written += static_cast<std::size_t>(count);
  }
  return {};
}

const PythonResourcesState& state_of(void* user_data) {
  if (user_data == nullptr) fatal("DLL load callback: no resources state as user data");
  return *static_cast<const PythonResourcesState*>(user_data);
}

} // namespace

LibraryFormat library_format(ByteView bytes) {
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return LibraryFormat::Pe;
  if (bytes.size() >= 4 && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' &&
      bytes[3] == 'F') {
    return LibraryFormat::Elf;
  }
  return LibraryFormat::Unknown;
}

Result<ElfObject> open_elf_object(const PythonResourcesState& state, ByteView bytes,
                                  std::string_view name) {
  // The name is only a label in /proc listings; the kernel refuses a longer one.
  constexpr std::size_t kMaxMemfdName = 249;
  const std::string label(name.substr(0, std::min(name.size(), kMaxMemfdName)));
  platform::FileDescriptor memfd(memfd_create(label.c_str(), MFD_CLOEXEC));
  if (!memfd) return fail(std::string("memfd_create: ") + std::strerror(errno));
  if (auto written = write_library_bytes(memfd.get(), bytes, state.is_file_backed(bytes));
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  const std::string path = "/proc/self/fd/" + std::to_string(memfd.get());
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return fail(reason != nullptr ? reason : "dlopen failed");
  }
  return ElfObject{handle, std::move(memfd)};
}

Result<std::vector<void*>> acquire_elf_dependencies(const PythonResourcesState& state,
                                                    std::string_view name,
                                                    const ElfDynamicNames& names) {
  // Names are copied first: loading a dependency reads the index again.
  std::vector<std::string> wanted = names.needed;
  if (const PackedResource* record = state.find(name);
      record != nullptr && record->shared_library_dependency_names) {
    for (const auto& dependency : *record->shared_library_dependency_names) {
      if (std::find(wanted.begin(), wanted.end(), dependency.view()) == wanted.end()) {
        wanted.emplace_back(dependency.view());
      }
    }
  }
  std::vector<void*> acquired;
  for (const std::string& dependency : wanted) {
    AcquiredLibrary library = acquire_memory_library(state, dependency);
    if (library.outcome == AcquiredLibrary::Outcome::Failed) {
      release_all(acquired);
      return fail(std::move(library.error));
    }
    if (library.outcome == AcquiredLibrary::Outcome::Loaded) acquired.push_back(library.handle);
  }
  return acquired;
}

void close_elf_object(ElfObject object) {
  const std::string path = "/proc/self/fd/" + std::to_string(object.memfd.get());
  dlclose(object.handle);
  // glibc knows a loaded object by the path it was opened with: were this
  // descriptor closed, the next memfd would get its number, and opening the
  // next library would hand back this one.
  if (void* still_loaded = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(still_loaded);
    [[maybe_unused]] int kept_open = object.memfd.release();
  }
}

AcquiredLibrary acquire_memory_library(const PythonResourcesState& state, std::string_view name) {
  Registry& table = registry();
  {
    std::lock_guard guard(table.lock);
    if (Library* library = by_name(table, name)) {
      ++library->count;
      return {AcquiredLibrary::Outcome::Loaded, library->handle, {}};
    }
    // Module creation holds the GIL, so the names being loaded are one chain
    // of dependencies: its length is the nesting of this load.
    if (table.loading.size() >= kMaxLibraryNesting) {
      return {AcquiredLibrary::Outcome::Failed, nullptr,
              "library " + std::string(name) + ": in-memory libraries nest deeper than " +
                  std::to_string(kMaxLibraryNesting) + " levels"};
    }
    // A library that depends on itself, directly or not, cannot be loaded.
    if (!table.loading.emplace(name).second) {
      return {AcquiredLibrary::Outcome::Failed, nullptr,
              "library " + std::string(name) + " depends on itself"};
    }
  }
  std::optional<ByteView> bytes = state.find_memory_library(name);
  Result<std::unique_ptr<Library>> library =
      bytes ? load_library(state, name, *bytes) : std::unique_ptr<Library>();
  std::lock_guard guard(table.lock);
  table.loading.erase(table.loading.find(name));
  if (!bytes) return {AcquiredLibrary::Outcome::NotInMemory, nullptr, {}};
  if (!library) {
    // The innermost library's own words are kept whole; outer ones add nothing.
    const std::string& reason = library.error().message();
    return {AcquiredLibrary::Outcome::Failed, nullptr,
            reason.starts_with("library ") ? reason
                                           : "library " + std::string(name) + ": " + reason};
  }
  (*library)->name = std::string(name);
  (*library)->count = 1;
  void* handle = (*library)->handle;
  table.libraries.push_back(std::move(*library));
  return {AcquiredLibrary::Outcome::Loaded, handle, {}};
}

bool is_memory_library(void* handle) {
  Registry& table = registry();
  std::lock_guard guard(table.lock);
  return by_handle(table, handle) != table.libraries.end();
}

bool release_memory_library(void* handle) {
  Registry& table = registry();
  std::unique_ptr<Library> unused;
  {
    std::lock_guard guard(table.lock);
    auto found = by_handle(table, handle);
    if (found == table.libraries.end()) return false;
    if (--(*found)->count > 0) return true;
    unused = std::move(*found);
    table.libraries.erase(found);
  }
  // Unloading releases the library's own dependencies, which takes the lock.
  unload(*unused);
  return true;
}

void* memory_library_symbol(void* handle, const char* name_or_ordinal, bool& found_library) {
  Registry& table = registry();
  std::lock_guard guard(table.lock);
  auto found = by_handle(table, handle);
  found_library = found != table.libraries.end();
  if (!found_library) return nullptr;
  // The lock also serialises lookups on one image, whose name table is
  // built at the first lookup.
  if ((*found)->format == LibraryFormat::Pe) {
    return pe::find_image_export(static_cast<pe::LoadedImage*>(handle), name_or_ordinal);
  }
  if (win::is_ordinal(name_or_ordinal)) return nullptr; // ELF objects have no ordinals
  return dlsym(handle, name_or_ordinal);
}

std::optional<std::size_t> memory_library_count(std::string_view name) {
  Registry& table = registry();
  std::lock_guard guard(table.lock);
  Library* library = by_name(table, name);
  if (library == nullptr) return std::nullopt;
  return library->count;
}

namespace dll_callbacks {

void* allocate(void* address, std::size_t size, std::uint32_t type, std::uint32_t protect, void*) {
  return win::VirtualAlloc(address, size, type, protect);
}

int release(void* address, std::size_t size, std::uint32_t type, void*) {
  return win::VirtualFree(address, size, type);
}

win::ModuleHandle load_library(const char* name, void* user_data) {
  const PythonResourcesState& state = state_of(user_data);
  // Index names are UTF-8; a name from an image need not be.
  const std::string text = RelativePath::from_utf8(name).text();
  AcquiredLibrary acquired = acquire_memory_library(state, text);
  switch (acquired.outcome) {
  case AcquiredLibrary::Outcome::Loaded:
    return acquired.handle;
  case AcquiredLibrary::Outcome::NotInMemory:
    if (win::ModuleHandle module = win::LoadLibraryA(name)) return module;
    last_dependency_failure = "library " + text + " is neither in memory nor a system library";
    return nullptr;
  case AcquiredLibrary::Outcome::Failed:
    last_dependency_failure = std::move(acquired.error);
    break;
  }
  return nullptr;
}

void* get_symbol(win::ModuleHandle module, const char* name_or_ordinal, void*) {
  bool in_memory = false;
  void* symbol = memory_library_symbol(module, name_or_ordinal, in_memory);
  if (!in_memory) symbol = win::GetProcAddress(module, name_or_ordinal);
  if (symbol != nullptr) return symbol;
  last_dependency_failure =
      "undefined symbol: " +
      (win::is_ordinal(name_or_ordinal)
           ? "ordinal " + std::to_string(reinterpret_cast<std::uintptr_t>(name_or_ordinal))
           : RelativePath::from_utf8(name_or_ordinal).text());
  if (const std::string library = memory_library_name(module); !library.empty()) {
    last_dependency_failure += ", imported from " + library;
  }
  return nullptr;
}

void free_library(win::ModuleHandle module, void*) {
  if (!release_memory_library(module)) win::FreeLibrary(module);
}

} // namespace dll_callbacks

Result<pe::LoadedImage*> load_dll_image(const PythonResourcesState& state, ByteView bytes) {
  // The loader hands the state back to the callbacks only.
  void* user_data = const_cast<PythonResourcesState*>(&state);
  last_dependency_failure.clear();
  pe::LoadedImage* image =
      pe::load_image_from_memory(bytes.data(), bytes.size(), dll_callbacks::allocate,
                                 dll_callbacks::release, dll_callbacks::load_library,
                                 dll_callbacks::get_symbol, dll_callbacks::free_library, user_data);
  if (image != nullptr) return image;
  const std::uint32_t code = win::GetLastError();
  // A library or symbol the image imports could not be had: its own cause
  // says more than the code, and is passed up unchanged through every level.
  const bool import_failed = code == win::ERROR_MOD_NOT_FOUND || code == win::ERROR_PROC_NOT_FOUND;
  std::string reason = import_failed && !last_dependency_failure.empty()
                           ? std::move(last_dependency_failure)
                           : image_failure_text(code);
  last_dependency_failure.clear();
  return fail(std::move(reason));
}

} // namespace vivireve::importer
