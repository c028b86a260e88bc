# Project-wide warnings, applied through this interface target.
add_library(vivireve_warnings INTERFACE)
target_compile_options(vivireve_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference)
