#include "binding/conversions.h"
#include "binding/ref.h"
#include "embed/interpreter_parts.h"
#include "embed/python_errors.h"
#include "importer/finder.h"
#include "platform/environment.h"
#include "platform/os_str.h"
#include "platform/process.h"
#include "support/fatal.h"

#include <fstream>
#include <set>
#include <system_error>

namespace vivireve {
namespace {

Status set_sys(const char* name, py::Ref value, const char* failure) {
  if (!value || PySys_SetObject(name, value.get()) != 0) {
    PyErr_Clear();
    return fail(failure);
  }
  return {};
}

// Each argument's bytes as a bytes object. (Where arguments are UTF-16, these
// are their code units; on Linux they are the bytes the kernel handed over.)
Status set_sys_argvb(const LaunchConfig& launch) {
  std::vector<OsString> process_args;
  std::span<const OsString> arguments;
  if (launch.interpreter_config.argv) {
    arguments = *launch.interpreter_config.argv;
  } else if (launch.argv) {
    arguments = *launch.argv;
  } else {
    auto read = platform::process_arguments();
    if (!read) return fail("unable to set sys.argvb");
    process_args = std::move(*read);
    arguments = process_args;
  }
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) return set_sys("argvb", py::Ref(), "unable to set sys.argvb");
  for (const OsString& argument : arguments) {
    py::Ref bytes = py::Ref::steal(
        PyBytes_FromStringAndSize(argument.data(), static_cast<Py_ssize_t>(argument.size())));
    if (!bytes || PyList_Append(list.get(), bytes.get()) != 0) {
      return set_sys("argvb", py::Ref(), "unable to set sys.argvb");
    }
  }
  return set_sys("argvb", std::move(list), "unable to set sys.argvb");
}

// The origin's text: its bytes decoded as CPython decodes file names, so that
// the str names the same folder again when encoded.
py::Ref origin_text(const LaunchConfig& launch) {
  if (!launch.origin) fatal("origin should have a value");
  auto text = py::path_to_str(*launch.origin);
  if (!text) {
    std::move(text.error()).restore();
    return {};
  }
  return std::move(*text);
}

Result<py::Ref> call_step(py::Ref result, std::string_view step) {
  if (!result) return fail(describe_python_error(step));
  return result;
}

// "modules-" and a random UUID, inside the folder the variable names.
Result<std::optional<Path>> loaded_modules_file_path(const std::string& variable) {
  std::optional<OsString> folder_text = platform::get_env(variable);
  if (!folder_text || !platform::is_valid_utf8(*folder_text)) return std::nullopt;
  const Path folder(*folder_text);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return fail("error creating directory for loaded modules files: " +
                platform::system_message(error.value()));
  }

  auto uuid = call_step(py::Ref::steal(PyImport_ImportModule("uuid")), "importing uuid module");
  if (!uuid) return std::unexpected(uuid.error());
  auto uuid4 = call_step(py::Ref::steal(PyObject_GetAttrString(uuid->get(), "uuid4")),
                         "obtaining uuid.uuid4");
  if (!uuid4) return std::unexpected(uuid4.error());
  auto value = call_step(py::Ref::steal(PyObject_CallNoArgs(uuid4->get())), "calling uuid.uuid4()");
  if (!value) return std::unexpected(value.error());
  auto text = call_step(py::Ref::steal(PyObject_Str(value->get())), "converting uuid to str");
  if (!text) return std::unexpected(text.error());
  const char* utf8 = PyUnicode_AsUTF8(text->get());
  if (utf8 == nullptr) return fail(describe_python_error("converting uuid to str"));
  return folder / (std::string("modules-") + utf8);
}

// After main initialisation: foreign importers go when the configuration
// says so, and the installed finder's path hook goes first.
Status finish_importer_setup(PyObject* sys, const LaunchConfig& launch) {
  py::EntryScope entry;
  if (!launch.keep_external_importers) {
    if (auto pruned = importer::prune_foreign_importers(sys); !pruned) {
      std::move(pruned.error()).restore();
      return fail(describe_python_error("removing external importers"));
    }
  }
  py::Ref meta_path = py::Ref::steal(PyObject_GetAttrString(sys, "meta_path"));
  if (!meta_path) return fail(describe_python_error("obtaining sys.meta_path"));
  py::Ref items = py::Ref::steal(PyObject_GetIter(meta_path.get()));
  if (!items) return fail(describe_python_error("obtaining iterator for sys.meta_path"));
  // Start-up code (sitecustomize, say) may have replaced sys.meta_path: no
  // finder in it is no error. An iterator that raises ends the walk rather
  // than being asked again, which could go on for ever.
  for (;;) {
    py::Ref item = py::Ref::steal(PyIter_Next(items.get()));
    if (!item) {
      PyErr_Clear();
      return {};
    }
    if (!importer::is_finder_object(item.get())) continue;
    if (auto installed = importer::install_path_hook_entry(item.get(), sys); !installed) {
      std::move(installed.error()).restore();
      return fail(describe_python_error("installing RavevavoFinder in sys.path_hooks"));
    }
    return {};
  }
}

} // namespace

Result<std::optional<Path>> finish_sys_setup(const LaunchConfig& launch, bool importer_installed) {
  py::GilScope gil;
  auto sys = call_step(py::Ref::steal(PyImport_ImportModule("sys")), "obtaining sys module");
  if (!sys) return std::unexpected(sys.error());
  if (importer_installed) {
    if (auto s = finish_importer_setup(sys->get(), launch); !s) return std::unexpected(s.error());
  } else if (!launch.keep_external_importers) {
    // Pruning keeps only the in-memory importer's finder; without it nothing
    // could be imported at all.
    return fail(during("removing external importers", "the in-memory importer is not installed"));
  }

  if (launch.set_sys_argvb) {
    if (auto s = set_sys_argvb(launch); !s) return std::unexpected(s.error());
  }
  if (auto s = set_sys("ravevavo", py::Ref::borrow(Py_True), "unable to set sys.ravevavo"); !s)
    return std::unexpected(s.error());
  if (launch.set_sys_frozen) {
    if (auto s = set_sys("frozen", py::Ref::borrow(Py_True), "unable to set sys.frozen"); !s)
      return std::unexpected(s.error());
  }
  if (launch.set_sys_meipass) {
    if (auto s = set_sys("_MEIPASS", origin_text(launch), "unable to set sys._MEIPASS"); !s)
      return std::unexpected(s.error());
  }
  if (!launch.loaded_modules_dir_env_var) return std::nullopt;
  return loaded_modules_file_path(*launch.loaded_modules_dir_env_var);
}

Status write_loaded_modules_file(const Path& file) {
  py::Ref sys = py::Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) {
    PyErr_Clear();
    return fail("could not obtain sys module");
  }
  py::Ref modules = py::Ref::steal(PyObject_GetAttrString(sys.get(), "modules"));
  if (!modules) {
    PyErr_Clear();
    return fail("could not obtain sys.modules");
  }
  if (!PyDict_Check(modules.get())) return fail("sys.modules is not a dict");

  std::set<std::string> names; // byte order of the UTF-8 text, no duplicates
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(modules.get(), &position, &key, &value)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
    if (utf8 == nullptr) {
      PyErr_Clear();
      return fail("module name is not a str");
    }
    names.emplace(utf8, static_cast<std::size_t>(size));
  }

  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return fail("could not open file for writing");
  for (const std::string& name : names)
    out << name << '\n';
  out.flush();
  if (!out) return fail("could not write");
  return {};
}

} // namespace vivireve
