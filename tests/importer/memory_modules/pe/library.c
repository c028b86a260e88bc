/* vshared.dll: a library that several DLL modules import from memory. */
__declspec(dllexport) int library_value(void) { return 5; }
