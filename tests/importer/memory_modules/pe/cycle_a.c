/* cyc_a.dll imports from cyc_b.dll, which imports from cyc_a.dll. */
__declspec(dllimport) int peer_value(void);

__declspec(dllexport) int library_value(void) { return peer_value(); }
