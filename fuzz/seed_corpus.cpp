// Writes the fuzzers' seed corpus: blobs made by the writer.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "packed_resources/writer.h"

using namespace vivireve::packed;

namespace {

Bytes bytes(std::string_view value) {
  return Bytes(std::vector<std::uint8_t>(value.begin(), value.end()));
}

PackedResource named(std::string name) {
  PackedResource record;
  record.name = Text(std::move(name));
  return record;
}

PackedResource module(std::string name) {
  PackedResource record = named(std::move(name));
  record.is_module = true;
  record.in_memory_source = bytes("import sys\n");
  record.in_memory_bytecode = bytes(std::string("\x6f\x0d\x0d\x0a\0\0\0\0", 8));
  return record;
}

PackedResource every_field() {
  PackedResource r = module("pkg");
  r.is_package = r.is_namespace_package = r.is_builtin_extension_module = true;
  r.is_frozen_module = r.is_extension_module = r.is_shared_library = r.flag_1b = r.flag_1c = true;
  r.in_memory_bytecode_opt1 = bytes("1");
  r.in_memory_bytecode_opt2 = bytes("");
  r.in_memory_extension_module_shared_library = bytes("MZ");
  r.in_memory_package_resources.emplace().insert_or_assign(Text(std::string("data.txt")),
                                                           bytes("d"));
  r.in_memory_distribution_resources.emplace();
  r.in_memory_shared_library = bytes("MZ\x90");
  r.shared_library_dependency_names = {Text(std::string("a.dll")), Text(std::string("b.dll"))};
  r.relative_path_module_source = RelativePath(u"lib\\pkg\\__init__.py");
  r.relative_path_module_bytecode = RelativePath(std::u16string(u"x\xD800"));
  r.relative_path_module_bytecode_opt1 = RelativePath();
  r.relative_path_module_bytecode_opt2 = RelativePath(u"\U0001F40D");
  r.relative_path_extension_module_shared_library = RelativePath(u"m.pyd");
  r.relative_path_package_resources.emplace().insert_or_assign(Text(std::string("r")),
                                                               RelativePath(u"lib/r"));
  r.relative_path_distribution_resources.emplace().insert_or_assign(Text(std::string("METADATA")),
                                                                    RelativePath(u"M"));
  r.embedded_file_data = bytes("embedded");
  r.file_data_relative_path = bytes("raw/path");
  return r;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out_dir(argv[1]);
  std::filesystem::create_directories(out_dir);
  const std::vector<std::vector<PackedResource>> sets = {
      {},
      {named("a")},
      {module("json"), module("json.decoder"), module("portwick")},
      {every_field(), named("")},
  };
  int written = 0;
  for (std::size_t set = 0; set < sets.size(); ++set) {
    for (auto padding : {std::optional<SectionPadding>{}, std::optional(SectionPadding::none),
                         std::optional(SectionPadding::nul)}) {
      auto blob = write_resources_blob(sets[set], padding);
      if (!blob) {
        std::fprintf(stderr, "writing seed %zu: %s\n", set, blob.error().message().c_str());
        return 1;
      }
      std::ofstream file(out_dir / ("blob-" + std::to_string(written++)), std::ios::binary);
      file.write(reinterpret_cast<const char*>(blob->data()),
                 static_cast<std::streamsize>(blob->size()));
    }
  }
  std::printf("wrote %d seeds to %s\n", written, out_dir.c_str());
  return 0;
}
