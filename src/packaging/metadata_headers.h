// The headers of a distribution metadata file (METADATA, PKG-INFO).
//
// These files are RFC 822 messages: "Name: value" lines up to the first empty
// line, long values folded onto lines that begin with a blank, and values that
// may carry RFC 2047 encoded words ("=?utf-8?q?J=C3=BCrgen?="). Only the header
// block is read; the body (the long description) is ignored.
#pragma once

#include "support/error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vivireve::packaging {

// One header: its name and its decoded value, both UTF-8.
struct MetadataHeader {
  std::string name;
  std::string value;

  friend bool operator==(const MetadataHeader&, const MetadataHeader&) = default;
};

// The headers in file order.
using MetadataHeaders = std::vector<MetadataHeader>;

// Parses the header block of a metadata file as Python's email parser, which
// reads the same file at run time, ends it. Lines end in LF, CRLF or CR
// alone; a line that begins with a space or a tab continues the previous
// header (the line break is removed, the blank kept); a header's name is
// printable ASCII but ":". A "From " line and a line with an empty name
// before its ":" are skipped, with their continuations. The block ends at
// the first empty line, or at the first line that is none of these (the body
// then began without its separating empty line, which Python's parser
// accepts too). Values are read as UTF-8 when they are valid UTF-8 and as
// Latin-1 otherwise, then their encoded words are decoded. The error, under
// "parsing metadata file", is a continuation line as the file's first line.
Result<MetadataHeaders> parse_metadata_headers(std::span<const std::uint8_t> bytes);

// Only the header block of a metadata file is ever used, and the body may be
// of any size (or a sparse file of a terabyte): the block is read alone, and
// one longer than this is not a metadata file.
inline constexpr std::size_t kMetadataHeaderLimit = std::size_t{16} << 20;

// The bytes of the metadata file at `path` up to and including its first
// empty line (the whole file when it has none); nothing after that line is
// read. Errors: those of opening and reading the file (it must be a regular
// file), and "reading <path>: header block longer than 16777216 bytes".
Result<std::vector<std::uint8_t>> read_metadata_header_block(const std::string& path);

// Decodes the RFC 2047 encoded words in a UTF-8 header value: B and Q
// encodings; utf-8, us-ascii, latin-1 and windows-1252 directly, any other
// charset through iconv. Encoded words separated only by blanks are joined
// without them. A word whose charset is unknown or whose text does not decode
// stays as it is. A charset is known by its name alone: an empty one (as in
// "=?*en?q?...?=") is unknown, never the locale's, so a value decodes the
// same on every machine.
std::string decode_encoded_words(std::string_view value);

// The value of the first header whose name is exactly `name` (byte for byte).
const std::string* first_header(const MetadataHeaders& headers, std::string_view name);

} // namespace vivireve::packaging
