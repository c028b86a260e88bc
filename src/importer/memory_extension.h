// Extension modules whose library is held in memory: created without any
// file, from a Windows DLL image (the PE image loader) or an ELF shared
// object (memfd and dlopen), told apart by their magic bytes.
#pragma once

#include "binding/error.h"
#include "binding/ref.h"
#include "importer/python_resources.h"

#include <Python.h>

#include <string_view>

namespace vivireve::importer {

// Creates the extension module `name` (the spec's name; `name_text` its
// UTF-8 text) from `library`, the bytes of its record, calling its PyInit_
// function the way CPython's dynamic loader does. Multi-phase modules are
// returned unexecuted. A library whose init function was called stays
// loaded for the life of the process, with the libraries it imports, and
// serves the later imports of that module; a single-phase module imported
// again is made from CPython's extension cache. Requires the GIL.
py::PyResult<py::Ref> load_extension_from_memory(const PythonResourcesState& state,
                                                 PyObject* modules, PyObject* spec, PyObject* name,
                                                 std::string_view name_text, ByteView library);

} // namespace vivireve::importer
