// CPython does not free everything when it finalises, so leak reports from an
// embedded interpreter say nothing about our code; address and undefined-
// behaviour checks stay on. (Inert in builds without sanitizers.)
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}
