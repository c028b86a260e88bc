#include "packed_resources/resource.h"

#include "support/utf8.h"

namespace vivireve::packed {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_high_surrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

void append_utf16(std::u16string& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out.push_back(static_cast<char16_t>(code_point));
    return;
  }
  code_point -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
}

// Decodes one UTF-8 sequence at `at`, advancing it. Encoded surrogates are
// accepted so that lone surrogates survive a round trip through UTF-8.
char32_t decode_utf8(std::string_view text, std::size_t& at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = lead < 0x80                    ? 1
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                       : lead >= 0xE0                 ? 3
                       : lead >= 0xC2 && lead <= 0xDF ? 2
                                                      : 0;
  if (length == 1) return byte(at++);
  if (length == 0 || length > text.size() - at) {
    ++at;
    return kReplacement;
  }
  char32_t code_point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      at += i;
      return kReplacement;
    }
    code_point = (code_point << 6) | (byte(at + i) & 0x3F);
  }
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < kSmallest[length] || code_point > 0x10FFFF) {
    ++at;
    return kReplacement;
  }
  at += length;
  return code_point;
}

} // namespace

RelativePath RelativePath::borrow_utf16le(ByteView bytes) {
  RelativePath path;
  path.value_ = bytes.first(bytes.size() & ~std::size_t{1});
  return path;
}

RelativePath RelativePath::from_utf8(std::string_view text) {
  std::u16string units;
  units.reserve(text.size());
  for (std::size_t at = 0; at < text.size();)
    append_utf16(units, decode_utf8(text, at));
  return RelativePath(std::move(units));
}

std::size_t RelativePath::unit_count() const {
  if (const auto* bytes = std::get_if<ByteView>(&value_)) return bytes->size() / 2;
  return std::get<std::u16string>(value_).size();
}

char16_t RelativePath::unit(std::size_t index) const {
  if (const auto* bytes = std::get_if<ByteView>(&value_))
    return static_cast<char16_t>((*bytes)[2 * index] | ((*bytes)[2 * index + 1] << 8));
  return std::get<std::u16string>(value_)[index];
}

std::u16string RelativePath::units() const {
  if (const auto* owned = std::get_if<std::u16string>(&value_)) return *owned;
  std::u16string decoded(unit_count(), u'\0');
  for (std::size_t i = 0; i < decoded.size(); ++i)
    decoded[i] = unit(i);
  return decoded;
}

void RelativePath::append_utf16le(std::vector<std::uint8_t>& out) const {
  if (const auto* bytes = std::get_if<ByteView>(&value_)) {
    out.insert(out.end(), bytes->begin(), bytes->end());
    return;
  }
  for (char16_t unit : std::get<std::u16string>(value_)) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
}

std::string RelativePath::text() const {
  std::string out;
  std::size_t count = unit_count();
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char32_t current = unit(i);
    if (is_high_surrogate(current) && i + 1 < count && is_low_surrogate(unit(i + 1))) {
      char32_t low = unit(++i);
      append_utf8(out, 0x10000 + ((current - 0xD800) << 10) + (low - 0xDC00));
    } else if (is_high_surrogate(current) || is_low_surrogate(current)) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, current);
    }
  }
  return out;
}

std::filesystem::path RelativePath::native() const {
  std::string native_text = text();
  std::replace(native_text.begin(), native_text.end(), '\\', '/');
  return std::filesystem::path(native_text);
}

bool operator==(const RelativePath& a, const RelativePath& b) {
  std::size_t count = a.unit_count();
  if (count != b.unit_count()) return false;
  for (std::size_t i = 0; i < count; ++i)
    if (a.unit(i) != b.unit(i)) return false;
  return true;
}

} // namespace vivireve::packed
