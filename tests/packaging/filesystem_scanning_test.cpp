// The folder scanner with suffix lists of our choosing: walk order and the
// fields Python code cannot see (extension suffix, is_package, file paths).
#include "packaging/filesystem_scanning.h"
#include "platform/file_descriptor.h"
#include "platform/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace vivireve::packaging {
namespace {

using testing::TempDir;

ModuleSuffixes windows_like_suffixes() {
  return {{".py"}, {".pyc"}, {}, {}, {".cp310-win_amd64.pyd", ".pyd"}};
}

std::vector<PackagingResource> scan_all(const TempDir& dir, ModuleSuffixes suffixes) {
  auto scanner = PathResourceScanner::create(dir.path(), "cpython-310", std::move(suffixes));
  EXPECT_TRUE(scanner);
  std::vector<PackagingResource> found;
  if (!scanner) return found;
  for (;;) {
    auto next = scanner->next_scanned_resource();
    EXPECT_TRUE(next);
    if (!next || !*next) break;
    found.push_back(std::move(**next));
  }
  // The end stays the end.
  auto after_end = scanner->next_scanned_resource();
  EXPECT_TRUE(after_end && !*after_end);
  return found;
}

TEST(FilesystemScanningTest, WalkVisitsNamesInByteOrderDepthFirst) {
  TempDir dir;
  for (const char* name : {"a.py", "a.b.py", "B.py", "a/z.py", "a/y/x.py", "ab.py"})
    dir.touch(name);
  auto walked = walk_files_only(dir.path());
  ASSERT_TRUE(walked);
  std::vector<std::string> relative;
  for (const WalkedFile& file : *walked) {
    EXPECT_EQ(file.full, (dir.path() / file.relative()).native());
    relative.emplace_back(file.relative());
  }
  EXPECT_EQ(relative,
            (std::vector<std::string>{"B.py", "a/y/x.py", "a/z.py", "a.b.py", "a.py", "ab.py"}));
}

TEST(FilesystemScanningTest, ExtensionModulesTakeTheFirstMatchingSuffix) {
  TempDir dir;
  const auto speed = dir.touch("pkg/_speed.cp310-win_amd64.pyd");
  const auto init = dir.touch("pkg/__init__.pyd");
  const auto found = scan_all(dir, windows_like_suffixes());
  EXPECT_EQ(found,
            (std::vector<PackagingResource>{
                ExtensionModuleItem{"pkg", ".pyd", FileContent::from_path(init), {}, true},
                ExtensionModuleItem{
                    "pkg._speed", ".cp310-win_amd64.pyd", FileContent::from_path(speed), {}, false},
            }));
}

TEST(FilesystemScanningTest, ItemsNameTheirFilesByFullPath) {
  TempDir dir;
  const auto source = dir.touch("pkg/__init__.py");
  const auto bytecode = dir.touch("pkg/__pycache__/m.cpython-310.opt-1.pyc");
  const auto data = dir.touch("pkg/sub/x.txt");
  const auto found = scan_all(dir, windows_like_suffixes());
  EXPECT_EQ(found,
            (std::vector<PackagingResource>{
                ModuleSourceItem{"pkg", FileContent::from_path(source), true},
                bytecode_item_from_path("pkg.m", BytecodeOptLevel::One, "cpython-310", bytecode),
                PackageDataItem{"pkg", "sub/x.txt", FileContent::from_path(data)},
            }));
}

TEST(FilesystemScanningTest, WalkOfAMissingFolderFails) {
  TempDir dir;
  auto walked = walk_files_only(dir.path() / "missing");
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message(), "resolving directory entry");
  ASSERT_EQ(walked.error().causes().size(), 1u);
  EXPECT_EQ(walked.error().causes()[0], "listing " + (dir.path() / "missing").native() +
                                            ": No such file or directory (os error 2)");
}

// Another process's temporary files come and go while a tree is walked: an
// entry gone between the listing of its folder and its examination is
// skipped, and so is a folder swapped for a link or a file by then.
TEST(FilesystemScanningTest, EntriesThatChangeAfterTheListingAreSkipped) {
  TempDir dir;
  dir.touch("a.py");
  dir.touch("gone/m.py");
  dir.touch("linked/m.py");
  dir.touch("plain/m.py");
  dir.touch("z.py");
  std::filesystem::create_directory(dir.path() / "outside");
  dir.touch("outside/evil.py");
  const ListedFolderHook change_root = [&](const std::string& folder) {
    if (folder != dir.path().native()) return;
    std::filesystem::remove_all(dir.path() / "gone");
    std::filesystem::remove_all(dir.path() / "linked");
    std::filesystem::create_directory_symlink(dir.path() / "outside", dir.path() / "linked");
    std::filesystem::remove_all(dir.path() / "plain");
    dir.touch("plain");
  };
  auto walked = walk_files_only(dir.path(), change_root);
  ASSERT_TRUE(walked) << walked.error().full_report();
  std::vector<std::string> relative;
  for (const WalkedFile& file : *walked)
    relative.emplace_back(file.relative());
  EXPECT_EQ(relative, (std::vector<std::string>{"a.py", "outside/evil.py", "z.py"}));
}

// Folders are opened by descriptor, so a tree deeper than PATH_MAX is walked
// whole, and its files' paths come out whole. Each folder also holds a file
// after its sub-folder, which the walk reaches again through ".." once it
// keeps no descriptor that far up.
TEST(FilesystemScanningTest, DepthIsNotLimitedByPathMax) {
  TempDir dir;
  // Made folder by folder: no single path to these can be passed to mkdir.
  platform::FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  const std::string name(100, 'd');
  std::string relative;
  std::vector<std::string> expected;
  for (int level = 0; level < 100; ++level) {
    expected.push_back(relative + "z.py");
    platform::FileDescriptor file(::openat(folder.get(), "z.py", O_WRONLY | O_CREAT, 0644));
    ASSERT_EQ(::mkdirat(folder.get(), name.c_str(), 0755), 0);
    folder = platform::FileDescriptor(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(file && folder);
    relative += name + "/";
  }
  std::reverse(expected.begin(), expected.end());
  auto walked = walk_files_only(dir.path());
  ASSERT_TRUE(walked) << walked.error().full_report();
  std::vector<std::string> found;
  for (const WalkedFile& file : *walked)
    found.emplace_back(file.relative());
  EXPECT_EQ(found, expected);
  // std::filesystem::remove_all cannot go that deep; rm works by descriptor.
  EXPECT_EQ(std::system(("rm -rf '" + (dir.path() / name).native() + "'").c_str()), 0);
}

// Other code may take the descriptors the walk counted on while it runs:
// with a single one left free, the walk gives back the descriptors of the
// folders above and opens them again on its way back.
TEST(FilesystemScanningTest, RunningOutOfDescriptorsMidWalkIsNotAFailure) {
  TempDir dir;
  std::string relative;
  std::vector<std::string> expected;
  for (int level = 0; level < 40; ++level) {
    expected.push_back(relative + "z.py");
    relative += "m/";
  }
  expected.push_back(relative + "b.py");
  for (const std::string& file : expected)
    dir.touch(file);
  // Deepest first, as the walk reaches them ("b.py" < "m" < "z.py").
  std::reverse(expected.begin(), expected.end());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<platform::FileDescriptor> taken;
  const ListedFolderHook take_all_but_one = [&](const std::string& folder) {
    if (folder.size() != (dir.path() / "m/m/m/m/m").native().size()) return;
    for (;;) {
      platform::FileDescriptor file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!file) break;
      taken.push_back(std::move(file));
    }
    taken.pop_back();
  };
  auto walked = walk_files_only(dir.path(), take_all_but_one);
  const bool ran_out = !taken.empty();
  taken.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(ran_out);
  ASSERT_TRUE(walked) << walked.error().full_report();
  std::vector<std::string> found;
  for (const WalkedFile& file : *walked)
    found.emplace_back(file.relative());
  EXPECT_EQ(found, expected);
}

} // namespace
} // namespace vivireve::packaging
