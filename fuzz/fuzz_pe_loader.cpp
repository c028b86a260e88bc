// Raw bytes into the in-memory PE image loader.
//
// The loader runs an image's TLS callbacks and DllMain once its headers pass;
// code from random bytes must not run, so the input's DLL flag and TLS
// directory are cleared first. Every other step runs as in a real load, with
// every import resolved to a stand-in. Whatever the bytes, a load must end
// with all it reserved released and every library it loaded freed once.
#include "pe_loader/pe_loader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace vivireve;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz_pe_loader: %s\n", what);
  std::abort();
}

struct Imports {
  long loads = 0;
  long frees = 0;
};

int stand_in_symbol;

void* allocate(void* address, std::size_t size, std::uint32_t type, std::uint32_t protect, void*) {
  return win::VirtualAlloc(address, size, type, protect);
}
int release(void* address, std::size_t size, std::uint32_t type, void*) {
  return win::VirtualFree(address, size, type);
}
win::ModuleHandle load_library(const char* name, void* user_data) {
  require(std::strlen(name) < (1U << 20), "a library name without its end");
  auto& imports = *static_cast<Imports*>(user_data);
  ++imports.loads;
  return &imports;
}
void* get_symbol(win::ModuleHandle module, const char* name, void* user_data) {
  require(module == user_data, "a symbol looked up in a library never loaded");
  if (!win::is_ordinal(name) && name[0] == 0) return nullptr; // an empty name is unresolved
  return &stand_in_symbol;
}
void free_library(win::ModuleHandle module, void* user_data) {
  require(module == user_data, "a library freed that was never loaded");
  ++static_cast<Imports*>(user_data)->frees;
}

template <class T> void put(std::vector<std::uint8_t>& bytes, std::size_t at, T value) {
  if (at <= bytes.size() && sizeof(T) <= bytes.size() - at) {
    std::memcpy(bytes.data() + at, &value, sizeof(T));
  }
}

// Clears IMAGE_FILE_DLL (no DllMain) and the TLS directory (no callbacks).
void disarm(std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 64) return;
  std::uint32_t nt = 0;
  std::memcpy(&nt, bytes.data() + 0x3c, 4);
  const std::size_t characteristics = std::size_t{nt} + 22;
  if (characteristics + 2 > bytes.size()) return;
  bytes[characteristics + 1] &= 0xdf; // 0x2000 is bit 5 of the high byte
  put<std::uint64_t>(bytes, std::size_t{nt} + 24 + 112 + 9 * 8, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> input(data, data + size);
  disarm(input);
  // The list of imported libraries, read from the input alone: each name it
  // gives ends inside the input (read in full here, under ASan).
  pe::list_imported_libraries(
      input.data(), input.size(),
      [](const char* name, void*) { require(std::strlen(name) < (1u << 30), "a name"); }, nullptr);
  const std::size_t regions = win::live_region_count();
  const std::size_t blocks = win::live_heap_block_count();
  Imports imports;
  pe::LoadedImage* image =
      pe::load_image_from_memory(input.data(), input.size(), allocate, release, load_library,
                                 get_symbol, free_library, &imports);
  if (image == nullptr) {
    require(win::GetLastError() != win::ERROR_SUCCESS, "a failed load without an error code");
  } else {
    require(!image->attached, "DllMain ran");
    for (const char* name : {"DllMain", "PyInit_module", "a", ""})
      pe::find_image_export(image, name);
    for (std::uint16_t ordinal = 0; ordinal < 4; ++ordinal) {
      pe::find_image_export(image, win::ordinal_argument(ordinal));
    }
    pe::free_memory_image(image);
  }
  require(imports.loads == imports.frees, "a loaded library not freed exactly once");
  require(win::live_region_count() == regions, "a region left reserved");
  require(win::live_heap_block_count() == blocks, "a heap block left allocated");
  return 0;
}
