#include "importer/memory_libraries.h"

#include "importer/mapped_file.h"
#include "platform/os_str.h"
#include "support/fatal.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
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
      {win::ERROR_IMAGE_NOT_AT_BASE,
       "the DLL image has no base relocations and its preferred base address is taken"},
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
    if (count < 0) return fail("writing the memfd: " + platform::system_message(errno));
    if (count == 0) return fail("writing the memfd: nothing was written"); // errno is not set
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

// The handle of the loaded library `name`, counted one more user, or NULL.
void* count_user_of_loaded(std::string_view name) {
  Registry& table = registry();
  std::lock_guard guard(table.lock);
  Library* library = by_name(table, name);
  if (library == nullptr) return nullptr;
  ++library->count;
  return library->handle;
}

// Names the index holds that the ELF object `name` needs: its DT_NEEDED
// entries, then the dependency names its record lists beside them.
std::vector<std::string> wanted_dependencies(const PythonResourcesState& state,
                                             std::string_view name, const ElfDynamicNames& names) {
  std::vector<std::string> wanted = names.needed;
  if (const PackedResource* record = state.find(name);
      record != nullptr && record->shared_library_dependency_names) {
    for (const auto& dependency : *record->shared_library_dependency_names) {
      if (std::find(wanted.begin(), wanted.end(), dependency.view()) == wanted.end()) {
        wanted.emplace_back(dependency.view());
      }
    }
  }
  return wanted;
}

// A library an ELF object needs: the dynamic linker can only bind it to
// another ELF object.
AcquiredLibrary acquire_elf_dependency(const PythonResourcesState& state, std::string_view owner,
                                       std::string_view name) {
  if (auto bytes = state.find_memory_library(name);
      bytes && library_format(*bytes) == LibraryFormat::Pe) {
    return {AcquiredLibrary::Outcome::Failed, nullptr,
            "library " + std::string(name) + " is a DLL image, which the ELF object " +
                std::string(owner) + " cannot use"};
  }
  return acquire_memory_library(state, name);
}

// Libraries unloaded on this thread are queued, not unloaded inside one
// another: unloading one releases the libraries it needs, and a chain of
// them would otherwise nest as deep as it is long.
thread_local std::vector<std::unique_ptr<Library>>* unload_queue = nullptr;

void unload_without_nesting(std::unique_ptr<Library> library) {
  if (unload_queue != nullptr) {
    unload_queue->push_back(std::move(library));
    return;
  }
  std::vector<std::unique_ptr<Library>> queue;
  queue.push_back(std::move(library));
  unload_queue = &queue;
  while (!queue.empty()) {
    std::unique_ptr<Library> next = std::move(queue.back());
    queue.pop_back();
    unload(*next);
  }
  unload_queue = nullptr;
}

// A library the chain must load before the one that asked for it.
struct NeededLibrary {
  std::string name;
  ByteView bytes;
};

// A chain of libraries being loaded on this thread. While one of them is
// loaded, an in-memory library it needs that is not loaded yet is named
// here instead of being loaded inside it: the chain loads that one first
// and tries the first again. So loads never nest, however long the chain.
struct ChainOnThisThread {
  std::optional<NeededLibrary> needed;
};
thread_local ChainOnThisThread* chain_on_this_thread = nullptr;

// Sets the chain of this thread for its lifetime: a new one, or none for a
// load that is no part of the chain being loaded (a module that the code of
// a library being loaded imports).
class ChainScope {
public:
  explicit ChainScope(ChainOnThisThread* chain)
      : saved_(std::exchange(chain_on_this_thread, chain)) {}
  ~ChainScope() { chain_on_this_thread = saved_; }
  ChainScope(const ChainScope&) = delete;
  ChainScope& operator=(const ChainScope&) = delete;

private:
  ChainOnThisThread* saved_;
};

Result<pe::LoadedImage*> load_dll_image_here(const PythonResourcesState& state, ByteView bytes);

// One library of a chain being loaded.
struct PendingLibrary {
  std::string name;
  ByteView bytes;
  LibraryFormat format;
  std::optional<ElfDynamicNames> elf_names; // read at its first step
  bool listed = false;                      // `wanted` read (at its first step)
  std::vector<std::string> wanted;          // the libraries it names
  std::size_t next_wanted = 0;
  std::vector<void*> acquired; // an ELF library's dependencies, held for it
  std::vector<void*> pinned;   // loaded or held for it by the chain until it is loaded

  PendingLibrary(std::string_view library_name, ByteView library_bytes)
      : name(library_name), bytes(library_bytes), format(library_format(library_bytes)) {}
};

// What one attempt at a library of the chain gave: the library, or another
// to load first, or why it cannot be loaded.
struct Step {
  std::unique_ptr<Library> loaded;
  std::optional<NeededLibrary> needed;
  std::string error;
};

Step failed_step(std::string error) {
  return {nullptr, std::nullopt, std::move(error)};
}

// An ELF library: the in-memory libraries it needs are acquired first, so
// that the dynamic linker finds them among the loaded objects by soname.
Step step_elf(const PythonResourcesState& state, PendingLibrary& pending) {
  if (!pending.elf_names) {
    auto names = read_elf_dynamic_names(pending.bytes);
    if (!names) return failed_step(names.error().message());
    if (auto free = check_soname_is_free(pending.name, names->soname); !free) {
      return failed_step(free.error().message());
    }
    pending.wanted = wanted_dependencies(state, pending.name, *names);
    pending.elf_names = std::move(*names);
  }
  for (; pending.next_wanted < pending.wanted.size(); ++pending.next_wanted) {
    AcquiredLibrary dependency =
        acquire_elf_dependency(state, pending.name, pending.wanted[pending.next_wanted]);
    switch (dependency.outcome) {
    case AcquiredLibrary::Outcome::Loaded:
      pending.acquired.push_back(dependency.handle);
      break;
    case AcquiredLibrary::Outcome::NotInMemory:
      break;
    case AcquiredLibrary::Outcome::Pending:
      return {nullptr, std::exchange(chain_on_this_thread->needed, std::nullopt), {}};
    case AcquiredLibrary::Outcome::Failed:
      return failed_step(std::move(dependency.error));
    }
  }
  auto object = open_elf_object(state, pending.bytes, pending.name);
  if (!object) return failed_step(object.error().message());
  auto library = std::make_unique<Library>();
  library->handle = object->handle;
  library->memfd = std::move(object->memfd);
  library->format = LibraryFormat::Elf;
  library->dependencies = std::exchange(pending.acquired, {});
  library->soname = std::move(pending.elf_names->soname);
  return {std::move(library), std::nullopt, {}};
}

// The names of the libraries a DLL image imports, as its loader asks for them.
std::vector<std::string> dll_imported_names(ByteView bytes) {
  std::vector<std::string> names;
  pe::list_imported_libraries(
      bytes.data(), bytes.size(),
      [](const char* name, void* user_data) {
        // Index names are UTF-8; a name from an image need not be.
        static_cast<std::vector<std::string>*>(user_data)->push_back(
            RelativePath::from_utf8(name).text());
      },
      &names);
  return names;
}

// A DLL image: the in-memory libraries it imports are loaded first and held
// until it is loaded, so that the image is mapped once. Were each of them
// found missing by a load of the whole image in turn, an image importing n
// of them would be mapped n + 1 times. The image loader then asks for its
// imports itself; one that was not had here says why there.
Step step_dll(const PythonResourcesState& state, PendingLibrary& pending) {
  if (!pending.listed) {
    pending.wanted = dll_imported_names(pending.bytes);
    pending.listed = true;
  }
  for (; pending.next_wanted < pending.wanted.size(); ++pending.next_wanted) {
    AcquiredLibrary dependency = acquire_memory_library(state, pending.wanted[pending.next_wanted]);
    if (dependency.outcome == AcquiredLibrary::Outcome::Pending) {
      return {nullptr, std::exchange(chain_on_this_thread->needed, std::nullopt), {}};
    }
    if (dependency.outcome == AcquiredLibrary::Outcome::Loaded) {
      pending.pinned.push_back(dependency.handle);
    }
  }
  auto image = load_dll_image_here(state, pending.bytes);
  std::optional<NeededLibrary> needed = std::exchange(chain_on_this_thread->needed, std::nullopt);
  if (!image && needed) return {nullptr, std::move(needed), {}};
  if (!image) return failed_step(image.error().message());
  auto library = std::make_unique<Library>();
  library->handle = *image;
  library->format = LibraryFormat::Pe;
  return {std::move(library), std::nullopt, {}};
}

Step step(const PythonResourcesState& state, PendingLibrary& pending) {
  switch (pending.format) {
  case LibraryFormat::Elf:
    return step_elf(state, pending);
  case LibraryFormat::Pe:
    return step_dll(state, pending);
  case LibraryFormat::Unknown:
    break;
  }
  return failed_step("bytes of no known library format");
}

// Why `needed` cannot join the chain, or nothing.
std::optional<std::string> refuse_in_chain(const std::vector<PendingLibrary>& chain,
                                           const std::string& needed) {
  // A library that depends on itself, directly or not, cannot be loaded.
  for (const PendingLibrary& pending : chain)
    if (pending.name == needed) return "library " + needed + " depends on itself";
  if (chain.size() >= kMaxLibraryNesting) {
    return "library " + needed + ": in-memory libraries nest deeper than " +
           std::to_string(kMaxLibraryNesting) + " levels";
  }
  return std::nullopt;
}

// Enters a library this thread loaded, or, when another thread entered one
// under that name meanwhile, counts a user of that one and unloads this.
void* register_loaded(std::unique_ptr<Library> library, std::string_view name) {
  Registry& table = registry();
  void* handle = nullptr;
  {
    std::lock_guard guard(table.lock);
    if (Library* existing = by_name(table, name)) {
      ++existing->count;
      handle = existing->handle;
    } else {
      library->name = std::string(name);
      library->count = 1;
      handle = library->handle;
      table.libraries.push_back(std::move(library));
    }
  }
  if (library) unload_without_nesting(std::move(library));
  return handle;
}

// Loads `name` and, before it, the in-memory libraries it needs that are
// not loaded yet, deepest first. The chain is a list, not the stack: its
// length costs no stack, whatever the thread's stack size.
AcquiredLibrary load_chain(const PythonResourcesState& state, std::string_view name,
                           ByteView bytes) {
  ChainOnThisThread chain_state;
  ChainScope scope(&chain_state);
  std::vector<PendingLibrary> chain;
  chain.emplace_back(name, bytes);
  while (true) {
    PendingLibrary& top = chain.back();
    Step attempt = step(state, top);
    if (attempt.needed) {
      std::optional<std::string> refused = refuse_in_chain(chain, attempt.needed->name);
      if (!refused) {
        chain.emplace_back(attempt.needed->name, attempt.needed->bytes);
        continue;
      }
      attempt.error = std::move(*refused);
    }
    if (!attempt.loaded) {
      // The innermost library's own words are kept whole; outer ones add nothing.
      std::string reason = attempt.error.starts_with("library ")
                               ? std::move(attempt.error)
                               : "library " + top.name + ": " + attempt.error;
      for (auto pending = chain.rbegin(); pending != chain.rend(); ++pending) {
        release_all(pending->acquired);
        release_all(pending->pinned);
      }
      return {AcquiredLibrary::Outcome::Failed, nullptr, std::move(reason)};
    }
    void* handle = register_loaded(std::move(attempt.loaded), top.name);
    release_all(top.pinned);
    chain.pop_back();
    if (chain.empty()) return {AcquiredLibrary::Outcome::Loaded, handle, {}};
    chain.back().pinned.push_back(handle);
  }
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
  if (!memfd) return fail("memfd_create: " + platform::system_message(errno));
  if (auto written = write_library_bytes(memfd.get(), bytes, state.is_file_backed(bytes));
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  const std::string path = "/proc/self/fd/" + std::to_string(memfd.get());
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return fail(reason != nullptr ? platform::locale_text_to_utf8(reason) : "dlopen failed");
  }
  return ElfObject{handle, std::move(memfd)};
}

Result<std::vector<void*>> acquire_elf_dependencies(const PythonResourcesState& state,
                                                    std::string_view name,
                                                    const ElfDynamicNames& names) {
  ChainScope no_chain(nullptr);
  std::vector<void*> acquired;
  for (const std::string& dependency : wanted_dependencies(state, name, names)) {
    AcquiredLibrary library = acquire_elf_dependency(state, name, dependency);
    if (library.outcome == AcquiredLibrary::Outcome::Loaded) {
      acquired.push_back(library.handle);
    } else if (library.outcome != AcquiredLibrary::Outcome::NotInMemory) {
      release_all(acquired);
      return fail(std::move(library.error));
    }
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
  if (void* handle = count_user_of_loaded(name))
    return {AcquiredLibrary::Outcome::Loaded, handle, {}};
  std::optional<ByteView> bytes = state.find_memory_library(name);
  if (!bytes) return {AcquiredLibrary::Outcome::NotInMemory, nullptr, {}};
  if (chain_on_this_thread != nullptr) {
    // Asked for from inside a load of the chain: the chain loads it first
    // and then tries the library that asked again.
    if (!chain_on_this_thread->needed) {
      chain_on_this_thread->needed = NeededLibrary{std::string(name), *bytes};
    }
    return {AcquiredLibrary::Outcome::Pending, nullptr,
            "library " + std::string(name) + " is needed while its chain is loaded"};
  }
  return load_chain(state, name, *bytes);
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
  unload_without_nesting(std::move(unused));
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

namespace {

// The text of a forwarder that a registered DLL image exports under the
// name or ordinal, as the image holds it; nothing for anything else.
std::optional<std::string> memory_library_forwarder(void* handle, const char* name_or_ordinal) {
  Registry& table = registry();
  std::lock_guard guard(table.lock);
  auto found = by_handle(table, handle);
  if (found == table.libraries.end() || (*found)->format != LibraryFormat::Pe) return std::nullopt;
  const char* forwarder =
      pe::find_image_forwarder(static_cast<pe::LoadedImage*>(handle), name_or_ordinal);
  if (forwarder == nullptr) return std::nullopt;
  return std::string(forwarder);
}

} // namespace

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
  case AcquiredLibrary::Outcome::Pending:
    break; // the chain loads it, then loads this image again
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
  const std::string wanted =
      win::is_ordinal(name_or_ordinal)
          ? "ordinal " + std::to_string(reinterpret_cast<std::uintptr_t>(name_or_ordinal))
          : RelativePath::from_utf8(name_or_ordinal).text();
  const std::string library = memory_library_name(module);
  const std::string imported_from = library.empty() ? "" : ", imported from " + library;
  // The library has the export, as text naming another library's, which
  // the loader does not follow: say where it points.
  if (auto forwarder =
          in_memory ? memory_library_forwarder(module, name_or_ordinal) : std::nullopt) {
    last_dependency_failure = "symbol " + wanted + imported_from + ", is a forwarder to " +
                              RelativePath::from_utf8(*forwarder).text() +
                              ", which is not followed";
  } else {
    last_dependency_failure = "undefined symbol: " + wanted + imported_from;
  }
  return nullptr;
}

void free_library(win::ModuleHandle module, void*) {
  if (!release_memory_library(module)) win::FreeLibrary(module);
}

} // namespace dll_callbacks

Result<pe::LoadedImage*> load_dll_image(const PythonResourcesState& state, ByteView bytes) {
  ChainScope no_chain(nullptr);
  return load_dll_image_here(state, bytes);
}

namespace {

// A DLL image loaded on this thread's chain, if any.
Result<pe::LoadedImage*> load_dll_image_here(const PythonResourcesState& state, ByteView bytes) {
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

} // namespace

} // namespace vivireve::importer
