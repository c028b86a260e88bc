#include "embed/terminfo.h"

#include "platform/environment.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vivireve {
namespace {

constexpr const char* kDebian = "/etc/terminfo:/lib/terminfo:/usr/share/terminfo";
constexpr const char* kRedHat = "/etc/terminfo:/usr/share/terminfo";

// A system with the given environment value, os-release text and folders.
TerminfoProbe fake_system(TerminfoPlatformKind kind, std::optional<OsString> terminfo_dirs,
                          std::optional<std::string> os_release, std::set<Path> existing = {}) {
  return {.kind = kind,
          .terminfo_dirs = [terminfo_dirs] { return terminfo_dirs; },
          .read_os_release = [os_release] { return os_release; },
          .exists = [existing](const Path& dir) { return existing.contains(dir); }};
}

TEST(Terminfo, UserValueWinsUnlessItIsNotText) {
  using Kind = TerminfoPlatformKind;
  for (const Kind kind : {Kind::OsReleaseRules, Kind::FixedFolder, Kind::None}) {
    EXPECT_EQ(compute_terminfo_search_path(fake_system(kind, "/mine", "ID_LIKE=debian")),
              std::nullopt);
    EXPECT_EQ(compute_terminfo_search_path(fake_system(kind, "", "ID_LIKE=debian")), std::nullopt);
  }
  EXPECT_EQ(compute_terminfo_search_path(fake_system(Kind::None, std::nullopt, "ID_LIKE=debian")),
            std::nullopt);
  EXPECT_EQ(compute_terminfo_search_path(fake_system(Kind::FixedFolder, std::nullopt, {})),
            "/usr/share/terminfo");
  EXPECT_EQ(compute_terminfo_search_path(fake_system(Kind::FixedFolder, "/mine\xFF", {})),
            "/usr/share/terminfo");
  EXPECT_EQ(
      compute_terminfo_search_path(fake_system(Kind::OsReleaseRules, "\xFF", "ID_LIKE=debian")),
      kDebian);
}

TEST(Terminfo, OsReleaseRules) {
  const std::set<Path> some = {"/usr/local/share/terminfo", "/lib/terminfo", "/elsewhere"};
  const std::string defaults = "/usr/local/share/terminfo:/lib/terminfo";
  struct Case {
    const char* name;
    std::optional<std::string> os_release;
    std::set<Path> existing;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"debian-like", "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n", some, kDebian},
      {"rhel-like", "ID=rocky\nID_LIKE=\"rhel centos fedora\"\n", some, kRedHat},
      {"fedora-like", "ID_LIKE=fedora", some, kRedHat},
      {"fedora itself", "NAME=Fedora\nID=fedora\n", some, kRedHat},
      {"first matching line decides", "ID_LIKE=\"rhel fedora\"\nID_LIKE=debian\n", some, kRedHat},
      {"unmatched ID_LIKE line is skipped", "ID_LIKE=arch\nID=fedora", some, kRedHat},
      {"prefix counts in the search", "ID_LIKE=\nVERSION=debian", some, defaults},
      {"carriage return stays in the line", "ID=fedora\r\n", some, kRedHat},
      {"only ID=debian matches nothing", "PRETTY_NAME=\"Debian\"\nID=debian\n", some, defaults},
      {"indented line matches nothing", " ID_LIKE=debian\n", some, defaults},
      {"empty file", "", some, defaults},
      {"unreadable file", std::nullopt, some, defaults},
      {"no default folder exists", std::nullopt, {}, ""},
      {"every default folder exists", "ID=arch",
       std::set<Path>(kDefaultTerminfoDirs.begin(), kDefaultTerminfoDirs.end()),
       "/usr/local/etc/terminfo:/usr/local/lib/terminfo:/usr/local/share/terminfo:"
       "/etc/terminfo:/usr/lib/terminfo:/lib/terminfo:/usr/share/terminfo"},
  };
  for (const auto& c : cases) {
    const auto probe =
        fake_system(TerminfoPlatformKind::OsReleaseRules, std::nullopt, c.os_release, c.existing);
    EXPECT_EQ(compute_terminfo_search_path(probe), c.expected) << c.name;
  }
}

TEST(Terminfo, SystemProbeReadsTheEnvironment) {
  EXPECT_EQ(terminfo_platform_kind(), TerminfoPlatformKind::OsReleaseRules);
  ASSERT_TRUE(platform::set_env(kTerminfoDirsVar, "/mine").has_value());
  EXPECT_EQ(compute_terminfo_search_path(), std::nullopt);
  ASSERT_TRUE(platform::set_env(kTerminfoDirsVar, "/mine\xFF").has_value());
  EXPECT_TRUE(compute_terminfo_search_path().has_value());
  ASSERT_TRUE(platform::unset_env(kTerminfoDirsVar).has_value());
  EXPECT_TRUE(compute_terminfo_search_path().has_value());
}

} // namespace
} // namespace vivireve
