// Which member of PackedResource each field code stores, with the texts the
// parser and the writer report for it. Shared by the parser and the writer.
#pragma once

#include "packed_resources/format.h"
#include "packed_resources/resource.h"

namespace vivireve::packed::detail {

struct BytesField {
  IndexFieldCode code;
  std::optional<Bytes> PackedResource::*member;
  int length_width; // bytes of the length in the index: 4 or 8
  const char* read_error;
  const char* write_error; // null when the width never limits the value
};

inline constexpr BytesField kBytesFields[] = {
    {IndexFieldCode::in_memory_source, &PackedResource::in_memory_source, 4,
     "failed reading source length", "converting in-memory source length to u32"},
    {IndexFieldCode::in_memory_bytecode, &PackedResource::in_memory_bytecode, 4,
     "failed reading bytecode length", "converting in-memory bytecode length to u32"},
    {IndexFieldCode::in_memory_bytecode_opt1, &PackedResource::in_memory_bytecode_opt1, 4,
     "failed reading bytecode length", "converting in-memory bytecode opt 1 length to u32"},
    {IndexFieldCode::in_memory_bytecode_opt2, &PackedResource::in_memory_bytecode_opt2, 4,
     "failed reading bytecode length", "converting in-memory bytecode opt 2 length to u32"},
    {IndexFieldCode::in_memory_extension_module_shared_library,
     &PackedResource::in_memory_extension_module_shared_library, 4,
     "failed reading extension module length", "converting in-memory library length to u32"},
    {IndexFieldCode::in_memory_shared_library, &PackedResource::in_memory_shared_library, 8,
     "failed reading in-memory shared library length", nullptr},
    {IndexFieldCode::embedded_file_data, &PackedResource::embedded_file_data, 8,
     "failed reading embedded file data length", nullptr},
    {IndexFieldCode::file_data_relative_path, &PackedResource::file_data_relative_path, 4,
     "failed reading file data relative path length",
     "converting embedded file data relative path length to u32"},
};

struct PathField {
  IndexFieldCode code;
  std::optional<RelativePath> PackedResource::*member;
  const char* read_error;
  const char* write_error;
};

inline constexpr PathField kPathFields[] = {
    {IndexFieldCode::relative_path_module_source, &PackedResource::relative_path_module_source,
     "failed reading Python module relative path length",
     "converting module source relative path length to u32"},
    {IndexFieldCode::relative_path_module_bytecode, &PackedResource::relative_path_module_bytecode,
     "failed reading Python module bytecode relative path length",
     "converting module bytecode relative path to u32"},
    {IndexFieldCode::relative_path_module_bytecode_opt1,
     &PackedResource::relative_path_module_bytecode_opt1,
     "failed reading Python module bytecode opt 1 relative path length",
     "converting module bytecode opt1 relative path to u32"},
    {IndexFieldCode::relative_path_module_bytecode_opt2,
     &PackedResource::relative_path_module_bytecode_opt2,
     "failed reading Python module bytecode opt 2 relative path length",
     "converting module bytecode opt2 relative path to u32"},
    {IndexFieldCode::relative_path_extension_module_shared_library,
     &PackedResource::relative_path_extension_module_shared_library,
     "failed reading Python extension module shared library relative path length",
     "converting extension module shared library relative path to u32"},
};

// Texts of a map or list field: the count, then per item the key (or name)
// length and the value length.
struct ItemErrors {
  const char* count;
  const char* key;
  const char* value;
};

template <class Value> struct MapField {
  IndexFieldCode code;
  std::optional<ResourceMap<Value>> PackedResource::*member;
  ItemErrors read;
  ItemErrors write;
};

inline constexpr MapField<Bytes> kBytesMapFields[] = {
    {IndexFieldCode::in_memory_package_resources,
     &PackedResource::in_memory_package_resources,
     {"failed reading resources length", "failed reading resource name",
      "failed reading resource length"},
     {"converting in-memory resources data length to u32", "converting resource name length to u16",
      nullptr}},
    {IndexFieldCode::in_memory_distribution_resources,
     &PackedResource::in_memory_distribution_resources,
     {"failed reading package distribution length", "failed reading distribution metadata name",
      "failed reading package distribution resource length"},
     {"converting in-memory distribution metadata length to u32",
      "converting distribution name length to u16", nullptr}},
};

inline constexpr MapField<RelativePath> kPathMapFields[] = {
    {IndexFieldCode::relative_path_package_resources,
     &PackedResource::relative_path_package_resources,
     {"failed reading package resources relative path item count", "failed reading resource name",
      "failed reading resource path length"},
     {"converting relative path resources data length to u32",
      "converting resource name length to u16", "converting resource path length to u32"}},
    {IndexFieldCode::relative_path_distribution_resources,
     &PackedResource::relative_path_distribution_resources,
     {"failed reading package distribution relative path item count",
      "failed reading package distribution metadata name",
      "failed reading package distribution path length"},
     {"converting relative path distribution length to u32",
      "converting resource name length to u16", "converting resource path length to u32"}},
};

inline constexpr ItemErrors kDependencyNamesRead = {
    "failed reading shared library dependency names length",
    "failed reading shared library dependency name length", nullptr};
inline constexpr ItemErrors kDependencyNamesWrite = {
    "converting shared library dependency names to u16",
    "converting shared library dependency name length to u16", nullptr};

struct FlagField {
  IndexFieldCode code;
  bool PackedResource::*member;
};

inline constexpr FlagField kFlagFields[] = {
    {IndexFieldCode::is_package, &PackedResource::is_package},
    {IndexFieldCode::is_namespace_package, &PackedResource::is_namespace_package},
    {IndexFieldCode::is_module, &PackedResource::is_module},
    {IndexFieldCode::is_builtin_extension_module, &PackedResource::is_builtin_extension_module},
    {IndexFieldCode::is_frozen_module, &PackedResource::is_frozen_module},
    {IndexFieldCode::is_extension_module, &PackedResource::is_extension_module},
    {IndexFieldCode::is_shared_library, &PackedResource::is_shared_library},
    {IndexFieldCode::flag_1b, &PackedResource::flag_1b},
    {IndexFieldCode::flag_1c, &PackedResource::flag_1c},
};

template <class Table> const auto* find_field(const Table& table, IndexFieldCode code) {
  for (const auto& field : table)
    if (field.code == code) return &field;
  return static_cast<decltype(&table[0])>(nullptr);
}

inline std::string_view as_chars(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace vivireve::packed::detail
