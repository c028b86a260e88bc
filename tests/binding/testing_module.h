// A test-only module with classes of its own built on the class frame.
#pragma once

#include <Python.h>

extern "C" PyObject* PyInit__vivireve_binding_testing(void);
