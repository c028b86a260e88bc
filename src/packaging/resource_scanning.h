// find_resources_in_path: the folder scanner as a function of vivireve_deredizi.
#pragma once

#include <Python.h>

namespace vivireve::packaging {

// The module's method row for find_resources_in_path(path), which returns the
// typed resource values (PythonModuleSource, ...) found below a folder.
PyMethodDef find_resources_in_path_method();

} // namespace vivireve::packaging
