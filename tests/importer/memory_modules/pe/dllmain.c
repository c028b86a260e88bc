/* The entry point of the test's DLL modules and libraries: attaching always
   succeeds. */
int DllMain(void* instance, unsigned int reason, void* reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return 1;
}
