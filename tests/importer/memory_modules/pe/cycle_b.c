/* cyc_b.dll imports from cyc_a.dll, which imports from cyc_b.dll. */
__declspec(dllimport) int library_value(void);

__declspec(dllexport) int peer_value(void) { return library_value(); }
