// Raw bytes into the reader of distribution metadata headers, which the folder
// scanner runs on the METADATA and PKG-INFO files of any tree it is given.
//
// Whatever the bytes:
// - the only refusal is a continuation line before the first header;
// - every name and every decoded value is valid UTF-8, as the reader
//   promises (a value may come out of iconv, which can write more);
// - every name is a header name: not empty, printable ASCII but ":";
// - the headers are the same in the C locale and in C.UTF-8: nothing the
//   reader does may depend on the locale of the machine;
// - the header block read from a file (up to its first empty line) is a
//   prefix of the file and parses to the same headers as the whole file.
#include "packaging/metadata_headers.h"
#include "platform/os_str.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <locale.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using vivireve::packaging::MetadataHeaders;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz_metadata_headers: %s\n", what);
  std::abort();
}

// The locales the headers are read in, made once. C.UTF-8 may be missing
// from a machine; the comparison is then left out.
struct Locales {
  locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
  locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t{});
};

const Locales& locales() {
  static const Locales made;
  return made;
}

// A memory file the header block is read from, through its /proc path.
struct MemoryFile {
  int fd = memfd_create("metadata", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
};

const MemoryFile& memory_file() {
  static const MemoryFile made;
  return made;
}

vivireve::Result<MetadataHeaders> parse_in(locale_t locale, std::span<const std::uint8_t> bytes) {
  const locale_t previous = uselocale(locale);
  auto headers = vivireve::packaging::parse_metadata_headers(bytes);
  uselocale(previous);
  return headers;
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E || byte == ':') return false;
  }
  return true;
}

void check_headers(const MetadataHeaders& headers) {
  for (const auto& header : headers) {
    require(is_header_name(header.name), "a name that is no header name");
    require(vivireve::platform::is_valid_utf8(header.name), "a name that is not UTF-8");
    require(vivireve::platform::is_valid_utf8(header.value), "a value that is not UTF-8");
  }
}

void check_header_block(std::span<const std::uint8_t> bytes, const MetadataHeaders& headers) {
  const MemoryFile& file = memory_file();
  require(file.fd >= 0, "no memory file");
  require(ftruncate(file.fd, 0) == 0 &&
              pwrite(file.fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()),
          "the memory file cannot be written");
  auto block = vivireve::packaging::read_metadata_header_block(file.path);
  require(block.has_value(), "the header block cannot be read");
  require(block->size() <= bytes.size() && std::equal(block->begin(), block->end(), bytes.begin()),
          "a header block that is not a prefix of the file");
  if (block->size() == bytes.size()) return; // the same bytes, parsed already
  auto from_block = parse_in(locales().c, *block);
  require(from_block.has_value() && *from_block == headers,
          "the header block parses to other headers than the whole file");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto headers = parse_in(locales().c, bytes);
  if (locales().utf8 != locale_t{}) {
    auto in_utf8 = parse_in(locales().utf8, bytes);
    require(in_utf8.has_value() == headers.has_value() && (!headers || *in_utf8 == *headers),
            "the headers depend on the locale");
  }
  const bool starts_with_continuation = size > 0 && (data[0] == ' ' || data[0] == '\t');
  require(headers.has_value() != starts_with_continuation,
          "refused for another reason than a continuation line before the first header");
  if (!headers) return 0;
  check_headers(*headers);
  check_header_block(bytes, *headers);
  return 0;
}
