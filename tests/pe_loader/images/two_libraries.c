// Imports from exports.dll and then from unavailable.dll, which no test provides.
int Alpha(void);
int Nothing(void);

int DllMain(void* instance, unsigned int reason, void* reserved) {
  (void)instance;
  (void)reserved;
  (void)reason;
  return Alpha() + Nothing();
}
