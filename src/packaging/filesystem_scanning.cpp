#include "packaging/filesystem_scanning.h"

#include "packaging/metadata_headers.h"
#include "platform/filesystem.h"
#include "platform/os_str.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <memory>
#include <span>
#include <string_view>
#include <sys/stat.h>

namespace vivireve::packaging {
namespace {

constexpr const char* kWalkContext = "resolving directory entry";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The names in one folder, in byte order (the shorter name first when one is
// a prefix of the other, so "A" < "B" < "a").
Result<std::vector<std::string>> sorted_names(const NativePath& folder) {
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return fail(platform::describe_errno("listing", folder, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(platform::describe_errno("listing", folder, errno));
      break;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

enum class EntryKind { Folder, File, Skipped };

// What the walk does with one entry, judged without following it except to
// see whether a link leads to a folder or to something that is not a file.
Result<EntryKind> entry_kind(const NativePath& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return fail(platform::describe_errno("examining", path, errno));
  }
  if (S_ISDIR(info.st_mode)) return EntryKind::Folder;
  if (S_ISREG(info.st_mode)) return EntryKind::File;
  if (!S_ISLNK(info.st_mode)) return EntryKind::Skipped;
  struct stat target {};
  // A dangling link (or a loop) has no target to judge: it is a file that
  // will fail to resolve.
  if (::stat(path.c_str(), &target) != 0) return EntryKind::File;
  return S_ISREG(target.st_mode) ? EntryKind::File : EntryKind::Skipped;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

bool ends_with_any(std::string_view text, const std::vector<std::string>& suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](const std::string& suffix) { return text.ends_with(suffix); });
}

// The position of the last "." that separates an extension; none when the
// only "." is the first character (".profile" has no extension).
std::optional<std::size_t> extension_dot(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

std::string_view without_extension(std::string_view file_name) {
  const auto dot = extension_dot(file_name);
  return dot ? file_name.substr(0, *dot) : file_name;
}

std::string_view extension_of(std::string_view file_name) {
  const auto dot = extension_dot(file_name);
  return dot ? file_name.substr(*dot + 1) : std::string_view();
}

// A module's dotted name and the package it belongs to.
struct ModuleName {
  std::string name;
  std::string package;
  bool is_package;
};

// `parents` are the folders below the module's root; an "__init__" stem names
// the package itself. A top-level module is its own package.
ModuleName module_name(std::span<const std::string> parents, std::string_view stem,
                       std::string_view file_name) {
  std::vector<std::string> parts(parents.begin(), parents.end());
  if (stem != "__init__") parts.emplace_back(stem);
  ModuleName result{join(parts, "."), join(parents, "."), file_name.starts_with("__init__.")};
  if (result.package.empty()) result.package = result.name;
  return result;
}

// The item for every file of a dist-info or egg-info folder, from the
// folder's METADATA or PKG-INFO; nothing when that file cannot be read, does
// not parse or lacks Name or Version.
std::optional<DistributionFileItem> distribution_file(const NativePath& metadata_file,
                                                      MetadataDirectoryKind kind,
                                                      std::span<const std::string> components,
                                                      const NativePath& full) {
  auto bytes = resolve_file_content(FileContent::from_path(metadata_file));
  if (!bytes) return std::nullopt;
  auto headers = parse_metadata_headers(*bytes);
  if (!headers) return std::nullopt;
  const std::string* name = first_header(*headers, "Name");
  const std::string* version = first_header(*headers, "Version");
  if (name == nullptr || version == nullptr) return std::nullopt;
  return DistributionFileItem{*name, *version, join(components.subspan(1), "/"),
                              FileContent::from_path(full), kind};
}

} // namespace

Result<std::vector<WalkedFile>> walk_files_only(const NativePath& root) {
  struct Level {
    NativePath full;
    NativePath relative;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  auto in_context = [](Error error) {
    return std::unexpected(std::move(error).context(kWalkContext));
  };

  std::vector<WalkedFile> files;
  auto root_names = sorted_names(root);
  if (!root_names) return in_context(std::move(root_names.error()));
  // An explicit stack: a deep tree cannot exhaust the native stack.
  std::vector<Level> stack;
  stack.push_back({root, NativePath(), std::move(*root_names)});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = level.names[level.next++];
    NativePath full = level.full / name;
    NativePath relative = level.relative / name;
    auto kind = entry_kind(full);
    if (!kind) return in_context(std::move(kind.error()));
    if (*kind == EntryKind::File) files.push_back({std::move(full), std::move(relative)});
    if (*kind != EntryKind::Folder) continue;
    auto names = sorted_names(full);
    if (!names) return in_context(std::move(names.error()));
    stack.push_back({std::move(full), std::move(relative), std::move(*names)});
  }
  return files;
}

Result<PathResourceScanner> PathResourceScanner::create(NativePath root, std::string cache_tag,
                                                        ModuleSuffixes suffixes) {
  auto files = walk_files_only(root);
  if (!files) return std::unexpected(std::move(files.error()));
  return PathResourceScanner(std::move(root), std::move(cache_tag), std::move(suffixes),
                             std::move(*files));
}

// What classification made of one file: an item, a file to resolve as package
// data later (with its relative path as the rules left it), or nothing.
struct PathResourceScanner::Classified {
  std::optional<PackagingResource> item;
  std::optional<NativePath> deferred_relative;
};

Result<PathResourceScanner::Classified> PathResourceScanner::classify(const WalkedFile& file) {
  const std::string& relative_bytes = file.relative.native();
  if (!platform::is_valid_utf8(relative_bytes)) return fail("could not convert path to str");
  std::vector<std::string> components = split(relative_bytes, '/');

  // Distribution metadata: every file of a top-level dist-info or egg-info
  // folder, described by that folder's metadata file.
  const std::string& top = components.front();
  if (top.ends_with(".dist-info") || top.ends_with(".egg-info")) {
    const bool dist_info = top.ends_with(".dist-info");
    const NativePath metadata = root_ / top / (dist_info ? "METADATA" : "PKG-INFO");
    const auto kind = dist_info ? MetadataDirectoryKind::DistInfo : MetadataDirectoryKind::EggInfo;
    auto item = distribution_file(metadata, kind, components, file.full);
    if (!item) return Classified{};
    return Classified{PackagingResource(std::move(*item)), std::nullopt};
  }

  // A site-packages folder at the top is a module root of its own.
  if (top == "site-packages") {
    components.erase(components.begin());
    // A plain file named site-packages leaves nothing to classify.
    if (components.empty()) return Classified{};
  }

  // So is an egg folder: its contents are named from inside it.
  const auto egg = std::find_if(components.begin(), components.end() - 1,
                                [](const std::string& part) { return part.ends_with(".egg"); });
  if (egg != components.end() - 1) {
    components.erase(components.begin(), egg + 1);
    if (components.front() == "EGG-INFO") return Classified{};
  }

  const std::string& file_name = components.back();
  const std::string relative = join(components, "/");
  const std::span<const std::string> parents(components.data(), components.size() - 1);
  auto module = [&](std::span<const std::string> folders, std::string_view stem) {
    ModuleName named = module_name(folders, stem, file_name);
    known_packages_.insert(named.package);
    return named;
  };

  for (const std::string& suffix : suffixes_.extension) {
    if (!file_name.ends_with(suffix)) continue;
    ModuleName named =
        module(parents, std::string_view(file_name).substr(0, file_name.size() - suffix.size()));
    return Classified{
        ExtensionModuleItem{
            std::move(named.name), suffix, FileContent::from_path(file.full), {}, named.is_package},
        std::nullopt};
  }

  if (ends_with_any(relative, suffixes_.source)) {
    ModuleName named = module(parents, without_extension(file_name));
    return Classified{ModuleSourceItem{std::move(named.name), FileContent::from_path(file.full),
                                       named.is_package},
                      std::nullopt};
  }

  if (ends_with_any(relative, suffixes_.bytecode)) {
    // Only __pycache__/<stem>.<cache tag>[.opt-N]<suffix> is bytecode of ours.
    if (components.size() < 2 || components[components.size() - 2] != "__pycache__") {
      return Classified{};
    }
    const std::vector<std::string> parts = split(file_name, '.');
    if (parts.size() < 3 || parts[1] != cache_tag_) return Classified{};
    std::string_view rest = std::string_view(file_name).substr(parts[0].size() + 1);
    rest.remove_prefix(cache_tag_.size());
    BytecodeOptLevel level = BytecodeOptLevel::Zero;
    if (parts[2] == "opt-1" || parts[2] == "opt-2") {
      level = parts[2] == "opt-1" ? BytecodeOptLevel::One : BytecodeOptLevel::Two;
      rest.remove_prefix(std::string_view(".opt-1").size());
    }
    if (std::find(suffixes_.bytecode.begin(), suffixes_.bytecode.end(), rest) ==
        suffixes_.bytecode.end()) {
      return Classified{};
    }
    ModuleName named = module(parents.first(parents.size() - 1), parts[0]);
    return Classified{bytecode_item_from_path(std::move(named.name), level, cache_tag_, file.full),
                      std::nullopt};
  }

  const std::string_view extension = extension_of(file_name);
  if (extension == "egg") return Classified{EggFileItem{FileContent::from_path(file.full)}, {}};
  if (extension == "pth") return Classified{PthFileItem{FileContent::from_path(file.full)}, {}};

  return Classified{std::nullopt, NativePath(relative)};
}

std::optional<PackagingResource>
PathResourceScanner::resolve_deferred(const WalkedFile& file) const {
  const std::vector<std::string> components = split(file.relative.native(), '/');
  const std::span<const std::string> folders(components.data(), components.size() - 1);
  for (std::size_t k = folders.size(); k >= 1; --k) {
    std::string package = join(folders.first(k), ".");
    if (!known_packages_.contains(package)) continue;
    return PackageDataItem{std::move(package), join(std::span(components).subspan(k), "/"),
                           FileContent::from_path(file.full)};
  }
  return std::nullopt;
}

Result<std::optional<PackagingResource>> PathResourceScanner::next_scanned_resource() {
  while (next_pending_ < pending_.size()) {
    const WalkedFile& file = pending_[next_pending_++];
    auto classified = classify(file);
    if (!classified) return std::unexpected(std::move(classified.error()));
    if (classified->item) return std::move(classified->item);
    if (classified->deferred_relative) {
      deferred_.push_back({file.full, std::move(*classified->deferred_relative)});
    }
  }
  // Every module has been seen, so the known packages are complete here.
  while (next_deferred_ < deferred_.size()) {
    if (auto item = resolve_deferred(deferred_[next_deferred_++])) return item;
  }
  return std::nullopt;
}

} // namespace vivireve::packaging
