# Locate the CPython to embed, pinned by location so that pyenv shims never win.
#   3.10: pyenv's shared build (`pyenv prefix 3.10`)
#   3.11: Debian's libpython3.11-dev under /usr
if(PY_VERSION STREQUAL "3.10")
  if(NOT PYTHON_ROOT)
    execute_process(COMMAND pyenv prefix 3.10 OUTPUT_VARIABLE PYTHON_ROOT
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE pyenv_rc)
    if(NOT pyenv_rc EQUAL 0 OR NOT PYTHON_ROOT)
      message(FATAL_ERROR "CPython 3.10 not found: `pyenv prefix 3.10` failed")
    endif()
  endif()
elseif(PY_VERSION STREQUAL "3.11")
  set(PYTHON_ROOT /usr)
else()
  message(FATAL_ERROR "PY_VERSION must be 3.10 or 3.11, not '${PY_VERSION}'")
endif()
set(PYTHON_ROOT "${PYTHON_ROOT}" CACHE PATH "Prefix of the embedded CPython")

set(Python3_ROOT_DIR "${PYTHON_ROOT}")
set(Python3_FIND_STRATEGY LOCATION)
set(Python3_FIND_VIRTUALENV STANDARD)
find_package(Python3 ${PY_VERSION} EXACT REQUIRED COMPONENTS Interpreter Development.Embed)
if(NOT Python3_EXECUTABLE MATCHES "^${PYTHON_ROOT}/")
  message(FATAL_ERROR "found ${Python3_EXECUTABLE}, expected one under ${PYTHON_ROOT}")
endif()

# The interpreter used by tests and generators is the one we embed.
set(VIVIREVE_PYTHON "${Python3_EXECUTABLE}")
string(REPLACE "." "" VIVIREVE_PY_TAG "py${PY_VERSION}")
message(STATUS "Embedding CPython ${Python3_VERSION} from ${PYTHON_ROOT} (${VIVIREVE_PY_TAG})")

# Libraries link `vivireve_python`: libpython's shared library, unless the
# executable being linked sets VIVIREVE_STATIC_PYTHON (see
# vivireve_embedding_executable), which links the static library instead.
add_library(vivireve_python INTERFACE)
target_include_directories(vivireve_python SYSTEM INTERFACE ${Python3_INCLUDE_DIRS})
target_link_libraries(vivireve_python INTERFACE
  $<$<NOT:$<BOOL:$<TARGET_PROPERTY:VIVIREVE_STATIC_PYTHON>>>:Python3::Python>)

# The static library and what it needs, where the build offers one: Debian's
# (non-PIC, like its own python3.11) and pyenv's in its config folder.
execute_process(
  COMMAND "${Python3_EXECUTABLE}" -c
          "import sysconfig as s; v = s.get_config_var; print(v('LIBPL')); print(v('LIBDIR')); print(' '.join(w for k in ('LIBS', 'SYSLIBS', 'MODLIBS') for w in (v(k) or '').split() if w.startswith('-l')))"
  OUTPUT_VARIABLE python_link_vars OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" python_link_vars "${python_link_vars}")
list(GET python_link_vars 0 python_libpl)
list(GET python_link_vars 1 python_libdir)
list(GET python_link_vars 2 python_static_libs)
find_file(VIVIREVE_PYTHON_STATIC_LIBRARY libpython${PY_VERSION}.a
          PATHS "${python_libpl}" "${python_libdir}" NO_DEFAULT_PATH)
separate_arguments(python_static_libs UNIX_COMMAND "${python_static_libs}")
list(REMOVE_DUPLICATES python_static_libs)
set(VIVIREVE_PYTHON_STATIC_LIBS "${python_static_libs}" CACHE INTERNAL "")
option(VIVIREVE_LINK_PYTHON_STATICALLY "Link libpython statically into embedding executables" ON)
