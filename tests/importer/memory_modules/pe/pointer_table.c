/* A DLL linked without base relocations (no_relocations.ld) whose DllMain
   reads through a table of absolute addresses: only at its preferred base
   does the table lead to the value, and attaching succeeds. */
static int value = 7;
static int* volatile table[] = {&value};

int DllMain(void* instance, unsigned int reason, void* reserved) {
  (void)instance;
  (void)reserved;
  if (reason != 1) return 1;
  return *table[0] == 7;
}
