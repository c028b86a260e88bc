// An image whose only pointer table lies in a section of its own, .ptrs,
// which the test marks discardable (as `lld-link /SECTION:.ptrs,DRW` does;
// GNU ld keeps that mark for .reloc alone). DllMain and sum call through
// the table, whose entries base relocations fix.
static int seven(void) { return 7; }
static int thirty_five(void) { return 35; }

__attribute__((section(".ptrs"), used)) static int (*const table[])(void) = {seven, thirty_five};

static int sum_at_attach;

int sum(void) {
  // A pointer the compiler cannot follow: the calls read the table.
  int (*const* volatile entries)(void) = table;
  return entries[0]() + entries[1]();
}

int DllMain(void* instance, unsigned int reason, void* reserved) {
  (void)instance;
  (void)reserved;
  if (reason == 1) sum_at_attach = sum();
  return 1;
}

int attached_sum(void) { return sum_at_attach; }
