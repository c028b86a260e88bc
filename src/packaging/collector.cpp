#include "packaging/collector.h"

#include <algorithm>

namespace vivireve::packaging {
namespace {

CollectedEntry& entry_of(ResourceCollectionState& state, const std::string& name) {
  auto [at, created] = state.entries.try_emplace(name);
  if (created) at->second.name = name;
  return at->second;
}

std::size_t level_index(BytecodeOptLevel level) {
  return static_cast<std::size_t>(to_int(level));
}

// The folder, as "/"-separated text, where the libraries an extension module
// needs are placed: beside the module, whose install path is `module`.
Result<std::string> dependency_folder(const NativePath& module) {
  if (!module.has_parent_path()) return fail("unable to resolve parent directory");
  std::string folder = module.parent_path().native();
  std::replace(folder.begin(), folder.end(), '\\', '/');
  return folder;
}

// A module placed filesystem-relative gets files named by its dotted name
// below the prefix; one that cannot have them is refused when it is added.
Status check_relative_module(std::string_view name, const ResourcePlacement& placement) {
  const std::string* prefix = placement.prefix();
  if (prefix == nullptr) return {};
  if (auto checked = check_install_module_name(name); !checked) return checked;
  auto path = install_prefix_path(*prefix);
  if (!path) return std::unexpected(std::move(path.error()));
  return {};
}

// Whether the entry already holds a module's code.
bool has_module_code(const CollectedEntry& entry) {
  return entry.in_memory_source || entry.relative_path_module_source ||
         std::ranges::any_of(entry.in_memory_bytecode, [](const auto& slot) { return !!slot; }) ||
         std::ranges::any_of(entry.relative_path_module_bytecode,
                             [](const auto& slot) { return !!slot; });
}

// Puts one file of `package` into its entry, which becomes a module and a
// package: in memory without an install path, else at the install path.
// Distribution files (`marks_package` false) leave a module's entry as the
// module made it: a single-module distribution's files lie on its module.
void put_package_file(ResourceCollectionState& state, const std::string& package,
                      const std::string& name, const FileContent& content,
                      std::optional<NativePath> install_path,
                      std::optional<ContentMap> CollectedEntry::*in_memory,
                      std::optional<InstalledFileMap> CollectedEntry::*relative,
                      bool marks_package = true) {
  CollectedEntry& entry = entry_of(state, package);
  if (marks_package || !has_module_code(entry)) {
    entry.is_module = true;
    entry.is_package = true;
  }
  if (install_path) {
    auto& files = entry.*relative;
    if (!files) files.emplace();
    files->insert_or_assign(name, InstalledFile{std::move(*install_path), content});
  } else {
    auto& contents = entry.*in_memory;
    if (!contents) contents.emplace();
    contents->insert_or_assign(name, content);
  }
}

} // namespace

std::string_view location_text(StorageLocation location) {
  return location == StorageLocation::InMemory ? "in-memory" : "filesystem-relative";
}

Result<StorageLocation> parse_location(std::string_view text) {
  if (text == "in-memory") return StorageLocation::InMemory;
  if (text == "filesystem-relative") return StorageLocation::FilesystemRelative;
  return fail(std::string(text) + " is not a valid resource location");
}

Status check_location_allowed(const ResourceCollectionState& state, StorageLocation location) {
  if (std::ranges::find(state.allowed_locations, location) != state.allowed_locations.end()) {
    return {};
  }
  return fail("resource collector does not allow resources in " +
              std::string(location_text(location)));
}

Status collect_module_source(ResourceCollectionState& state, const ModuleSourceItem& item,
                             const ResourcePlacement& placement) {
  if (auto allowed = check_location_allowed(state, placement.location()); !allowed) return allowed;
  if (auto placed = check_relative_module(item.name, placement); !placed) return placed;
  CollectedEntry& entry = entry_of(state, item.name);
  entry.is_module = true;
  entry.is_package = item.is_package;
  if (const std::string* prefix = placement.prefix()) {
    entry.relative_path_module_source = RelativeSource{*prefix, item.source};
  } else {
    entry.in_memory_source = item.source;
  }
  return {};
}

Status collect_module_bytecode(ResourceCollectionState& state, const ModuleBytecodeItem& item,
                               const ResourcePlacement& placement) {
  if (auto allowed = check_location_allowed(state, placement.location()); !allowed) return allowed;
  if (auto placed = check_relative_module(item.name, placement); !placed) return placed;
  CollectedEntry& entry = entry_of(state, item.name);
  entry.is_module = true;
  entry.is_package = item.is_package;
  auto code = resolve_bytecode_payload(item);
  if (!code) return std::unexpected(std::move(code.error()));
  ProvidedBytecode provided{FileContent::in_memory(std::move(*code))};
  const std::size_t level = level_index(item.optimize_level);
  if (const std::string* prefix = placement.prefix()) {
    entry.relative_path_module_bytecode[level] =
        RelativeBytecode{*prefix, item.cache_tag, std::move(provided)};
  } else {
    entry.in_memory_bytecode[level] = std::move(provided);
  }
  return {};
}

Status collect_package_data(ResourceCollectionState& state, const PackageDataItem& item,
                            const ResourcePlacement& placement) {
  if (auto allowed = check_location_allowed(state, placement.location()); !allowed) return allowed;
  std::optional<NativePath> install_path;
  if (const std::string* prefix = placement.prefix()) {
    auto path = package_data_install_path(item, *prefix);
    if (!path) return std::unexpected(std::move(path.error()));
    install_path = std::move(*path);
  }
  put_package_file(state, item.package, item.name, item.data, std::move(install_path),
                   &CollectedEntry::in_memory_package_resources,
                   &CollectedEntry::relative_path_package_resources);
  return {};
}

Status collect_distribution_file(ResourceCollectionState& state, const DistributionFileItem& item,
                                 const ResourcePlacement& placement) {
  if (auto allowed = check_location_allowed(state, placement.location()); !allowed) return allowed;
  std::optional<NativePath> install_path;
  if (const std::string* prefix = placement.prefix()) {
    auto path = distribution_file_install_path(item, *prefix);
    if (!path) return std::unexpected(std::move(path.error()));
    install_path = std::move(*path);
  }
  CollectedEntry& entry = entry_of(state, item.package);
  std::pair folder{item.version, item.kind};
  if (entry.distribution_folder != folder) {
    entry.in_memory_distribution_resources.reset();
    entry.relative_path_distribution_resources.reset();
    entry.distribution_folder = std::move(folder);
  }
  put_package_file(state, item.package, item.name, item.data, std::move(install_path),
                   &CollectedEntry::in_memory_distribution_resources,
                   &CollectedEntry::relative_path_distribution_resources,
                   /*marks_package=*/false);
  return {};
}

Status collect_extension_module(ResourceCollectionState& state, const ExtensionModuleItem& item,
                                const ResourcePlacement& placement) {
  if (auto allowed = check_location_allowed(state, placement.location()); !allowed) return allowed;
  if (!item.shared_library) return fail("no shared library data present");
  auto library = resolve_file_content(*item.shared_library);
  if (!library) return std::unexpected(std::move(library.error()));
  std::optional<NativePath> install_path;
  if (const std::string* prefix = placement.prefix()) {
    auto path = extension_install_path(item, *prefix);
    if (!path) return std::unexpected(std::move(path.error()));
    install_path = std::move(*path);
  }

  std::vector<std::string> dependency_names;
  for (const LibraryDependency& dependency : item.library_dependencies) {
    if (!dependency.dynamic_library) continue;
    ResourcePlacement dependency_placement = ResourcePlacement::in_memory();
    if (install_path) {
      auto folder = dependency_folder(*install_path);
      if (!folder) return std::unexpected(std::move(folder.error()));
      dependency_placement = ResourcePlacement::filesystem_relative(std::move(*folder));
    }
    auto shared = shared_library_from_dependency(dependency);
    if (!shared) return std::unexpected(std::move(shared.error()));
    if (auto added = collect_shared_library(state, *shared, dependency_placement); !added) {
      return added;
    }
    dependency_names.push_back(dependency.name);
  }

  CollectedEntry& entry = entry_of(state, item.name);
  entry.is_extension_module = true;
  if (item.is_package) entry.is_package = true;
  FileContent bytes = FileContent::in_memory(std::move(*library));
  if (install_path) {
    entry.relative_path_extension_module_shared_library =
        InstalledFile{std::move(*install_path), std::move(bytes)};
  } else {
    entry.in_memory_extension_module_shared_library = std::move(bytes);
  }
  entry.shared_library_dependency_names = std::move(dependency_names);
  return {};
}

Status collect_shared_library(ResourceCollectionState& state, const SharedLibraryItem& item,
                              const ResourcePlacement& placement) {
  if (auto allowed = check_location_allowed(state, placement.location()); !allowed) return allowed;
  CollectedEntry& entry = entry_of(state, item.name);
  entry.is_shared_library = true;
  if (const std::string* prefix = placement.prefix()) {
    if (!item.file_name) return fail("cannot add shared library without known filename");
    auto path = install_file_path(*prefix, item.file_name->native());
    if (!path) return std::unexpected(std::move(path.error()));
    entry.relative_path_shared_library =
        RelativeSharedLibrary{*prefix, *item.file_name, item.content};
  } else {
    entry.in_memory_shared_library = item.content;
  }
  return {};
}

} // namespace vivireve::packaging
