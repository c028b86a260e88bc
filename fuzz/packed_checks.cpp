#include "packed_checks.h"

#include "packed_resources/merge.h"
#include "packed_resources/parser.h"
#include "support/fatal.h"

namespace vivireve::packed::fuzzing {
namespace {

void require_inside(ByteView view, ByteView input) {
  if (view.empty()) return;
  auto address = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
  const std::uintptr_t begin = address(input.data());
  const std::uintptr_t at = address(view.data());
  require(at >= begin && view.size() <= input.size() && at - begin <= input.size() - view.size(),
          "a borrowed value lies outside the input");
}

void check(const Text& text, ByteView input, bool owned) {
  require(!(owned && text.is_borrowed()), "a copied text still borrows");
  if (text.is_borrowed())
    require_inside({reinterpret_cast<const std::uint8_t*>(text.view().data()), text.size()}, input);
}
void check(const Bytes& bytes, ByteView input, bool owned) {
  require(!(owned && bytes.is_borrowed()), "copied bytes still borrow");
  if (bytes.is_borrowed()) require_inside(bytes.view(), input);
}
void check(const RelativePath& path, ByteView input, bool owned) {
  require(!(owned && path.is_borrowed()), "a copied path still borrows");
  require_inside(path.borrowed_utf16le(), input);
}
template <class Value> void check(const ResourceMap<Value>& map, ByteView input, bool owned) {
  for (const auto& [key, value] : map) {
    check(key, input, owned);
    check(value, input, owned);
  }
}
void check(const std::vector<Text>& names, ByteView input, bool owned) {
  for (const Text& name : names)
    check(name, input, owned);
}
template <class Value> void check(const std::optional<Value>& value, ByteView input, bool owned) {
  if (value) check(*value, input, owned);
}

// Applies the checks above to every value of the record.
void check_record(const PackedResource& r, ByteView input, bool owned) {
  check(r.name, input, owned);
  check(r.in_memory_source, input, owned);
  check(r.in_memory_bytecode, input, owned);
  check(r.in_memory_bytecode_opt1, input, owned);
  check(r.in_memory_bytecode_opt2, input, owned);
  check(r.in_memory_extension_module_shared_library, input, owned);
  check(r.in_memory_package_resources, input, owned);
  check(r.in_memory_distribution_resources, input, owned);
  check(r.in_memory_shared_library, input, owned);
  check(r.shared_library_dependency_names, input, owned);
  check(r.relative_path_module_source, input, owned);
  check(r.relative_path_module_bytecode, input, owned);
  check(r.relative_path_module_bytecode_opt1, input, owned);
  check(r.relative_path_module_bytecode_opt2, input, owned);
  check(r.relative_path_extension_module_shared_library, input, owned);
  check(r.relative_path_package_resources, input, owned);
  check(r.relative_path_distribution_resources, input, owned);
  check(r.embedded_file_data, input, owned);
  check(r.file_data_relative_path, input, owned);
}

std::vector<PackedResource> read_whole(ByteView blob) {
  auto reader = open_resources_reader(blob);
  require(reader.has_value(), "a written blob does not open");
  std::vector<PackedResource> records;
  for (;;) {
    auto next = read_next_resource(*reader);
    require(next.has_value(), "a written blob does not read");
    if (!*next) return records;
    require_views_inside(**next, blob);
    records.push_back(std::move(**next));
  }
}

} // namespace

void require(bool holds, const char* what) {
  if (!holds) fatal(what);
}

void require_views_inside(const PackedResource& record, ByteView input) {
  check_record(record, input, false);
}

void require_round_trip(const std::vector<PackedResource>& records,
                        std::optional<SectionPadding> padding) {
  std::vector<PackedResource> copies;
  copies.reserve(records.size());
  for (const PackedResource& record : records) {
    copies.push_back(deep_copy_resource(record));
    check_record(copies.back(), {}, true);
    require(copies.back() == record, "a deep copy differs from its source");
  }
  auto blob = write_resources_blob(copies, padding);
  require(blob.has_value(), "the writer rejects records");
  auto read_back = read_whole(*blob);
  require(read_back == records, "records read back differ from those written");
  auto again = write_resources_blob(read_back, padding);
  require(again.has_value() && *again == *blob, "writing read-back records changes the bytes");
}

} // namespace vivireve::packed::fuzzing
