// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vivireve::testing {

class TempDir {
public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "vivireve-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category());
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

  // Creates an empty file (and its folders) at `relative` and returns its path.
  std::filesystem::path touch(const std::filesystem::path& relative) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream{file};
    return file;
  }

private:
  std::filesystem::path path_;
};

} // namespace vivireve::testing
