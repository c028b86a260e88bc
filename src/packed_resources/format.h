// The byte layout of a packed resources blob: magic, header and codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "support/error.h"

namespace vivireve::packed {

inline constexpr std::array<std::uint8_t, 8> kMagic = {'r', 'a', 'v', 'e', 'v', 'a', 'v', 0x03};
// Magic, section count (u8), blob index length, resources count and
// resources index length (u32 each).
inline constexpr std::size_t kHeaderLength = 21;

// Codes of the resources index: structure codes and one code per field.
enum class IndexFieldCode : std::uint8_t {
  end_of_index = 0x00,
  start_of_entry = 0x01,
  name = 0x03,
  is_package = 0x04,
  is_namespace_package = 0x05,
  in_memory_source = 0x06,
  in_memory_bytecode = 0x07,
  in_memory_bytecode_opt1 = 0x08,
  in_memory_bytecode_opt2 = 0x09,
  in_memory_extension_module_shared_library = 0x0a,
  in_memory_package_resources = 0x0b,
  in_memory_distribution_resources = 0x0c,
  in_memory_shared_library = 0x0d,
  shared_library_dependency_names = 0x0e,
  relative_path_module_source = 0x0f,
  relative_path_module_bytecode = 0x10,
  relative_path_module_bytecode_opt1 = 0x11,
  relative_path_module_bytecode_opt2 = 0x12,
  relative_path_extension_module_shared_library = 0x13,
  relative_path_package_resources = 0x14,
  relative_path_distribution_resources = 0x15,
  is_module = 0x16,
  is_builtin_extension_module = 0x17,
  is_frozen_module = 0x18,
  is_extension_module = 0x19,
  is_shared_library = 0x1a,
  flag_1b = 0x1b,
  flag_1c = 0x1c,
  embedded_file_data = 0x1d,
  file_data_relative_path = 0x1e,
  end_of_entry = 0xff,
};

// Every field code is below this; the structure codes above it are no fields.
inline constexpr std::size_t kFieldCodeLimit = 0x20;

constexpr std::uint8_t field_code_byte(IndexFieldCode code) {
  return static_cast<std::uint8_t>(code);
}

// Codes of the blob index, which lists the blob sections.
enum class SectionEntryCode : std::uint8_t {
  end_of_index = 0x00,
  start_of_entry = 0x01,
  resource_field = 0x02,
  raw_payload_length = 0x03,
  interior_padding = 0x04,
  end_of_entry = 0xff,
};

constexpr std::uint8_t section_entry_code(SectionEntryCode code) {
  return static_cast<std::uint8_t>(code);
}

// What follows each value inside one blob section.
enum class SectionPadding : std::uint8_t {
  none = 1,
  nul = 2, // one 0x00 byte after every value
};

constexpr std::uint8_t padding_code(SectionPadding padding) {
  return static_cast<std::uint8_t>(padding);
}

// The fields that own a blob section, in the order the sections are written.
inline constexpr std::array<IndexFieldCode, 19> kSectionFields = {
    IndexFieldCode::name,
    IndexFieldCode::in_memory_source,
    IndexFieldCode::in_memory_bytecode,
    IndexFieldCode::in_memory_bytecode_opt1,
    IndexFieldCode::in_memory_bytecode_opt2,
    IndexFieldCode::in_memory_extension_module_shared_library,
    IndexFieldCode::in_memory_package_resources,
    IndexFieldCode::in_memory_distribution_resources,
    IndexFieldCode::in_memory_shared_library,
    IndexFieldCode::shared_library_dependency_names,
    IndexFieldCode::relative_path_module_source,
    IndexFieldCode::relative_path_module_bytecode,
    IndexFieldCode::relative_path_module_bytecode_opt1,
    IndexFieldCode::relative_path_module_bytecode_opt2,
    IndexFieldCode::relative_path_extension_module_shared_library,
    IndexFieldCode::relative_path_package_resources,
    IndexFieldCode::relative_path_distribution_resources,
    IndexFieldCode::embedded_file_data,
    IndexFieldCode::file_data_relative_path,
};

} // namespace vivireve::packed
