/* cyc_a.dll imports from cyc_b.dll, which imports from cyc_a.dll. */
__declspec(dllimport) int peer_value(void);

int DllMain(void* instance, unsigned int reason, void* reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return 1;
}

__declspec(dllexport) int library_value(void) { return peer_value(); }
