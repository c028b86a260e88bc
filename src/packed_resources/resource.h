// One resource record of a packed resources blob, and the value types it holds.
//
// A record read from a blob borrows its values from the blob's bytes, which
// must outlive it; a record built in memory, or copied with
// `deep_copy_resource`, owns every value.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vivireve::packed {

using ByteView = std::span<const std::uint8_t>;

// Bytewise comparison of two one-byte element ranges (text compares unsigned).
template <class A, class B> std::strong_ordering compare_bytes(const A& a, const B& b) {
  std::size_t common = std::min(a.size(), b.size());
  int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (order != 0) return order < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

// A value that either borrows from a blob or owns its storage.
template <class View, class Owned> class BorrowedOrOwned {
public:
  BorrowedOrOwned() = default;
  // Owning is what records built in memory do, so it is the implicit form.
  BorrowedOrOwned(Owned owned) : value_(std::move(owned)) {}

  static BorrowedOrOwned borrow(View view) {
    BorrowedOrOwned value;
    value.value_ = view;
    return value;
  }

  View view() const {
    return std::visit([](const auto& held) { return View(held); }, value_);
  }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  bool is_borrowed() const { return std::holds_alternative<View>(value_); }
  Owned to_owned() const {
    View held = view();
    return Owned(held.begin(), held.end());
  }

  friend bool operator==(const BorrowedOrOwned& a, const BorrowedOrOwned& b) {
    return compare_bytes(a.view(), b.view()) == 0;
  }
  friend std::strong_ordering operator<=>(const BorrowedOrOwned& a, const BorrowedOrOwned& b) {
    return compare_bytes(a.view(), b.view());
  }

private:
  std::variant<View, Owned> value_;
};

// UTF-8 text (names, keys, dependency names); compared bytewise, not validated.
using Text = BorrowedOrOwned<std::string_view, std::string>;
// Raw bytes (payloads, and the 8-bit file-data path).
using Bytes = BorrowedOrOwned<ByteView, std::vector<std::uint8_t>>;

// A path relative to the origin folder, held losslessly as UTF-16 code units
// (they need not be valid Unicode). A path read from a blob borrows its
// little-endian bytes; conversion happens only when the path is used.
class RelativePath {
public:
  RelativePath() = default;
  RelativePath(std::u16string units) : value_(std::move(units)) {}

  // Borrows UTF-16LE bytes; an odd final byte is not part of the path.
  static RelativePath borrow_utf16le(ByteView bytes);
  // UTF-8 text; encoded surrogates are kept as lone units, invalid bytes become U+FFFD.
  static RelativePath from_utf8(std::string_view text);

  std::size_t unit_count() const;
  char16_t unit(std::size_t index) const;
  std::u16string units() const;
  std::size_t utf16_byte_length() const { return 2 * unit_count(); }
  bool is_borrowed() const { return std::holds_alternative<ByteView>(value_); }
  // The borrowed UTF-16LE bytes; empty for an owned path.
  ByteView borrowed_utf16le() const {
    const auto* bytes = std::get_if<ByteView>(&value_);
    return bytes ? *bytes : ByteView{};
  }
  RelativePath to_owned() const { return RelativePath(units()); }

  // Appends the UTF-16LE code units.
  void append_utf16le(std::vector<std::uint8_t>& out) const;
  // Unicode text as UTF-8, every unpaired surrogate replaced by U+FFFD.
  std::string text() const;
  // The text with backslashes as "/", as a native relative path.
  std::filesystem::path native() const;
  std::filesystem::path joined_to(const std::filesystem::path& origin) const {
    return origin / native();
  }

  friend bool operator==(const RelativePath& a, const RelativePath& b);

private:
  std::variant<ByteView, std::u16string> value_;
};

// A map with unique text keys, iterated in bytewise key order.
template <class Value> class ResourceMap {
public:
  using Item = std::pair<Text, Value>;

  ResourceMap() = default;

  // Takes items in the order they were read; a later item replaces an earlier
  // one with the same key.
  static ResourceMap from_items(std::vector<Item> items) {
    ResourceMap map;
    map.items_ = std::move(items);
    map.sort_keeping_last();
    return map;
  }

  void insert_or_assign(Text key, Value value) {
    auto at = lower_bound(items_, key.view());
    if (at != items_.end() && at->first.view() == key.view()) {
      at->second = std::move(value);
      return;
    }
    items_.insert(at, Item(std::move(key), std::move(value)));
  }

  const Value* find(std::string_view key) const {
    auto at = lower_bound(items_, key);
    return at != items_.end() && at->first.view() == key ? &at->second : nullptr;
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  friend bool operator==(const ResourceMap&, const ResourceMap&) = default;

private:
  template <class Items> static auto lower_bound(Items& items, std::string_view key) {
    return std::partition_point(items.begin(), items.end(), [&](const Item& item) {
      return compare_bytes(item.first.view(), key) < 0;
    });
  }

  void sort_keeping_last();

  std::vector<Item> items_;
};

using BytesMap = ResourceMap<Bytes>;
using PathMap = ResourceMap<RelativePath>;

// Fields in the order of their field codes (0x03 to 0x1e).
struct PackedResource {
  Text name;
  bool is_package = false;
  bool is_namespace_package = false;
  std::optional<Bytes> in_memory_source;
  std::optional<Bytes> in_memory_bytecode;
  std::optional<Bytes> in_memory_bytecode_opt1;
  std::optional<Bytes> in_memory_bytecode_opt2;
  std::optional<Bytes> in_memory_extension_module_shared_library;
  std::optional<BytesMap> in_memory_package_resources;
  std::optional<BytesMap> in_memory_distribution_resources;
  std::optional<Bytes> in_memory_shared_library;
  std::optional<std::vector<Text>> shared_library_dependency_names;
  std::optional<RelativePath> relative_path_module_source;
  std::optional<RelativePath> relative_path_module_bytecode;
  std::optional<RelativePath> relative_path_module_bytecode_opt1;
  std::optional<RelativePath> relative_path_module_bytecode_opt2;
  std::optional<RelativePath> relative_path_extension_module_shared_library;
  std::optional<PathMap> relative_path_package_resources;
  std::optional<PathMap> relative_path_distribution_resources;
  bool is_module = false;
  bool is_builtin_extension_module = false;
  bool is_frozen_module = false;
  bool is_extension_module = false;
  bool is_shared_library = false;
  bool flag_1b = false;
  bool flag_1c = false;
  std::optional<Bytes> embedded_file_data;
  // Raw 8-bit text, not UTF-16.
  std::optional<Bytes> file_data_relative_path;

  friend bool operator==(const PackedResource&, const PackedResource&) = default;
};

template <class Value> void ResourceMap<Value>::sort_keeping_last() {
  auto key_less = [](const Item& a, const Item& b) {
    return compare_bytes(a.first.view(), b.first.view()) < 0;
  };
  // Blobs from our writer are already in order; only disorder costs a sort.
  if (std::adjacent_find(items_.begin(), items_.end(), [&](const Item& a, const Item& b) {
        return !key_less(a, b);
      }) == items_.end())
    return;
  std::stable_sort(items_.begin(), items_.end(), key_less);
  // Of each run of equal keys keep the last item: the one read last.
  auto out = items_.begin();
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    auto next = std::next(it);
    if (next != items_.end() && !key_less(*it, *next)) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  items_.erase(out, items_.end());
}

} // namespace vivireve::packed
