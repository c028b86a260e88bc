#include "platform/environment.h"
#include "platform/filesystem.h"
#include "platform/os_str.h"
#include "platform/process.h"

#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vivireve::platform {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

TEST(Utf8, ValidatesWellFormedTextOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},      // U+20AC
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"nul\0inside"s, true},      // NUL is a valid code point
      {"\xFF", false},             // never a UTF-8 byte
      {"\xC0\xAF", false},         // overlong "/"
      {"\xE0\x80\xAF", false},     // overlong three-byte form
      {"\xF0\x80\x80\xAF", false}, // overlong four-byte form
      {"\xED\xA0\x80", false},     // UTF-16 surrogate U+D800
      {"\xF4\x90\x80\x80", false}, // above U+10FFFF
      {"\xC3", false},             // truncated at the end
      {"\xE2\x82", false},         // truncated at the end
      {"\xE2\x28\xA1", false},     // bad continuation byte
      {"\x80", false},             // stray continuation byte
      {"lib\xFF"
       "dir/tool",
       false}, // a Latin-1 folder name
      // Past whole words of ASCII, which are checked eight bytes at a time.
      {"email.mime.caf\xC3\xA9.multipart", true},
      {"eight by\xFF", false},
      {"sixteen bytes of\xE2\x82", false},
      {"encodings.\xED\xA0\x80.tail of ascii", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(Cmdline, SplitsAtNulKeepingEmptyAndUnterminatedArguments) {
  struct Case {
    std::string bytes;
    std::vector<OsString> arguments;
  };
  const std::vector<Case> cases = {
      {""s, {}},
      {"prog\0"s, {"prog"}},
      {"prog\0-c\0x\0"s, {"prog", "-c", "x"}},
      {"prog\0\0last\0"s, {"prog", "", "last"}},
      {"prog\0\0"s, {"prog", ""}},
      {"prog\0tail"s, {"prog", "tail"}},
      {"\xFF\xFE\0"s, {"\xFF\xFE"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_cmdline(c.bytes), c.arguments) << ::testing::PrintToString(c.bytes);
}

TEST(Process, ArgumentsStartWithThisExecutable) {
  const auto arguments = process_arguments();
  ASSERT_TRUE(arguments.has_value()) << arguments.error().message();
  ASSERT_FALSE(arguments->empty());
  const auto exe = current_exe();
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(fs::path(arguments->front()).filename(), exe->filename());
}

TEST(Process, CanonicalPathResolvesLinksAndFailsForMissingFiles) {
  const vivireve::testing::TempDir dir;
  const auto target = dir.touch("real/tool");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");

  const auto resolved = canonical_path(dir.path() / "alias" / ".." / "alias" / "tool");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(*resolved, fs::canonical(target));

  const auto missing = canonical_path(dir.path() / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("absent"), std::string::npos);
}

TEST(Environment, KeepsRawBytesAndRefusesWhatCannotBeStored) {
  const std::string name = "VIVIREVE_TEST_VARIABLE";
  ASSERT_TRUE(set_env(name, "caf\xC3\xA9 \xFF").has_value());
  const auto value = get_env(name);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "caf\xC3\xA9 \xFF");
  EXPECT_FALSE(is_valid_utf8(*value));

  ASSERT_TRUE(set_env(name, "").has_value());
  EXPECT_EQ(get_env(name), OsString());

  ASSERT_TRUE(unset_env(name).has_value());
  EXPECT_EQ(get_env(name), std::nullopt);
  EXPECT_TRUE(unset_env(name).has_value());

  EXPECT_FALSE(set_env(name, "a\0b"s).has_value());
  EXPECT_FALSE(set_env("A=B", "x").has_value());
  EXPECT_FALSE(set_env("", "x").has_value());
  EXPECT_EQ(get_env("A=B"), std::nullopt);
}

TEST(Filesystem, MetadataAndReads) {
  const vivireve::testing::TempDir dir;
  const auto file = dir.touch("sub/file");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");

  EXPECT_TRUE(metadata_readable(dir.path() / "sub"));
  EXPECT_TRUE(metadata_readable(file));
  EXPECT_FALSE(metadata_readable(dir.path() / "absent"));
  EXPECT_FALSE(metadata_readable(dir.path() / "dangling"));

  // /proc files report size zero but still have content.
  const auto cmdline = read_file_bytes("/proc/self/cmdline");
  ASSERT_TRUE(cmdline.has_value());
  EXPECT_FALSE(cmdline->empty());

  const auto empty = read_file_bytes(file);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  EXPECT_FALSE(read_file_bytes(dir.path() / "absent").has_value());
  EXPECT_FALSE(read_file_bytes(dir.path() / "sub").has_value()); // a folder
}

} // namespace
} // namespace vivireve::platform
