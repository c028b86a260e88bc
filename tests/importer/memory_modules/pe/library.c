/* vshared.dll: a library that several DLL modules import from memory. */
int DllMain(void* instance, unsigned int reason, void* reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return 1;
}

__declspec(dllexport) int library_value(void) { return 5; }
