#include "platform/os_str.h"

#include "support/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <system_error>

namespace vivireve::platform {

namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0U) == 0x80U;
}

// Length of the sequence a lead byte opens, with the allowed range of the
// second byte (the rest are plain continuation bytes); 0 for an invalid lead.
struct LeadByte {
  std::size_t length;
  unsigned char second_min;
  unsigned char second_max;
};

LeadByte classify_lead(unsigned char lead) {
  if (lead < 0x80U) return {1, 0, 0};
  if (lead >= 0xC2U && lead <= 0xDFU) return {2, 0x80, 0xBF};
  if (lead == 0xE0U) return {3, 0xA0, 0xBF}; // no overlong three-byte forms
  if (lead == 0xEDU) return {3, 0x80, 0x9F}; // no UTF-16 surrogates
  if (lead >= 0xE1U && lead <= 0xEFU) return {3, 0x80, 0xBF};
  if (lead == 0xF0U) return {4, 0x90, 0xBF}; // no overlong four-byte forms
  if (lead >= 0xF1U && lead <= 0xF3U) return {4, 0x80, 0xBF};
  if (lead == 0xF4U) return {4, 0x80, 0x8F}; // nothing above U+10FFFF
  return {0, 0, 0};
}

// Where the run of ASCII bytes from `i` ends, eight bytes at a time: most
// text checked here (module and file names) is all ASCII.
std::size_t skip_ascii(std::string_view bytes, std::size_t i) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (bytes.size() - i >= sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if ((word & kHighBits) != 0) break;
    i += sizeof word;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80U)
    ++i;
  return i;
}

// The length of the well-formed sequence at `i`, or 0.
std::size_t valid_sequence_at(std::string_view bytes, std::size_t i) {
  const LeadByte kind = classify_lead(static_cast<unsigned char>(bytes[i]));
  if (kind.length == 0 || bytes.size() - i < kind.length) return 0;
  if (kind.length > 1) {
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < kind.second_min || second > kind.second_max) return 0;
    for (std::size_t k = 2; k < kind.length; ++k) {
      if (!is_continuation(static_cast<unsigned char>(bytes[i + k]))) return 0;
    }
  }
  return kind.length;
}

} // namespace

std::string escaped_utf8(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (const std::size_t length = valid_sequence_at(bytes, i); length != 0) {
      text.append(bytes.substr(i, length));
      i += length;
      continue;
    }
    const auto byte = static_cast<unsigned char>(bytes[i++]);
    text += "\\x";
    text += kHex[byte >> 4U];
    text += kHex[byte & 0xFU];
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while ((i = skip_ascii(bytes, i)) < bytes.size()) {
    const std::size_t length = valid_sequence_at(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string locale_text_to_utf8(std::string_view text) {
  std::string utf8;
  utf8.reserve(text.size());
  std::mbstate_t state{};
  std::size_t i = 0;
  while (i < text.size()) {
    wchar_t wide = 0;
    std::size_t used = std::mbrtowc(&wide, text.data() + i, text.size() - i, &state);
    if (used == 0) used = 1;                      // a NUL character
    const bool decoded = used <= text.size() - i; // not (size_t)-1 or -2
    const auto code_point = static_cast<char32_t>(wide);
    if (decoded && code_point <= 0x10FFFF && (code_point < 0xD800 || code_point > 0xDFFF)) {
      append_utf8(utf8, code_point);
      i += used;
      continue;
    }
    // An invalid or cut sequence keeps its first byte and decoding starts
    // over after it; a surrogate keeps all its bytes (as CPython does).
    const std::size_t kept = decoded ? used : 1;
    utf8.append(text.substr(i, kept));
    i += kept;
    state = std::mbstate_t{};
  }
  return utf8;
}

std::string system_message(int code) {
  return locale_text_to_utf8(std::system_category().message(code));
}

} // namespace vivireve::platform
