#include "importer/python_resources.h"

#include "binding/conversions.h"
#include "binding/py_compat.h"
#include "packed_resources/merge.h"
#include "packed_resources/parser.h"
#include "packed_resources/writer.h"
#include "platform/os_str.h"
#include "platform/process.h"

#include <algorithm>

namespace vivireve::importer {
namespace {

bool sorted_by_name(const PackedResource* a, const PackedResource* b) {
  return packed::compare_bytes(a->name.view(), b->name.view()) < 0;
}

std::vector<const PackedResource*> sorted_records(const ResourceIndex& index) {
  std::vector<const PackedResource*> records;
  records.reserve(index.size());
  for (const auto& [name, record] : index)
    records.push_back(&record);
  std::sort(records.begin(), records.end(), sorted_by_name);
  return records;
}

// The name with every byte outside printable ASCII as \xNN, for messages.
std::string escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      text.push_back(c);
    } else {
      text.append("\\x").push_back(kHex[byte >> 4]);
      text.push_back(kHex[byte & 0xf]);
    }
  }
  return text;
}

// A path that would leave the origin folder whatever the origin: rooted at
// either slash, or on a drive ("C:").
bool is_absolute(const packed::RelativePath& path) {
  std::size_t count = path.unit_count();
  if (count == 0) return false;
  char16_t first = path.unit(0);
  if (first == u'/' || first == u'\\') return true;
  return count >= 2 && path.unit(1) == u':';
}

bool holds_nul(const packed::RelativePath& path) {
  for (std::size_t i = 0; i < path.unit_count(); ++i) {
    if (path.unit(i) == 0) return true;
  }
  return false;
}

Status check_relative_path(std::string_view name, const packed::RelativePath& path) {
  if (holds_nul(path)) {
    return fail("relative path of resource " + escaped(name) + " contains a NUL character");
  }
  if (is_absolute(path)) {
    return fail("relative path of resource " + escaped(name) + " is absolute: " + path.text());
  }
  return {};
}

// What every indexed record must hold: a UTF-8 name, so that listings can
// turn each name into text, and relative paths that stay under the origin and
// that the file system reads whole (a NUL would cut them short).
Status check_indexable(const PackedResource& record) {
  std::string_view name = record.name.view();
  if (!platform::is_valid_utf8(name)) {
    return fail("resource name is not valid UTF-8: " + escaped(name));
  }
  for (const auto* path :
       {&record.relative_path_module_source, &record.relative_path_module_bytecode,
        &record.relative_path_module_bytecode_opt1, &record.relative_path_module_bytecode_opt2,
        &record.relative_path_extension_module_shared_library}) {
    if (!*path) continue;
    if (auto s = check_relative_path(name, **path); !s) return s;
  }
  for (const auto* map :
       {&record.relative_path_package_resources, &record.relative_path_distribution_resources}) {
    if (!*map) continue;
    for (const auto& [key, path] : **map) {
      if (auto s = check_relative_path(name, path); !s) return s;
    }
  }
  return {};
}

} // namespace

// ---------------------------------------------------------------- HeldBuffer

py::PyResult<HeldBuffer> HeldBuffer::request(PyObject* object) {
  auto view = std::make_unique<Py_buffer>();
  if (PyObject_GetBuffer(object, view.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    return py::fetch_error();
  }
  HeldBuffer held(std::move(view));
  if (!py::holds_single_unsigned_bytes(*held.view_)) {
    return py::raise(PyExc_BufferError, "buffer items are not unsigned bytes");
  }
  return held;
}

HeldBuffer::HeldBuffer(HeldBuffer&& other) noexcept : view_(std::move(other.view_)) {}

HeldBuffer::~HeldBuffer() {
  if (view_) PyBuffer_Release(view_.get());
}

ByteView HeldBuffer::bytes() const {
  return {static_cast<const std::uint8_t*>(view_->buf), static_cast<std::size_t>(view_->len)};
}

// ------------------------------------------------------- PythonResourcesState

Result<PythonResourcesState> PythonResourcesState::from_executable() {
  auto exe = platform::current_exe();
  if (!exe) return fail("unable to obtain current executable");
  if (!exe->has_parent_path() || exe->parent_path() == *exe) {
    return fail("unable to get executable parent");
  }
  PythonResourcesState state;
  state.origin_ = exe->parent_path();
  state.current_exe_ = std::move(*exe);
  return state;
}

PythonResourcesState::~PythonResourcesState() {
  current_exe_.clear();
  origin_.clear();
  resources_.clear();
  kept_objects_.clear();
  kept_maps_.clear();
}

Status PythonResourcesState::index_blob(ByteView blob, std::size_t& records_read) {
  auto reader = packed::open_resources_reader(blob);
  if (!reader) return std::unexpected(reader.error());
  std::size_t wanted = resources_.size() + packed::advertised_resource_count(*reader);
  // Grow once for the whole blob, and only when the table could not take it.
  auto capacity = static_cast<double>(resources_.bucket_count()) * resources_.max_load_factor();
  if (static_cast<double>(wanted) > capacity) resources_.reserve(wanted);
  for (;;) {
    auto next = packed::read_next_resource(*reader);
    if (!next) return std::unexpected(next.error());
    if (!*next) return {};
    PackedResource& record = **next;
    if (auto checked = check_indexable(record); !checked) return checked;
    auto found = resources_.find(record.name.view());
    if (found == resources_.end()) {
      std::string key(record.name.view());
      resources_.emplace(std::move(key), std::move(record));
    } else if (auto merged = packed::merge_resource_into(found->second, std::move(record));
               !merged) {
      return merged;
    }
    ++records_read;
  }
}

Status PythonResourcesState::index_packed_blob(ByteView blob) {
  std::size_t records_read = 0;
  return index_blob(blob, records_read);
}

Status PythonResourcesState::index_mapped_file(const Path& path) {
  auto mapped = MappedFile::open(path);
  if (!mapped) return std::unexpected(mapped.error());
  std::size_t records_read = 0;
  Status indexed = index_blob(mapped->bytes(), records_read);
  // Records read before a fault point into the mapping: it stays.
  if (indexed || records_read > 0) kept_maps_.push_back(std::move(*mapped));
  return indexed;
}

py::PyResult<void> PythonResourcesState::index_python_buffer(PyObject* object) {
  auto held = HeldBuffer::request(object);
  if (!held) return std::unexpected(std::move(held.error()));
  std::size_t records_read = 0;
  Status indexed = index_blob(held->bytes(), records_read);
  if (indexed || records_read > 0) kept_objects_.push_back(std::move(*held));
  if (!indexed) return py::raise(PyExc_ValueError, indexed.error().message());
  return {};
}

Status PythonResourcesState::flag_names(const std::vector<std::string>& names,
                                        bool PackedResource::*flag) {
  for (const std::string& name : names) {
    if (!platform::is_valid_utf8(name)) return fail("");
    auto found = resources_.find(std::string_view(name));
    if (found != resources_.end()) {
      found->second.*flag = true;
      continue;
    }
    PackedResource record;
    record.name = name;
    record.*flag = true;
    resources_.emplace(name, std::move(record));
  }
  return {};
}

Status PythonResourcesState::index_builtin_extension_modules() {
  std::vector<std::string> names;
  for (const _inittab* entry = PyImport_Inittab; entry != nullptr && entry->name != nullptr;
       ++entry)
    names.emplace_back(entry->name);
  if (!flag_names(names, &PackedResource::is_builtin_extension_module)) {
    return fail("unable to parse PyImport_Inittab");
  }
  return {};
}

Status PythonResourcesState::index_frozen_modules() {
  auto names = py::compat::frozen_module_names();
  if (!names || !flag_names(*names, &PackedResource::is_frozen_module)) {
    return fail("unable to parse PyImport_FrozenModules");
  }
  return {};
}

Status PythonResourcesState::index_builtins_and_frozen() {
  if (auto s = index_builtin_extension_modules(); !s) return s;
  return index_frozen_modules();
}

Status PythonResourcesState::insert_resource(PackedResource record) {
  if (auto checked = check_indexable(record); !checked) return checked;
  std::string key(record.name.view());
  resources_.insert_or_assign(std::move(key), std::move(record));
  return {};
}

std::vector<PackedResource> PythonResourcesState::collect_indexed_resources() const {
  std::vector<PackedResource> copies;
  copies.reserve(resources_.size());
  for (const PackedResource* record : sorted_records(resources_))
    copies.push_back(packed::deep_copy_resource(*record));
  return copies;
}

Result<std::vector<std::uint8_t>>
PythonResourcesState::write_indexed_resources(bool ignore_builtin, bool ignore_frozen) const {
  std::vector<PackedResource> selected;
  for (const PackedResource* record : sorted_records(resources_)) {
    if (ignore_builtin && record->is_builtin_extension_module) continue;
    if (ignore_frozen && record->is_frozen_module) continue;
    // A shallow copy: borrowed values keep pointing into bytes the state keeps.
    selected.push_back(*record);
  }
  return packed::write_resources_blob(selected);
}

std::optional<ByteView> PythonResourcesState::find_memory_library(std::string_view name) const {
  const PackedResource* record = find(name);
  if (record == nullptr || !record->in_memory_shared_library) return std::nullopt;
  return record->in_memory_shared_library->view();
}

const PackedResource* PythonResourcesState::find(std::string_view name) const {
  auto found = resources_.find(name);
  return found == resources_.end() ? nullptr : &found->second;
}

} // namespace vivireve::importer
