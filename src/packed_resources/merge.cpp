#include "packed_resources/merge.h"

#include "packed_resources/field_table.h"

namespace vivireve::packed {
namespace {

template <class Value>
void replace_if_present(std::optional<Value>& target, std::optional<Value>&& other) {
  if (other) target = std::move(other);
}

Text owned(const Text& text) {
  return Text(text.to_owned());
}
Bytes owned(const Bytes& bytes) {
  return Bytes(bytes.to_owned());
}
RelativePath owned(const RelativePath& path) {
  return path.to_owned();
}

template <class Value> ResourceMap<Value> owned(const ResourceMap<Value>& map) {
  std::vector<typename ResourceMap<Value>::Item> items;
  items.reserve(map.size());
  for (const auto& [key, value] : map)
    items.emplace_back(owned(key), owned(value));
  return ResourceMap<Value>::from_items(std::move(items));
}

std::vector<Text> owned(const std::vector<Text>& names) {
  std::vector<Text> copies;
  copies.reserve(names.size());
  for (const Text& name : names)
    copies.push_back(owned(name));
  return copies;
}

template <class Value> std::optional<Value> owned(const std::optional<Value>& value) {
  if (!value) return std::nullopt;
  return owned(*value);
}

} // namespace

Status merge_resource_into(PackedResource& target, PackedResource&& other) {
  if (target.name != other.name) return fail("resource names must be identical to perform a merge");
  for (const auto& flag : detail::kFlagFields)
    target.*flag.member = target.*flag.member || other.*flag.member;
  for (const auto& field : detail::kBytesFields)
    replace_if_present(target.*field.member, std::move(other.*field.member));
  for (const auto& field : detail::kPathFields)
    replace_if_present(target.*field.member, std::move(other.*field.member));
  for (const auto& field : detail::kBytesMapFields)
    replace_if_present(target.*field.member, std::move(other.*field.member));
  for (const auto& field : detail::kPathMapFields)
    replace_if_present(target.*field.member, std::move(other.*field.member));
  replace_if_present(target.shared_library_dependency_names,
                     std::move(other.shared_library_dependency_names));
  return {};
}

PackedResource deep_copy_resource(const PackedResource& source) {
  PackedResource copy;
  copy.name = owned(source.name);
  for (const auto& flag : detail::kFlagFields)
    copy.*flag.member = source.*flag.member;
  for (const auto& field : detail::kBytesFields)
    copy.*field.member = owned(source.*field.member);
  for (const auto& field : detail::kPathFields)
    copy.*field.member = owned(source.*field.member);
  for (const auto& field : detail::kBytesMapFields)
    copy.*field.member = owned(source.*field.member);
  for (const auto& field : detail::kPathMapFields)
    copy.*field.member = owned(source.*field.member);
  copy.shared_library_dependency_names = owned(source.shared_library_dependency_names);
  return copy;
}

} // namespace vivireve::packed
