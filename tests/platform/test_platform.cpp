#include "platform/environment.h"
#include "platform/filesystem.h"
#include "platform/os_str.h"
#include "platform/process.h"

#include "platform/answer_in_child.h"
#include "platform/openat2_refusal.h"
#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// What open_regular_file_beneath answers: the file's bytes, "not regular",
// or the name of the errno that failed it.
std::string opened_below(const fs::path& folder, const std::string& relative) {
  auto opened = open_regular_file_beneath(folder, relative);
  if (!opened && opened.error().step == OpenFailure::Step::NotRegular) return "not regular";
  if (!opened) return strerrorname_np(opened.error().code);
  auto bytes = read_to_end<std::string>(opened->get());
  return bytes ? *bytes : "unreadable";
}

// `work`'s answer, computed in a forked child that the kernel refuses
// openat2 with `error`.
std::string in_child_without_openat2(int error, const std::function<std::string()>& work) {
  return vivireve::testing::answer_in_child([&]() -> std::string {
    return vivireve::testing::refuse_openat2(error) ? work() : "no seccomp filter";
  });
}

// Where the kernel refuses openat2, the opener walks the path itself and
// answers as RESOLVE_BENEATH does: links and ".." inside the folder are
// followed, nothing outside it is reached, only a regular file is opened.
TEST(Filesystem, OpeningBelowAFolderAnswersAlikeWhereOpenat2IsRefused) {
  const vivireve::testing::TempDir dir;
  const fs::path origin = dir.path() / "origin";
  fs::create_directories(origin / "dir" / "sub");
  std::ofstream(origin / "dir" / "file.txt") << "file";
  std::ofstream(origin / "dir" / "sub" / "deep.txt") << "deep";
  std::ofstream(dir.path() / "outside.txt") << "outside";
  ASSERT_EQ(::mkfifo((origin / "fifo").c_str(), 0600), 0);
  const std::pair<const char*, fs::path> links[] = {
      {"to_file", "dir/file.txt"},
      {"to_dir", "dir"},
      {"to_dir_slash", "dir/"},
      {"dir/up", "../dir/sub"},
      {"dir/loop_a", "loop_b"},
      {"dir/loop_b", "loop_a"},
      {"dangling", "nowhere"},
      {"escape", "../outside.txt"},
      {"dir/escape", "../../outside.txt"},
      {"absolute", origin / "dir" / "file.txt"},
  };
  for (const auto& [name, target] : links)
    fs::create_symlink(target, origin / name);

  const std::pair<std::string, std::string> cases[] = {
      {"dir/file.txt", "file"},
      {"dir//./file.txt", "file"},
      {"dir/../dir/file.txt", "file"},
      {"to_file", "file"},
      {"to_dir/file.txt", "file"},
      {"to_dir_slash/file.txt", "file"},
      {"dir/up/deep.txt", "deep"},
      {"dir/up/../file.txt", "file"},
      {"to_dir/sub/../../dir/file.txt", "file"},
      {"dir", "not regular"},
      {"dir/sub/..", "not regular"},
      {".", "not regular"},
      {"fifo", "not regular"},
      {"dir/file.txt/", "ENOTDIR"},
      {"to_file/", "ENOTDIR"},
      {"dir/file.txt/x", "ENOTDIR"},
      {"missing/file.txt", "ENOENT"},
      {"dangling", "ENOENT"},
      {"", "ENOENT"},
      {"dir/loop_a", "ELOOP"},
      {"..", "EXDEV"},
      {"../outside.txt", "EXDEV"},
      {"dir/../../outside.txt", "EXDEV"},
      {"escape", "EXDEV"},
      {"dir/escape", "EXDEV"},
      {"absolute", "EXDEV"},
      {(dir.path() / "outside.txt").string(), "EXDEV"},
  };
  const auto answers = [&] {
    std::string all;
    for (const auto& [path, expected] : cases)
      all += path + " => " + opened_below(origin, path) + "\n";
    return all;
  };
  std::string expected;
  for (const auto& [path, answer] : cases)
    expected += path + " => " + answer + "\n";
  EXPECT_EQ(answers(), expected) << "with openat2";
  for (const int refusal : {ENOSYS, EPERM}) {
    EXPECT_EQ(in_child_without_openat2(refusal, answers), expected) << strerrorname_np(refusal);
  }
}

// The kernel gives up on a ".." below the folder with EAGAIN whenever a
// rename runs anywhere in the system; the opener answers all the same.
TEST(Filesystem, OpeningBelowAFolderThroughDotDotWhileRenamesRun) {
  const vivireve::testing::TempDir dir;
  const fs::path origin = dir.path() / "origin";
  fs::create_directories(origin / "dir");
  std::ofstream(origin / "dir" / "file.txt") << "file";
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  fs::create_directory(first);
  fs::create_directory(second);
  std::atomic<bool> stop{false};
  std::atomic<int> renames{0};
  std::thread renamer([&] {
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE);
      ++renames;
    }
  });
  while (renames.load() == 0) {
  }
  std::map<std::string, int> answers;
  for (int i = 0; i < 5000; ++i)
    ++answers[opened_below(origin, "dir/../dir/file.txt")];
  stop.store(true);
  renamer.join();
  EXPECT_EQ(answers, (std::map<std::string, int>{{"file", 5000}}));
}

// A rename that swaps a link with a folder or a file (RENAME_EXCHANGE) may
// come between the walk's open of a part and its read of the link: the
// walk still answers as openat2 does, with the entry as it is at one
// instant, never "not a folder" or "too many links" for a file that is
// there all along, and never with a file outside the folder.
TEST(Filesystem, OpeningBelowAFolderWhileLinksAndEntriesSwapAnswersAsOpenat2) {
  const vivireve::testing::TempDir dir;
  const fs::path origin = dir.path() / "origin";
  fs::create_directories(origin / "dir");
  fs::create_directories(origin / "folder");
  std::ofstream(origin / "dir" / "file.txt") << "file";
  std::ofstream(origin / "folder" / "file.txt") << "file";
  std::ofstream(origin / "plain") << "file";
  fs::create_directories(origin / "inside");
  std::ofstream(origin / "inside" / "file.txt") << "file";
  fs::create_directories(dir.path() / "outside");
  std::ofstream(dir.path() / "outside" / "file.txt") << "outside";
  fs::create_symlink("dir", origin / "folder_link");
  fs::create_symlink("dir/file.txt", origin / "file_link");
  fs::create_symlink("../outside", origin / "escape");
  const std::pair<fs::path, fs::path> pairs[] = {{origin / "folder", origin / "folder_link"},
                                                 {origin / "plain", origin / "file_link"},
                                                 {origin / "inside", origin / "escape"}};
  // Each path's answer: "file", or the other answer it may have while the
  // link it names leads outside.
  const std::pair<std::string, std::string> paths[] = {
      {"folder/file.txt", ""}, {"folder_link/file.txt", ""}, {"plain", ""},
      {"file_link", ""},       {"inside/file.txt", "EXDEV"}, {"escape/file.txt", "EXDEV"}};
  const auto wrong_answers = [&] {
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      while (!stop.load()) {
        for (const auto& [one, other] : pairs)
          ::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        ++swaps;
      }
    });
    while (swaps.load() == 0) {
    }
    std::map<std::string, int> wrong;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 20'000 && std::chrono::steady_clock::now() < give_up; ++i) {
      for (const auto& [path, also] : paths) {
        const std::string answer = opened_below(origin, path);
        if (answer != "file" && answer != also) ++wrong[path + " => " + answer];
      }
    }
    stop.store(true);
    swapper.join();
    std::string all;
    for (const auto& [what, count] : wrong)
      all += what + ": " + std::to_string(count) + "\n";
    return all;
  };
  EXPECT_EQ(wrong_answers(), "") << "with openat2";
  EXPECT_EQ(in_child_without_openat2(ENOSYS, wrong_answers), "");
}

} // namespace
} // namespace vivireve::platform
