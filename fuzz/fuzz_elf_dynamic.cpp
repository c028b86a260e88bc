// Raw bytes into the importer's reader of ELF dynamic sections, which runs on
// library bytes from a blob before the system's loader sees them.
//
// Whatever the bytes, a name the reader accepts (a needed library or the
// soname) holds no NUL and occurs in the input followed by a NUL: it was read
// from the bytes, never from past them. Every name is no longer than a path.
#include "importer/elf_dynamic.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz_elf_dynamic: %s\n", what);
  std::abort();
}

// Whether `name` followed by a NUL occurs in the input (memmem is linear).
bool occurs_terminated(const std::uint8_t* data, std::size_t size, const std::string& name) {
  return memmem(data, size, name.c_str(), name.size() + 1) != nullptr;
}

void check_name(const std::uint8_t* data, std::size_t size, const std::string& name) {
  require(name.find('\0') == std::string::npos, "a name holding a NUL");
  require(name.size() < PATH_MAX, "a name longer than a path");
  require(occurs_terminated(data, size, name), "a name that is not in the input");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto names = vivireve::importer::read_elf_dynamic_names(vivireve::packed::ByteView(data, size));
  if (!names) {
    require(!names.error().message().empty(), "a refusal without a reason");
    return 0;
  }
  for (const std::string& name : names->needed)
    check_name(data, size, name);
  if (names->soname) check_name(data, size, *names->soname);
  return 0;
}
