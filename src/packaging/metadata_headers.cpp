#include "packaging/metadata_headers.h"

#include "packaging/model.h"
#include "platform/filesystem.h"
#include "platform/os_str.h"
#include "support/utf8.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iconv.h>
#include <new>
#include <optional>
#include <unistd.h>

namespace vivireve::packaging {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char byte : bytes)
    append_utf8(out, static_cast<unsigned char>(byte));
  return out;
}

// windows-1252 differs from Latin-1 only in 0x80-0x9F. The five bytes it
// leaves undefined map to the C1 controls of the same number.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string windows1252_to_utf8(std::string_view bytes) {
  std::string out;
  for (char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    const bool high = value >= 0x80 && value < 0xA0;
    append_utf8(out, high ? kWindows1252High[value - 0x80] : char32_t{value});
  }
  return out;
}

class IconvHandle {
public:
  explicit IconvHandle(const std::string& from) : handle_(::iconv_open("UTF-8", from.c_str())) {}
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  ~IconvHandle() {
    if (valid()) ::iconv_close(handle_);
  }
  bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return handle_; }

private:
  iconv_t handle_;
};

// Nothing when iconv does not know the charset, the bytes are not valid in it,
// or they hold no Unicode text.
std::optional<std::string> iconv_to_utf8(const std::string& charset, std::string_view bytes) {
  IconvHandle converter(charset);
  if (!converter.valid()) return std::nullopt;
  std::string input(bytes);
  std::string out(input.size() * 4 + 16, '\0');
  char* in_next = input.data();
  std::size_t in_left = input.size();
  std::size_t written = 0;
  for (bool flushing = false;;) {
    char* out_next = out.data() + written;
    std::size_t out_left = out.size() - written;
    // A final call without input ends a stateful encoding (ISO-2022-JP).
    const std::size_t done =
        flushing ? ::iconv(converter.get(), nullptr, nullptr, &out_next, &out_left)
                 : ::iconv(converter.get(), &in_next, &in_left, &out_next, &out_left);
    written = static_cast<std::size_t>(out_next - out.data());
    if (done != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    if (errno != E2BIG) return std::nullopt;
    out.resize(out.size() * 2);
  }
  out.resize(written);
  // glibc writes what UCS-4 or WCHAR_T text holds up to 0x7FFFFFFF, in
  // sequences of up to six bytes that are no UTF-8.
  if (!platform::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Whether iconv may be asked for a charset of this name. glibc's iconv_open
// drops every byte of a name but letters, digits and "-_.:,", reads "/" and
// "," as the start of options, and takes a name left empty by that for the
// charset of the current locale: "", "/", "@" or "=" would decode a word one
// way on one machine and another way on the next. A name of the characters
// charset names are made of, with a letter or a digit, can only ever name
// one charset.
bool is_charset_name(std::string_view name) {
  bool has_alphanumeric = false;
  for (char c : name) {
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alphanumeric && c != '-' && c != '_' && c != '.' && c != ':') return false;
    has_alphanumeric = has_alphanumeric || alphanumeric;
  }
  return has_alphanumeric;
}

std::optional<std::string> charset_to_utf8(std::string_view charset, std::string_view bytes) {
  // RFC 2231 lets a language follow the charset: "utf-8*en".
  const std::string name = ascii_lower(charset.substr(0, charset.find('*')));
  if (!is_charset_name(name)) return std::nullopt;
  if (name == "utf-8" || name == "utf8") {
    if (!platform::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  if (name == "us-ascii" || name == "ascii") {
    for (char byte : bytes) {
      if (static_cast<unsigned char>(byte) >= 0x80) return std::nullopt;
    }
    return std::string(bytes);
  }
  if (name == "iso-8859-1" || name == "iso8859-1" || name == "latin-1" || name == "latin1") {
    return latin1_to_utf8(bytes);
  }
  if (name == "windows-1252" || name == "cp1252") return windows1252_to_utf8(bytes);
  return iconv_to_utf8(name, bytes);
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 with or without its "=" padding.
std::optional<std::string> decode_b(std::string_view text) {
  while (!text.empty() && text.back() == '=')
    text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char c : text) {
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out += static_cast<char>((bits >> bit_count) & 0xFF);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Quoted-printable as encoded words use it: "_" is a space, "=XX" a byte.
std::optional<std::string> decode_q(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += ' ';
    } else if (text[i] == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// An encoded word "=?charset?encoding?text?=" found at some position.
struct EncodedWord {
  std::size_t end;                    // one past its "?="
  std::optional<std::string> decoded; // nothing: well-formed but not decodable
};

bool has_blank(std::string_view text) {
  return text.find_first_of(" \t") != std::string_view::npos;
}

// The encoded word that starts at `at` (which holds "=?"), or nothing when the
// text there is not shaped like one.
std::optional<EncodedWord> encoded_word_at(std::string_view value, std::size_t at) {
  const std::size_t charset_end = value.find('?', at + 2);
  if (charset_end == std::string_view::npos || charset_end == at + 2) return std::nullopt;
  if (charset_end + 2 >= value.size() || value[charset_end + 2] != '?') return std::nullopt;
  const char encoding = value[charset_end + 1];
  const std::size_t text_begin = charset_end + 3;
  const std::size_t text_end = value.find('?', text_begin);
  if (text_end == std::string_view::npos || text_end + 1 >= value.size() ||
      value[text_end + 1] != '=') {
    return std::nullopt;
  }
  const std::string_view charset = value.substr(at + 2, charset_end - at - 2);
  const std::string_view text = value.substr(text_begin, text_end - text_begin);
  if (has_blank(charset) || has_blank(text)) return std::nullopt;

  std::optional<std::string> bytes;
  if (encoding == 'B' || encoding == 'b') bytes = decode_b(text);
  if (encoding == 'Q' || encoding == 'q') bytes = decode_q(text);
  EncodedWord word{text_end + 2, std::nullopt};
  if (bytes) word.decoded = charset_to_utf8(charset, *bytes);
  return word;
}

// A raw header value as text: UTF-8 when it is UTF-8, else Latin-1.
std::string value_text(std::string_view bytes) {
  return platform::is_valid_utf8(bytes) ? std::string(bytes) : latin1_to_utf8(bytes);
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back()))
    text.remove_suffix(1);
  return text;
}

// A header name as Python's email parser takes one, which reads the same
// bytes at run time: printable ASCII but ":", no byte at all included.
bool is_header_name(std::string_view name) {
  return std::ranges::all_of(name, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7E && byte != ':';
  });
}

} // namespace

std::string decode_encoded_words(std::string_view value) {
  std::string out;
  // The end of the last decoded word while only blanks have followed it
  // (npos otherwise): the blanks between two decoded words are dropped.
  constexpr std::size_t kNoWord = std::string::npos;
  std::size_t after_word = kNoWord;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value.substr(i, 2) == "=?") {
      if (auto word = encoded_word_at(value, i)) {
        if (word->decoded) {
          if (after_word != kNoWord) out.resize(after_word);
          out += *word->decoded;
          after_word = out.size();
        } else {
          out.append(value.substr(i, word->end - i));
          after_word = kNoWord;
        }
        i = word->end;
        continue;
      }
    }
    if (!is_blank(value[i])) after_word = kNoWord;
    out += value[i];
    ++i;
  }
  return out;
}

Result<MetadataHeaders> parse_metadata_headers(std::span<const std::uint8_t> bytes) {
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Names and raw values as bytes first: a folded value is judged as UTF-8 whole.
  std::vector<std::pair<std::string_view, std::string>> raw;
  // Whether the last line was a header's, which a continuation line extends.
  bool in_header = false;
  std::size_t position = 0;
  while (position < data.size()) {
    // A line ends at CR, LF or CRLF, as Python's email parser splits them.
    const std::size_t line_end = std::min(data.find_first_of("\r\n", position), data.size());
    const std::string_view line = data.substr(position, line_end - position);
    const bool first_line = position == 0;
    position = line_end + 1;
    if (data.substr(line_end, 2) == "\r\n") ++position;
    if (line.empty()) break;
    if (is_blank(line.front())) {
      if (first_line) {
        return std::unexpected(
            Error("continuation line before the first header").context("parsing metadata file"));
      }
      if (in_header) raw.back().second += line;
      continue;
    }
    // Python's parser keeps reading headers past a "From " line (an mbox
    // envelope when it comes first) and past a header without a name, but
    // takes neither as a header, nor what continues them.
    in_header = false;
    if (line.starts_with("From ")) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_header_name(line.substr(0, colon))) break;
    if (colon == 0) continue;
    raw.emplace_back(line.substr(0, colon), std::string(line.substr(colon + 1)));
    in_header = true;
  }

  MetadataHeaders headers;
  headers.reserve(raw.size());
  for (const auto& [name, value] : raw) {
    headers.push_back({std::string(name), decode_encoded_words(value_text(trim_blanks(value)))});
  }
  return headers;
}

namespace {

// Where the header block ends: just after the line end of its first empty
// line, lines ending at CR, LF or CRLF (the LF of an empty line's CRLF is
// left out when it has not been read yet). Only the bytes from `scanned` on
// are new; `line_start` is where the line they continue began, and moves
// past every complete line that is not empty.
std::optional<std::size_t> header_block_end(std::span<const std::uint8_t> bytes,
                                            std::size_t scanned, std::size_t& line_start) {
  for (std::size_t at = scanned; at < bytes.size(); ++at) {
    if (bytes[at] != '\r' && bytes[at] != '\n') continue;
    // The LF of a CRLF ends the line its CR ended already.
    if (bytes[at] == '\n' && at > 0 && bytes[at - 1] == '\r' && line_start == at) {
      ++line_start;
      continue;
    }
    if (at == line_start) {
      const bool crlf = bytes[at] == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n';
      return at + (crlf ? 2 : 1);
    }
    line_start = at + 1;
  }
  return std::nullopt;
}

} // namespace

Result<std::vector<std::uint8_t>> read_metadata_header_block(const std::string& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<std::uint8_t> bytes;
  std::size_t line_start = 0;
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = ::read(file->get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(platform::describe_errno("reading", path, errno));
    }
    if (got == 0) return bytes;
    const std::size_t scanned = bytes.size();
    try {
      bytes.insert(bytes.end(), chunk, chunk + got);
    } catch (const std::bad_alloc&) {
      return fail(platform::describe_errno("reading", path, ENOMEM));
    }
    const auto end = header_block_end(bytes, scanned, line_start);
    if (end && *end <= kMetadataHeaderLimit) {
      bytes.resize(*end);
      return bytes;
    }
    if (end || bytes.size() > kMetadataHeaderLimit) {
      return fail("reading " + platform::escaped_utf8(path) + ": header block longer than " +
                  std::to_string(kMetadataHeaderLimit) + " bytes");
    }
  }
}

const std::string* first_header(const MetadataHeaders& headers, std::string_view name) {
  for (const MetadataHeader& header : headers) {
    if (header.name == name) return &header.value;
  }
  return nullptr;
}

} // namespace vivireve::packaging
