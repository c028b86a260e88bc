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
