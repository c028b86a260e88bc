// The frame every Python-visible class of vivireve_deredizi stands on.
//
// A class is a native value type `T` with a static `class_spec()` returning
// its `ClassSpec` (static storage: CPython keeps pointers into it). Objects are
// laid out as the object header, the native value and a borrow flag. Type
// objects are heap types built from the spec once, in the main interpreter,
// and shared by every interpreter of the process until the main one ends.
//
// Entries from CPython are the templates below: each opens an entry scope,
// checks and holds the receiver, parses and converts the arguments, calls one
// operation and converts its result. Operations return `PyResult<R>` (or a
// plain R) and may throw an internal failure. An entry's catch ladder stops
// every C++ exception but passes on the forced unwind by which a thread ends
// (`pass_thread_end_on`, see ref.h), and no entry, nor anything it calls
// that may reach the GIL or release an object, is noexcept (the unwind would
// end the process there).
#pragma once

#include "binding/error.h"
#include "binding/py_compat.h"
#include "binding/ref.h"
#include "support/fatal.h"

#include <Python.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vivireve::py {

// ---------------------------------------------------------------- class specs

struct ClassSpec {
  const char* name;                 // the class name, e.g. "RavevavoFinder"
  const char* type_name;            // "vivireve_deredizi." + name (static storage)
  const char* doc;                  // may be empty, never null
  int basicsize;                    // header, native value, borrow flag
  destructor dealloc;               // always
  newfunc constructor;              // null: calling the class raises "No constructor defined"
  reprfunc repr;                    // optional
  traverseproc traverse;            // optional; gives the class GC support
  PyMethodDef* methods;             // null-terminated table, or null
  PyGetSetDef* attributes;          // null-terminated table, or null
  PyObject* type = nullptr;         // the built type object, owned; reset at finalisation
  binaryfunc true_divide = nullptr; // optional: the `/` operator

  // Optional: `==` and the other comparisons, with the hash that goes with them.
  richcmpfunc richcompare = nullptr;
  hashfunc hash = nullptr;
  // Whether classes may derive from it.
  bool subclassable = false;
};

// Builds the class's type object. Requires GIL. A failure to build is a
// broken invariant and stops the process.
PyTypeObject* build_type_object(ClassSpec& spec);

// The class's type object, built on first use. Requires GIL.
inline PyTypeObject* type_object(ClassSpec& spec) {
  if (spec.type != nullptr) return reinterpret_cast<PyTypeObject*>(spec.type);
  return build_type_object(spec);
}

// Number of type objects built for the running interpreter.
std::size_t built_type_count();

// ------------------------------------------------------------ object layout

// GCC 12 sees through nested optionals of a Shared (reached through
// Object::of once inlined) and warns falsely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

template <class T> struct Object {
  PyObject header;
  alignas(T) std::byte storage[sizeof(T)];
  // How many operations hold the object. Every hold is shared: no operation
  // takes an object exclusively, and the classes whose attributes can be set
  // change their native value through an exclusive cell of their own.
  Py_ssize_t borrow_flag;
  // Set once `storage` holds a value. CPython's allocation zeroes the object,
  // so one made without our constructor reads as empty.
  bool has_value;

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
  static Object* of(PyObject* object) { return reinterpret_cast<Object*>(object); }
};

template <class T> PyTypeObject* type_of() {
  return type_object(T::class_spec());
}

// A shared hold on an object of class T, released on destruction.
template <class T> class Shared {
public:
  // Takes `object` shared; its class has been checked.
  static Shared take_free(PyObject* object) {
    ++Object<T>::of(object)->borrow_flag;
    return Shared(object);
  }

  Shared(Shared&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Shared& operator=(Shared&&) = delete;
  Shared(const Shared&) = delete;
  ~Shared() {
    // A thread being ended may outlive the object (the finalising thread
    // clears its frames).
    if (object_ != nullptr && !thread_ending()) --Object<T>::of(object_)->borrow_flag;
  }

  T& operator*() const { return Object<T>::of(object_)->value(); }
  T* operator->() const { return &**this; }
  PyObject* object() const { return object_; }

private:
  explicit Shared(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

#pragma GCC diagnostic pop

// TypeError for an object of the class that holds no native value (one
// allocated without the class's constructor).
PyError no_native_value(const ClassSpec& spec);

// Whether `object` is of class T (or a subtype) and holds a native value:
// whether it can be taken shared.
template <class T> [[gnu::always_inline]] inline bool can_take_shared(PyObject* object) {
  return PyObject_TypeCheck(object, type_object(T::class_spec())) &&
         Object<T>::of(object)->has_value;
}

// Why `object` cannot be taken shared as class T (see can_take_shared).
template <class T> [[gnu::cold, gnu::noinline]] PyError refusal(PyObject* object) {
  ClassSpec& spec = T::class_spec();
  if (!PyObject_TypeCheck(object, type_object(spec))) return conversion_error(object, spec.name);
  return no_native_value(spec);
}

// Checks that `object` is of class T (or a subtype) and takes it shared; the
// conversion of an argument or receiver of a class type.
template <class T>
[[gnu::always_inline]] inline PyResult<Shared<T>> class_argument(PyObject* object) {
  if (!can_take_shared<T>(object)) return std::unexpected(refusal<T>(object));
  return Shared<T>::take_free(object);
}

// Takes an object of known class shared from native code.
template <class T> Shared<T> check_borrow(PyObject* object) {
  return Shared<T>::take_free(object);
}

// ------------------------------------------------------------ object creation

// Allocates an object of `subtype` (T's class or a subtype) and moves `value`
// in. On failure the value is left to its owner and the error returned.
template <class T>
[[gnu::always_inline]] inline PyResult<Ref> new_object_of_subtype(PyTypeObject* subtype,
                                                                  std::type_identity_t<T>&& value) {
  // Ready types inherit an allocator when their spec names none.
  allocfunc alloc = subtype->tp_alloc != nullptr ? subtype->tp_alloc : PyType_GenericAlloc;
  PyObject* object = alloc(subtype, 0);
  if (object == nullptr) return fetch_error();
  Object<T>* created = Object<T>::of(object);
  created->borrow_flag = 0;
  std::construct_at(reinterpret_cast<T*>(created->storage), std::move(value));
  created->has_value = true;
  return Ref::steal(object);
}

// An object of T's class holding `value`, moved in once.
template <class T>
requires(!std::is_lvalue_reference_v<T>) PyResult<Ref> new_object(T&& value) {
  return new_object_of_subtype<T>(type_of<T>(), std::move(value));
}

// ------------------------------------------------------------ argument parsing

struct Param {
  const char* name;
  bool required = true;
};

struct CallSignature {
  const char* owner; // the class name; null for a module function
  const char* name;
  std::span<const Param> params;
};

// "<class>.<method>()" or "<function>()".
std::string full_name(const CallSignature& signature);

// Fills `slots` (one per parameter) with borrowed arguments; an omitted
// optional parameter's slot is null. (Entries read an all-positional call's
// arguments in place and parse only the others.)
PyResult<void> parse_fastcall_in_full(const CallSignature& signature, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames,
                                      std::span<PyObject*> slots);
PyResult<void> parse_tuple_and_dict(const CallSignature& signature, PyObject* args,
                                    PyObject* kwargs, std::span<PyObject*> slots);

// A TypeError becomes "argument '<name>': <message>", keeping the first
// exception's cause; every other exception passes unchanged.
PyError argument_error(const char* name, PyError error);

// ------------------------------------------------------------ conversions

// A module passed as an argument, borrowed for the call.
struct ModuleArg {
  PyObject* object;
};

template <class A> struct ArgConverter;

template <> struct ArgConverter<PyObject*> {
  static PyResult<PyObject*> convert(PyObject* object) { return object; }
};
template <> struct ArgConverter<std::string_view> {
  static PyResult<std::string_view> convert(PyObject* object) {
    // Compact ASCII text is its own UTF-8: the view the C API would give.
    if (PyUnicode_Check(object)) {
      if (auto ascii = compat::compact_ascii_text(object)) return *ascii;
    }
    return convert_text(object);
  }
  static PyResult<std::string_view> convert_text(PyObject* object);
};
template <> struct ArgConverter<bool> { static PyResult<bool> convert(PyObject* object); };
template <> struct ArgConverter<ModuleArg> {
  static PyResult<ModuleArg> convert(PyObject* object);
};
template <> struct ArgConverter<std::vector<std::string>> {
  static PyResult<std::vector<std::string>> convert(PyObject* object);
};
template <class T> struct ArgConverter<Shared<T>> {
  static PyResult<Shared<T>> convert(PyObject* object) { return class_argument<T>(object); }
};

template <class A> struct ParamConverter {
  static PyResult<A> convert(PyObject* object) { return ArgConverter<A>::convert(object); }
};
// An optional parameter: omitted gives nothing.
template <class A> struct ParamConverter<std::optional<A>> {
  static PyResult<std::optional<A>> convert(PyObject* object) {
    if (object == nullptr) return std::optional<A>();
    auto converted = ArgConverter<A>::convert(object);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return std::optional<A>(std::move(*converted));
  }
};

// Result conversions: nothing is None, bool, text, list of text, an object.
inline PyResult<Ref> to_python(Ref object) {
  return object;
}
PyResult<Ref> to_python(bool value);
PyResult<Ref> to_python(std::string_view text);
inline PyResult<Ref> to_python(const std::string& text) {
  return to_python(std::string_view(text));
}
// Without this a string literal would pick the bool overload.
inline PyResult<Ref> to_python(const char* text) {
  return to_python(std::string_view(text));
}
PyResult<Ref> to_python(const std::vector<std::string>& texts);

namespace detail {

// ---- failure paths, out of line so that the entries stay small

// Makes `error` the pending exception; gives the null an entry returns.
[[gnu::cold]] PyObject* raise_error(PyError&& error) noexcept;

// Passes on the exception a C API call left pending (taken and put back as
// PyError::fetch does, so that an internal failure surfaces as one).
[[gnu::cold]] PyObject* pass_on_pending_error();

// Sets the pending exception for the C++ exception being handled: an
// internal failure, or any other exception as one. Memory exhaustion stops
// the process. Call only from a catch block.
[[gnu::cold]] void raise_caught_exception() noexcept;

// An argument's conversion failed: raises the error named after the argument
// (see argument_error).
[[gnu::cold]] PyObject* refuse_argument(const char* name, PyError&& error);

// The receiver cannot be taken shared: raises why.
template <class T> [[gnu::cold, gnu::noinline]] PyObject* refuse_receiver(PyObject* self) {
  return raise_error(refusal<T>(self));
}

// ---- entry scope

// Outer entry: runs `body` (giving PyResult<T>) and returns its value, or sets
// the pending exception and returns `failed`. A thread's forced unwind passes.
template <class T, class Body> T enter(T failed, Body&& body) {
  EntryScope scope;
  try {
    auto result = body();
    if (result) return *std::move(result);
    std::move(result.error()).restore();
  } catch (...) {
    pass_thread_end_on();
    raise_caught_exception();
  }
  return failed;
}

// Outer entry whose body gives a new reference, or null with the exception
// pending. A thread's forced unwind passes.
template <class Body> [[gnu::always_inline]] inline PyObject* enter_object(Body&& body) {
  EntryScope scope;
  try {
    return body();
  } catch (...) {
    pass_thread_end_on();
    raise_caught_exception();
    return nullptr;
  }
}

// ---- results

template <class R> struct IsResult : std::false_type {};
template <class R> struct IsResult<std::expected<R, PyError>> : std::true_type {};

// A new reference for a value an operation gave, or null with the exception
// pending. Objects, flags and text are handed over directly; other values go
// through to_python.
template <class V> [[gnu::always_inline]] inline PyObject* new_reference(V&& value) {
  using D = std::remove_cvref_t<V>;
  if constexpr (std::is_same_v<D, Ref>) {
    return value.release();
  } else if constexpr (std::is_same_v<D, bool>) {
    return Py_NewRef(value ? Py_True : Py_False);
  } else if constexpr (std::is_convertible_v<V, std::string_view>) {
    const std::string_view text(value);
    PyObject* object =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    return object != nullptr ? object : pass_on_pending_error();
  } else {
    PyResult<Ref> object = to_python(std::forward<V>(value));
    return object ? object->release() : raise_error(std::move(object.error()));
  }
}

// Runs `call` and gives what it gives as a new reference (None for nothing),
// or null with the exception pending.
template <class Call> [[gnu::always_inline]] inline PyObject* call_for_reference(Call&& call) {
  using R = std::invoke_result_t<Call>;
  if constexpr (IsResult<R>::value) {
    R result = call();
    if (!result) return raise_error(std::move(result.error()));
    if constexpr (std::is_void_v<typename R::value_type>) {
      return Py_NewRef(Py_None);
    } else {
      return new_reference(std::move(*result));
    }
  } else if constexpr (std::is_void_v<R>) {
    call();
    return Py_NewRef(Py_None);
  } else {
    return new_reference(call());
  }
}

// ---- arguments

// Converts slots[I...] to the parameter types of `Args` (a std::tuple), one
// after the other, stopping at the first failure, then gives `call` every
// converted argument as an rvalue.
template <std::size_t I, class Args, class Call, class... Done>
[[gnu::always_inline]] inline PyObject* convert_and_call(const CallSignature& signature,
                                                         PyObject* const* slots, Call& call,
                                                         Done&&... done) {
  if constexpr (I == std::tuple_size_v<Args>) {
    return call(std::forward<Done>(done)...);
  } else {
    using Arg = std::tuple_element_t<I, Args>;
    PyResult<Arg> converted = ParamConverter<Arg>::convert(slots[I]);
    if (!converted) return refuse_argument(signature.params[I].name, std::move(converted.error()));
    return convert_and_call<I + 1, Args>(signature, slots, call, std::forward<Done>(done)...,
                                         std::move(*converted));
  }
}

// Room for the arguments of the widest signature; no entry allocates.
inline constexpr std::size_t kMaxParams = 8;
using Slots = std::array<PyObject*, kMaxParams>;

// Parses a fastcall argument array against `signature` and calls `call` with
// the converted arguments. The common call, every parameter by position, reads
// the arguments where CPython left them.
template <class Args, class Call>
[[gnu::always_inline]] inline PyObject*
with_fastcall_arguments(const CallSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, Call&& call) {
  Slots parsed;
  PyObject* const* slots = args;
  if (kwnames != nullptr || static_cast<std::size_t>(nargs) != signature.params.size()) {
    if (auto done = parse_fastcall_in_full(signature, args, nargs, kwnames, parsed); !done) {
      return raise_error(std::move(done.error()));
    }
    slots = parsed.data();
  }
  return convert_and_call<0, Args>(signature, slots, call);
}

// The same for an argument tuple and keyword dict.
template <class Args, class Call>
PyObject* with_tuple_arguments(const CallSignature& signature, PyObject* args, PyObject* kwargs,
                               Call&& call) {
  Slots parsed;
  if (auto done = parse_tuple_and_dict(signature, args, kwargs, parsed); !done) {
    return raise_error(std::move(done.error()));
  }
  return convert_and_call<0, Args>(signature, parsed.data(), call);
}

// What an operation takes, by kind of entry.
template <class F> struct MethodOp;
template <class R, class T, class... A> struct MethodOp<R (*)(T&, A...)> {
  using Receiver = std::remove_const_t<T>;
  using Args = std::tuple<A...>;
};
template <class F> struct FreeOp;
template <class R, class... A> struct FreeOp<R (*)(A...)> { using Args = std::tuple<A...>; };
template <class F> struct ClassOp;
template <class R, class... A> struct ClassOp<R (*)(PyTypeObject*, A...)> {
  using Args = std::tuple<A...>;
};

// Runs `body` with the receiver taken shared, or raises why it cannot be.
template <class T, class Body>
[[gnu::always_inline]] inline PyObject* with_receiver(PyObject* self, Body&& body) {
  if (!can_take_shared<T>(self)) return refuse_receiver<T>(self);
  Shared<T> held = Shared<T>::take_free(self);
  return body(*held);
}

} // namespace detail

// ------------------------------------------------------------ entries
//
// Each entry opens an entry scope, takes the receiver shared, converts the
// arguments, calls the operation and hands its result to CPython; a failure
// on the way becomes the pending exception.

// Convention F: receiver, argument array, positional count, keyword names.
// Op(T&, A...).
template <auto Op, const CallSignature* Sig>
PyObject* method_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  using Traits = detail::MethodOp<decltype(Op)>;
  return detail::enter_object([&] {
    return detail::with_receiver<typename Traits::Receiver>(self, [&](auto& value) {
      return detail::with_fastcall_arguments<typename Traits::Args>(
          *Sig, args, nargs, kwnames, [&](auto&&... a) {
            return detail::call_for_reference(
                [&] { return Op(value, std::forward<decltype(a)>(a)...); });
          });
    });
  });
}

// Convention V: receiver, the positional tuple and the keyword dict (null
// without keywords), as CPython passes them. Op(T&, PyObject*, PyObject*).
template <auto Op> PyObject* method_varargs(PyObject* self, PyObject* args, PyObject* kwargs) {
  using T = typename detail::MethodOp<decltype(Op)>::Receiver;
  return detail::enter_object([&] {
    return detail::with_receiver<T>(self, [&](T& value) {
      return detail::call_for_reference([&] { return Op(value, args, kwargs); });
    });
  });
}

// Convention N: the receiver only. Op(T&).
template <auto Op> PyObject* method_noargs(PyObject* self, PyObject* /*ignored*/) {
  using T = typename detail::MethodOp<decltype(Op)>::Receiver;
  return detail::enter_object([&] {
    return detail::with_receiver<T>(
        self, [&](T& value) { return detail::call_for_reference([&] { return Op(value); }); });
  });
}

// Convention C: class method with an argument array. Op(PyTypeObject*, A...).
template <auto Op, const CallSignature* Sig>
PyObject* classmethod_fastcall(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  using Traits = detail::ClassOp<decltype(Op)>;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  return detail::enter_object([&] {
    return detail::with_fastcall_arguments<typename Traits::Args>(
        *Sig, args, nargs, kwnames, [&](auto&&... a) {
          return detail::call_for_reference(
              [&] { return Op(type, std::forward<decltype(a)>(a)...); });
        });
  });
}

// Convention K: class method taking keywords only, collected into a dict.
// Op(PyTypeObject*, Ref keywords).
template <auto Op, const CallSignature* Sig>
PyObject* classmethod_keywords(PyObject* cls, PyObject* args, PyObject* kwargs) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  return detail::enter_object([&] {
    return detail::with_tuple_arguments<std::tuple<>>(*Sig, args, nullptr, [&] {
      auto keywords = kwargs != nullptr ? checked(PyDict_Copy(kwargs)) : checked(PyDict_New());
      if (!keywords) return detail::raise_error(std::move(keywords.error()));
      return detail::call_for_reference([&] { return Op(type, std::move(*keywords)); });
    });
  });
}

// A module function: argument array and keyword names. Op(A...).
template <auto Op, const CallSignature* Sig>
PyObject* function_fastcall(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  using Traits = detail::FreeOp<decltype(Op)>;
  return detail::enter_object([&] {
    return detail::with_fastcall_arguments<typename Traits::Args>(
        *Sig, args, nargs, kwnames, [&](auto&&... a) {
          return detail::call_for_reference([&] { return Op(std::forward<decltype(a)>(a)...); });
        });
  });
}

// Constructor: Op(A...) gives PyResult<T>, then the object is created for the
// subtype CPython passed. With a null signature the class declares no
// parameters and every argument is ignored.
template <class T, auto Op, const CallSignature* Sig>
PyObject* constructor(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return detail::enter_object([&] {
    auto make = [&](auto&&... a) {
      return detail::call_for_reference([&]() -> PyResult<Ref> {
        PyResult<T> value = Op(std::forward<decltype(a)>(a)...);
        if (!value) return std::unexpected(std::move(value.error()));
        return new_object_of_subtype<T>(subtype, std::move(*value));
      });
    };
    if constexpr (Sig == nullptr) {
      return make();
    } else {
      return detail::with_tuple_arguments<typename detail::FreeOp<decltype(Op)>::Args>(
          *Sig, args, kwargs, make);
    }
  });
}

PyObject* no_constructor(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) noexcept;

// A fastcall or keywords entry as the PyCFunction a PyMethodDef row holds;
// CPython calls it by the signature its flags name.
template <auto F> PyCFunction as_method_pointer() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// Getter: Op(T&) gives the attribute's value.
template <auto Op> PyObject* getter(PyObject* self, void* /*closure*/) {
  using T = typename detail::MethodOp<decltype(Op)>::Receiver;
  return detail::enter_object([&] {
    return detail::with_receiver<T>(
        self, [&](T& value) { return detail::call_for_reference([&] { return Op(value); }); });
  });
}

// Setter: Op(T&, PyObject* value) gives PyResult<void>. Deleting is refused.
template <auto Op> int setter(PyObject* self, PyObject* value, void* /*closure*/) {
  using T = typename detail::MethodOp<decltype(Op)>::Receiver;
  return detail::enter<int>(-1, [&]() -> PyResult<int> {
    auto held = class_argument<T>(self);
    if (!held) return std::unexpected(std::move(held.error()));
    if (value == nullptr) return raise(PyExc_AttributeError, "can't delete attribute");
    PyResult<void> done = Op(**held, value);
    if (!done) return std::unexpected(std::move(done.error()));
    return 0;
  });
}

// Representation: Op(T&) gives text (or an object).
template <auto Op> PyObject* representation(PyObject* self) {
  using T = typename detail::MethodOp<decltype(Op)>::Receiver;
  return detail::enter_object([&] {
    return detail::with_receiver<T>(
        self, [&](T& value) { return detail::call_for_reference([&] { return Op(value); }); });
  });
}

// Traversal: T::traverse(visit, arg). Runs in the middle of a GC pass, so it
// opens no entry (no queued release is applied) and releases nothing.
template <class T> int traversal(PyObject* self, visitproc visit, void* arg) noexcept;

template <class T> int traversal(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self)); // instances hold a reference to their heap type
  Object<T>* object = Object<T>::of(self);
  if (!object->has_value) return 0;
  ++object->borrow_flag;
  int result = 0;
  try {
    result = object->value().traverse(visit, arg);
  } catch (const InternalFailure& failure) {
    fatal("internal failure during garbage-collector traversal: " + failure.message);
  } catch (...) {
    fatal("internal failure during garbage-collector traversal");
  }
  --object->borrow_flag;
  return result;
}

namespace detail {

// Destroys the object's native value. An exception raised while releasing is
// reported as unraisable, against the class: `self` has no references left,
// and a hook that kept it would free it a second time.
template <class T>
[[gnu::always_inline]] inline void release_native_value(PyObject* self, PyTypeObject* type) {
  try {
    Object<T>* object = Object<T>::of(self);
    if (object->has_value) std::destroy_at(&object->value());
    object->has_value = false;
  } catch (const InternalFailure& failure) {
    fatal("internal failure while deallocating: " + failure.message);
  } catch (...) {
    pass_thread_end_on(); // releasing ran Python code, and the thread was ended there
    fatal("internal failure while deallocating");
  }
  if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
}

// The same with an exception pending on entry, which survives.
template <class T>
[[gnu::cold, gnu::noinline]] void release_native_value_keeping_error(PyObject* self,
                                                                     PyTypeObject* type) {
  ErrorScope pending;
  release_native_value<T>(self, type);
}

} // namespace detail

// Releases the native value, frees the object and drops the type reference.
// An exception pending on entry survives; one raised while releasing is
// reported as unraisable instead of being left pending.
template <class T> void deallocation(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(self);
  {
    EntryScope scope;
    // Saving and restoring costs; only an exception pending on entry needs it.
    if (PyErr_Occurred() == nullptr) {
      detail::release_native_value<T>(self, type);
    } else {
      detail::release_native_value_keeping_error<T>(self, type);
    }
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// Classes that hold Python references reachable in cycles define
// `int traverse(visitproc, void*) const`; they take part in garbage collection.
template <class T>
concept Traversable = requires(const T& value, visitproc visit, void* arg) {
  { value.traverse(visit, arg) } -> std::same_as<int>;
};

// Fills the frame's part of a spec for class T.
template <class T>
constexpr ClassSpec make_class_spec(const char* name, const char* type_name, const char* doc,
                                    PyMethodDef* methods, PyGetSetDef* attributes,
                                    newfunc new_object_slot = nullptr, reprfunc repr = nullptr) {
  traverseproc traverse = nullptr;
  if constexpr (Traversable<T>) traverse = traversal<T>;
  return ClassSpec{name,
                   type_name,
                   doc,
                   static_cast<int>(sizeof(Object<T>)),
                   deallocation<T>,
                   new_object_slot,
                   repr,
                   traverse,
                   methods,
                   attributes};
}

} // namespace vivireve::py
