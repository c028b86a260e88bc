// An image whose last section is all zero-fill and larger than one section
// alignment (zero_tail.ld puts .bss last). DllMain succeeds only when the
// whole area is mapped and reads as zeros.
static char area[3 * 4096];

int DllMain(void* instance, unsigned int reason, void* reserved) {
  (void)instance;
  (void)reserved;
  if (reason != 1) return 1;
  for (unsigned int i = 0; i < sizeof area; i += 512)
    if (area[i] != 0) return 0;
  area[sizeof area - 1] = 1;
  return 1;
}
