// The folder scanner: turns the files below a folder into Python resources.
//
// Classification looks only at file and folder names relative to the scanned
// folder, at the running interpreter's suffix lists and bytecode cache tag,
// and for distribution metadata at the folder's METADATA or PKG-INFO file.
// Module, bytecode, data and library files are never opened here: each
// resource names its file's path and is read when its content is resolved.
#pragma once

#include "packaging/model.h"
#include "support/error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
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

// One file found by the walk: its full path and its path below the root.
struct WalkedFile {
  NativePath full;
  NativePath relative;

  friend bool operator==(const WalkedFile&, const WalkedFile&) = default;
};

// Every entry below `root` that is not a folder, depth first, each folder's
// entries in byte order of their names. Links are not followed: a link to a
// folder is skipped like a folder, a link whose target is missing counts as a
// file. FIFOs, sockets and devices (and links to them) are skipped, since
// reading one would block or never end. The first folder that cannot be
// listed or entry that cannot be examined ends the walk with an error whose
// outermost message is "resolving directory entry".
Result<std::vector<WalkedFile>> walk_files_only(const NativePath& root);

class PathResourceScanner {
public:
  // Walks the whole tree now; the error is the walk's.
  static Result<PathResourceScanner> create(NativePath root, std::string cache_tag,
                                            ModuleSuffixes suffixes);

  // The next resource, or nothing once every file is done (and from then on).
  // Files that matched no rule come last, as data of the longest package the
  // scan has met that holds them. The error, "could not convert path to
  // str", is a relative path that is not UTF-8.
  Result<std::optional<PackagingResource>> next_scanned_resource();

private:
  PathResourceScanner(NativePath root, std::string cache_tag, ModuleSuffixes suffixes,
                      std::vector<WalkedFile> pending)
      : root_(std::move(root)), cache_tag_(std::move(cache_tag)), suffixes_(std::move(suffixes)),
        pending_(std::move(pending)) {}

  struct Classified;
  Result<Classified> classify(const WalkedFile& file);
  std::optional<PackagingResource> resolve_deferred(const WalkedFile& file) const;

  NativePath root_;
  std::string cache_tag_;
  ModuleSuffixes suffixes_;
  std::vector<WalkedFile> pending_;
  std::size_t next_pending_ = 0;
  std::unordered_set<std::string> known_packages_;
  std::vector<WalkedFile> deferred_; // relative paths as classification left them
  std::size_t next_deferred_ = 0;
};

} // namespace vivireve::packaging
