#include "binding/ref.h"

#include "support/fatal.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace vivireve::py {
namespace {

struct ThreadEntries {
  int gil_holds = 0;
  std::vector<PyObject*> kept; // references owned by the open entries
};

ThreadEntries& thread_entries() noexcept {
  thread_local ThreadEntries entries;
  return entries;
}

// References dropped by threads without the GIL. `pending` lets the entry path
// skip the lock when there is nothing to do.
struct DeferredQueue {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> pending{false};
};

DeferredQueue& deferred_queue() noexcept {
  static DeferredQueue queue;
  return queue;
}

std::vector<PyObject*> take_deferred() {
  DeferredQueue& queue = deferred_queue();
  std::vector<PyObject*> taken;
  std::lock_guard hold(queue.mutex);
  taken.swap(queue.objects);
  queue.pending.store(false, std::memory_order_release);
  return taken;
}

// Callbacks to run once the interpreter has been finalised, and whether our
// low-level exit hook is registered with the running interpreter.
std::vector<void (*)()>& finalize_callbacks() {
  static std::vector<void (*)()> callbacks;
  return callbacks;
}
bool exit_hook_registered = false;

void forget_interpreter_objects() {
  // The interpreter is gone: the queued objects died with it, so they are
  // forgotten, never released.
  (void)take_deferred();
  for (auto forget : finalize_callbacks())
    forget();
  exit_hook_registered = false;
}

// requires GIL
void ensure_exit_hook() {
  if (exit_hook_registered) return;
  if (Py_AtExit(forget_interpreter_objects) != 0) {
    fatal("binding layer: CPython's table of exit functions is full");
  }
  exit_hook_registered = true;
}

} // namespace

void Ref::reset() noexcept {
  if (object_ != nullptr) release_reference(std::exchange(object_, nullptr));
}

bool thread_holds_gil() noexcept {
  return thread_entries().gil_holds > 0;
}

void release_reference(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (thread_holds_gil()) {
    Py_DECREF(object);
    return;
  }
  DeferredQueue& queue = deferred_queue();
  std::lock_guard hold(queue.mutex);
  queue.objects.push_back(object);
  queue.pending.store(true, std::memory_order_release);
}

void apply_deferred_releases() noexcept {
  if (!deferred_queue().pending.load(std::memory_order_acquire)) return;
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

EntryScope::EntryScope() noexcept {
  ThreadEntries& entries = thread_entries();
  ++entries.gil_holds;
  ensure_exit_hook();
  apply_deferred_releases();
  kept_mark_ = entries.kept.size();
}

EntryScope::~EntryScope() {
  ThreadEntries& entries = thread_entries();
  // Releasing may run Python code that opens and closes nested entries; they
  // only ever touch what lies above their own mark.
  while (entries.kept.size() > kept_mark_) {
    PyObject* object = entries.kept.back();
    entries.kept.pop_back();
    Py_DECREF(object);
  }
  --entries.gil_holds;
}

PyObject* EntryScope::keep_until_exit(Ref object) {
  ThreadEntries& entries = thread_entries();
  if (entries.gil_holds == 0) fatal("EntryScope::keep_until_exit: no entry is open");
  PyObject* borrowed = object.get();
  entries.kept.push_back(object.release());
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
    : saved_holds_(std::exchange(thread_entries().gil_holds, 0)),
      saved_thread_(PyEval_SaveThread()) {}

AllowThreads::~AllowThreads() {
  PyEval_RestoreThread(saved_thread_);
  thread_entries().gil_holds = saved_holds_;
}

void on_finalize(void (*forget)()) {
  auto& callbacks = finalize_callbacks();
  if (std::find(callbacks.begin(), callbacks.end(), forget) == callbacks.end()) {
    callbacks.push_back(forget);
  }
  ensure_exit_hook();
}

} // namespace vivireve::py
