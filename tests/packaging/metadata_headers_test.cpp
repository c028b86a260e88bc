// The header reader of distribution metadata files (METADATA, PKG-INFO).
#include "packaging/metadata_headers.h"

#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace vivireve::packaging {
namespace {

Result<MetadataHeaders> parse(std::string_view text) {
  return parse_metadata_headers(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(MetadataHeadersTest, HeaderBlocks) {
  const struct {
    const char* what;
    std::string file;
    MetadataHeaders headers;
  } cases[] = {
      {"LF lines, body ignored",
       "Metadata-Version: 2.1\nName: foo\nVersion: 1.0\n\nName: body\n",
       {{"Metadata-Version", "2.1"}, {"Name", "foo"}, {"Version", "1.0"}}},
      {"CRLF lines",
       "Name: foo\r\nVersion: 1.0\r\n\r\nbody",
       {{"Name", "foo"}, {"Version", "1.0"}}},
      {"CR lines", "Name: foo\rVersion: 1.0\r\rName: body", {{"Name", "foo"}, {"Version", "1.0"}}},
      {"CR, LF and CRLF mixed, a CR folding a value",
       "Name: foo\rSummary: a\r b\nVersion: 1.0\r\n\rName: body",
       {{"Name", "foo"}, {"Summary", "a b"}, {"Version", "1.0"}}},
      {"a lone CR inside a value ends it", "Name: fo\ro\nVersion: 1\n", {{"Name", "fo"}}},
      {"no final line end", "Name: foo", {{"Name", "foo"}}},
      {"blanks around the value trimmed, none needed after the colon",
       "Name:foo\nVersion: \t1.0 \t\n",
       {{"Name", "foo"}, {"Version", "1.0"}}},
      {"folded lines joined keeping the blank",
       "Summary: one\n  two\n\tthree\r\nName: x\n",
       {{"Summary", "one  two\tthree"}, {"Name", "x"}}},
      {"a colon inside the value",
       "Home-page: https://x.org:8080/\n",
       {{"Home-page", "https://x.org:8080/"}}},
      {"empty value", "Keywords:\nName: x\n", {{"Keywords", ""}, {"Name", "x"}}},
      {"a line that is no header starts the body",
       "Name: foo\nthis is the description\nVersion: 1\n",
       {{"Name", "foo"}}},
      {"repeated headers kept in order",
       "Classifier: a\nClassifier: b\n",
       {{"Classifier", "a"}, {"Classifier", "b"}}},
      {"empty file", "", {}},
      {"UTF-8 value", "Author: J\xc3\xbcrgen\n", {{"Author", "J\xc3\xbcrgen"}}},
      {"value that is not UTF-8 read as Latin-1",
       "Author: J\xfcrgen\n",
       {{"Author", "J\xc3\xbcrgen"}}},
      // Where Python's email parser ends the block, and what it skips.
      {"a name that is not ASCII starts the body",
       "Name: foo\nX-Na\xc3\xafve: 1\nVersion: 1\n",
       {{"Name", "foo"}}},
      {"a DEL in a name starts the body", "Name: foo\nX\x7fY: 1\nVersion: 1\n", {{"Name", "foo"}}},
      {"an mbox envelope line first is skipped",
       "From nobody Mon Jan  1 00:00:00 2024\nName: foo\n",
       {{"Name", "foo"}}},
      {"a \"From \" line later is skipped with its fold",
       "Name: foo\nFrom x: y\n z\nVersion: 1\n",
       {{"Name", "foo"}, {"Version", "1"}}},
      {"a header without a name is skipped with its fold",
       ": x\n y\nName: foo\n",
       {{"Name", "foo"}}},
  };
  for (const auto& c : cases) {
    auto headers = parse(c.file);
    ASSERT_TRUE(headers) << c.what;
    EXPECT_EQ(*headers, c.headers) << c.what;
  }
}

TEST(MetadataHeadersTest, EncodedWords) {
  const struct {
    const char* what;
    std::string value;
    std::string decoded;
  } cases[] = {
      {"Q word", "=?utf-8?q?J=C3=BCrgen_M?=", "J\xc3\xbcrgen M"},
      {"B word", "=?UTF-8?B?SsO8cmdlbg==?=", "J\xc3\xbcrgen"},
      {"B word without padding", "=?utf-8?b?SsO8cmdlbg?=", "J\xc3\xbcrgen"},
      {"Latin-1 charset", "=?iso-8859-1?q?J=FCrgen?=", "J\xc3\xbcrgen"},
      {"windows-1252 charset",
       "=?windows-1252?q?=80_=93x=94?=", "\xe2\x82\xac \xe2\x80\x9cx\xe2\x80\x9d"},
      {"us-ascii charset", "=?us-ascii?q?plain?=", "plain"},
      {"charset through iconv", "=?iso-8859-15?q?=A4?=", "\xe2\x82\xac"},
      {"charset with a language", "=?utf-8*en?q?hi?=", "hi"},
      {"adjacent words joined", "=?utf-8?q?a?= \t =?utf-8?q?b?=", "ab"},
      {"text between words kept", "=?utf-8?q?a?= and =?utf-8?q?b?=", "a and b"},
      {"words inside text", "Name <=?utf-8?q?x?=> end", "Name <x> end"},
      {"unknown charset left as is", "=?x-unknown?q?a?= =?utf-8?q?b?=", "=?x-unknown?q?a?= b"},
      {"undecodable text left as is", "=?utf-8?q?=C3?=", "=?utf-8?q?=C3?="},
      {"text past U+10FFFF left as is", "=?ucs-4?b?ABEAAA==?=", "=?ucs-4?b?ABEAAA==?="},
      {"bad base64 left as is", "=?utf-8?b?*?=", "=?utf-8?b?*?="},
      {"unknown encoding left as is", "=?utf-8?x?a?=", "=?utf-8?x?a?="},
      {"not a word", "=?utf-8?q?a b?= x=?", "=?utf-8?q?a b?= x=?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_encoded_words(c.value), c.decoded) << c.what;
  }
  auto headers = parse("Author: =?utf-8?q?J=C3=BC?=\n =?utf-8?q?rgen?=\n");
  ASSERT_TRUE(headers);
  EXPECT_EQ(*headers, (MetadataHeaders{{"Author", "J\xc3\xbcrgen"}})) << "folded words";
}

// The process in another locale while it lives.
class SwitchedLocale {
public:
  explicit SwitchedLocale(const char* name)
      : previous_(std::setlocale(LC_ALL, nullptr)),
        switched_(std::setlocale(LC_ALL, name) != nullptr) {}
  SwitchedLocale(const SwitchedLocale&) = delete;
  SwitchedLocale& operator=(const SwitchedLocale&) = delete;
  ~SwitchedLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
  explicit operator bool() const { return switched_; }

private:
  std::string previous_;
  bool switched_ = false;
};

// A charset is known by its name alone: a name that the C library would
// take for the locale's charset (empty, or emptied by its rules) is unknown,
// so a value decodes alike on every machine.
TEST(MetadataHeadersTest, EncodedWordsDecodeAlikeInEveryLocale) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=?*en?q?caf=E9?=", "=?*en?q?caf=E9?="},
      {"=?*?q?=A4=A2=A4=A4?=", "=?*?q?=A4=A2=A4=A4?="},
      {"=?*?q?caf=C3=A9?=", "=?*?q?caf=C3=A9?="},
      {"=?/?q?caf=E9?=", "=?/?q?caf=E9?="},
      {"=?@?q?caf=E9?=", "=?@?q?caf=E9?="},
      {"=?\xc3\xa9?q?caf=E9?=", "=?\xc3\xa9?q?caf=E9?="},
      {"=?iso-8859-9//ignore?q?caf=FD?=", "=?iso-8859-9//ignore?q?caf=FD?="},
      {"=?iso-8859-9?q?caf=FD?=", "caf\xc4\xb1"},
  };
  // The tests' locale folder, when there is one, holds those that are not UTF-8.
  if (const char* folder = std::getenv("VIVIREVE_TEST_LOCPATH")) ::setenv("LOCPATH", folder, 1);
  int switched = 0;
  for (const char* name : {"C", "C.UTF-8", "tr_TR.ISO-8859-9", "ru_RU.KOI8-R", "ja_JP.EUC-JP"}) {
    SwitchedLocale locale(name);
    if (!locale) continue;
    ++switched;
    for (const auto& [value, decoded] : cases) {
      EXPECT_EQ(decode_encoded_words(value), decoded) << value << " in " << name;
    }
  }
  if (switched < 5) GTEST_SKIP() << "only " << switched << " of the 5 locales could be set";
}

TEST(MetadataHeadersTest, ContinuationBeforeAnyHeaderFails) {
  auto headers = parse(" folded\nName: foo\n");
  ASSERT_FALSE(headers);
  EXPECT_EQ(headers.error().message(), "parsing metadata file");
  ASSERT_EQ(headers.error().causes().size(), 1u);
  EXPECT_EQ(headers.error().causes()[0], "continuation line before the first header");
}

TEST(MetadataHeadersTest, FirstHeaderOfAnExactNameWins) {
  auto headers = parse("name: lower\nName: first\nName: second\nNAME: upper\n");
  ASSERT_TRUE(headers);
  const std::string* name = first_header(*headers, "Name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(*name, "first");
  EXPECT_EQ(first_header(*headers, "Version"), nullptr);
}

// Only the header block is read: up to the first empty line (LF, CRLF or CR), the
// whole file when it has none, and never more than the limit.
TEST(MetadataHeadersTest, OnlyTheHeaderBlockIsRead) {
  testing::TempDir dir;
  const std::string long_line(kMetadataHeaderLimit, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Name: a\nVersion: 1\n\nbody\n\nmore", "Name: a\nVersion: 1\n\n"},
      {"Name: a\r\n\r\nbody", "Name: a\r\n\r\n"},
      {"Name: a\rVersion: 1\r\rbody\r\rmore", "Name: a\rVersion: 1\r\r"},
      {"Name: a\n\r\nbody", "Name: a\n\r\n"},
      {"\nbody", "\n"},
      {"Name: a\nVersion: 1", "Name: a\nVersion: 1"},
      {"Name: " + long_line + "\n\n", ""},
      {"Name: " + long_line, ""},
  };
  const std::string path = (dir.path() / "METADATA").native();
  for (const auto& [content, block] : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    // A body of a terabyte is never read (the file is sparse).
    if (block.ends_with("\n\n") || block.ends_with("\r\r"))
      std::filesystem::resize_file(path, std::uintmax_t{1} << 40);
    auto read = read_metadata_header_block(path);
    if (block.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(),
                "reading " + path + ": header block longer than 16777216 bytes");
    } else {
      ASSERT_TRUE(read) << read.error().full_report();
      EXPECT_EQ(std::string(read->begin(), read->end()), block);
    }
  }
  // A path that is not UTF-8 is named with its other bytes as \xNN.
  const std::string odd = (dir.path() / "META\xff").native();
  std::ofstream(odd, std::ios::binary) << "Name: " + long_line;
  auto too_long = read_metadata_header_block(odd);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "reading " + dir.path().native() +
                                            "/META\\xff: header block longer than 16777216 bytes");
  auto missing = read_metadata_header_block((dir.path() / "absent").native());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("opening "));
}

} // namespace
} // namespace vivireve::packaging
