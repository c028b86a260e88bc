#include "importer/memory_extension.h"

#include "importer/memory_libraries.h"
#include "importer/module_lookup.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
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
// it pulled in) when dropped, unless its init function was called.
class ExtensionLibrary {
public:
  // The error says why the bytes cannot be loaded.
  static Result<std::unique_ptr<ExtensionLibrary>> load(const PythonResourcesState& state,
                                                        const LibraryKey& key, ByteView bytes);

  ExtensionLibrary() = default;
  ExtensionLibrary(const ExtensionLibrary&) = delete;
  ExtensionLibrary& operator=(const ExtensionLibrary&) = delete;
  ~ExtensionLibrary();

  void* symbol(const char* name) const;
  // Calls a PyInit_ function of this library with its calling convention.
  PyObject* call_init(void* init) const;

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
  bool kept_ = false;
  PyModuleDef* filed_definition_ = nullptr;

  friend void forget_filed_definitions();
  friend void keep_loaded(std::unique_ptr<ExtensionLibrary> library);
  friend ExtensionLibrary* find_kept(const LibraryKey& key);
};

// Libraries whose init function was called: they, and their memfds, stay for
// the life of the process, as the dynamic loader keeps a module's library
// whatever its init gave. Objects the init function made may live on (a
// module made before the init failed, still referenced), and they point into
// the library; a later import of the same module uses the same library.
// Requires the GIL.
std::vector<std::unique_ptr<ExtensionLibrary>>& kept_libraries() {
  static std::vector<std::unique_ptr<ExtensionLibrary>> libraries;
  return libraries;
}

void keep_loaded(std::unique_ptr<ExtensionLibrary> library) {
  library->kept_ = true;
  kept_libraries().push_back(std::move(library));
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

PyObject* ExtensionLibrary::call_init(void* init) const {
  if (format_ == LibraryFormat::Pe) {
    using WindowsInit = PyObject*(__attribute__((ms_abi))*)();
    return reinterpret_cast<WindowsInit>(init)();
  }
  return reinterpret_cast<PyObject* (*)()>(init)();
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

// Runs the init function and turns its result into the module.
PyResult<Ref> initialise(ExtensionLibrary& library, void* init, PyObject* modules, PyObject* spec,
                         PyObject* name, const std::string& name_text) {
  const char* saved_context = _Py_PackageContext;
  _Py_PackageContext = name_text.c_str();
  Ref result = Ref::steal(library.call_init(init));
  _Py_PackageContext = saved_context;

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
  definition->m_base.m_init = reinterpret_cast<PyObject* (*)()>(init);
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
  std::unique_ptr<ExtensionLibrary> loaded;
  ExtensionLibrary* library = find_kept(key);
  if (library != nullptr) {
    auto cached = module_from_extension_cache(library->filed_definition(), modules, name);
    if (!cached) return std::unexpected(std::move(cached.error()));
    if (*cached) return std::move(**cached);
  } else {
    auto made = ExtensionLibrary::load(state, key, library_bytes);
    if (!made) {
      return std::unexpected(
          import_error(std::string(kLoadFailed) + ": " + made.error().message(), text));
    }
    loaded = std::move(*made);
    library = loaded.get();
  }

  const std::size_t dot = text.rfind('.');
  const std::string init_name =
      "PyInit_" + (dot == std::string::npos ? text : text.substr(dot + 1));
  void* init = library->symbol(init_name.c_str());
  if (init == nullptr) {
    return std::unexpected(import_error(
        "dynamic module does not define module export function (" + init_name + ")", text));
  }
  auto module = initialise(*library, init, modules, spec, name, text);
  if (loaded) keep_loaded(std::move(loaded));
  return module;
}

} // namespace vivireve::importer
