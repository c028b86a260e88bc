// Records built from the input's bytes, written, then read back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "packed_checks.h"

using namespace vivireve::packed;

namespace {

// Hands out the input's bytes as choices; zeros once it is used up.
class Choices {
public:
  Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool flag() { return byte() & 1; }
  std::string text(std::size_t max_length) {
    std::string value(byte() % (max_length + 1), '\0');
    for (char& c : value)
      c = static_cast<char>(byte());
    return value;
  }
  std::u16string units(std::size_t max_length) {
    std::u16string value(byte() % (max_length + 1), u'\0');
    for (char16_t& unit : value) {
      // Mostly ASCII, often surrogates, sometimes anything.
      std::uint8_t kind = byte();
      unit = kind < 160   ? char16_t(byte() & 0x7f)
             : kind < 220 ? char16_t(0xD800 + (byte() << 3))
                          : char16_t(byte() | (byte() << 8));
    }
    return value;
  }
  bool empty() const { return at_ >= size_; }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// 0: absent, 1: present and empty, otherwise present with content.
int presence(Choices& in) {
  return in.byte() % 3;
}

std::optional<Bytes> bytes_field(Choices& in) {
  switch (presence(in)) {
  case 0:
    return std::nullopt;
  case 1:
    return Bytes();
  default: {
    std::string value = in.text(40);
    return Bytes(std::vector<std::uint8_t>(value.begin(), value.end()));
  }
  }
}

std::optional<RelativePath> path_field(Choices& in) {
  switch (presence(in)) {
  case 0:
    return std::nullopt;
  case 1:
    return RelativePath();
  default:
    return RelativePath(in.units(12));
  }
}

template <class Value, class Make>
std::optional<ResourceMap<Value>> map_field(Choices& in, Make make) {
  int how = presence(in);
  if (how == 0) return std::nullopt;
  ResourceMap<Value> map;
  for (int items = how == 1 ? 0 : in.byte() % 5; items > 0; --items) {
    std::string key = in.text(3); // short keys repeat, exercising replacement
    map.insert_or_assign(Text(std::move(key)), make(in));
  }
  return map;
}

PackedResource record_from(Choices& in) {
  PackedResource r;
  r.name = Text(in.text(20));
  std::uint16_t flags = static_cast<std::uint16_t>(in.byte() | (in.byte() << 8));
  bool* flag_members[] = {&r.is_package,
                          &r.is_namespace_package,
                          &r.is_module,
                          &r.is_builtin_extension_module,
                          &r.is_frozen_module,
                          &r.is_extension_module,
                          &r.is_shared_library,
                          &r.flag_1b,
                          &r.flag_1c};
  for (std::size_t i = 0; i < std::size(flag_members); ++i)
    *flag_members[i] = (flags >> i) & 1;
  for (auto* field :
       {&r.in_memory_source, &r.in_memory_bytecode, &r.in_memory_bytecode_opt1,
        &r.in_memory_bytecode_opt2, &r.in_memory_extension_module_shared_library,
        &r.in_memory_shared_library, &r.embedded_file_data, &r.file_data_relative_path})
    *field = bytes_field(in);
  for (auto* field : {&r.in_memory_package_resources, &r.in_memory_distribution_resources})
    *field = map_field<Bytes>(in, [](Choices& c) { return bytes_field(c).value_or(Bytes()); });
  for (auto* field : {&r.relative_path_module_source, &r.relative_path_module_bytecode,
                      &r.relative_path_module_bytecode_opt1, &r.relative_path_module_bytecode_opt2,
                      &r.relative_path_extension_module_shared_library})
    *field = path_field(in);
  for (auto* field : {&r.relative_path_package_resources, &r.relative_path_distribution_resources})
    *field = map_field<RelativePath>(in, [](Choices& c) { return RelativePath(c.units(8)); });
  if (int how = presence(in)) {
    r.shared_library_dependency_names.emplace();
    for (int names = how == 1 ? 0 : in.byte() % 4; names > 0; --names)
      r.shared_library_dependency_names->push_back(Text(in.text(6)));
  }
  return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Choices in(data, size);
  std::optional<SectionPadding> padding;
  if (std::uint8_t choice = in.byte() % 3) padding = static_cast<SectionPadding>(choice);
  std::vector<PackedResource> records;
  for (int count = in.byte() % 8; count > 0 && !in.empty(); --count)
    records.push_back(record_from(in));
  fuzzing::require_round_trip(records, padding);
  return 0;
}
