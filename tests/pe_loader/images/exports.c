// A DLL exporting by name and by ordinal (exports.def), with pointers that
// need base relocations, and a TLS callback and DllMain that record the
// order in which they ran.
static int events[8];
static int event_count;

static void record(int event) {
  if (event_count < 8) events[event_count++] = event;
}

int counter = 41;
int* counter_pointer = &counter; // a DIR64 relocation

static void tls_callback(void* instance, unsigned int reason, void* reserved) {
  (void)instance;
  (void)reserved;
  if (reason == 1) record(1);
}

// The TLS directory the linker points data directory 9 at.
void (*tls_callbacks[])(void*, unsigned int, void*) = {tls_callback, 0};
unsigned int _tls_index;
struct {
  unsigned long long start, end, index, callbacks;
  unsigned int zero_fill, characteristics;
} _tls_used = {0, 0, (unsigned long long)&_tls_index, (unsigned long long)tls_callbacks, 0, 0};

int DllMain(void* instance, unsigned int reason, void* reserved) {
  (void)instance;
  (void)reserved;
  record(reason == 1 ? 2 : 3);
  return 1;
}

int Alpha(void) { return 1; }
int alpha(void) { return 2; }
int Beta(void) { return 3; }
int hidden(void) { return 8; }
int* counter_address(void) { return counter_pointer; }
int event_at(int i) { return i < event_count ? events[i] : 0; }
