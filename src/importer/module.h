// The built-in module vivireve_deredizi.
#pragma once

#include <Python.h>

#include <cstdint>

#include "binding/error.h"

// The module's init function, placed in CPython's built-in module table.
extern "C" PyObject* PyInit_vivireve_deredizi(void);

namespace vivireve::importer {

// The module's one-byte state: 0 after initialisation, 1 once the importer is
// installed. ValueError "unable to retrieve module state" when it has none.
py::PyResult<std::uint8_t*> importer_module_state(PyObject* module);

} // namespace vivireve::importer
