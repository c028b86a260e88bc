# -DSANITIZE=ON: AddressSanitizer and UndefinedBehaviorSanitizer for every target.
if(SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# -DFUZZ=ON with clang: libFuzzer targets, with ASan+UBSan as their instrumentation.
if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-16, see scripts/fuzz)")
  endif()
  set(VIVIREVE_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
endif()
