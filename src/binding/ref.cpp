#include "binding/ref.h"

#include "support/fatal.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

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

// References dropped by threads without the GIL. `detail::releases_deferred`
// lets the entry path skip the lock when there is nothing to do.
struct DeferredQueue {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};

// Constant-initialised: no guard on any access.
constinit DeferredQueue deferred;

DeferredQueue& deferred_queue() noexcept {
  return deferred;
}

std::vector<PyObject*> take_deferred() {
  DeferredQueue& queue = deferred_queue();
  std::vector<PyObject*> taken;
  std::lock_guard hold(queue.mutex);
  taken.swap(queue.objects);
  detail::releases_deferred.store(false, std::memory_order_release);
  return taken;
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

void enter_slow_path() noexcept {
  ensure_exit_hook();
  apply_deferred_releases();
}

void defer_release(PyObject* object) noexcept {
  DeferredQueue& queue = deferred_queue();
  std::lock_guard hold(queue.mutex);
  queue.objects.push_back(object);
  releases_deferred.store(true, std::memory_order_release);
}

} // namespace detail

void apply_deferred_releases() noexcept {
  if (!detail::releases_deferred.load(std::memory_order_acquire)) return;
  // Releasing can run arbitrary Python code (finalizers), which may queue
  // further releases; those wait for the next entry.
  for (PyObject* object : take_deferred())
    Py_DECREF(object);
}

std::size_t deferred_release_count() noexcept {
  DeferredQueue& queue = deferred_queue();
  std::lock_guard hold(queue.mutex);
  return queue.objects.size();
}

void EntryScope::release_kept() noexcept {
  std::vector<PyObject*>& kept = kept_references();
  // Releasing may run Python code that opens and closes nested entries; they
  // only ever touch what lies above their own mark.
  while (kept.size() > kept_mark_) {
    PyObject* object = kept.back();
    kept.pop_back();
    kept_count = kept.size();
    Py_DECREF(object);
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

GilScope::GilScope() noexcept : state_(PyGILState_Ensure()) {
  entry_.emplace();
}

GilScope::~GilScope() {
  entry_.reset(); // its releases need the GIL
  PyGILState_Release(state_);
}

AllowThreads::AllowThreads() noexcept
    : saved_holds_(std::exchange(gil_holds, 0)), saved_thread_(PyEval_SaveThread()) {}

AllowThreads::~AllowThreads() {
  PyEval_RestoreThread(saved_thread_);
  gil_holds = saved_holds_;
}

void on_finalize(void (*forget)()) {
  auto& callbacks = finalize_callbacks();
  if (std::find(callbacks.begin(), callbacks.end(), forget) == callbacks.end()) {
    callbacks.push_back(forget);
  }
  ensure_exit_hook();
}

} // namespace vivireve::py
