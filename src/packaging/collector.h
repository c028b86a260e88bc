// Collecting Python resources under a storage policy, as the step before a new
// packed resources blob.
//
// A collection keeps one `CollectedEntry` per resource name. Each addition
// writes into the entry of its name (package data and distribution files: of
// the package), replacing what the same slot held. Nothing is compiled and no
// file is written while collecting: sources, package data and distribution
// files keep their `FileContent` (a path stays a path and is read when the
// collection is compiled); bytecode and extension-module libraries are read
// when they are added.
#pragma once

#include "packaging/model.h"
#include "support/error.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vivireve::packaging {

enum class StorageLocation : std::uint8_t { InMemory = 0, FilesystemRelative = 1 };

// "in-memory" or "filesystem-relative".
std::string_view location_text(StorageLocation location);
// Exactly one of the two texts; anything else fails with the text followed by
// " is not a valid resource location".
Result<StorageLocation> parse_location(std::string_view text);

// Where one addition goes: in memory, or filesystem-relative below a prefix
// folder (relative to the install folder; may be empty).
class ResourcePlacement {
public:
  static ResourcePlacement in_memory() { return ResourcePlacement(std::nullopt); }
  static ResourcePlacement filesystem_relative(std::string prefix) {
    return ResourcePlacement(std::move(prefix));
  }

  StorageLocation location() const {
    return prefix_ ? StorageLocation::FilesystemRelative : StorageLocation::InMemory;
  }
  // The prefix of a filesystem-relative placement; null in memory.
  const std::string* prefix() const { return prefix_ ? &*prefix_ : nullptr; }

private:
  explicit ResourcePlacement(std::optional<std::string> prefix) : prefix_(std::move(prefix)) {}
  std::optional<std::string> prefix_;
};

// Bytecode of one optimisation level: marshalled code ready to store
// (no bytecode-file header), or Python source still to be compiled.
struct ProvidedBytecode {
  FileContent code;
  friend bool operator==(const ProvidedBytecode&, const ProvidedBytecode&) = default;
};
struct BytecodeFromSource {
  FileContent source;
  friend bool operator==(const BytecodeFromSource&, const BytecodeFromSource&) = default;
};
using BytecodeProvision = std::variant<ProvidedBytecode, BytecodeFromSource>;

struct RelativeSource {
  std::string prefix;
  FileContent content;
  friend bool operator==(const RelativeSource&, const RelativeSource&) = default;
};
struct RelativeBytecode {
  std::string prefix;
  std::string cache_tag;
  BytecodeProvision bytecode;
  friend bool operator==(const RelativeBytecode&, const RelativeBytecode&) = default;
};
// A file whose install path is fixed when it is collected.
struct InstalledFile {
  NativePath install_path;
  FileContent content;
  friend bool operator==(const InstalledFile&, const InstalledFile&) = default;
};
struct RelativeSharedLibrary {
  std::string prefix;
  NativePath file_name;
  FileContent content;
  friend bool operator==(const RelativeSharedLibrary&, const RelativeSharedLibrary&) = default;
};

// std::string orders by unsigned bytes, so these maps iterate bytewise.
using ContentMap = std::map<std::string, FileContent>;
using InstalledFileMap = std::map<std::string, InstalledFile>;

// The three optimisation levels, indexed by level.
template <class T> using PerLevel = std::array<std::optional<T>, 3>;
inline constexpr std::array<BytecodeOptLevel, 3> kAllLevels = {
    BytecodeOptLevel::Zero, BytecodeOptLevel::One, BytecodeOptLevel::Two};

// Everything collected under one resource name.
struct CollectedEntry {
  std::string name;
  bool is_package = false;
  std::optional<FileContent> in_memory_source;
  PerLevel<BytecodeProvision> in_memory_bytecode;
  std::optional<FileContent> in_memory_extension_module_shared_library;
  std::optional<ContentMap> in_memory_package_resources;
  std::optional<ContentMap> in_memory_distribution_resources;
  std::optional<FileContent> in_memory_shared_library;
  std::optional<std::vector<std::string>> shared_library_dependency_names;
  std::optional<RelativeSource> relative_path_module_source;
  PerLevel<RelativeBytecode> relative_path_module_bytecode;
  std::optional<InstalledFile> relative_path_extension_module_shared_library;
  std::optional<InstalledFileMap> relative_path_package_resources;
  std::optional<InstalledFileMap> relative_path_distribution_resources;
  std::optional<RelativeSharedLibrary> relative_path_shared_library;
  // The version and kind of the metadata folder whose files the entry holds.
  std::optional<std::pair<std::string, MetadataDirectoryKind>> distribution_folder;
  bool is_module = false;
  bool is_extension_module = false;
  bool is_shared_library = false;

  friend bool operator==(const CollectedEntry&, const CollectedEntry&) = default;
};

using CollectedEntries = std::map<std::string, CollectedEntry>;

struct ResourceCollectionState {
  std::vector<StorageLocation> allowed_locations; // as given, duplicates kept
  CollectedEntries entries;
};

// Fails with "resource collector does not allow resources in <location>".
Status check_location_allowed(const ResourceCollectionState& state, StorageLocation location);

// Each first checks the placement's location, then changes the state. A
// failure leaves the state as it was, except where noted.
Status collect_module_source(ResourceCollectionState& state, const ModuleSourceItem& item,
                             const ResourcePlacement& placement);
// The entry is created and flagged before the bytecode is read, and stays
// when reading fails.
Status collect_module_bytecode(ResourceCollectionState& state, const ModuleBytecodeItem& item,
                               const ResourcePlacement& placement);
Status collect_package_data(ResourceCollectionState& state, const PackageDataItem& item,
                            const ResourcePlacement& placement);
// A file of another metadata folder of the same distribution (another
// version, or dist-info after egg-info) replaces the files collected so far
// whole: the later folder wins, never a mix of two.
Status collect_distribution_file(ResourceCollectionState& state, const DistributionFileItem& item,
                                 const ResourcePlacement& placement);
// Libraries of dependencies added before a failing one stay.
Status collect_extension_module(ResourceCollectionState& state, const ExtensionModuleItem& item,
                                const ResourcePlacement& placement);
// The entry is created and flagged before a filesystem-relative library's
// file name is checked.
Status collect_shared_library(ResourceCollectionState& state, const SharedLibraryItem& item,
                              const ResourcePlacement& placement);

} // namespace vivireve::packaging
