#include "packaging/filesystem_scanning.h"

#include "packaging/metadata_headers.h"
#include "platform/file_descriptor.h"
#include "platform/filesystem.h"
#include "platform/os_str.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vivireve::packaging {
namespace {

constexpr const char* kWalkContext = "resolving directory entry";
// Folder descriptors the walk keeps open at most; a deeper folder's parent is
// opened again through ".." when the walk comes back to it.
constexpr std::size_t kOpenFolderLimit = 64;

using platform::FileDescriptor;

std::unexpected<Error> os_failure(const char* what, const std::string& path, int code) {
  return fail(std::string(what) + " " + platform::escaped_utf8(path) + ": " +
              platform::os_error_text(code));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct ListedEntry {
  std::string name;
  unsigned char type; // d_type: DT_UNKNOWN when the file system does not say
};

// The entries of a folder read through `copy`, a descriptor of its own that
// the listing consumes, in byte order of their names (the shorter name first
// when one is a prefix of the other, so "A" < "B" < "a").
Result<std::vector<ListedEntry>> list_folder(FileDescriptor copy, const std::string& path) {
  DirHandle dir(::fdopendir(copy.get()));
  if (!dir) return os_failure("listing", path, errno);
  static_cast<void>(copy.release()); // the DIR owns it now
  std::vector<ListedEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return os_failure("listing", path, errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
  }
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return entries;
}

enum class EntryKind { Folder, File, Skipped };

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Folder;
  return S_ISREG(mode) ? EntryKind::File : EntryKind::Skipped;
}

// What the walk does with one entry, judged without following it except to
// see whether a link leads to a folder or to something that is not a file.
// The listing's type is trusted where it is given; an entry gone by the
// time it is examined is skipped.
Result<EntryKind> entry_kind(int folder, const ListedEntry& entry, const std::string& path) {
  unsigned char type = entry.type;
  if (type == DT_UNKNOWN) {
    struct stat info {};
    if (::fstatat(folder, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return EntryKind::Skipped;
      return os_failure("examining", path, errno);
    }
    if (!S_ISLNK(info.st_mode)) return kind_of_mode(info.st_mode);
    type = DT_LNK;
  }
  if (type == DT_DIR) return EntryKind::Folder;
  if (type == DT_REG) return EntryKind::File;
  if (type != DT_LNK) return EntryKind::Skipped;
  struct stat target {};
  // A dangling link (or a loop) has no target to judge: it is a file that
  // will fail to resolve.
  if (::fstatat(folder, entry.name.c_str(), &target, 0) != 0) return EntryKind::File;
  return S_ISREG(target.st_mode) ? EntryKind::File : EntryKind::Skipped;
}

// How many folder descriptors the walk keeps open: half of those the process
// can still open under RLIMIT_NOFILE, so that the rest stay for the caller,
// at most kOpenFolderLimit and at least two (a folder and the child being
// entered). Running out anyway (other threads open files too) is handled
// where it happens.
std::size_t descriptor_window() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kOpenFolderLimit;
  }
  const auto allowed = static_cast<std::size_t>(limit.rlim_cur);
  // Far above the window, what others hold cannot matter.
  if (allowed >= 4 * kOpenFolderLimit) return kOpenFolderLimit;
  // New descriptors take the numbers below the limit that are free.
  std::size_t held = allowed;
  if (DirHandle open_files{::opendir("/proc/self/fd")}) {
    held = 0;
    while (const dirent* entry = ::readdir(open_files.get())) {
      const std::string_view name(entry->d_name);
      std::size_t number = 0;
      const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
      const bool counted = error == std::errc() && end == name.data() + name.size();
      if (counted && number < allowed && number != std::size_t(::dirfd(open_files.get()))) ++held;
    }
  }
  const std::size_t available = allowed > held ? allowed - held : 0;
  return std::clamp<std::size_t>(available / 2, 2, kOpenFolderLimit);
}

// One folder on the walk's path: its descriptor (closed while the walk is
// deeper than the descriptor window below it), its identity, its entries and
// the length of its full path.
struct Level {
  FileDescriptor folder;
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<ListedEntry> entries;
  std::size_t next = 0;
  std::size_t path_length = 0;
};

// "<a>/<name>", with no doubled separator after a root given as "dir/".
void append_name(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
}

// The depth-first walk over a stack of levels. The open descriptors are
// always those of the deepest levels, from `first_open_` to the top: a level
// whose descriptor was closed is opened again through ".." from its child
// when the walk comes back to it, so the top always has one to work from.
class FolderWalk {
public:
  explicit FolderWalk(const ListedFolderHook& hook) : hook_(hook), window_(descriptor_window()) {}

  Result<std::vector<WalkedFile>> run(const std::string& root) {
    // The root is the caller's: a link naming it is followed.
    FileDescriptor root_folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_folder) return os_failure("listing", root, errno);
    path_ = root;
    if (auto entered = enter(std::move(root_folder)); !entered)
      return std::unexpected(std::move(entered.error()));
    const std::size_t relative_start =
        root.empty() || root.back() == '/' ? root.size() : root.size() + 1;
    std::vector<WalkedFile> files;
    while (!stack_.empty()) {
      Level& level = stack_.back();
      if (level.next == level.entries.size()) {
        if (auto left = leave(); !left) return std::unexpected(std::move(left.error()));
        continue;
      }
      const ListedEntry& entry = level.entries[level.next++];
      path_.resize(level.path_length);
      append_name(path_, entry.name);
      auto kind = entry_kind(level.folder.get(), entry, path_);
      if (!kind) return std::unexpected(std::move(kind.error()));
      if (*kind == EntryKind::File) files.push_back({path_, relative_start});
      if (*kind != EntryKind::Folder) continue;
      if (auto entered = descend(entry.name); !entered)
        return std::unexpected(std::move(entered.error()));
    }
    return files;
  }

private:
  std::size_t open_levels() const { return stack_.size() - first_open_; }

  // Closes the descriptor of the shallowest open level; false when the
  // top's is the only one open.
  bool close_oldest() {
    if (first_open_ + 1 >= stack_.size()) return false;
    stack_[first_open_++].folder.reset();
    return true;
  }

  // `open()` again after closing levels' descriptors for as long as the
  // process is out of descriptors and a level below the top has one.
  template <class Open> FileDescriptor open_retrying(Open open) {
    for (;;) {
      FileDescriptor opened(open());
      if (opened || !out_of_descriptors(errno) || !close_oldest()) return opened;
    }
  }

  static bool out_of_descriptors(int code) { return code == EMFILE || code == ENFILE; }

  // Makes the folder just opened as `folder`, named by `path_`, the top
  // level and lists it.
  Status enter(FileDescriptor folder) {
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) return os_failure("listing", path_, errno);
    const int fd = folder.get();
    stack_.push_back(Level{std::move(folder), info.st_dev, info.st_ino, {}, 0, path_.size()});
    FileDescriptor copy = open_retrying([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    if (!copy) return os_failure("listing", path_, errno);
    auto entries = list_folder(std::move(copy), path_);
    if (!entries) return std::unexpected(std::move(entries.error()));
    stack_.back().entries = std::move(*entries);
    if (hook_) hook_(path_);
    return {};
  }

  // Enters the sub-folder `name` of the top level, whose path is `path_`.
  Status descend(const std::string& name) {
    while (open_levels() >= window_ && close_oldest()) {
    }
    const int parent = stack_.back().folder.get();
    FileDescriptor child = open_retrying([&] {
      return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (!child) {
      // Gone, or swapped for a link or a file since it was listed.
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return {};
      return os_failure("listing", path_, errno);
    }
    return enter(std::move(child));
  }

  // Leaves the top level, first opening its parent again from it when the
  // parent's descriptor was closed. The identity check makes sure ".." is
  // still the folder the walk listed: a child moved elsewhere in the
  // meantime fails the walk instead of leading it outside the tree.
  Status leave() {
    const std::size_t top = stack_.size() - 1;
    if (top > 0 && first_open_ == top) {
      Level& parent = stack_[top - 1];
      path_.resize(parent.path_length);
      FileDescriptor folder(
          ::openat(stack_[top].folder.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!folder) return os_failure("listing", path_, errno);
      struct stat info {};
      if (::fstat(folder.get(), &info) != 0) return os_failure("listing", path_, errno);
      if (info.st_dev != parent.device || info.st_ino != parent.inode) {
        return fail("listing " + platform::escaped_utf8(path_) +
                    ": the folder was moved during the scan");
      }
      parent.folder = std::move(folder);
      first_open_ = top - 1;
    }
    stack_.pop_back();
    return {};
  }

  const ListedFolderHook& hook_;
  const std::size_t window_;
  // An explicit stack: a deep tree cannot exhaust the native stack.
  std::vector<Level> stack_;
  std::size_t first_open_ = 0;
  std::string path_;
};

bool ends_with_any(std::string_view text, const std::vector<std::string>& suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](const std::string& suffix) { return text.ends_with(suffix); });
}

// The first "/"-separated component of `path` (the whole path without "/").
std::string_view first_component(std::string_view path) {
  return path.substr(0, path.find('/'));
}

// What follows the first "/" of `path`; empty when it has none.
std::string_view after_first_component(std::string_view path) {
  const std::size_t slash = path.find('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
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

std::string dotted(std::string_view folders) {
  std::string text(folders);
  std::replace(text.begin(), text.end(), '/', '.');
  return text;
}

// A module's dotted name and the package it belongs to.
struct ModuleName {
  std::string name;
  std::string package;
  bool is_package;
};

// `folders` are the "/"-separated folders below the module's root; an
// "__init__" stem names the package itself. A top-level module is its own
// package.
ModuleName module_name(std::string_view folders, std::string_view stem,
                       std::string_view file_name) {
  ModuleName result{dotted(folders), {}, file_name.starts_with("__init__.")};
  result.package = result.name;
  if (stem != "__init__") {
    if (!result.name.empty()) result.name += '.';
    result.name += stem;
  }
  if (result.package.empty()) result.package = result.name;
  return result;
}

// FNV-1a, one byte at a time, so that the hash of every prefix of a path
// comes out of one pass over it; "/" is hashed as ".".
constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

std::uint64_t hash_step(std::uint64_t hash, char byte) {
  const auto value = static_cast<unsigned char>(byte == '/' ? '.' : byte);
  return (hash ^ value) * kFnvPrime;
}

std::uint64_t dotted_hash(std::string_view text) {
  std::uint64_t hash = kFnvOffset;
  for (char byte : text)
    hash = hash_step(hash, byte);
  return hash;
}

} // namespace

Result<std::vector<WalkedFile>> walk_files_only(const NativePath& root,
                                                const ListedFolderHook& after_listing) {
  auto files = FolderWalk(after_listing).run(root.native());
  if (!files) return std::unexpected(std::move(files.error()).context(kWalkContext));
  return files;
}

void KnownPackages::insert(std::string_view dotted_name) {
  const std::uint64_t hash = dotted_hash(dotted_name);
  if (contains(hash, dotted_name)) return;
  by_hash_.emplace(hash, std::string(dotted_name));
}

bool KnownPackages::contains(std::uint64_t hash, std::string_view folders) const {
  auto [first, last] = by_hash_.equal_range(hash);
  return std::any_of(first, last, [&](const auto& known) {
    return std::equal(known.second.begin(), known.second.end(), folders.begin(), folders.end(),
                      [](char a, char b) { return a == (b == '/' ? '.' : b); });
  });
}

std::optional<std::size_t> KnownPackages::longest_prefix(std::string_view folders) const {
  // Hash every prefix in one pass; compare text only where a hash matches,
  // longest first.
  std::vector<std::pair<std::size_t, std::uint64_t>> matches;
  std::uint64_t hash = kFnvOffset;
  for (std::size_t i = 0; i <= folders.size(); ++i) {
    if (i == folders.size() || folders[i] == '/') {
      if (i > 0 && by_hash_.contains(hash)) matches.emplace_back(i, hash);
      if (i == folders.size()) break;
    }
    hash = hash_step(hash, folders[i]);
  }
  for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
    if (contains(match->second, folders.substr(0, match->first))) return match->first;
  }
  return std::nullopt;
}

Result<PathResourceScanner> PathResourceScanner::create(NativePath root, std::string cache_tag,
                                                        ModuleSuffixes suffixes) {
  auto files = walk_files_only(root);
  if (!files) return std::unexpected(std::move(files.error()));
  return PathResourceScanner(root.native(), std::move(cache_tag), std::move(suffixes),
                             std::move(*files));
}

// What classification made of one file: an item, a file to resolve as package
// data later, or nothing.
struct PathResourceScanner::Classified {
  std::optional<PackagingResource> item;
  std::optional<Deferred> deferred;
};

// The distribution a metadata folder's files belong to: the first "Name" and
// "Version" of its metadata file's header block; nothing when that file
// cannot be read, does not parse or lacks either header.
const std::optional<PathResourceScanner::Distribution>&
PathResourceScanner::distribution_of(std::string_view folder, MetadataDirectoryKind kind) {
  auto [at, created] = distributions_.try_emplace(std::string(folder));
  if (!created) return at->second;
  std::string metadata = root_;
  append_name(metadata, folder);
  append_name(metadata, kind == MetadataDirectoryKind::DistInfo ? "METADATA" : "PKG-INFO");
  auto bytes = read_metadata_header_block(metadata);
  if (!bytes) return at->second;
  auto headers = parse_metadata_headers(*bytes);
  if (!headers) return at->second;
  const std::string* name = first_header(*headers, "Name");
  const std::string* version = first_header(*headers, "Version");
  if (name != nullptr && version != nullptr) at->second = Distribution{*name, *version};
  return at->second;
}

Result<PathResourceScanner::Classified> PathResourceScanner::classify(std::size_t index) {
  const WalkedFile& file = pending_[index];
  std::string_view relative = file.relative();
  if (!platform::is_valid_utf8(relative)) {
    return fail("could not convert path to str: " + platform::escaped_utf8(file.full));
  }

  // Distribution metadata: every file of a top-level dist-info or egg-info
  // folder, described by that folder's metadata file.
  const std::string_view top = first_component(relative);
  if (top.ends_with(".dist-info") || top.ends_with(".egg-info")) {
    const auto kind = top.ends_with(".dist-info") ? MetadataDirectoryKind::DistInfo
                                                  : MetadataDirectoryKind::EggInfo;
    const std::optional<Distribution>& distribution = distribution_of(top, kind);
    if (!distribution) return Classified{};
    return Classified{DistributionFileItem{distribution->name, distribution->version,
                                           std::string(after_first_component(relative)),
                                           FileContent::from_path(file.full), kind},
                      std::nullopt};
  }

  // A site-packages folder at the top is a module root of its own.
  if (top == "site-packages") {
    // A plain file named site-packages leaves nothing to classify.
    if (top.size() == relative.size()) return Classified{};
    relative = after_first_component(relative);
  }

  // So is an egg folder: its contents are named from inside it.
  for (std::size_t start = 0, slash; (slash = relative.find('/', start)) != relative.npos;
       start = slash + 1) {
    if (!relative.substr(start, slash - start).ends_with(".egg")) continue;
    relative = relative.substr(slash + 1);
    if (first_component(relative) == "EGG-INFO") return Classified{};
    break;
  }

  const std::size_t last_slash = relative.rfind('/');
  const std::string_view file_name =
      last_slash == relative.npos ? relative : relative.substr(last_slash + 1);
  const std::string_view folders =
      last_slash == relative.npos ? std::string_view() : relative.substr(0, last_slash);
  auto module = [&](std::string_view module_folders, std::string_view stem) {
    ModuleName named = module_name(module_folders, stem, file_name);
    known_packages_.insert(named.package);
    return named;
  };

  for (const std::string& suffix : suffixes_.extension) {
    if (!file_name.ends_with(suffix)) continue;
    ModuleName named = module(folders, file_name.substr(0, file_name.size() - suffix.size()));
    return Classified{
        ExtensionModuleItem{
            std::move(named.name), suffix, FileContent::from_path(file.full), {}, named.is_package},
        std::nullopt};
  }

  if (ends_with_any(relative, suffixes_.source)) {
    ModuleName named = module(folders, without_extension(file_name));
    return Classified{ModuleSourceItem{std::move(named.name), FileContent::from_path(file.full),
                                       named.is_package},
                      std::nullopt};
  }

  if (ends_with_any(relative, suffixes_.bytecode)) {
    // Only __pycache__/<stem>.<cache tag>[.opt-N]<suffix> is bytecode of ours.
    constexpr std::string_view kCache = "__pycache__";
    const bool in_cache = folders == kCache || folders.ends_with("/__pycache__");
    if (last_slash == relative.npos || !in_cache) return Classified{};
    // The file name's parts: stem, cache tag, and the level or the suffix.
    const std::size_t first_dot = file_name.find('.');
    if (first_dot == file_name.npos) return Classified{};
    const std::string_view stem = file_name.substr(0, first_dot);
    std::string_view rest = file_name.substr(first_dot + 1);
    const std::size_t tag_end = rest.find('.');
    if (tag_end == rest.npos || rest.substr(0, tag_end) != cache_tag_) return Classified{};
    rest.remove_prefix(tag_end);
    const std::string_view level_part = rest.substr(1, rest.find('.', 1) - 1);
    BytecodeOptLevel level = BytecodeOptLevel::Zero;
    if (level_part == "opt-1" || level_part == "opt-2") {
      level = level_part == "opt-1" ? BytecodeOptLevel::One : BytecodeOptLevel::Two;
      rest.remove_prefix(std::string_view(".opt-1").size());
    }
    if (std::find(suffixes_.bytecode.begin(), suffixes_.bytecode.end(), rest) ==
        suffixes_.bytecode.end()) {
      return Classified{};
    }
    const std::string_view module_folders =
        folders.substr(0, folders.size() - std::min(folders.size(), kCache.size() + 1));
    ModuleName named = module(module_folders, stem);
    return Classified{bytecode_item_from_path(std::move(named.name), level, cache_tag_, file.full),
                      std::nullopt};
  }

  const std::string_view extension = extension_of(file_name);
  if (extension == "egg") return Classified{EggFileItem{FileContent::from_path(file.full)}, {}};
  if (extension == "pth") return Classified{PthFileItem{FileContent::from_path(file.full)}, {}};

  const auto start = static_cast<std::size_t>(relative.data() - file.full.data());
  return Classified{std::nullopt, Deferred{index, start}};
}

std::optional<PackagingResource>
PathResourceScanner::resolve_deferred(const Deferred& deferred) const {
  const std::string& full = pending_[deferred.file].full;
  const std::string_view relative = std::string_view(full).substr(deferred.relative_start);
  const std::size_t last_slash = relative.rfind('/');
  if (last_slash == relative.npos) return std::nullopt; // a file at the top of the tree
  const auto package = known_packages_.longest_prefix(relative.substr(0, last_slash));
  if (!package) return std::nullopt;
  return PackageDataItem{dotted(relative.substr(0, *package)),
                         std::string(relative.substr(*package + 1)), FileContent::from_path(full)};
}

Result<std::optional<PackagingResource>> PathResourceScanner::next_scanned_resource() {
  while (next_pending_ < pending_.size()) {
    auto classified = classify(next_pending_++);
    if (!classified) return std::unexpected(std::move(classified.error()));
    if (classified->item) return std::move(classified->item);
    if (classified->deferred) deferred_.push_back(*classified->deferred);
  }
  // Every module has been seen, so the known packages are complete here.
  while (next_deferred_ < deferred_.size()) {
    if (auto item = resolve_deferred(deferred_[next_deferred_++])) return item;
  }
  return std::nullopt;
}

} // namespace vivireve::packaging
