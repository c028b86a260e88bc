/* cyc_b.dll imports from cyc_a.dll, which imports from cyc_b.dll. */
__declspec(dllimport) int library_value(void);

int DllMain(void* instance, unsigned int reason, void* reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return 1;
}

__declspec(dllexport) int peer_value(void) { return library_value(); }
