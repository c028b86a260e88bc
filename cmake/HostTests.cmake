# Tests that run inside the embedded interpreter.
#
#   vivireve_add_host_test(NAME <name> SCRIPT <file.py>
#                          [HOST_ARGS <test host options>...] [ARGS <script arguments>...])
#
# Registers a CTest test that starts `vivireve_test_host` with the script as
# the main file and the script's folder on the module search path; the
# script's exit status (e.g. from `unittest.main()`) is the test's result.
# The test host is built in tests/embed/host.
include_guard(GLOBAL)

function(vivireve_add_host_test)
  cmake_parse_arguments(PARSE_ARGV 0 HT "" "NAME;SCRIPT" "HOST_ARGS;ARGS")
  if(NOT HT_NAME OR NOT HT_SCRIPT)
    message(FATAL_ERROR "vivireve_add_host_test needs NAME and SCRIPT")
  endif()
  get_filename_component(script "${HT_SCRIPT}" ABSOLUTE)
  get_filename_component(script_dir "${script}" DIRECTORY)
  add_test(NAME ${HT_NAME}
           COMMAND $<TARGET_FILE:vivireve_test_host> --search-path "${script_dir}"
                   --run-file "${script}" ${HT_HOST_ARGS} -- ${HT_ARGS})
  vivireve_python_test_environment(${HT_NAME})
endfunction()

# CPython keeps much of its memory until the process ends (interned strings,
# static types), which LeakSanitizer would report on every interpreter run;
# address errors are still reported.
function(vivireve_python_test_environment test)
  if(SANITIZE)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endif()
endfunction()

# gtest_discover_tests for a test program that starts CPython itself, with the
# same leak-report rule as above.
function(vivireve_discover_python_gtests target)
  if(SANITIZE)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
