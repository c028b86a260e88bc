# Locales whose encodings are not UTF-8, for tests of text the C library
# writes in the locale's encoding. The fixture test `test_locales` builds them
# once per build folder with localedef (tests/support/make_locales.sh); a test
# that switches to them requires the fixture and finds the folder, to be used
# as LOCPATH, in the environment variable VIVIREVE_TEST_LOCPATH:
#
#   vivireve_use_test_locales(<test>)
#   gtest_discover_tests(<target> PROPERTIES ${VIVIREVE_TEST_LOCALE_PROPERTIES})
include_guard(GLOBAL)

set(VIVIREVE_TEST_LOCPATH ${CMAKE_BINARY_DIR}/test_locales)
set(VIVIREVE_TEST_LOCALE_PROPERTIES FIXTURES_REQUIRED test_locales
    ENVIRONMENT VIVIREVE_TEST_LOCPATH=${VIVIREVE_TEST_LOCPATH})
add_test(NAME test_locales
         COMMAND ${PROJECT_SOURCE_DIR}/tests/support/make_locales.sh ${VIVIREVE_TEST_LOCPATH})
set_tests_properties(test_locales PROPERTIES FIXTURES_SETUP test_locales)

# For a test of this folder, keeping the environment it has.
function(vivireve_use_test_locales test)
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED test_locales)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
               VIVIREVE_TEST_LOCPATH=${VIVIREVE_TEST_LOCPATH})
endfunction()
