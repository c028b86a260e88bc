// The packaging model: plain records for Python resources that live outside a
// packed resources blob (files in a folder, or values edited from Python).
//
// The scanner produces `PackagingResource` values, the typed Python values
// hold and edit them, and the collector reads them back and produces
// `FileToInstall` records. Every record owns its texts, paths and content.
// Texts are UTF-8; names are full dotted module or package names.
#pragma once

#include "platform/file_descriptor.h"
#include "support/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vivireve::packaging {

using ByteString = std::vector<std::uint8_t>;
using NativePath = std::filesystem::path;

// The bytes of one file: held in memory, or named by a path and read each
// time they are resolved (never cached, so a change on disk is seen). A path
// is kept as its native bytes in one string, so that a deep path costs its
// bytes and not a parsed component list.
class FileContent {
public:
  static FileContent in_memory(ByteString bytes) { return FileContent(std::move(bytes)); }
  static FileContent from_path(const NativePath& path) {
    return FileContent(PathText{path.native()});
  }
  static FileContent from_path(std::string path) { return FileContent(PathText{std::move(path)}); }

  // The held bytes, or null for a path-backed content.
  const ByteString* memory() const { return std::get_if<ByteString>(&value_); }
  // The file's path (native bytes), or null for an in-memory content.
  const std::string* path() const {
    const PathText* text = std::get_if<PathText>(&value_);
    return text ? &text->bytes : nullptr;
  }

  friend bool operator==(const FileContent&, const FileContent&) = default;

private:
  struct PathText {
    std::string bytes;
    friend bool operator==(const PathText&, const PathText&) = default;
  };
  explicit FileContent(ByteString bytes) : value_(std::move(bytes)) {}
  explicit FileContent(PathText path) : value_(std::move(path)) {}
  std::variant<ByteString, PathText> value_;
};

// A copy of the in-memory bytes, or the whole file read now. The error is the
// operating system's ("opening <path>: No such file or directory"; "reading
// <path>: Cannot allocate memory" for a file larger than the memory that can
// be had). Only regular files are read: a FIFO put in a file's place would
// block.
Result<ByteString> resolve_file_content(const FileContent& content);

// The file at `path`, opened for reading without blocking, so that a FIFO or
// a device found in a file's place is refused ("reading <path>: not a regular
// file") instead of waited on.
Result<platform::FileDescriptor> open_regular_file(const std::string& path);

// One file the caller writes below an install folder.
struct FileToInstall {
  NativePath relative_path;
  FileContent content;
  bool executable = false;

  friend bool operator==(const FileToInstall&, const FileToInstall&) = default;
};

// CPython's bytecode optimisation levels.
enum class BytecodeOptLevel : std::uint8_t { Zero = 0, One = 1, Two = 2 };

// Exactly 0, 1 or 2; anything else fails with "unsupported bytecode
// optimization level".
Result<BytecodeOptLevel> bytecode_opt_level_from_int(std::int64_t value);
inline int to_int(BytecodeOptLevel level) {
  return static_cast<int>(level);
}

// Which kind of distribution metadata folder a file came from.
enum class MetadataDirectoryKind : std::uint8_t { DistInfo = 0, EggInfo = 1 };

struct ModuleSourceItem {
  std::string name;
  FileContent source;
  bool is_package = false;

  friend bool operator==(const ModuleSourceItem&, const ModuleSourceItem&) = default;
};

// In memory the bytecode is marshalled code without a header; a path names a
// whole bytecode file whose 16-byte header is skipped when resolved.
struct ModuleBytecodeItem {
  std::string name;
  FileContent bytecode;
  std::string cache_tag; // sys.implementation.cache_tag the bytecode was made for
  BytecodeOptLevel optimize_level = BytecodeOptLevel::Zero;
  bool is_package = false;

  friend bool operator==(const ModuleBytecodeItem&, const ModuleBytecodeItem&) = default;
};

struct PackageDataItem {
  std::string package; // dotted name of the package holding the file
  std::string name;    // the file's path inside the package, joined by "/"
  FileContent data;

  friend bool operator==(const PackageDataItem&, const PackageDataItem&) = default;
};

struct DistributionFileItem {
  std::string package; // the distribution's name
  std::string version;
  std::string name; // the file's path inside the metadata folder, joined by "/"
  FileContent data;
  MetadataDirectoryKind kind = MetadataDirectoryKind::DistInfo;

  friend bool operator==(const DistributionFileItem&, const DistributionFileItem&) = default;
};

// A library an extension module needs.
struct LibraryDependency {
  std::string name;
  std::optional<FileContent> dynamic_library;
  std::optional<NativePath> dynamic_library_file_name;

  friend bool operator==(const LibraryDependency&, const LibraryDependency&) = default;
};

struct ExtensionModuleItem {
  std::string name;
  std::string file_suffix; // the extension-module suffix the file name ended with
  std::optional<FileContent> shared_library;
  std::vector<LibraryDependency> library_dependencies;
  bool is_package = false;

  friend bool operator==(const ExtensionModuleItem&, const ExtensionModuleItem&) = default;
};

// Claimed by the scanner so that such files do not become package data.
struct EggFileItem {
  FileContent content;

  friend bool operator==(const EggFileItem&, const EggFileItem&) = default;
};
struct PthFileItem {
  FileContent content;

  friend bool operator==(const PthFileItem&, const PthFileItem&) = default;
};

// A shared library to collect.
struct SharedLibraryItem {
  std::string name;
  FileContent content;
  std::optional<NativePath> file_name;

  friend bool operator==(const SharedLibraryItem&, const SharedLibraryItem&) = default;
};

// One resource as the scanner reports it.
using PackagingResource =
    std::variant<ModuleSourceItem, ModuleBytecodeItem, PackageDataItem, DistributionFileItem,
                 ExtensionModuleItem, EggFileItem, PthFileItem>;

// A bytecode item named by the bytecode file at `path`; a package exactly when
// the file name begins with "__init__.". `path` has a file name.
ModuleBytecodeItem bytecode_item_from_path(std::string name, BytecodeOptLevel level,
                                           std::string cache_tag, std::string path);

// The marshalled code: in-memory bytecode as it is, a bytecode file without
// its 16-byte header ("bytecode file is too short" when it has less).
Result<ByteString> resolve_bytecode_payload(const ModuleBytecodeItem& item);

// Replaces the bytecode by marshalled code held in memory.
void set_bytecode_in_memory(ModuleBytecodeItem& item, ByteString bytes);

// Appends `part` as text after one separator (none after an empty path).
// Unlike path's operator/, a part that starts with "/" does not replace what
// came before it. The install paths below always begin with the prefix (never
// rooted) or a single component, so none of them is absolute.
void append_component(NativePath& path, std::string_view part);

// Names that become part of an install path must not lead out of the prefix
// and must name a file below it; none may hold a NUL. Each part of a dotted
// module name must be one path component, not empty, "." or "..": "invalid
// module name for install path" (so "a..b", ".a" and "" are refused). A
// resource name may hold separators ("/", and "\" that separates on the
// Windows target) but no ".." part, and its last part names a file (not
// empty or "."): "invalid resource name for install path". A file name must
// be one component: "invalid file name for install path".
Status check_install_module_name(std::string_view name);
Status check_install_resource_name(std::string_view name);
Status check_install_file_name(std::string_view file_name);

// The prefix as the start of an install path. It must stay below the install
// folder: not rooted, no drive ("C:"), no ".." part, no NUL; otherwise
// "invalid prefix for install path". It may be empty.
Result<NativePath> install_prefix_path(std::string_view prefix);
// prefix / file_name, each checked as above.
Result<NativePath> install_file_path(std::string_view prefix, std::string_view file_name);

// Install paths, relative to the install folder, for filesystem-relative
// placement under `prefix` (the prefix comes first). Each refuses a name the
// checks above refuse.

// prefix / each "."-component of the package / name (a "/" in name is kept).
Result<NativePath> package_data_install_path(const PackageDataItem& item, std::string_view prefix);

// prefix / "<package>-<version>.dist-info" (or ".egg-info") / name, with the
// package's "-" turned into "_". Name and version come from a metadata file,
// so a value that would leave its folder ("/", "\", NUL, "." or "..") fails
// with "invalid distribution name for install path".
Result<NativePath> distribution_file_install_path(const DistributionFileItem& item,
                                                  std::string_view prefix);

// prefix / extension_package_parts / extension_file_name.
Result<NativePath> extension_install_path(const ExtensionModuleItem& item, std::string_view prefix);
// The last component of the name followed by the file suffix.
std::string extension_file_name(const ExtensionModuleItem& item);
// The components of the name before its last ".", or none.
std::vector<std::string> extension_package_parts(const ExtensionModuleItem& item);

// The dependency as a shared library to collect, or "library dependency does
// not have a shared library".
Result<SharedLibraryItem> shared_library_from_dependency(const LibraryDependency& dependency);

} // namespace vivireve::packaging
