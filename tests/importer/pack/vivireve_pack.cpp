// Writes a packed resources blob from a manifest, for tests and benchmarks.
//
//   vivireve_pack MANIFEST OUTPUT
//
// One record per manifest line, tab-separated: the resource name first, then
// flags (package, namespace, module, builtin, frozen, extension,
// shared_library) and key=value fields. Values of source=, bytecode=,
// bytecode1=, bytecode2=, library= (a shared library), ext_library= (an
// extension module's library), data:<name>= (package data) and dist:<name>=
// (distribution metadata) are files whose bytes are stored in memory;
// deps= is a comma-separated list of shared-library dependency names; values of
// rel_source=, rel_bytecode=, rel_bytecode1=, rel_bytecode2=, rel_extension=,
// rel_data:<name>= and rel_dist:<name>= are stored as relative paths.
#include "packed_resources/resource.h"
#include "packed_resources/writer.h"
#include "support/error.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vivireve;
using packed::Bytes;
using packed::BytesMap;
using packed::PackedResource;
using packed::PathMap;
using packed::RelativePath;

Result<Bytes> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  return Bytes(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
}

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(line);
  for (std::string part; std::getline(stream, part, separator);)
    parts.push_back(part);
  return parts;
}

Status apply_flag(PackedResource& record, const std::string& flag) {
  static const std::map<std::string, bool PackedResource::*> flags = {
      {"package", &PackedResource::is_package},
      {"namespace", &PackedResource::is_namespace_package},
      {"module", &PackedResource::is_module},
      {"builtin", &PackedResource::is_builtin_extension_module},
      {"frozen", &PackedResource::is_frozen_module},
      {"extension", &PackedResource::is_extension_module},
      {"shared_library", &PackedResource::is_shared_library}};
  auto found = flags.find(flag);
  if (found == flags.end()) return fail("unknown flag " + flag);
  record.*(found->second) = true;
  return {};
}

// One entry of a map of files held in memory: `name` read from `file`.
Status add_file(std::optional<BytesMap>& map, const std::string& name, const std::string& file) {
  auto bytes = file_bytes(file);
  if (!bytes) return std::unexpected(bytes.error());
  if (!map) map.emplace();
  map->insert_or_assign(name, std::move(*bytes));
  return {};
}

// One entry of a map of files stored beside the executable.
void add_path(std::optional<PathMap>& map, const std::string& name, const std::string& path) {
  if (!map) map.emplace();
  map->insert_or_assign(name, RelativePath::from_utf8(path));
}

Status apply_field(PackedResource& record, const std::string& key, const std::string& value) {
  static const std::map<std::string, std::optional<Bytes> PackedResource::*> in_memory = {
      {"source", &PackedResource::in_memory_source},
      {"bytecode", &PackedResource::in_memory_bytecode},
      {"bytecode1", &PackedResource::in_memory_bytecode_opt1},
      {"bytecode2", &PackedResource::in_memory_bytecode_opt2},
      {"library", &PackedResource::in_memory_shared_library},
      {"ext_library", &PackedResource::in_memory_extension_module_shared_library}};
  static const std::map<std::string, std::optional<RelativePath> PackedResource::*> relative = {
      {"rel_source", &PackedResource::relative_path_module_source},
      {"rel_bytecode", &PackedResource::relative_path_module_bytecode},
      {"rel_bytecode1", &PackedResource::relative_path_module_bytecode_opt1},
      {"rel_bytecode2", &PackedResource::relative_path_module_bytecode_opt2},
      {"rel_extension", &PackedResource::relative_path_extension_module_shared_library}};
  if (auto field = in_memory.find(key); field != in_memory.end()) {
    auto bytes = file_bytes(value);
    if (!bytes) return std::unexpected(bytes.error());
    record.*(field->second) = std::move(*bytes);
  } else if (auto path = relative.find(key); path != relative.end()) {
    record.*(path->second) = RelativePath::from_utf8(value);
  } else if (key == "deps") {
    std::vector<packed::Text> names;
    for (std::string& name : split(value, ','))
      names.emplace_back(std::move(name));
    record.shared_library_dependency_names = std::move(names);
  } else if (key.starts_with("data:")) {
    return add_file(record.in_memory_package_resources, key.substr(5), value);
  } else if (key.starts_with("rel_data:")) {
    add_path(record.relative_path_package_resources, key.substr(9), value);
  } else if (key.starts_with("dist:")) {
    return add_file(record.in_memory_distribution_resources, key.substr(5), value);
  } else if (key.starts_with("rel_dist:")) {
    add_path(record.relative_path_distribution_resources, key.substr(9), value);
  } else {
    return fail("unknown field " + key);
  }
  return {};
}

Result<PackedResource> parse_line(const std::string& line) {
  auto parts = split(line, '\t');
  PackedResource record;
  record.name = parts.at(0);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto equals = parts[i].find('=');
    Status applied = equals == std::string::npos ? apply_flag(record, parts[i])
                                                 : apply_field(record, parts[i].substr(0, equals),
                                                               parts[i].substr(equals + 1));
    if (!applied) return std::unexpected(applied.error());
  }
  return record;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vivireve_pack MANIFEST OUTPUT\n";
    return 2;
  }
  std::ifstream manifest(argv[1]);
  if (!manifest) {
    std::cerr << "cannot read " << argv[1] << '\n';
    return 1;
  }
  std::vector<PackedResource> records;
  for (std::string line; std::getline(manifest, line);) {
    if (line.empty()) continue;
    auto record = parse_line(line);
    if (!record) {
      std::cerr << "manifest line " << records.size() + 1 << ": " << record.error().message()
                << '\n';
      return 1;
    }
    records.push_back(std::move(*record));
  }
  auto blob = packed::write_resources_blob(records);
  if (!blob) {
    std::cerr << blob.error().message() << '\n';
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(blob->data()),
            static_cast<std::streamsize>(blob->size()));
  if (!out.flush()) {
    std::cerr << "cannot write " << argv[2] << '\n';
    return 1;
  }
  return 0;
}
