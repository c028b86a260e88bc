#include "importer/python_resources.h"

#include "binding/conversions.h"
#include "binding/py_compat.h"
#include "binding/ref.h"
#include "packed_resources/field_table.h"
#include "packed_resources/merge.h"
#include "packed_resources/parser.h"
#include "packed_resources/writer.h"
#include "platform/os_str.h"
#include "platform/process.h"
#include "support/fatal.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

namespace vivireve::importer {
namespace {

constexpr std::uint32_t kNoSlot = 0;

// Eight bytes at a time: the index hashes every name of every blob at start-up,
// and std::hash costs several times as much on the short names it holds.
std::size_t hash_of(std::string_view name) {
  constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15;
  auto mix = [](std::uint64_t hash, std::uint64_t word) {
    return (std::rotl(hash, 23) ^ word) * kMultiplier;
  };
  std::uint64_t hash = name.size() * kMultiplier;
  std::size_t at = 0;
  for (; name.size() - at >= sizeof(std::uint64_t); at += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, name.data() + at, sizeof word);
    hash = mix(hash, word);
  }
  if (at < name.size()) {
    std::uint64_t word = 0;
    for (std::size_t shift = 0; at < name.size(); ++at, shift += 8)
      word |= std::uint64_t{static_cast<unsigned char>(name[at])} << shift;
    hash = mix(hash, word);
  }
  // The table masks the low bits, which the multiplications leave weakest.
  return static_cast<std::size_t>(hash ^ (hash >> 29));
}

// Records built for one call from Python live in capsules the call's entry
// scope keeps.
constexpr const char* kCallRecordName = "vivireve.call_record";

void release_call_record(PyObject* capsule) {
  std::unique_ptr<PackedResource> owned(
      static_cast<PackedResource*>(PyCapsule_GetPointer(capsule, kCallRecordName)));
}

// The bit of `flag`'s row in the flag table, as IndexEntry::flag_rows keeps it.
std::uint16_t flag_row_bit(bool PackedResource::*flag) {
  for (std::size_t row = 0; row < std::size(packed::detail::kFlagFields); ++row) {
    if (packed::detail::kFlagFields[row].member == flag)
      return static_cast<std::uint16_t>(1U << row);
  }
  fatal("flag without a row in the flag table");
}

bool sorted_by_name(const PackedResource* a, const PackedResource* b) {
  return packed::compare_bytes(a->name.view(), b->name.view()) < 0;
}

std::vector<const PackedResource*> sorted_records(const ResourceListing& listing) {
  std::vector<const PackedResource*> records;
  records.reserve(listing.size());
  for (const auto& [name, record] : listing)
    records.push_back(&record);
  std::sort(records.begin(), records.end(), sorted_by_name);
  return records;
}

// The name with every byte outside printable ASCII, and the double quote that
// encloses names in messages, as \xNN.
std::string escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\' && byte != '"') {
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
    return fail("relative path of resource \"" + escaped(name) + "\" contains a NUL character");
  }
  if (is_absolute(path)) {
    return fail("relative path of resource \"" + escaped(name) + "\" is absolute: " + path.text());
  }
  return {};
}

// What every indexed record must hold: a UTF-8 name, so that listings can
// turn each name into text, and relative paths that stay under the origin and
// that the file system reads whole (a NUL would cut them short).
Status check_name(std::string_view name) {
  if (!platform::is_valid_utf8(name)) {
    return fail("resource name is not valid UTF-8: " + escaped(name));
  }
  return {};
}

Status check_relative_paths(const PackedResource& record) {
  std::string_view name = record.name.view();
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

Status check_indexable(const PackedResource& record) {
  if (auto s = check_name(record.name.view()); !s) return s;
  return check_relative_paths(record);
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
  if (view_ && !py::thread_ending()) PyBuffer_Release(view_.get());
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
  entries_.clear();
  name_slots_.clear();
  blobs_.clear();
  value_starts_.clear();
  file_backed_.clear();
  kept_objects_.clear();
  kept_maps_.clear();
}

Status PythonResourcesState::index_blob(ByteView blob, std::size_t& records_read) {
  auto reader = packed::open_resources_reader(blob);
  if (!reader) return std::unexpected(reader.error());
  const std::size_t advertised = packed::advertised_resource_count(*reader);
  reserve_names(entries_.size() + advertised);
  // Most records hold a name and two values (source and bytecode).
  value_starts_.reserve(value_starts_.size() + 3 * advertised);
  const auto blob_index = static_cast<std::uint32_t>(blobs_.size());
  blobs_.push_back(std::make_unique<packed::PackedResourcesReader>(std::move(*reader)));
  Status indexed;
  for (;;) {
    auto next = packed::skim_next_resource(*blobs_.back(), value_starts_);
    if (!next) {
      indexed = std::unexpected(std::move(next.error()));
      break;
    }
    if (!*next) break;
    indexed = index_skimmed(blob_index, **next);
    if (!indexed) break;
    ++records_read;
  }
  // No entry locates a record in a blob none was read from.
  if (records_read == 0) blobs_.pop_back();
  return indexed;
}

Status PythonResourcesState::index_skimmed(std::uint32_t blob,
                                           const packed::RecordLocation& location) {
  if (auto s = check_name(location.name); !s) return s;
  IndexEntry entry{location, blob, hash_of(location.name), nullptr};
  // Paths are checked on the record, read for the check and not kept.
  if (location.has_relative_paths) {
    auto read = packed::read_resource_at(*blobs_[blob], location, value_starts_);
    if (!read) return fail("resource entry cannot be read again");
    if (auto s = check_relative_paths(*read); !s) return s;
  }
  reserve_names(entries_.size() + 1);
  const std::size_t at = slot_of(location.name, entry.hash);
  if (name_slots_[at] == kNoSlot) {
    place_entry(at, std::move(entry));
    return {};
  }
  PackedResource* existing = record_of(entries_[name_slots_[at] - 1]);
  PackedResource* added = record_of(entry);
  if (existing == nullptr || added == nullptr) return fail("resource entry cannot be read again");
  return packed::merge_resource_into(*existing, std::move(*added));
}

Status PythonResourcesState::index_packed_blob(ByteView blob) {
  std::size_t records_read = 0;
  return index_blob(blob, records_read);
}

Status PythonResourcesState::index_file_backed_blob(ByteView blob) {
  std::size_t records_read = 0;
  Status indexed = index_blob(blob, records_read);
  if (records_read > 0) file_backed_.push_back(blob);
  return indexed;
}

Status PythonResourcesState::index_mapped_file(const Path& path) {
  auto mapped = MappedFile::open(path);
  if (!mapped) return std::unexpected(mapped.error());
  return index_mapped_file(std::move(*mapped));
}

Status PythonResourcesState::index_mapped_file(MappedFile mapped) {
  std::size_t records_read = 0;
  Status indexed = index_blob(mapped.bytes(), records_read);
  // Records read before a fault point into the mapping: it stays.
  if (indexed || records_read > 0) {
    file_backed_.push_back(mapped.bytes());
    kept_maps_.push_back(std::move(mapped));
  }
  return indexed;
}

void PythonResourcesState::release_blob_pages() {
  for (ByteView blob : file_backed_)
    release_file_pages(blob);
  file_bytes_read_ = 0;
}

void PythonResourcesState::count_file_bytes_read(ByteView bytes) {
  // A page fault maps the cached pages around the faulting one too (64 KiB by
  // default), so reading a module's bytecode maps its neighbours' as well.
  // All the blobs' pages go at once every 256 KiB read: giving back each
  // module's pages right after it was read cost 3-4% more CPU time over many
  // imports (a system call each, and faults for neighbours read soon after),
  // and this way little more than that much stays mapped.
  constexpr std::size_t kReleaseEvery = 256 * 1024;
  if (!is_file_backed(bytes)) return;
  file_bytes_read_ += bytes.size();
  if (file_bytes_read_ >= kReleaseEvery) release_blob_pages();
}

bool PythonResourcesState::is_file_backed(ByteView bytes) const {
  std::less<> before;
  return std::any_of(file_backed_.begin(), file_backed_.end(), [&](ByteView blob) {
    return !before(bytes.data(), blob.data()) &&
           !before(blob.data() + blob.size(), bytes.data() + bytes.size());
  });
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

Status PythonResourcesState::flag_names(std::span<const std::string_view> names,
                                        bool PackedResource::*flag) {
  const std::uint16_t row_bit = flag_row_bit(flag);
  reserve_names(entries_.size() + names.size());
  for (std::string_view name : names) {
    if (!platform::is_valid_utf8(name)) return fail("");
    const std::size_t hash = hash_of(name);
    const std::size_t at = slot_of(name, hash);
    if (name_slots_[at] == kNoSlot) {
      IndexEntry entry{{}, IndexEntry::kFlaggedOnly, hash, nullptr, row_bit};
      entry.location.name = flagged_names_.emplace_back(name);
      place_entry(at, std::move(entry));
      continue;
    }
    IndexEntry& entry = entries_[name_slots_[at] - 1];
    if (!entry.record && entry.blob == IndexEntry::kFlaggedOnly) {
      entry.flag_rows |= row_bit;
      continue;
    }
    PackedResource* record = record_of(entry);
    if (record == nullptr) return fail("");
    record->*flag = true;
  }
  return {};
}

Status PythonResourcesState::index_builtin_extension_modules() {
  std::vector<std::string_view> names;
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
  if (!names) return fail("unable to parse PyImport_FrozenModules");
  const std::vector<std::string_view> views(names->begin(), names->end());
  if (!flag_names(views, &PackedResource::is_frozen_module)) {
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
  std::size_t hash = hash_of(record.name.view());
  if (auto found = entry_of(record.name.view(), hash)) {
    IndexEntry& entry = entries_[*found];
    // Into the record already built, where lookups may still point.
    if (entry.record) {
      *entry.record = std::move(record);
    } else {
      entry.record = std::make_unique<PackedResource>(std::move(record));
    }
    return {};
  }
  add_entry(IndexEntry{{}, 0, hash, std::make_unique<PackedResource>(std::move(record))});
  return {};
}

std::vector<PackedResource> PythonResourcesState::collect_indexed_resources() const {
  std::vector<PackedResource> copies;
  copies.reserve(entries_.size());
  for (const PackedResource* record : sorted_records(resources()))
    copies.push_back(packed::deep_copy_resource(*record));
  return copies;
}

Result<std::vector<std::uint8_t>>
PythonResourcesState::write_indexed_resources(bool ignore_builtin, bool ignore_frozen) const {
  std::vector<PackedResource> selected;
  for (const PackedResource* record : sorted_records(resources())) {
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
  auto found = entry_of(name, hash_of(name));
  return found ? looked_up(entries_[*found]) : nullptr;
}

const PackedResource* PythonResourcesState::looked_up(const IndexEntry& entry) const {
  if (entry.record || entry.blob == IndexEntry::kFlaggedOnly || !py::thread_holds_gil()) {
    return record_of(entry);
  }
  auto read = packed::read_resource_at(*blobs_[entry.blob], entry.location, value_starts_);
  if (!read) return nullptr;
  auto record = std::make_unique<PackedResource>(std::move(*read));
  py::Ref capsule =
      py::Ref::steal(PyCapsule_New(record.get(), kCallRecordName, release_call_record));
  if (!capsule) {
    // Kept for the state's life instead, as records outside a call are.
    PyErr_Clear();
    entry.record = std::move(record);
    return entry.record.get();
  }
  record.release(); // the capsule owns it now
  PyObject* kept = py::EntryScope::keep_until_exit(std::move(capsule));
  return static_cast<const PackedResource*>(PyCapsule_GetPointer(kept, kCallRecordName));
}

PackedResource* PythonResourcesState::record_of(const IndexEntry& entry) const {
  if (entry.record) return entry.record.get();
  if (entry.blob == IndexEntry::kFlaggedOnly) {
    auto record = std::make_unique<PackedResource>();
    record->name = std::string(entry.location.name);
    for (std::size_t row = 0; row < std::size(packed::detail::kFlagFields); ++row) {
      if ((entry.flag_rows & (1U << row)) != 0)
        (*record).*packed::detail::kFlagFields[row].member = true;
    }
    entry.record = std::move(record);
    return entry.record.get();
  }
  auto read = packed::read_resource_at(*blobs_[entry.blob], entry.location, value_starts_);
  if (!read) return nullptr;
  entry.record = std::make_unique<PackedResource>(std::move(*read));
  return entry.record.get();
}

std::size_t PythonResourcesState::slot_of(std::string_view name, std::size_t hash) const {
  const std::size_t mask = name_slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    std::uint32_t slot = name_slots_[at];
    if (slot == kNoSlot) return at;
    const IndexEntry& entry = entries_[slot - 1];
    if (entry.hash == hash && entry.name() == name) return at;
  }
}

std::optional<std::size_t> PythonResourcesState::entry_of(std::string_view name,
                                                          std::size_t hash) const {
  if (name_slots_.empty()) return std::nullopt;
  std::uint32_t slot = name_slots_[slot_of(name, hash)];
  if (slot == kNoSlot) return std::nullopt;
  return slot - 1;
}

void PythonResourcesState::add_entry(IndexEntry entry) {
  reserve_names(entries_.size() + 1);
  place_entry(slot_of(entry.name(), entry.hash), std::move(entry));
}

void PythonResourcesState::place_entry(std::size_t slot, IndexEntry entry) {
  entries_.push_back(std::move(entry));
  name_slots_[slot] = static_cast<std::uint32_t>(entries_.size());
}

void PythonResourcesState::grow_names(std::size_t count) {
  std::size_t size = 16;
  while (size < 2 * count)
    size *= 2;
  name_slots_.assign(size, kNoSlot);
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t at = entries_[i].hash & mask;
    while (name_slots_[at] != kNoSlot)
      at = (at + 1) & mask;
    name_slots_[at] = static_cast<std::uint32_t>(i + 1);
  }
  entries_.reserve(count);
}

// ------------------------------------------------------------ ResourceListing

void ResourceListing::Iterator::skip_unreadable() {
  for (; entry_ != end_; ++entry_) {
    current_ = state_->looked_up(*entry_);
    if (current_ != nullptr) return;
  }
}

ResourceListing::Iterator ResourceListing::begin() const {
  const IndexEntry* first = state_->entries_.data();
  return Iterator(state_, first, first + state_->entries_.size());
}

ResourceListing::Iterator ResourceListing::end() const {
  const IndexEntry* last = state_->entries_.data() + state_->entries_.size();
  return Iterator(state_, last, last);
}

std::size_t ResourceListing::size() const {
  return state_->entries_.size();
}

} // namespace vivireve::importer
