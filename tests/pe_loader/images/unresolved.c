// Imports a symbol that exports.dll does not export (missing.def).
int Missing(void);

int DllMain(void* instance, unsigned int reason, void* reserved) {
  (void)instance;
  (void)reserved;
  (void)reason;
  return Missing();
}
