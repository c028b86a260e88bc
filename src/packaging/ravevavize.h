// Turning a collection into packed resource records and the files to install.
//
// Content placed in memory goes into the records; content placed
// filesystem-relative becomes a file below its prefix and only its relative
// path goes into the record. Every ancestor package of a collected module gets
// an entry, and bytecode that must be made from source is compiled by a
// `BytecodeCompiler` (the child interpreter).
#pragma once

#include "packaging/bytecode_compiler.h"
#include "packaging/collector.h"
#include "packed_resources/resource.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vivireve::packaging {

// The ancestor package names of a dotted name, shortest first: a.b.c gives
// a and a.b.
std::vector<std::string> parent_package_names(std::string_view name);

// The relative path of a module's source file (no tag) or of its bytecode
// file in __pycache__ (tag such as "cpython-310" or "cpython-310.opt-1"),
// below `prefix`. A prefix, name or tag that would lead out of the prefix
// fails as `install_prefix_path`, `check_install_module_name` and
// `check_install_file_name` say.
Result<NativePath> module_file_path(std::string_view prefix, std::string_view name, bool is_package,
                                    std::optional<std::string_view> tag);

// Gives every ancestor package of every entry an entry of its own, marked as
// a module and a package, with what importing it needs in the storage the
// child uses: bytecode for each level the child has, unless the parent
// already has bytecode of that level in either storage (made from the
// parent's own source, from either storage, when it has one, else from empty
// source), and an empty source only when the parent has no source at all.
// Parents added here are not themselves treated as children.
void add_parent_packages(CollectedEntries& entries);

struct CompiledEntry {
  packed::PackedResource record;
  std::vector<FileToInstall> files;
};

// The record of one entry, its in-memory content resolved and its bytecode
// compiled, and its files in the order: source, bytecode of levels 0, 1, 2,
// extension module, package data, distribution files, shared library.
Result<CompiledEntry> compile_collected_entry(const CollectedEntry& entry,
                                              BytecodeCompiler& compiler);

struct CompiledCollection {
  std::map<std::string, packed::PackedResource> records;
  std::vector<FileToInstall> files; // grouped by resource name, ascending
};

// Compiles a copy of the collection with its parent packages added; the
// collection is unchanged. A failure names the entry ("converting <name> to
// resource") and nothing of the call remains. Two files with one install
// path fail, naming both resources.
Result<CompiledCollection> compile_collection(const ResourceCollectionState& state,
                                              BytecodeCompiler& compiler);

} // namespace vivireve::packaging
