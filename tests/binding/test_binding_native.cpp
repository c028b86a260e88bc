// The binding layer's scopes and queues, driven from native code around an
// interpreter this test starts itself.
#include "binding/class_frame.h"
#include "binding/conversions.h"
#include "binding/error.h"
#include "binding/ref.h"
#include "importer/module.h"
#include "platform/answer_in_child.h"
#include "testing_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <pthread.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace vivireve::py {
namespace {

// Starts an isolated interpreter and lets the GIL go, so that tests take it
// through our scopes like any other thread would.
class Interpreter {
public:
  Interpreter() {
    static bool inittab_extended = false;
    if (!inittab_extended) {
      PyImport_AppendInittab("vivireve_deredizi", PyInit_vivireve_deredizi);
      PyImport_AppendInittab("_vivireve_binding_testing", PyInit__vivireve_binding_testing);
      inittab_extended = true;
    }
    // Plain malloc for every object, so that the sanitizers see each one.
    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
    if (PyStatus pre = Py_PreInitialize(&preconfig); PyStatus_Exception(pre)) {
      Py_ExitStatusException(pre);
    }
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
    main_thread_ = PyEval_SaveThread();
  }
  ~Interpreter() {
    PyEval_RestoreThread(main_thread_);
    Py_FinalizeEx();
  }

private:
  PyThreadState* main_thread_;
};

// Runs Python source with the GIL taken directly, outside any entry scope.
void run_outside_entries(const char* source) {
  PyGILState_STATE state = PyGILState_Ensure();
  ASSERT_EQ(PyRun_SimpleString(source), 0) << source;
  PyGILState_Release(state);
}

class BindingTest : public ::testing::Test {
protected:
  Interpreter interpreter;
};

TEST_F(BindingTest, ReferenceDroppedWithoutTheGilIsReleasedAtTheNextEntry) {
  PyObject* list = nullptr;
  Ref extra;
  {
    GilScope gil;
    list = PyList_New(0);
    extra = Ref::borrow(list);
    ASSERT_EQ(Py_REFCNT(list), 2);
  }
  std::thread([object = extra.release()] { release_reference(object); }).join();
  EXPECT_EQ(deferred_release_count(), 1u);

  GilScope gil; // the next entry, on another thread than the one that dropped it
  EXPECT_EQ(deferred_release_count(), 0u);
  EXPECT_EQ(Py_REFCNT(list), 1);
  Py_DECREF(list);
}

TEST_F(BindingTest, AllowThreadsCountsAsNotHoldingTheGil) {
  GilScope gil;
  Ref object = Ref::steal(PyList_New(0));
  PyObject* list = object.get();
  Ref extra = object.clone();
  without_gil([&] {
    EXPECT_FALSE(thread_holds_gil());
    extra.reset();
  });
  EXPECT_TRUE(thread_holds_gil());
  EXPECT_EQ(Py_REFCNT(list), 2);
  { EntryScope nested; }
  EXPECT_EQ(Py_REFCNT(list), 1);
}

// Traversal runs inside a GC pass: it must release nothing, so a queued
// release waits for a real entry.
TEST_F(BindingTest, GarbageCollectionAppliesNoQueuedRelease) {
  run_outside_entries("import _vivireve_binding_testing as t\n"
                      "probes = [t.Probe(str(i)) for i in range(100)]\n"
                      "for p in probes: p.hold(probes)\n");
  PyObject* list = nullptr;
  Ref extra;
  {
    GilScope gil;
    list = PyList_New(0);
    extra = Ref::borrow(list);
  }
  std::thread([object = extra.release()] { release_reference(object); }).join();
  run_outside_entries("import gc\nassert gc.collect() >= 0\n");
  EXPECT_EQ(deferred_release_count(), 1u);

  GilScope gil;
  EXPECT_EQ(Py_REFCNT(list), 1);
  Py_DECREF(list);
}

TEST_F(BindingTest, KeptReferencesLiveUntilTheirEntryCloses) {
  GilScope gil;
  Ref object = Ref::steal(PyList_New(0));
  {
    EntryScope outer;
    EntryScope::keep_until_exit(object.clone());
    {
      EntryScope inner;
      EntryScope::keep_until_exit(object.clone());
      EXPECT_EQ(Py_REFCNT(object.get()), 3);
    }
    EXPECT_EQ(Py_REFCNT(object.get()), 2);
  }
  EXPECT_EQ(Py_REFCNT(object.get()), 1);
}

TEST_F(BindingTest, FailedCallWithoutAnExceptionBecomesSystemError) {
  GilScope gil;
  ASSERT_EQ(PyErr_Occurred(), nullptr);
  PyError error = PyError::fetch();
  EXPECT_TRUE(error.is_exactly(PyExc_SystemError));
  EXPECT_EQ(error.message(), "attempted to fetch exception but none was set");
}

TEST_F(BindingTest, FetchingAnInternalFailureRaisesItAgain) {
  GilScope gil;
  raise_internal_failure(InternalFailure{"nested"});
  try {
    (void)PyError::fetch();
    ADD_FAILURE() << "fetch returned an ordinary error";
  } catch (const InternalFailure& failure) {
    EXPECT_EQ(failure.message, "nested");
  }
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// Type objects and the internal-failure class belong to one interpreter; a
// new interpreter in the same process must build its own.
TEST(BindingLifecycleTest, FinalisationForgetsInterpreterObjects) {
  const char* exercise = "import _vivireve_binding_testing as t, vivireve_deredizi\n"
                         "p = t.Probe('a')\n"
                         "try:\n"
                         "    p.fail('x')\n"
                         "except t.failure_type():\n"
                         "    pass\n"
                         "assert type(t.new_probe('b')) is t.Probe\n";
  {
    Interpreter first;
    run_outside_entries(exercise);
    EXPECT_GT(built_type_count(), 0u);
  }
  EXPECT_EQ(built_type_count(), 0u);
  EXPECT_EQ(deferred_release_count(), 0u);
  Interpreter second;
  run_outside_entries(exercise);
  EXPECT_GT(built_type_count(), 0u);
}

TEST(BufferFormat, SingleUnsignedBytesUnderEverySpelling) {
  struct Case {
    const char* format;
    Py_ssize_t itemsize;
    bool accepted;
  };
  const Case cases[] = {
      {nullptr, 1, true}, {"B", 1, true},  {"@B", 1, true},  {"=B", 1, true},
      {">B", 1, true},    {"c", 1, true},  {"=c", 1, true},  {"<B", 1, false},
      {"!B", 1, false},   {"b", 1, false}, {"BB", 1, false}, {"", 1, false},
      {"@@B", 1, false},  {"B", 2, false}, {"H", 2, false},  {nullptr, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format != nullptr ? c.format : "(none)");
    Py_buffer view{};
    view.format = const_cast<char*>(c.format);
    view.itemsize = c.itemsize;
    EXPECT_EQ(holds_single_unsigned_bytes(view), c.accepted);
  }
}

// An object of a class that never went through the class's constructor (C
// code allocating it directly) is refused as a receiver, not dereferenced,
// and releasing it destroys nothing.
TEST_F(BindingTest, ObjectWithoutNativeValueIsRefusedAsReceiver) {
  GilScope gil;
  Ref module = Ref::steal(PyImport_ImportModule("_vivireve_binding_testing"));
  ASSERT_TRUE(module);
  Ref probe_type = Ref::steal(PyObject_GetAttrString(module.get(), "Probe"));
  ASSERT_TRUE(probe_type);
  auto* type = reinterpret_cast<PyTypeObject*>(probe_type.get());
  Ref empty = Ref::steal(type->tp_alloc(type, 0));
  ASSERT_TRUE(empty);
  for (const char* expression : {"o.get_code('x')", "o.label", "repr(o)", "o.contents()"}) {
    SCOPED_TRACE(expression);
    Ref globals = Ref::steal(PyDict_New());
    ASSERT_EQ(PyDict_SetItemString(globals.get(), "o", empty.get()), 0);
    Ref result = Ref::steal(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
    ASSERT_FALSE(result);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    PyError error = PyError::fetch();
    EXPECT_EQ(error.message(), "Probe object has no native value");
  }
}

#if defined(__SANITIZE_ADDRESS__)

// What a thread ended by pthread_exit from deep frames finds, once its stack
// is unwound, at the redzone of a buffer in the frame it was ended from.
std::atomic<const char*> ended_frame_redzone{nullptr};
std::atomic<int> redzone_left_poisoned{-1};

// Its destructor runs on the ending thread after the unwind.
struct LooksAtTheEndedFrame {
  ~LooksAtTheEndedFrame() {
    redzone_left_poisoned = __asan_address_is_poisoned(ended_frame_redzone.load());
  }
};
thread_local LooksAtTheEndedFrame looks_at_the_ended_frame;

// Ends the thread `depth` frames down, below the frames its thread-local
// destructors later run in, through a pointer that does not say the call
// never returns (as CPython, built without the sanitizer, calls it).
[[gnu::noinline]] void end_thread_below(int depth, void (*end)(void*)) {
  if (depth > 0) {
    end_thread_below(depth - 1, end);
    return;
  }
  char buffer[64];
  asm volatile("" : : "r"(buffer) : "memory");
  (void)&looks_at_the_ended_frame;
  ended_frame_redzone = buffer + sizeof buffer;
  void (*volatile unknown_end)(void*) = end;
  unknown_end(nullptr);
}

// Our pthread_exit clears the redzones of the frames it leaves: the
// sanitizer's own teardown of the thread, and whatever it runs there, would
// otherwise meet them as errors.
TEST(ThreadEnd, PthreadExitLeavesNoRedzonesBehind) {
  const std::string answer = vivireve::testing::answer_in_child([] {
    std::thread([] { end_thread_below(16, pthread_exit); }).join();
    return std::string(redzone_left_poisoned.load() == 0 ? "cleared" : "poisoned");
  });
  EXPECT_EQ(answer, "cleared");
}

#endif

} // namespace
} // namespace vivireve::py
