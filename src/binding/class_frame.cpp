#include "binding/class_frame.h"

#include <algorithm>
#include <exception>
#include <new>

namespace vivireve::py {
namespace {

// Specs whose type object the running interpreter holds.
std::vector<ClassSpec*>& built_specs() {
  static std::vector<ClassSpec*> specs;
  return specs;
}

// The type objects died with their interpreter; a later one builds its own.
void forget_type_objects() {
  for (ClassSpec* spec : built_specs())
    spec->type = nullptr;
  built_specs().clear();
}

PyObject* type_from_spec(const ClassSpec& spec) {
  std::vector<PyType_Slot> slots = {
      {Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)},
      {Py_tp_new,
       reinterpret_cast<void*>(spec.constructor != nullptr ? spec.constructor : no_constructor)},
      {Py_tp_doc, const_cast<char*>(spec.doc)},
  };
  if (spec.repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  if (spec.traverse != nullptr) {
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(spec.traverse)});
  }
  if (spec.methods != nullptr) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.attributes != nullptr) slots.push_back({Py_tp_getset, spec.attributes});
  if (spec.true_divide != nullptr) {
    slots.push_back({Py_nb_true_divide, reinterpret_cast<void*>(spec.true_divide)});
  }
  if (spec.richcompare != nullptr) {
    slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(spec.richcompare)});
  }
  if (spec.hash != nullptr) slots.push_back({Py_tp_hash, reinterpret_cast<void*>(spec.hash)});
  slots.push_back({0, nullptr});

  // Py_TPFLAGS_BASETYPE only where the spec asks: a subclass's instance made
  // by Python code holds no native value, which every method checks. No dict
  // or weak-reference offsets: neither is supported. Immutable: Python code
  // cannot replace __new__ or a method, which could hand the methods an
  // object without its native value.
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (spec.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  if (spec.traverse != nullptr) flags |= Py_TPFLAGS_HAVE_GC;
  PyType_Spec type_spec = {spec.type_name, spec.basicsize, 0, flags, slots.data()};
  return PyType_FromSpec(&type_spec);
}

// Whether `keyword` names the parameter `name` (ASCII). Keywords are nearly
// always compact ASCII, compared here in place; any other str goes through
// the C API.
bool keyword_is(PyObject* keyword, const char* name) {
  if (!PyUnicode_Check(keyword)) return false;
  auto ascii = compat::compact_ascii_text(keyword);
  if (!ascii) return PyUnicode_CompareWithASCIIString(keyword, name) == 0;
  std::size_t i = 0;
  for (; i < ascii->size(); ++i) {
    if (name[i] == '\0' || name[i] != (*ascii)[i]) return false;
  }
  return name[i] == '\0';
}

std::string text_of(PyObject* keyword) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_Check(keyword) ? PyUnicode_AsUTF8AndSize(keyword, &size) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

std::unexpected<PyError> too_many_positional(const CallSignature& signature, Py_ssize_t given) {
  auto declared = signature.params.size();
  auto required = static_cast<std::size_t>(std::count_if(
      signature.params.begin(), signature.params.end(), [](const Param& p) { return p.required; }));
  std::string message = full_name(signature) + " takes ";
  if (required == declared) {
    message += std::to_string(declared);
  } else {
    message += "from " + std::to_string(required) + " to " + std::to_string(declared);
  }
  message += " positional arguments but " + std::to_string(given) +
             (given == 1 ? " was given" : " were given");
  return raise(PyExc_TypeError, message);
}

// Places one keyword argument into its parameter's slot.
PyResult<void> place_keyword(const CallSignature& signature, PyObject* keyword, PyObject* value,
                             std::span<PyObject*> slots) {
  for (std::size_t i = 0; i < signature.params.size(); ++i) {
    if (!keyword_is(keyword, signature.params[i].name)) continue;
    if (slots[i] != nullptr) {
      return raise(PyExc_TypeError, full_name(signature) + " got multiple values for argument '" +
                                        signature.params[i].name + "'");
    }
    slots[i] = value;
    return {};
  }
  return raise(PyExc_TypeError, full_name(signature) + " got an unexpected keyword argument '" +
                                    text_of(keyword) + "'");
}

std::unexpected<PyError> missing_required(const CallSignature& signature,
                                          std::span<PyObject*> slots) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < signature.params.size(); ++i) {
    if (signature.params[i].required && slots[i] == nullptr) {
      missing.push_back(signature.params[i].name);
    }
  }
  std::string message = full_name(signature) + " missing " + std::to_string(missing.size()) +
                        " required positional argument" + (missing.size() == 1 ? "" : "s") + ": ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) message += missing.size() == 2 ? " and " : ", ";
    if (i > 0 && i + 1 == missing.size() && missing.size() > 2) message += "and ";
    message.append("'").append(missing[i]).append("'");
  }
  return raise(PyExc_TypeError, message);
}

PyResult<void> check_required(const CallSignature& signature, std::span<PyObject*> slots) {
  for (std::size_t i = 0; i < signature.params.size(); ++i) {
    if (signature.params[i].required && slots[i] == nullptr) {
      return missing_required(signature, slots);
    }
  }
  return {};
}

void check_room(const CallSignature& signature, std::span<PyObject*> slots) {
  if (signature.params.size() > slots.size()) {
    fatal("argument parser: " + full_name(signature) +
          " declares more parameters than it has room for");
  }
}

} // namespace

PyTypeObject* build_type_object(ClassSpec& spec) {
  if (spec.type == nullptr) {
    InMainInterpreter shared_by_all; // every interpreter uses the one type object
    PyObject* built = type_from_spec(spec);
    if (built == nullptr) {
      PyErr_PrintEx(0);
      fatal(std::string("An error occurred while initializing class ") + spec.name);
    }
    if (spec.type != nullptr) {
      Py_DECREF(built); // a nested first use built and stored it first
    } else {
      spec.type = built;
      built_specs().push_back(&spec);
      on_finalize(forget_type_objects);
    }
  }
  return reinterpret_cast<PyTypeObject*>(spec.type);
}

std::size_t built_type_count() {
  return built_specs().size();
}

std::string full_name(const CallSignature& signature) {
  std::string name;
  if (signature.owner != nullptr) {
    name = signature.owner;
    name += '.';
  }
  name += signature.name;
  name += "()";
  return name;
}

PyResult<void> parse_fastcall_in_full(const CallSignature& signature, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames,
                                      std::span<PyObject*> slots) {
  check_room(signature, slots);
  if (static_cast<std::size_t>(nargs) > signature.params.size()) {
    return too_many_positional(signature, nargs);
  }
  std::fill(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(signature.params.size()),
            nullptr);
  for (Py_ssize_t i = 0; i < nargs; ++i)
    slots[static_cast<std::size_t>(i)] = args[i];
  Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < keywords; ++i) {
    auto placed = place_keyword(signature, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], slots);
    if (!placed) return placed;
  }
  return check_required(signature, slots);
}

PyResult<void> parse_tuple_and_dict(const CallSignature& signature, PyObject* args,
                                    PyObject* kwargs, std::span<PyObject*> slots) {
  check_room(signature, slots);
  Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  if (static_cast<std::size_t>(nargs) > signature.params.size()) {
    return too_many_positional(signature, nargs);
  }
  std::fill(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(signature.params.size()),
            nullptr);
  for (Py_ssize_t i = 0; i < nargs; ++i)
    slots[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* keyword = nullptr;
    PyObject* value = nullptr;
    // Only borrowed pointers are stored and nothing here runs Python code,
    // so the dict cannot change during the walk.
    while (PyDict_Next(kwargs, &position, &keyword, &value)) {
      auto placed = place_keyword(signature, keyword, value, slots);
      if (!placed) return placed;
    }
  }
  return check_required(signature, slots);
}

PyError argument_error(const char* name, PyError error) {
  if (!error.is_exactly(PyExc_TypeError)) return error;
  std::string message = std::string("argument '") + name + "': " + error.message();
  PyObject* cause = PyException_GetCause(error.value()); // new reference or NULL
  PyError rewrapped(PyExc_TypeError, message);
  if (cause != nullptr) rewrapped.set_cause(Ref::steal(cause));
  return rewrapped;
}

PyResult<std::string_view> ArgConverter<std::string_view>::convert_text(PyObject* object) {
  if (!PyUnicode_Check(object)) return std::unexpected(conversion_error(object, "PyString"));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return fetch_error();
  return std::string_view(data, static_cast<std::size_t>(size));
}

PyResult<bool> ArgConverter<bool>::convert(PyObject* object) {
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  return std::unexpected(conversion_error(object, "PyBool"));
}

PyResult<ModuleArg> ArgConverter<ModuleArg>::convert(PyObject* object) {
  if (!PyModule_Check(object)) return std::unexpected(conversion_error(object, "PyModule"));
  return ModuleArg{object};
}

PyResult<Ref> to_python(bool value) {
  return Ref::borrow(value ? Py_True : Py_False);
}

PyResult<Ref> to_python(std::string_view text) {
  return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

PyResult<Ref> to_python(const std::vector<std::string>& texts) {
  auto list = checked(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto item = to_python(std::string_view(texts[i]));
    if (!item) return item;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

PyError no_native_value(const ClassSpec& spec) {
  return PyError(PyExc_TypeError, std::string(spec.name) + " object has no native value");
}

namespace detail {

PyObject* raise_error(PyError&& error) noexcept {
  std::move(error).restore();
  return nullptr;
}

PyObject* pass_on_pending_error() {
  return raise_error(PyError::fetch());
}

void raise_caught_exception() noexcept {
  try {
    throw;
  } catch (const InternalFailure& failure) {
    raise_internal_failure(failure);
  } catch (const std::bad_alloc&) {
    fatal("memory exhausted");
  } catch (const std::exception& unexpected) {
    raise_internal_failure(InternalFailure{unexpected.what()});
  } catch (...) {
    raise_internal_failure(InternalFailure{});
  }
}

PyObject* refuse_argument(const char* name, PyError&& error) {
  return raise_error(argument_error(name, std::move(error)));
}

} // namespace detail

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) noexcept {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

} // namespace vivireve::py
