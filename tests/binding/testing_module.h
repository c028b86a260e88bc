// Test-only modules: classes of our own built on the class frame, and the
// same calls written straight against the C API.
#pragma once

#include <Python.h>

extern "C" PyObject* PyInit__vivireve_binding_testing(void);
extern "C" PyObject* PyInit__vivireve_capi_testing(void);
