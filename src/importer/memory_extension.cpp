#include "importer/memory_extension.h"

#include "importer/memory_libraries.h"
#include "importer/module_lookup.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <dlfcn.h>

namespace vivireve::importer {
namespace {

using py::PyError;
using py::PyResult;
using py::Ref;

constexpr int kModuleApiVersion = 1013;
constexpr const char* kLoadFailed = "unable to load extension module library from memory";

// Which bytes, under which name, a library was loaded from: a module
// imported again is created from the library already loaded.
struct LibraryKey {
  std::string name;
  std::size_t size = 0;
  std::size_t digest = 0;

  LibraryKey(std::string_view module_name, ByteView bytes)
      : name(module_name), size(bytes.size()),
        digest(std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {}
  friend bool operator==(const LibraryKey&, const LibraryKey&) = default;
};

// An extension module's own library, unloaded (with the in-memory libraries
// it pulled in) when dropped, unless it was kept (its init function found).
class ExtensionLibrary {
public:
  // The error says why the bytes cannot be loaded.
  static Result<std::unique_ptr<ExtensionLibrary>> load(const PythonResourcesState& state,
                                                        const LibraryKey& key, ByteView bytes);

  ExtensionLibrary() = default;
  ExtensionLibrary(const ExtensionLibrary&) = delete;
  ExtensionLibrary& operator=(const ExtensionLibrary&) = delete;
  ~ExtensionLibrary();

  // Looks up the PyInit_ function of the module it was loaded for.
  bool find_init(const std::string& init_name) {
    init_ = symbol(init_name.c_str());
    return init_ != nullptr;
  }
  void* init() const { return init_; }
  // Calls the PyInit_ function with the library's calling convention.
  PyObject* call_init() const;

  // The single-phase module definition of this library that CPython's
  // extension cache holds, once its module was created; NULL before.
  PyModuleDef* filed_definition() const { return filed_definition_; }
  void file_definition(PyModuleDef* definition);

private:
  std::optional<LibraryKey> key_;
  LibraryFormat format_ = LibraryFormat::Unknown;
  pe::LoadedImage* image_ = nullptr;
  std::optional<ElfObject> elf_;
  std::vector<void*> dependencies_; // in-memory libraries loaded for an ELF module
  void* init_ = nullptr;
  bool kept_ = false;
  PyModuleDef* filed_definition_ = nullptr;

  void* symbol(const char* name) const;

  friend void forget_filed_definitions();
  friend ExtensionLibrary* keep_loaded(std::unique_ptr<ExtensionLibrary> library);
  friend ExtensionLibrary* find_kept(const LibraryKey& key);
};

// Libraries whose init function was found, and so is about to be called or
// was: they, and their memfds, stay for the life of the process, as the
// dynamic loader keeps a module's library whatever its init gave. Objects the
// init function made may live on (a module made before the init failed, still
// referenced), and they point into the library; a later import of the same
// module uses the same library, and so does one that another thread or
// interpreter makes while the init runs (it may let other threads run).
// Requires the GIL.
std::vector<std::unique_ptr<ExtensionLibrary>>& kept_libraries() {
  static std::vector<std::unique_ptr<ExtensionLibrary>> libraries;
  return libraries;
}

ExtensionLibrary* keep_loaded(std::unique_ptr<ExtensionLibrary> library) {
  library->kept_ = true;
  return kept_libraries().emplace_back(std::move(library)).get();
}

// The interpreter's end clears CPython's extension cache: a later interpreter
// initialises the modules again.
void forget_filed_definitions() {
  for (const auto& library : kept_libraries())
    library->filed_definition_ = nullptr;
}

void ExtensionLibrary::file_definition(PyModuleDef* definition) {
  filed_definition_ = definition;
  py::on_finalize(forget_filed_definitions);
}

// The kept library loaded from these bytes under this name, if any.
// Requires the GIL.
ExtensionLibrary* find_kept(const LibraryKey& key) {
  for (const auto& library : kept_libraries())
    if (library->key_ == key) return library.get();
  return nullptr;
}

Result<std::unique_ptr<ExtensionLibrary>>
ExtensionLibrary::load(const PythonResourcesState& state, const LibraryKey& key, ByteView bytes) {
  auto library = std::make_unique<ExtensionLibrary>();
  library->key_ = key;
  library->format_ = library_format(bytes);
  if (library->format_ == LibraryFormat::Pe) {
    auto image = load_dll_image(state, bytes);
    if (!image) return std::unexpected(std::move(image.error()));
    library->image_ = *image;
    return library;
  }
  if (library->format_ != LibraryFormat::Elf) return fail("bytes of no known library format");
  // The libraries it needs that the index holds are loaded first, so that
  // the dynamic linker finds them among the loaded objects by soname.
  auto names = read_elf_dynamic_names(bytes);
  if (!names) return std::unexpected(std::move(names.error()));
  auto dependencies = acquire_elf_dependencies(state, key.name, *names);
  if (!dependencies) return std::unexpected(std::move(dependencies.error()));
  library->dependencies_ = std::move(*dependencies);
  auto object = open_elf_object(state, bytes, key.name);
  if (!object) return std::unexpected(std::move(object.error())); // the destructor releases them
  library->elf_ = std::move(*object);
  return library;
}

ExtensionLibrary::~ExtensionLibrary() {
  if (kept_) return;
  if (image_ != nullptr) pe::free_memory_image(image_);
  if (elf_) close_elf_object(std::move(*elf_));
  for (void* dependency : dependencies_)
    release_memory_library(dependency);
}

void* ExtensionLibrary::symbol(const char* name) const {
  if (image_ != nullptr) return pe::find_image_export(image_, name);
  return dlsym(elf_->handle, name);
}

PyObject* ExtensionLibrary::call_init() const {
  // An init function may let the GIL go and wait, and its thread be
  // cancelled there.
  return py::recognising_thread_end([&] {
    if (format_ == LibraryFormat::Pe) {
      using WindowsInit = PyObject*(__attribute__((ms_abi))*)();
      return reinterpret_cast<WindowsInit>(init_)();
    }
    return reinterpret_cast<PyObject* (*)()>(init_)();
  });
}

// Loads of extension libraries under way. A thread that wants a library
// another thread is loading waits, with the GIL released, until that load
// ends (a library's start-up code may let other threads run, and the loading
// thread needs the GIL back), and then takes the library it kept: a library
// is loaded, and its constructors run, once however many threads and
// interpreters ask for it at once.
class LoadsUnderWay {
public:
  enum class Turn { Ours, Waited, OwnLoad };

  // Ours: this thread loads the library, and calls finish. Waited: another
  // thread's load ended, look for its library again. OwnLoad: this very
  // thread is loading it (its start-up code imports its own module).
  // Requires the GIL, which it lets go while it waits.
  Turn take_or_wait(const LibraryKey& key) {
    {
      std::lock_guard lock(mutex_);
      auto found = find(key);
      if (found == loading_.end()) {
        loading_.emplace_back(key, std::this_thread::get_id());
        return Turn::Ours;
      }
      if (found->second == std::this_thread::get_id()) return Turn::OwnLoad;
    }
    // The lock is never held while the GIL is taken back.
    py::without_gil([&] {
      std::unique_lock lock(mutex_);
      finished_.wait(lock, [&] { return find(key) == loading_.end(); });
    });
    return Turn::Waited;
  }

  void finish(const LibraryKey& key) {
    {
      std::lock_guard lock(mutex_);
      loading_.erase(find(key));
    }
    finished_.notify_all();
  }

private:
  using Loads = std::vector<std::pair<LibraryKey, std::thread::id>>; // and who loads each

  // Requires mutex_.
  Loads::iterator find(const LibraryKey& key) {
    return std::find_if(loading_.begin(), loading_.end(),
                        [&](const auto& load) { return load.first == key; });
  }

  std::mutex mutex_;
  std::condition_variable finished_;
  Loads loading_;
};

LoadsUnderWay& loads_under_way() {
  static LoadsUnderWay loads;
  return loads;
}

// This thread's turn at loading a library: the threads waiting for it are
// woken however the load ends.
class LoadingTurn {
public:
  explicit LoadingTurn(const LibraryKey& key) : key_(key) {}
  ~LoadingTurn() { loads_under_way().finish(key_); }
  LoadingTurn(const LoadingTurn&) = delete;
  LoadingTurn& operator=(const LoadingTurn&) = delete;

private:
  const LibraryKey& key_;
};

// Loads the library a module's bytes hold and keeps it once its init function
// is found; without one the library is unloaded again.
PyResult<ExtensionLibrary*> load_and_keep(const PythonResourcesState& state, const LibraryKey& key,
                                          ByteView library_bytes) {
  const std::string& text = key.name;
  auto made = ExtensionLibrary::load(state, key, library_bytes);
  if (!made) {
    return std::unexpected(
        import_error(std::string(kLoadFailed) + ": " + made.error().message(), text));
  }
  std::unique_ptr<ExtensionLibrary> loaded = std::move(*made);
  const std::size_t dot = text.rfind('.');
  const std::string init_name =
      "PyInit_" + (dot == std::string::npos ? text : text.substr(dot + 1));
  if (!loaded->find_init(init_name)) {
    return std::unexpected(import_error(
        "dynamic module does not define module export function (" + init_name + ")", text));
  }
  return keep_loaded(std::move(loaded));
}

// The library of the module `key` names: the one kept, else loaded now.
PyResult<ExtensionLibrary*> library_for(const PythonResourcesState& state, const LibraryKey& key,
                                        ByteView library_bytes) {
  LoadsUnderWay& loads = loads_under_way();
  while (true) {
    if (ExtensionLibrary* kept = find_kept(key)) return kept;
    switch (loads.take_or_wait(key)) {
    case LoadsUnderWay::Turn::Waited:
      continue;
    case LoadsUnderWay::Turn::OwnLoad:
      return std::unexpected(import_error(std::string(kLoadFailed) +
                                              ": its library is asked for while it is being loaded",
                                          key.name));
    case LoadsUnderWay::Turn::Ours:
      break;
    }
    LoadingTurn turn(key);
    return load_and_keep(state, key, library_bytes);
  }
}

// Drops what an init function returned and the import refuses. A module
// definition, with or without a type, is a static object of the library
// returned without a new reference: it is not released.
void drop_result(Ref& result) {
  PyObject* object = result.get();
  if (Py_TYPE(object) == nullptr || PyObject_TypeCheck(object, &PyModuleDef_Type)) {
    [[maybe_unused]] PyObject* never_released = result.release();
    return;
  }
  result.reset();
}

// A new module from CPython's extension cache for a single-phase module
// filed there (a definition whose state size is -1 and whose namespace the
// cache copied), as CPython's loader makes one for a module it finds in the
// cache: the init function is not called again. Nothing when the
// definition is not such a one.
PyResult<std::optional<Ref>> module_from_extension_cache(PyModuleDef* definition, PyObject* modules,
                                                         PyObject* name) {
  if (definition == nullptr || definition->m_size != -1 || definition->m_base.m_copy == nullptr) {
    return std::optional<Ref>();
  }
  PyObject* module = PyImport_AddModuleObject(name); // borrowed, held by sys.modules
  if (module == nullptr) return py::fetch_error();
  Ref held = Ref::borrow(module);
  PyObject* namespace_dict = PyModule_GetDict(module);
  if (namespace_dict == nullptr || PyDict_Update(namespace_dict, definition->m_base.m_copy) < 0) {
    return py::fetch_error();
  }
  if (PyState_AddModule(module, definition) < 0) {
    PyError error = PyError::fetch();
    if (PyMapping_DelItem(modules, name) < 0) PyErr_Clear();
    return std::unexpected(std::move(error));
  }
  return std::optional<Ref>(std::move(held));
}

// The module's full name as C text that lasts as long as the process: the
// package context CPython reads while an init function runs. An init may let
// other threads run, whose own inits save the context then and put it back
// later, maybe after this thread has ended: a copy on its stack would be gone
// by then. Requires the GIL.
const char* lasting_package_context(const std::string& name) {
  static std::unordered_set<std::string> names; // node-based: each text stays put
  return names.insert(name).first->c_str();
}

// Sets CPython's package context for one init function and puts the one it
// found back.
class PackageContextScope {
public:
  explicit PackageContextScope(const char* context)
      : saved_(std::exchange(_Py_PackageContext, context)) {}
  ~PackageContextScope() {
    if (!py::thread_ending()) _Py_PackageContext = saved_;
  }
  PackageContextScope(const PackageContextScope&) = delete;
  PackageContextScope& operator=(const PackageContextScope&) = delete;

private:
  const char* saved_;
};

// Runs the init function and turns its result into the module.
PyResult<Ref> initialise(ExtensionLibrary& library, PyObject* modules, PyObject* spec,
                         PyObject* name, const std::string& name_text) {
  Ref result;
  {
    PackageContextScope context(lasting_package_context(name_text));
    result = Ref::steal(library.call_init());
  }

  if (!result) {
    if (PyErr_Occurred()) return py::fetch_error();
    return py::raise(PyExc_SystemError,
                     "initialization of " + name_text + " failed without raising an exception");
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    drop_result(result);
    return py::raise(PyExc_SystemError,
                     "initialization of " + name_text + " raised unreported exception");
  }
  if (Py_TYPE(result.get()) == nullptr) {
    drop_result(result);
    return py::raise(PyExc_SystemError,
                     "init function of " + name_text + " returned uninitialized object");
  }
  if (PyObject_TypeCheck(result.get(), &PyModuleDef_Type)) {
    // Multi-phase: the execution slots run when the loader executes the
    // module. The definition is a static object of the library, returned
    // without a new reference.
    auto* definition = reinterpret_cast<PyModuleDef*>(result.release());
    return py::checked(PyModule_FromDefAndSpec2(definition, spec, kModuleApiVersion));
  }
  PyModuleDef* definition = PyModule_GetDef(result.get());
  if (definition == nullptr) {
    PyErr_Clear();
    drop_result(result);
    return py::raise(PyExc_SystemError,
                     "initialization of " + name_text + " did not return an extension module");
  }
  // Filed under the module's name as file name too: the library is found
  // by its name and bytes (find_kept), and the cache's copy of its namespace
  // through the definition kept with it.
  definition->m_base.m_init = reinterpret_cast<PyObject* (*)()>(library.init());
  if (_PyImport_FixupExtensionObject(result.get(), name, name, modules) < 0) {
    PyError error = PyError::fetch();
    drop_result(result);
    return std::unexpected(std::move(error));
  }
  library.file_definition(definition);
  return result;
}

} // namespace

PyResult<Ref> load_extension_from_memory(const PythonResourcesState& state, PyObject* modules,
                                         PyObject* spec, PyObject* name, std::string_view name_text,
                                         ByteView library_bytes) {
  const std::string text(name_text);
  // The name becomes C text (the package context, the export's name).
  if (text.find('\0') != std::string::npos) return std::unexpected(import_error(kLoadFailed, text));
  // A module imported again (after leaving sys.modules) uses the library
  // loaded the first time, as CPython's own loader does: another copy would
  // stay mapped, and keep its memfd, for the life of the process.
  const LibraryKey key(text, library_bytes);
  auto library = library_for(state, key, library_bytes);
  if (!library) return std::unexpected(std::move(library.error()));
  auto cached = module_from_extension_cache((*library)->filed_definition(), modules, name);
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (*cached) return std::move(**cached);
  return initialise(**library, modules, spec, name, text);
}

} // namespace vivireve::importer
