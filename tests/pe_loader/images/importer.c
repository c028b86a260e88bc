// Imports from exports.dll, one function by name and one by ordinal only.
int Alpha(void);
int hidden(void);

int DllMain(void* instance, unsigned int reason, void* reserved) {
  (void)instance;
  (void)reserved;
  (void)reason;
  return 1;
}

int sum_of_imports(void) { return Alpha() * 10 + hidden(); }
