// Imports from exports.dll, then refuses to attach.
int Alpha(void);

int DllMain(void* instance, unsigned int reason, void* reserved) {
  (void)instance;
  (void)reserved;
  return reason == 1 ? Alpha() == 0 : 1;
}
