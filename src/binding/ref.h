// Owned Python references and the scopes that say when the GIL is held.
//
// Every thread counts how often it holds the GIL through our scopes. A
// reference dropped while that count is zero (a thread outside Python, or one
// that let the GIL go) is not released at once: it joins a small process-wide
// queue, marked with the interpreter it belongs to, and the next entry into
// that interpreter on any thread releases it; an interpreter created after
// the main one releases what is left of its own at its end. A reference
// belongs to the interpreter an AllowThreads on the dropping thread left,
// else to the main one (a thread that never ran Python). Dropping a
// reference with the GIL held takes no lock.
//
// A thread can be ended while it is inside frames of ours: CPython ends a
// daemon thread that asks for the GIL during its finalisation with
// pthread_exit, and any thread may be ended by pthread_exit or pthread_cancel.
// Either way glibc unwinds the thread's stack with a forced unwind, which runs
// the destructors of our frames without the GIL (the thread was waiting for
// it, or had let it go) and must reach the bottom of the stack. One rule
// covers every cause: the unwind is recognised where it starts (our
// pthread_exit) and wherever a frame of ours catches it (`pass_thread_end_on`),
// both of which mark the thread as ending; from then on the thread holds no
// GIL, its scopes leave the interpreter's state alone and the references its
// frames drop are left to the interpreter. Every frame on the way passes the
// unwind on: nothing that may release a Python object (whose finaliser may let
// the GIL go, where the thread is ended) is noexcept.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <utility>

namespace vivireve::py {

namespace detail {
// How often this thread holds the GIL through our scopes, and how many
// references its open entries keep (constant-initialised, so reading them
// takes no guard).
extern constinit thread_local int gil_holds;
extern constinit thread_local std::size_t kept_count;
// Set while references dropped without the GIL wait for the next entry.
extern constinit std::atomic<bool> releases_deferred;
// Whether the running interpreter calls us back at its finalisation.
extern constinit bool exit_hook_registered;
// Set on a thread that a forced unwind is ending.
extern constinit thread_local bool thread_is_ending;
// Marks this thread as ending: it holds no GIL from now on.
void mark_thread_ending() noexcept;
// Queues a reference dropped without the GIL.
void defer_release(PyObject* object) noexcept;
// What an entry does when the exit hook is missing or releases wait (queued
// releases run Python code, which may end the thread: not noexcept).
void enter_slow_path();
} // namespace detail

// Exactly one owner per reference: ownership shows at the call site through
// `steal` and `borrow`, and there is no implicit conversion from PyObject*.
class Ref {
public:
  Ref() = default;
  // Takes over a new reference (NULL allowed).
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  // Takes a new reference to a borrowed object (NULL allowed). Requires GIL.
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // Dropping the old reference may run Python code that ends the thread.
  Ref& operator=(Ref&& other) {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() noexcept(false) { reset(); }

  // A second owner of the same object. Requires GIL.
  Ref clone() const { return borrow(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Hands the reference to the caller (CPython, usually).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

  // Drops the reference now when this thread holds the GIL, else queues it.
  void reset();

private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// Whether this thread holds the GIL through one of our scopes.
inline bool thread_holds_gil() noexcept {
  return detail::gil_holds > 0;
}

// Whether this thread is being ended by a forced unwind: it must touch
// nothing of Python on its way out.
inline bool thread_ending() noexcept {
  return detail::thread_is_ending;
}

// Call only from a catch block. When the exception being handled is the
// forced unwind that ends the thread, marks the thread as ending and passes
// the unwind on; a C++ exception returns, to be handled by the caller.
void pass_thread_end_on();

// Runs `body`, which calls code that may end the thread (it lets the GIL go,
// or calls code that may), so that the thread is known to be ending before
// the frames between it and the next catch unwind.
template <class Body> decltype(auto) recognising_thread_end(Body&& body) {
  try {
    return body();
  } catch (...) {
    pass_thread_end_on();
    throw;
  }
}

// Drops one reference: at once when this thread holds the GIL through our
// scopes, else through the deferred queue. Releasing runs the object's
// finaliser, which may end the thread: not noexcept.
inline void release_reference(PyObject* object) {
  if (object == nullptr) return;
  if (thread_holds_gil()) {
    Py_DECREF(object);
    return;
  }
  detail::defer_release(object);
}

inline void Ref::reset() {
  if (object_ != nullptr) release_reference(std::exchange(object_, nullptr));
}

// Releases every queued reference. Requires GIL. Entry scopes call it.
void apply_deferred_releases();

// Number of references waiting in the deferred queue.
std::size_t deferred_release_count() noexcept;

// One entry from Python into native code; the caller already holds the GIL.
// Opening applies the deferred releases; closing releases the references kept
// for this entry. Scopes nest.
class EntryScope {
public:
  EntryScope() : kept_mark_(detail::kept_count) {
    ++detail::gil_holds;
    if (!detail::exit_hook_registered ||
        detail::releases_deferred.load(std::memory_order_acquire)) {
      detail::enter_slow_path();
    }
  }
  ~EntryScope() noexcept(false) {
    if (detail::kept_count > kept_mark_) release_kept();
    --detail::gil_holds;
  }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;

  // Keeps `object` alive until the innermost open entry ends and returns it
  // borrowed. The reference is owned by the scope alone.
  static PyObject* keep_until_exit(Ref object);

private:
  // Releases the references kept above this entry's mark.
  void release_kept();
  std::size_t kept_mark_;
};

// Takes the GIL for a thread that may or may not hold it, and counts as an
// entry while it does. Taking the GIL back may end the thread (CPython's
// finalisation ends every other thread that asks for it): neither end is
// noexcept, so that the thread's unwind passes.
class GilScope {
public:
  GilScope() = default;
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;

private:
  // The GIL, given back once the entry below has released what it kept.
  struct Held {
    Held() : state(PyGILState_Ensure()) {}
    ~Held() noexcept(false);
    PyGILState_STATE state;
  };
  Held gil_;
  EntryScope entry_;
};

// Lets other threads run Python while this one does native work: use it
// through `without_gil`. While it is open this thread counts as not holding
// the GIL, and the references it drops wait for the next entry into the
// interpreter it left. Taking the GIL back may end the thread (see GilScope):
// the destructor is not noexcept.
class AllowThreads {
public:
  AllowThreads() noexcept;
  ~AllowThreads() noexcept(false);
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

private:
  int saved_holds_;
  PyInterpreterState* saved_owner_;
  PyThreadState* saved_thread_;
};

// Runs `body` with the GIL let go, and takes it back unless the thread is
// ended on the way (pthread_cancel acts at a blocking call, which is where
// such a body waits).
template <class Body> decltype(auto) without_gil(Body&& body) {
  AllowThreads others_run;
  return recognising_thread_end(std::forward<Body>(body));
}

// Makes the main interpreter the running one for its lifetime, on this
// thread, when another interpreter runs. Objects that every interpreter
// shares (the classes' type objects, the internal-failure class) are made in
// it: the main interpreter outlives every other, so none of them belongs to
// an interpreter that ends before it. Requires GIL, which CPython 3.10 and
// 3.11 share between all interpreters of the process.
class InMainInterpreter {
public:
  InMainInterpreter() noexcept;
  ~InMainInterpreter();
  InMainInterpreter(const InMainInterpreter&) = delete;
  InMainInterpreter& operator=(const InMainInterpreter&) = delete;

private:
  PyThreadState* borrowed_ = nullptr; // this thread's state in the main interpreter
  PyThreadState* left_ = nullptr;     // the state that ran before
};

// Saves the pending exception, if any, and puts it back on exit.
class ErrorScope {
public:
  ErrorScope() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~ErrorScope() {
    if (!thread_ending()) PyErr_Restore(type_, value_, traceback_);
  }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;

private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// Runs `forget` when the running interpreter is finalised. Process-wide
// caches of interpreter objects register here, so that a later interpreter
// builds its own. Requires GIL.
void on_finalize(void (*forget)());

} // namespace vivireve::py
