// Packing a folder tree the way ravevavize does, with every module's bytecode
// made by the compiler child.
//
//   ravevavize_bench ROOT PYTHON CACHE_TAG
//
// Scans ROOT, collects every resource in memory, marks each module source to
// be compiled at level 0, and compiles the collection with PYTHON as the
// child (one child for the whole tree, as one ravevavize call has). Python
// callers can only have parent packages compiled this way; marking every
// source makes the child do the work `python -m compileall` does, so the two
// can be compared. Prints the wall-clock seconds of the whole job and the
// number of modules compiled.
#include "packaging/collector.h"
#include "packaging/filesystem_scanning.h"
#include "packaging/ravevavize.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>

namespace {

using namespace vivireve;
using namespace vivireve::packaging;

Status collect(ResourceCollectionState& state, const PackagingResource& resource) {
  const ResourcePlacement memory = ResourcePlacement::in_memory();
  if (const auto* source = std::get_if<ModuleSourceItem>(&resource)) {
    if (auto added = collect_module_source(state, *source, memory); !added) return added;
    state.entries.at(source->name).in_memory_bytecode[0] = BytecodeFromSource{source->source};
    return {};
  }
  if (const auto* data = std::get_if<PackageDataItem>(&resource)) {
    return collect_package_data(state, *data, memory);
  }
  if (const auto* file = std::get_if<DistributionFileItem>(&resource)) {
    return collect_distribution_file(state, *file, memory);
  }
  return {}; // no bytecode caches, extension modules or egg files in the tree
}

Result<std::size_t> pack(const NativePath& root, const NativePath& python, std::string tag) {
  auto scanner = PathResourceScanner::create(root, std::move(tag),
                                             ModuleSuffixes{{".py"}, {".pyc"}, {}, {}, {".so"}});
  if (!scanner) return std::unexpected(std::move(scanner.error()));
  ResourceCollectionState state{{StorageLocation::InMemory}, {}};
  for (;;) {
    auto next = scanner->next_scanned_resource();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    if (auto added = collect(state, **next); !added) return std::unexpected(added.error());
  }
  // Beside the tree, so that whoever removes the tree's folder removes it too.
  const NativePath scratch = root.native() + "-scratch";
  std::filesystem::create_directories(scratch);
  auto compiler = start_bytecode_compiler(python, scratch);
  if (!compiler) return std::unexpected(std::move(compiler.error()));
  auto compiled = compile_collection(state, **compiler);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  std::size_t modules = 0;
  for (const auto& [name, record] : compiled->records)
    modules += record.in_memory_bytecode.has_value() ? 1 : 0;
  return modules;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT PYTHON CACHE_TAG\n", argv[0]);
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  auto modules = pack(argv[1], argv[2], argv[3]);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (!modules) {
    std::fprintf(stderr, "%s\n", modules.error().full_report().c_str());
    return 1;
  }
  std::printf("%.3f %zu\n", took.count(), *modules);
  return 0;
}
