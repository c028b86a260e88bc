// An image linked with its sections aligned to 512 bytes, below a page, so
// that its data lies in page 0 and its first base-relocation block is the
// one for page 0. DllMain and counter_address read through a pointer that
// only that block makes right once the image is moved; DllMain fails the
// load when it reads a wrong value.
int counter = 41;
int* counter_pointer = &counter; // a DIR64 relocation in page 0

int DllMain(void* instance, unsigned int reason, void* reserved) {
  (void)instance;
  (void)reserved;
  return reason != 1 || *counter_pointer == 41;
}

int* counter_address(void) { return counter_pointer; }
