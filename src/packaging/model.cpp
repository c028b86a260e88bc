#include "packaging/model.h"

#include "platform/file_descriptor.h"
#include "platform/filesystem.h"
#include "platform/os_str.h"

#include <algorithm>

namespace vivireve::packaging {
namespace {

constexpr std::size_t kBytecodeHeaderSize = 16;

// Reads a regular file whole.
Result<ByteString> read_regular_file(const std::string& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = platform::read_to_end<ByteString>(file->get());
  if (!bytes) return fail(platform::describe_errno("reading", path, bytes.error()));
  return std::move(*bytes);
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// A value that becomes one path component must stay one component and name
// something inside its folder: not empty, not "." or "..", no separator of
// either platform ("\\" separates on the Windows target), no NUL.
bool is_single_component(std::string_view text) {
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Splits at every separator of either platform.
std::vector<std::string> path_parts(std::string_view text) {
  std::string slashed(text);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return split(slashed, '/');
}

} // namespace

Result<platform::FileDescriptor> open_regular_file(const std::string& path) {
  auto file = platform::open_regular_file(path);
  if (file) return std::move(*file);
  const platform::OpenFailure& failure = file.error();
  if (failure.step == platform::OpenFailure::Step::NotRegular) {
    return fail("reading " + platform::escaped_utf8(path) + ": not a regular file");
  }
  const bool opening = failure.step == platform::OpenFailure::Step::Opening;
  return fail(platform::describe_errno(opening ? "opening" : "reading", path, failure.code));
}

void append_component(NativePath& path, std::string_view part) {
  std::string joined = path.native();
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += part;
  path = NativePath(std::move(joined));
}

Result<ByteString> resolve_file_content(const FileContent& content) {
  if (const ByteString* bytes = content.memory()) return *bytes;
  return read_regular_file(*content.path());
}

Result<BytecodeOptLevel> bytecode_opt_level_from_int(std::int64_t value) {
  switch (value) {
  case 0:
    return BytecodeOptLevel::Zero;
  case 1:
    return BytecodeOptLevel::One;
  case 2:
    return BytecodeOptLevel::Two;
  default:
    return fail("unsupported bytecode optimization level");
  }
}

ModuleBytecodeItem bytecode_item_from_path(std::string name, BytecodeOptLevel level,
                                           std::string cache_tag, std::string path) {
  const std::string_view file_name = std::string_view(path).substr(path.rfind('/') + 1);
  const bool is_package = file_name.starts_with("__init__.");
  return ModuleBytecodeItem{std::move(name), FileContent::from_path(std::move(path)),
                            std::move(cache_tag), level, is_package};
}

Result<ByteString> resolve_bytecode_payload(const ModuleBytecodeItem& item) {
  if (const ByteString* bytes = item.bytecode.memory()) return *bytes;
  auto file = read_regular_file(*item.bytecode.path());
  if (!file) return file;
  if (file->size() < kBytecodeHeaderSize) return fail("bytecode file is too short");
  file->erase(file->begin(), file->begin() + kBytecodeHeaderSize);
  return file;
}

void set_bytecode_in_memory(ModuleBytecodeItem& item, ByteString bytes) {
  item.bytecode = FileContent::in_memory(std::move(bytes));
}

Status check_install_module_name(std::string_view name) {
  for (const std::string& part : split(name, '.')) {
    if (!is_single_component(part)) return fail("invalid module name for install path");
  }
  return {};
}

Status check_install_resource_name(std::string_view name) {
  const std::vector<std::string> parts = path_parts(name);
  const std::string& file = parts.back();
  if (name.find('\0') != std::string_view::npos || std::ranges::find(parts, "..") != parts.end() ||
      file.empty() || file == ".") {
    return fail("invalid resource name for install path");
  }
  return {};
}

Status check_install_file_name(std::string_view file_name) {
  if (!is_single_component(file_name)) return fail("invalid file name for install path");
  return {};
}

Result<NativePath> install_prefix_path(std::string_view prefix) {
  const std::vector<std::string> parts = path_parts(prefix);
  const bool rooted = !prefix.empty() && (prefix.front() == '/' || prefix.front() == '\\');
  const bool on_drive = prefix.size() >= 2 && prefix[1] == ':';
  if (rooted || on_drive || prefix.find('\0') != std::string_view::npos ||
      std::ranges::find(parts, "..") != parts.end()) {
    return fail("invalid prefix for install path");
  }
  return NativePath(prefix);
}

Result<NativePath> install_file_path(std::string_view prefix, std::string_view file_name) {
  if (auto checked = check_install_file_name(file_name); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto path = install_prefix_path(prefix);
  if (!path) return path;
  append_component(*path, file_name);
  return path;
}

Result<NativePath> package_data_install_path(const PackageDataItem& item, std::string_view prefix) {
  if (auto checked = check_install_module_name(item.package); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = check_install_resource_name(item.name); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto path = install_prefix_path(prefix);
  if (!path) return path;
  for (const std::string& part : split(item.package, '.'))
    append_component(*path, part);
  append_component(*path, item.name);
  return path;
}

Result<NativePath> distribution_file_install_path(const DistributionFileItem& item,
                                                  std::string_view prefix) {
  if (!is_single_component(item.package) || !is_single_component(item.version)) {
    return fail("invalid distribution name for install path");
  }
  if (auto checked = check_install_resource_name(item.name); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::string package = item.package;
  std::replace(package.begin(), package.end(), '-', '_');
  const char* suffix = item.kind == MetadataDirectoryKind::DistInfo ? ".dist-info" : ".egg-info";
  auto path = install_prefix_path(prefix);
  if (!path) return path;
  append_component(*path, package + "-" + item.version + suffix);
  append_component(*path, item.name);
  return path;
}

std::vector<std::string> extension_package_parts(const ExtensionModuleItem& item) {
  const std::size_t last_dot = item.name.rfind('.');
  if (last_dot == std::string::npos) return {};
  return split(std::string_view(item.name).substr(0, last_dot), '.');
}

std::string extension_file_name(const ExtensionModuleItem& item) {
  const std::size_t last_dot = item.name.rfind('.');
  const std::string leaf =
      last_dot == std::string::npos ? item.name : item.name.substr(last_dot + 1);
  return leaf + item.file_suffix;
}

Result<NativePath> extension_install_path(const ExtensionModuleItem& item,
                                          std::string_view prefix) {
  if (auto checked = check_install_module_name(item.name); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = check_install_file_name(extension_file_name(item)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto path = install_prefix_path(prefix);
  if (!path) return path;
  for (const std::string& part : extension_package_parts(item))
    append_component(*path, part);
  append_component(*path, extension_file_name(item));
  return path;
}

Result<SharedLibraryItem> shared_library_from_dependency(const LibraryDependency& dependency) {
  if (!dependency.dynamic_library) return fail("library dependency does not have a shared library");
  return SharedLibraryItem{dependency.name, *dependency.dynamic_library,
                           dependency.dynamic_library_file_name};
}

} // namespace vivireve::packaging
