#include "binding/ref.h"

#include "support/fatal.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

#include <dlfcn.h>

namespace vivireve::py {
namespace {

// This thread's open entries. The counts are plain thread-locals, read on
// every entry and every release without a guard; the kept references live in
// a vector of their own, touched only when an entry keeps something.
using detail::gil_holds;
using detail::kept_count;

std::vector<PyObject*>& kept_references() noexcept {
  thread_local std::vector<PyObject*> kept; // references owned by the open entries
  return kept;
}

// A reference dropped by a thread without the GIL, with the interpreter it
// belongs to (null: the main one).
struct DeferredRelease {
  PyInterpreterState* owner;
  PyObject* object;
};

// References dropped by threads without the GIL. `detail::releases_deferred`
// lets the entry path skip the lock when there is nothing to do.
struct DeferredQueue {
  std::mutex mutex;
  std::vector<DeferredRelease> objects;
};

// Constant-initialised: no guard on any access.
constinit DeferredQueue deferred;

// The interpreter whose references this thread drops while it counts as not
// holding the GIL: the one an AllowThreads left (null: the main one).
constinit thread_local PyInterpreterState* dropping_for = nullptr;

DeferredQueue& deferred_queue() noexcept {
  return deferred;
}

// Null for the main interpreter, which is how the queue names it.
PyInterpreterState* queue_name_of(PyInterpreterState* interpreter) noexcept {
  return interpreter == PyInterpreterState_Main() ? nullptr : interpreter;
}

// Takes the queued references of `owner`; the others stay queued.
std::vector<PyObject*> take_deferred_of(PyInterpreterState* owner) {
  DeferredQueue& queue = deferred_queue();
  std::vector<PyObject*> taken;
  std::lock_guard hold(queue.mutex);
  std::erase_if(queue.objects, [&](const DeferredRelease& item) {
    if (item.owner != owner) return false;
    taken.push_back(item.object);
    return true;
  });
  detail::releases_deferred.store(!queue.objects.empty(), std::memory_order_release);
  return taken;
}

void release_all(const std::vector<PyObject*>& objects) {
  // Releasing can run arbitrary Python code (finalizers), which may queue
  // further releases; those wait for the next entry.
  for (PyObject* object : objects)
    Py_DECREF(object);
}

std::vector<PyObject*> take_deferred() {
  DeferredQueue& queue = deferred_queue();
  std::lock_guard hold(queue.mutex);
  std::vector<PyObject*> taken;
  for (const DeferredRelease& item : queue.objects)
    taken.push_back(item.object);
  queue.objects.clear();
  detail::releases_deferred.store(false, std::memory_order_release);
  return taken;
}

// The interpreter dictionary's key of the capsule whose destruction, when an
// interpreter other than the main one is cleared, releases its queued
// references while it still runs.
constexpr const char* kDrainKey = "vivireve.binding.deferred_releases";

void drain_ending_interpreter(PyObject* capsule) {
  auto* owner = static_cast<PyInterpreterState*>(PyCapsule_GetPointer(capsule, kDrainKey));
  release_all(take_deferred_of(owner));
}

// Sees to it that the running interpreter, when it is not the main one,
// releases its queued references at its end. Requires GIL.
void drain_at_end(PyInterpreterState* interpreter) noexcept {
  if (interpreter == nullptr) return;
  PyObject* dict = PyInterpreterState_GetDict(interpreter);
  if (dict == nullptr || PyDict_GetItemString(dict, kDrainKey) != nullptr) return;
  ErrorScope keep_pending;
  Ref capsule = Ref::steal(PyCapsule_New(interpreter, kDrainKey, drain_ending_interpreter));
  if (!capsule || PyDict_SetItemString(dict, kDrainKey, capsule.get()) != 0) {
    fatal("binding layer: could not arrange the release of an interpreter's references");
  }
}

// Callbacks to run once the interpreter has been finalised, and whether our
// low-level exit hook is registered with the running interpreter.
std::vector<void (*)()>& finalize_callbacks() {
  static std::vector<void (*)()> callbacks;
  return callbacks;
}

void forget_interpreter_objects() {
  // The interpreter is gone: the queued objects died with it, so they are
  // forgotten, never released.
  (void)take_deferred();
  for (auto forget : finalize_callbacks())
    forget();
  detail::exit_hook_registered = false;
}

// requires GIL
void ensure_exit_hook() {
  if (detail::exit_hook_registered) return;
  if (Py_AtExit(forget_interpreter_objects) != 0) {
    fatal("binding layer: CPython's table of exit functions is full");
  }
  detail::exit_hook_registered = true;
}

} // namespace

namespace detail {

constinit thread_local int gil_holds = 0;
constinit thread_local std::size_t kept_count = 0;
constinit std::atomic<bool> releases_deferred{false};
constinit bool exit_hook_registered = false;
constinit thread_local bool thread_is_ending = false;

void enter_slow_path() {
  ensure_exit_hook();
  apply_deferred_releases();
}

void mark_thread_ending() noexcept {
  thread_is_ending = true;
  gil_holds = 0;
}

void defer_release(PyObject* object) noexcept {
  // A thread that is being ended leaves its objects to the ending interpreter.
  if (thread_is_ending) return;
  DeferredQueue& queue = deferred_queue();
  std::lock_guard hold(queue.mutex);
  queue.objects.push_back({dropping_for, object});
  releases_deferred.store(true, std::memory_order_release);
}

} // namespace detail

void pass_thread_end_on() {
  // A forced unwind is no C++ exception: no exception_ptr can hold it, and
  // it is the only exception from outside C++ that reaches our frames.
  // (Catching it by its type, abi::__forced_unwind, would bind a reference
  // to the null object the runtime gives for it.)
  if (std::current_exception() != nullptr) return;
  detail::mark_thread_ending();
  throw;
}

void apply_deferred_releases() {
  if (!detail::releases_deferred.load(std::memory_order_acquire)) return;
  // Only the running interpreter's own: an object is released in the
  // interpreter it belongs to, never in another.
  release_all(take_deferred_of(queue_name_of(PyInterpreterState_Get())));
}

std::size_t deferred_release_count() noexcept {
  DeferredQueue& queue = deferred_queue();
  std::lock_guard hold(queue.mutex);
  return queue.objects.size();
}

void EntryScope::release_kept() {
  std::vector<PyObject*>& kept = kept_references();
  // Releasing may run Python code that opens and closes nested entries; they
  // only ever touch what lies above their own mark.
  while (kept.size() > kept_mark_) {
    PyObject* object = kept.back();
    kept.pop_back();
    kept_count = kept.size();
    release_reference(object); // not at once on a thread that is being ended
  }
}

PyObject* EntryScope::keep_until_exit(Ref object) {
  if (gil_holds == 0) fatal("EntryScope::keep_until_exit: no entry is open");
  std::vector<PyObject*>& kept = kept_references();
  PyObject* borrowed = object.get();
  kept.push_back(object.release());
  kept_count = kept.size();
  return borrowed;
}

GilScope::Held::~Held() noexcept(false) {
  if (!thread_ending()) PyGILState_Release(state);
}

AllowThreads::AllowThreads() noexcept
    : saved_holds_(std::exchange(gil_holds, 0)),
      saved_owner_(std::exchange(dropping_for, queue_name_of(PyInterpreterState_Get()))) {
  drain_at_end(dropping_for);
  saved_thread_ = PyEval_SaveThread();
}

AllowThreads::~AllowThreads() noexcept(false) {
  if (thread_ending()) return;
  PyEval_RestoreThread(saved_thread_);
  dropping_for = saved_owner_;
  gil_holds = saved_holds_;
}

InMainInterpreter::InMainInterpreter() noexcept {
  PyInterpreterState* main = PyInterpreterState_Main();
  if (PyInterpreterState_Get() == main) return;
  borrowed_ = PyThreadState_New(main);
  if (borrowed_ == nullptr) fatal("binding layer: no thread state for the main interpreter");
  left_ = PyThreadState_Swap(borrowed_);
}

InMainInterpreter::~InMainInterpreter() {
  if (borrowed_ == nullptr || thread_ending()) return;
  PyThreadState_Swap(left_);
  PyThreadState_Clear(borrowed_);
  PyThreadState_Delete(borrowed_);
}

void on_finalize(void (*forget)()) {
  auto& callbacks = finalize_callbacks();
  if (std::find(callbacks.begin(), callbacks.end(), forget) == callbacks.end()) {
    callbacks.push_back(forget);
  }
  ensure_exit_hook();
}

} // namespace vivireve::py

namespace {

// glibc's own pthread_exit. Called as a noreturn function, so that the
// address sanitizer, told that the frames of its callers never return,
// clears their poisoned redzones before the stack is unwound.
[[noreturn, gnu::noinline]] void system_pthread_exit(void* value) {
  using Exit = void (*)(void*);
  static const auto system_exit = reinterpret_cast<Exit>(dlsym(RTLD_NEXT, "pthread_exit"));
  if (system_exit == nullptr) vivireve::fatal("binding layer: no pthread_exit in the C library");
  system_exit(value);
  __builtin_unreachable();
}

} // namespace

// CPython's PyThread_exit_thread calls this, and so does every other caller
// of pthread_exit in the process: the thread is marked as ending before
// glibc's pthread_exit unwinds its stack.
extern "C" void pthread_exit(void* value) {
  vivireve::py::detail::mark_thread_ending();
  system_pthread_exit(value);
}
