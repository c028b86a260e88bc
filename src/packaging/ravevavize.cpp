#include "packaging/ravevavize.h"

#include <utility>

namespace vivireve::packaging {
namespace {

using packed::PackedResource;

// What a child entry holds, as add_parent_packages needs it; also what a
// parent held before any parent was added.
struct EntryShape {
  bool in_memory_source = false;
  std::optional<std::string> relative_source_prefix;
  std::array<bool, 3> in_memory_bytecode{};
  // (prefix, cache tag) of each filesystem-relative bytecode slot.
  std::array<std::optional<std::pair<std::string, std::string>>, 3> relative_bytecode;

  bool has_source() const { return in_memory_source || relative_source_prefix.has_value(); }
  bool has_bytecode(std::size_t level) const {
    return in_memory_bytecode[level] || relative_bytecode[level].has_value();
  }
};

EntryShape shape_of(const CollectedEntry& entry) {
  EntryShape shape;
  shape.in_memory_source = entry.in_memory_source.has_value();
  if (entry.relative_path_module_source) {
    shape.relative_source_prefix = entry.relative_path_module_source->prefix;
  }
  for (std::size_t level = 0; level < 3; ++level) {
    shape.in_memory_bytecode[level] = entry.in_memory_bytecode[level].has_value();
    if (const auto& slot = entry.relative_path_module_bytecode[level]) {
      shape.relative_bytecode[level] = std::pair(slot->prefix, slot->cache_tag);
    }
  }
  return shape;
}

// The parent's own source to compile its bytecode from, preferring the
// storage the bytecode goes to; empty source when it has none.
FileContent parent_source(const CollectedEntry& parent, StorageLocation storage) {
  const FileContent* in_memory = parent.in_memory_source ? &*parent.in_memory_source : nullptr;
  const FileContent* relative =
      parent.relative_path_module_source ? &parent.relative_path_module_source->content : nullptr;
  const FileContent* chosen = storage == StorageLocation::InMemory
                                  ? (in_memory != nullptr ? in_memory : relative)
                                  : (relative != nullptr ? relative : in_memory);
  return chosen != nullptr ? *chosen : FileContent::in_memory({});
}

void complete_parent(CollectedEntry& parent, const EntryShape& parent_before,
                     const EntryShape& child) {
  parent.is_module = true;
  parent.is_package = true;
  for (std::size_t level = 0; level < 3; ++level) {
    // Bytecode the parent had of this level, in either storage, is its code:
    // code made here would shadow it at import.
    if (parent_before.has_bytecode(level)) continue;
    if (child.in_memory_bytecode[level] && !parent.in_memory_bytecode[level]) {
      parent.in_memory_bytecode[level] =
          BytecodeFromSource{parent_source(parent, StorageLocation::InMemory)};
    }
    if (const auto& slot = child.relative_bytecode[level];
        slot && !parent.relative_path_module_bytecode[level]) {
      parent.relative_path_module_bytecode[level] = RelativeBytecode{
          slot->first, slot->second,
          BytecodeFromSource{parent_source(parent, StorageLocation::FilesystemRelative)}};
    }
  }
  if (parent_before.has_source()) return;
  if (child.relative_source_prefix && !parent.relative_path_module_source) {
    parent.relative_path_module_source =
        RelativeSource{*child.relative_source_prefix, FileContent::in_memory({})};
  }
  if (child.in_memory_source && !parent.in_memory_source) {
    parent.in_memory_source = FileContent::in_memory({});
  }
}

packed::Bytes to_bytes(ByteString bytes) {
  return packed::Bytes(std::move(bytes));
}

packed::RelativePath relative_path(const NativePath& path) {
  return packed::RelativePath::from_utf8(path.native());
}

std::unexpected<Error> with_context(Error error, std::string context) {
  return std::unexpected(std::move(error).context(std::move(context)));
}

const char* in_memory_context(std::size_t level) {
  static constexpr const char* contexts[] = {"compiling in-memory bytecode",
                                             "compiling in-memory bytecode opt-1",
                                             "compiling in-memory bytecode opt2"};
  return contexts[level];
}

const char* relative_context(std::size_t level) {
  static constexpr const char* contexts[] = {"compiling relative path module bytecode",
                                             "compiling relative path module bytecode opt-1",
                                             "compiling relative path module bytecode opt-2"};
  return contexts[level];
}

const char* tag_suffix(std::size_t level) {
  static constexpr const char* suffixes[] = {"", ".opt-1", ".opt-2"};
  return suffixes[level];
}

// The bytes a provision stands for: provided code as it is (`header` put in
// front), or the source compiled by the child in `mode`.
Result<ByteString> bytecode_of(const BytecodeProvision& provision, const CollectedEntry& entry,
                               BytecodeOptLevel level, CompileOutputMode mode,
                               std::span<const std::uint8_t> header, BytecodeCompiler& compiler,
                               const char* context) {
  if (const auto* provided = std::get_if<ProvidedBytecode>(&provision)) {
    auto code = resolve_file_content(provided->code);
    if (!code) return code;
    code->insert(code->begin(), header.begin(), header.end());
    return code;
  }
  auto source = resolve_file_content(std::get<BytecodeFromSource>(provision).source);
  if (!source) return source;
  auto compiled = compiler.compile_in_child(*source, entry.name, level, mode);
  if (!compiled) return with_context(std::move(compiled.error()), context);
  return compiled;
}

Result<std::optional<packed::Bytes>> resolved_bytes(const std::optional<FileContent>& content) {
  if (!content) return std::nullopt;
  auto bytes = resolve_file_content(*content);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return to_bytes(std::move(*bytes));
}

Result<std::optional<packed::BytesMap>> resolved_map(const std::optional<ContentMap>& contents) {
  if (!contents) return std::nullopt;
  std::vector<packed::BytesMap::Item> items;
  items.reserve(contents->size());
  for (const auto& [name, content] : *contents) {
    auto bytes = resolve_file_content(content);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    items.emplace_back(packed::Text(name), to_bytes(std::move(*bytes)));
  }
  return packed::BytesMap::from_items(std::move(items));
}

// The record's map of install paths, and one file per member in name order.
std::optional<packed::PathMap> installed_map(const std::optional<InstalledFileMap>& files,
                                             std::vector<FileToInstall>& out) {
  if (!files) return std::nullopt;
  std::vector<packed::PathMap::Item> items;
  items.reserve(files->size());
  for (const auto& [name, file] : *files) {
    items.emplace_back(packed::Text(name), relative_path(file.install_path));
    out.push_back(FileToInstall{file.install_path, file.content, false});
  }
  return packed::PathMap::from_items(std::move(items));
}

// The in-memory fields, in field order.
Status fill_in_memory(const CollectedEntry& entry, BytecodeCompiler& compiler,
                      PackedResource& record) {
  auto source = resolved_bytes(entry.in_memory_source);
  if (!source) return std::unexpected(std::move(source.error()));
  record.in_memory_source = std::move(*source);
  std::optional<packed::Bytes>* bytecode_fields[] = {
      &record.in_memory_bytecode, &record.in_memory_bytecode_opt1, &record.in_memory_bytecode_opt2};
  for (std::size_t level = 0; level < 3; ++level) {
    const auto& slot = entry.in_memory_bytecode[level];
    if (!slot) continue;
    auto code = bytecode_of(*slot, entry, kAllLevels[level], CompileOutputMode::Bytecode, {},
                            compiler, in_memory_context(level));
    if (!code) return std::unexpected(std::move(code.error()));
    *bytecode_fields[level] = to_bytes(std::move(*code));
  }
  auto extension = resolved_bytes(entry.in_memory_extension_module_shared_library);
  if (!extension) return std::unexpected(std::move(extension.error()));
  record.in_memory_extension_module_shared_library = std::move(*extension);
  auto package_resources = resolved_map(entry.in_memory_package_resources);
  if (!package_resources) return std::unexpected(std::move(package_resources.error()));
  record.in_memory_package_resources = std::move(*package_resources);
  auto distribution_resources = resolved_map(entry.in_memory_distribution_resources);
  if (!distribution_resources) return std::unexpected(std::move(distribution_resources.error()));
  record.in_memory_distribution_resources = std::move(*distribution_resources);
  auto shared_library = resolved_bytes(entry.in_memory_shared_library);
  if (!shared_library) return std::unexpected(std::move(shared_library.error()));
  record.in_memory_shared_library = std::move(*shared_library);
  return {};
}

// The filesystem-relative fields, in field order, with their files.
Status fill_relative(const CollectedEntry& entry, BytecodeCompiler& compiler,
                     PackedResource& record, std::vector<FileToInstall>& files) {
  if (const auto& source = entry.relative_path_module_source) {
    auto path = module_file_path(source->prefix, entry.name, entry.is_package, std::nullopt);
    if (!path) return std::unexpected(std::move(path.error()));
    record.relative_path_module_source = relative_path(*path);
    files.push_back(FileToInstall{std::move(*path), source->content, false});
  }
  std::optional<packed::RelativePath>* bytecode_fields[] = {
      &record.relative_path_module_bytecode, &record.relative_path_module_bytecode_opt1,
      &record.relative_path_module_bytecode_opt2};
  const auto header = build_pyc_header(compiler.magic_number(), PycUncheckedHash{0});
  for (std::size_t level = 0; level < 3; ++level) {
    const auto& slot = entry.relative_path_module_bytecode[level];
    if (!slot) continue;
    const std::string tag = slot->cache_tag + tag_suffix(level);
    auto path = module_file_path(slot->prefix, entry.name, entry.is_package, tag);
    if (!path) return std::unexpected(std::move(path.error()));
    auto content =
        bytecode_of(slot->bytecode, entry, kAllLevels[level], CompileOutputMode::PycUncheckedHash,
                    header, compiler, relative_context(level));
    if (!content) return std::unexpected(std::move(content.error()));
    *bytecode_fields[level] = relative_path(*path);
    files.push_back(
        FileToInstall{std::move(*path), FileContent::in_memory(std::move(*content)), false});
  }
  if (const auto& extension = entry.relative_path_extension_module_shared_library) {
    record.relative_path_extension_module_shared_library = relative_path(extension->install_path);
    files.push_back(FileToInstall{extension->install_path, extension->content, true});
  }
  record.relative_path_package_resources =
      installed_map(entry.relative_path_package_resources, files);
  record.relative_path_distribution_resources =
      installed_map(entry.relative_path_distribution_resources, files);
  if (const auto& library = entry.relative_path_shared_library) {
    auto path = install_file_path(library->prefix, library->file_name.native());
    if (!path) return std::unexpected(std::move(path.error()));
    files.push_back(FileToInstall{std::move(*path), library->content, true});
  }
  return {};
}

// The install paths given out so far, each with the resource it went to:
// the files, and every folder that holds one. A second file at one path
// would overwrite the first when installed, and a file where another needs
// a folder (package data "x" beside a sub-package "pkg.x") could not be
// installed beside it at all.
class InstallPaths {
public:
  Status claim(const NativePath& path, std::string_view owner) {
    const NativePath normal = path.lexically_normal();
    if (auto file = files_.find(normal); file != files_.end()) {
      return clash(file->second, owner, "have the same install path " + path.native());
    }
    if (auto folder = folders_.find(normal); folder != folders_.end()) {
      return clash(folder->second, owner, "need " + normal.native() + " as a folder and as a file");
    }
    // A folder met before was checked with all the folders above it.
    for (NativePath folder = normal.parent_path(); !folder.empty() && !folders_.contains(folder);
         folder = folder.parent_path()) {
      if (auto file = files_.find(folder); file != files_.end()) {
        return clash(file->second, owner, "need " + folder.native() + " as a file and as a folder");
      }
      folders_.emplace(folder, owner);
    }
    files_.emplace(normal, owner);
    return {};
  }

private:
  static Status clash(std::string_view first, std::string_view second, const std::string& what) {
    return fail("resources \"" + std::string(first) + "\" and \"" + std::string(second) + "\" " +
                what);
  }

  std::map<NativePath, std::string_view> files_;
  std::map<NativePath, std::string_view> folders_;
};

} // namespace

std::vector<std::string> parent_package_names(std::string_view name) {
  std::vector<std::string> parents;
  for (std::size_t dot = name.find('.'); dot != std::string_view::npos;
       dot = name.find('.', dot + 1)) {
    parents.emplace_back(name.substr(0, dot));
  }
  return parents;
}

Result<NativePath> module_file_path(std::string_view prefix, std::string_view name, bool is_package,
                                    std::optional<std::string_view> tag) {
  if (auto checked = check_install_module_name(name); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  auto path = install_prefix_path(prefix);
  if (!path) return path;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    append_component(*path, parts[i]);
  if (is_package) append_component(*path, parts.back());
  if (tag) append_component(*path, "__pycache__");
  std::string file(is_package ? std::string_view("__init__") : parts.back());
  if (tag) {
    file += '.';
    file += *tag;
    file += ".pyc";
  } else {
    file += ".py";
  }
  if (auto checked = check_install_file_name(file); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  append_component(*path, file);
  return path;
}

void add_parent_packages(CollectedEntries& entries) {
  std::vector<std::pair<std::string, EntryShape>> snapshot;
  snapshot.reserve(entries.size());
  for (const auto& [name, entry] : entries)
    snapshot.emplace_back(name, shape_of(entry));
  const auto before = [&](const std::string& name) {
    auto found =
        std::ranges::lower_bound(snapshot, name, {}, &decltype(snapshot)::value_type::first);
    return found != snapshot.end() && found->first == name ? found->second : EntryShape{};
  };
  for (const auto& [name, child] : snapshot) {
    for (const std::string& parent_name : parent_package_names(name)) {
      const EntryShape parent_before = before(parent_name);
      auto [at, created] = entries.try_emplace(parent_name);
      if (created) at->second.name = parent_name;
      complete_parent(at->second, parent_before, child);
    }
  }
}

Result<CompiledEntry> compile_collected_entry(const CollectedEntry& entry,
                                              BytecodeCompiler& compiler) {
  CompiledEntry compiled;
  PackedResource& record = compiled.record;
  record.name = packed::Text(entry.name);
  record.is_package = entry.is_package;
  if (auto filled = fill_in_memory(entry, compiler, record); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  if (entry.shared_library_dependency_names) {
    record.shared_library_dependency_names.emplace(entry.shared_library_dependency_names->begin(),
                                                   entry.shared_library_dependency_names->end());
  }
  if (auto filled = fill_relative(entry, compiler, record, compiled.files); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  record.is_module = entry.is_module;
  record.is_extension_module = entry.is_extension_module;
  record.is_shared_library = entry.is_shared_library;
  return compiled;
}

Result<CompiledCollection> compile_collection(const ResourceCollectionState& state,
                                              BytecodeCompiler& compiler) {
  CollectedEntries entries = state.entries;
  add_parent_packages(entries);
  CompiledCollection result;
  InstallPaths install_paths;
  for (const auto& [name, entry] : entries) {
    auto compiled = compile_collected_entry(entry, compiler);
    if (!compiled) {
      return with_context(std::move(compiled.error()), "converting " + name + " to resource");
    }
    for (const FileToInstall& file : compiled->files) {
      if (auto claimed = install_paths.claim(file.relative_path, name); !claimed) {
        return std::unexpected(std::move(claimed.error()));
      }
    }
    result.files.insert(result.files.end(), std::make_move_iterator(compiled->files.begin()),
                        std::make_move_iterator(compiled->files.end()));
    result.records.emplace(name, std::move(compiled->record));
  }
  return result;
}

} // namespace vivireve::packaging
