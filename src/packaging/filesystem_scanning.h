// The folder scanner: turns the files below a folder into Python resources.
//
// Classification looks only at file and folder names relative to the scanned
// folder, at the running interpreter's suffix lists and bytecode cache tag,
// and for distribution metadata at the header block of the folder's METADATA
// or PKG-INFO file, read once per folder and scan. Module, bytecode, data and
// library files are never opened here: each resource names its file's path
// and is read when its content is resolved.
//
// Paths are kept as the bytes of one string per file (the full path, whose
// tail is the path below the root), so memory and time grow with the bytes
// of the paths, not with their depth times the number of files.
#pragma once

#include "packaging/model.h"
#include "support/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vivireve::packaging {

// The interpreter's suffix lists (importlib.machinery), in this order. Only
// the source, bytecode and extension lists take part in classification.
struct ModuleSuffixes {
  std::vector<std::string> source;
  std::vector<std::string> bytecode;
  std::vector<std::string> debug_bytecode;
  std::vector<std::string> optimized_bytecode;
  std::vector<std::string> extension;
};

// One file found by the walk: its full path, whose bytes from
// `relative_start` on are its path below the root.
struct WalkedFile {
  std::string full;
  std::size_t relative_start = 0;

  std::string_view relative() const { return std::string_view(full).substr(relative_start); }
  friend bool operator==(const WalkedFile&, const WalkedFile&) = default;
};

// Called with a folder's full path after the folder was listed and before
// its entries are examined (tests use it to change the tree in between).
using ListedFolderHook = std::function<void(const std::string& folder)>;

// Every entry below `root` that is not a folder, depth first, each folder's
// entries in byte order of their names. Each folder is opened relative to
// its parent's descriptor without following links and listed from its own
// descriptor, so a folder swapped for a link is never followed and the depth
// is not limited by PATH_MAX. The descriptors of at most 64 folders on the
// walk's path stay open (fewer when RLIMIT_NOFILE leaves fewer free); a
// folder above them is opened again through ".." when the walk comes back to
// it, and when the process runs out of descriptors the walk gives back those
// of the folders above rather than failing. A link to a folder is skipped like a folder, a
// link whose target is missing counts as a file. FIFOs, sockets and devices
// (and links to them) are skipped, since reading one would block or never
// end, and so is an entry that is gone, or no longer a folder, when it is
// examined or opened. Any other failure ends the walk with an error whose
// outermost message is "resolving directory entry" and whose cause names the
// path and the operating system's error.
Result<std::vector<WalkedFile>> walk_files_only(const NativePath& root,
                                                const ListedFolderHook& after_listing = {});

// The dotted package names a scan has met, looked up by the folders that
// hold a data file: the lookup costs the bytes of those folders' path, not
// their depth times their length.
class KnownPackages {
public:
  void insert(std::string_view dotted);
  // The length of the longest prefix of `folders` ("/"-separated, ending at
  // a "/" or at the end) that names a known package once its "/" are read
  // as "."; nothing when none does. The empty prefix is never tried.
  std::optional<std::size_t> longest_prefix(std::string_view folders) const;

private:
  bool contains(std::uint64_t hash, std::string_view folders) const;
  std::unordered_multimap<std::uint64_t, std::string> by_hash_;
};

class PathResourceScanner {
public:
  // Walks the whole tree now; the error is the walk's.
  static Result<PathResourceScanner> create(NativePath root, std::string cache_tag,
                                            ModuleSuffixes suffixes);

  // The next resource, or nothing once every file is done (and from then on).
  // Files that matched no rule come last, as data of the longest package the
  // scan has met that holds them. The error, "could not convert path to str:
  // <path>" with the bytes that are not UTF-8 written as \xNN, is a relative
  // path that is not UTF-8.
  Result<std::optional<PackagingResource>> next_scanned_resource();

private:
  PathResourceScanner(std::string root, std::string cache_tag, ModuleSuffixes suffixes,
                      std::vector<WalkedFile> pending)
      : root_(std::move(root)), cache_tag_(std::move(cache_tag)), suffixes_(std::move(suffixes)),
        pending_(std::move(pending)) {}

  // The name and version a metadata folder's files are reported under.
  struct Distribution {
    std::string name;
    std::string version;
  };
  // A file that matched no rule: an index into the pending files and where
  // its path below the module root (after site-packages and egg folders)
  // begins.
  struct Deferred {
    std::size_t file;
    std::size_t relative_start;
  };
  struct Classified;

  Result<Classified> classify(std::size_t index);
  const std::optional<Distribution>& distribution_of(std::string_view folder,
                                                     MetadataDirectoryKind kind);
  std::optional<PackagingResource> resolve_deferred(const Deferred& deferred) const;

  std::string root_;
  std::string cache_tag_;
  ModuleSuffixes suffixes_;
  std::vector<WalkedFile> pending_;
  std::size_t next_pending_ = 0;
  KnownPackages known_packages_;
  // Each metadata folder's header block, read and parsed once per scan.
  std::unordered_map<std::string, std::optional<Distribution>> distributions_;
  std::vector<Deferred> deferred_;
  std::size_t next_deferred_ = 0;
};

} // namespace vivireve::packaging
