#include "packed_resources/resource.h"

#include <gtest/gtest.h>

namespace vivireve::packed {
namespace {

TEST(RelativePath, BorrowedBytesDecodeAsUtf16LittleEndian) {
  const std::uint8_t raw[] = {'a', 0, '\\', 0, 0x3d, 0xd8, 0x0d, 0xdc, 0x00, 0xd8, 'z', 0, 7};
  auto path = RelativePath::borrow_utf16le(raw);
  EXPECT_EQ(path.unit_count(), 6u); // the odd final byte is not part of it
  EXPECT_EQ(path.units(), std::u16string(u"a\\\xD83D\xDC0D\xD800z"));
  EXPECT_EQ(path, RelativePath(path.units()));
  std::vector<std::uint8_t> out;
  path.append_utf16le(out);
  EXPECT_EQ(out, std::vector<std::uint8_t>(raw, raw + 12));
}

TEST(RelativePath, TextReplacesUnpairedSurrogatesAndNativeUsesSlashes) {
  struct Case {
    std::u16string units;
    std::string text;
  };
  const Case cases[] = {
      {u"lib\\m.py", "lib\\m.py"},
      {u"\xD83D\xDC0D.py", "\xf0\x9f\x90\x8d.py"},
      {u"a\xD800", "a\xef\xbf\xbd"},
      {u"\xDC00\xD800"
       u"b",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {u"\xe9", "\xc3\xa9"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RelativePath(c.units).text(), c.text);
  EXPECT_EQ(RelativePath(u"lib\\pkg\\m.py").joined_to("/opt/app"),
            std::filesystem::path("/opt/app/lib/pkg/m.py"));
}

TEST(RelativePath, FromUtf8KeepsEncodedSurrogates) {
  EXPECT_EQ(RelativePath::from_utf8("a\xed\xa0\x80"
                                    "b")
                .units(),
            std::u16string(u"a\xD800"
                           u"b"));
  EXPECT_EQ(RelativePath::from_utf8("\xf0\x9f\x90\x8d").units(), std::u16string(u"\xD83D\xDC0D"));
  EXPECT_EQ(RelativePath::from_utf8("\xff"
                                    "a")
                .units(),
            std::u16string(u"\xFFFD"
                           u"a"));
}

} // namespace
} // namespace vivireve::packed
