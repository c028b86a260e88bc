#include "embed/interpreter_parts.h"

#include <atomic>
#include <exception>
#include <thread>

namespace vivireve {
namespace {

struct InterpreterGuardState {
  std::mutex mutex;
  bool broken = false;                   // guarded by mutex
  std::atomic<std::thread::id> holder{}; // the thread holding mutex, if any
};

// Created on first use and never destroyed: a process may exit while the
// guard is held.
InterpreterGuardState& guard_state() {
  static NoDestroy<InterpreterGuardState> state;
  return *state;
}

} // namespace

Result<HeldInterpreterGuard> HeldInterpreterGuard::acquire() {
  InterpreterGuardState& state = guard_state();
  // Locking a mutex this thread already holds would never return; the caller
  // must release its interpreter first.
  if (state.holder.load() == std::this_thread::get_id()) {
    return fail("unable to acquire global interpreter guard: this thread already holds it");
  }
  std::unique_lock lock(state.mutex);
  if (state.broken) return fail("unable to acquire global interpreter guard");
  state.holder.store(std::this_thread::get_id());
  return HeldInterpreterGuard(std::move(lock), std::uncaught_exceptions());
}

HeldInterpreterGuard::HeldInterpreterGuard(std::unique_lock<std::mutex> lock,
                                           int exceptions_in_flight)
    : lock_(std::move(lock)), exceptions_at_acquire_(exceptions_in_flight) {}

HeldInterpreterGuard::HeldInterpreterGuard(HeldInterpreterGuard&& other) noexcept
    : lock_(std::move(other.lock_)), exceptions_at_acquire_(other.exceptions_at_acquire_) {}

HeldInterpreterGuard::~HeldInterpreterGuard() {
  if (!lock_.owns_lock()) return; // moved from
  InterpreterGuardState& state = guard_state();
  // The holder is going away in the middle of an unwind that began after it
  // took the guard: what it protected may be half changed.
  if (std::uncaught_exceptions() > exceptions_at_acquire_) state.broken = true;
  state.holder.store(std::thread::id{});
}

} // namespace vivireve
