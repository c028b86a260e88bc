// The importer's index of packed resources by name, and what keeps the
// indexed bytes alive.
//
// Records indexed from a blob borrow its bytes: the executable's data (the
// caller's promise), a file mapping or a Python buffer export kept here.
// Indexing checks every record but builds none: the index keeps each name,
// borrowed from the blob, with where its record lies. A lookup or a listing
// made during a call from Python builds the record for that call only (the
// call's entry scope keeps it, and it goes when the call returns), so that a
// process holds no record per imported module; outside any call, and once a
// record is changed (merged, flagged, replaced), it is kept in the index.
// Every operation runs with the GIL held; the state has no lock of its own.
#pragma once

#include "binding/error.h"
#include "importer/mapped_file.h"
#include "packed_resources/parser.h"
#include "packed_resources/resource.h"
#include "support/error.h"

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vivireve::importer {

using packed::ByteView;
using packed::PackedResource;
using Path = std::filesystem::path;

// A buffer export held for the state's life: the exporter (a bytearray, say)
// cannot resize or free the bytes records point into. Released with the GIL.
class HeldBuffer {
public:
  // Requests a read-only, contiguous buffer of unsigned bytes. An object that
  // offers none passes its exception on; other item types give BufferError.
  static py::PyResult<HeldBuffer> request(PyObject* object);

  HeldBuffer(HeldBuffer&& other) noexcept;
  HeldBuffer& operator=(HeldBuffer&&) = delete;
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer(); // requires GIL

  ByteView bytes() const;
  PyObject* object() const { return view_->obj; }

private:
  explicit HeldBuffer(std::unique_ptr<Py_buffer> view) : view_(std::move(view)) {}
  std::unique_ptr<Py_buffer> view_;
};

class PythonResourcesState;

// One indexed name: its record once built, and where to read it until then.
struct IndexEntry {
  static constexpr std::uint32_t kFlaggedOnly = UINT32_MAX;

  std::string_view name() const { return record ? record->name.view() : location.name; }

  packed::RecordLocation location;
  // Which indexed blob `location` is in, when there is no record yet, or
  // kFlaggedOnly for a name that only built-in or frozen modules gave.
  std::uint32_t blob = 0;
  std::size_t hash = 0;
  // The record kept in the index: one changed by indexing, or built by a
  // lookup outside any call from Python. It stays at one address for the
  // state's life, so lookups can hand out pointers (a replacement is assigned
  // into it).
  mutable std::unique_ptr<PackedResource> record;
  // For kFlaggedOnly: the rows of the flag table its record is built with.
  std::uint16_t flag_rows = 0;
};

// Every indexed name with its record, in the order the names were indexed;
// walking builds the records not yet built.
class ResourceListing {
public:
  struct Item {
    std::string_view name;
    const PackedResource& record;
  };
  class Iterator {
  public:
    Item operator*() const { return {entry_->name(), *current_}; }
    Iterator& operator++() {
      ++entry_;
      skip_unreadable();
      return *this;
    }
    bool operator==(const Iterator& other) const { return entry_ == other.entry_; }

  private:
    friend class ResourceListing;
    Iterator(const PythonResourcesState* state, const IndexEntry* entry, const IndexEntry* end)
        : state_(state), entry_(entry), end_(end) {
      skip_unreadable();
    }
    void skip_unreadable();
    const PythonResourcesState* state_;
    const IndexEntry* entry_;
    const IndexEntry* end_;
    const PackedResource* current_ = nullptr;
  };

  explicit ResourceListing(const PythonResourcesState& state) : state_(&state) {}
  Iterator begin() const;
  Iterator end() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

private:
  const PythonResourcesState* state_;
};

class PythonResourcesState {
public:
  // No paths, an empty index, nothing kept.
  PythonResourcesState() = default;
  // The running executable and its folder, an empty index.
  static Result<PythonResourcesState> from_executable();

  PythonResourcesState(PythonResourcesState&&) noexcept = default;
  PythonResourcesState& operator=(PythonResourcesState&&) noexcept = default;
  PythonResourcesState(const PythonResourcesState&) = delete;
  PythonResourcesState& operator=(const PythonResourcesState&) = delete;
  // Paths, then the index, then the kept buffers, then the maps: records
  // never outlive the bytes they borrow.
  ~PythonResourcesState();

  const Path& current_exe() const { return current_exe_; }
  const Path& origin() const { return origin_; }
  void set_exe(Path exe) { current_exe_ = std::move(exe); }
  void set_origin(Path origin) { origin_ = std::move(origin); }

  // Indexes every record of `blob`, whose bytes must outlive the state. A
  // record of a name already indexed is merged into it. A record whose name
  // is not UTF-8, or whose relative path holds a NUL character or is
  // absolute, ends indexing with an error naming it. On error the records
  // read before the fault stay indexed.
  Status index_packed_blob(ByteView blob);
  // Indexes `blob` as above; it lies in read-only data of a file mapping
  // whose pages are never written (the executable's own), so its pages may be
  // given back (see release_file_pages).
  Status index_file_backed_blob(ByteView blob);
  // Maps the file read-only and indexes it; the mapping is kept whenever any
  // record was read from it, also when indexing fails part-way.
  Status index_mapped_file(const Path& path);
  // Indexes a file mapped already, under the same rule.
  Status index_mapped_file(MappedFile mapped);
  // Indexes the bytes of a Python buffer and holds its export; ValueError for
  // a malformed blob (the export is still held when records were read).
  py::PyResult<void> index_python_buffer(PyObject* object);
  // Names of CPython's built-in module table, flagged as built-in.
  Status index_builtin_extension_modules();
  // Names of CPython's frozen modules, flagged as frozen.
  Status index_frozen_modules();
  // Both of the above, built-in first.
  Status index_builtins_and_frozen();

  // Gives back the pages of every file-backed blob: those indexing touched
  // count no longer, and those read later are mapped again.
  void release_blob_pages();
  // Counts `bytes` as read (bytecode once unmarshalled, say) when they lie in
  // a file-backed blob, and gives back the blobs' pages every so many bytes
  // read; other memory is neither counted nor touched.
  void count_file_bytes_read(ByteView bytes);
  // Whether `bytes` lie wholly in a file-backed blob, whose pages may be given
  // back (release_file_pages) at any time.
  bool is_file_backed(ByteView bytes) const;

  // Puts `record` under its name, dropping whatever was there. Refuses, as
  // indexing a blob does, a name that is not UTF-8 and a relative path that
  // holds a NUL character or is absolute.
  Status insert_resource(PackedResource record);

  // Deep copies of every record, sorted by name bytewise.
  std::vector<PackedResource> collect_indexed_resources() const;
  // A new blob of the indexed records, sorted by name.
  Result<std::vector<std::uint8_t>> write_indexed_resources(bool ignore_builtin,
                                                            bool ignore_frozen) const;
  // The in-memory shared library of exactly `name`.
  std::optional<ByteView> find_memory_library(std::string_view name) const;

  // The record of `name`: valid until the running call from Python returns
  // (for the state's life when no call runs), or until the record is replaced.
  const PackedResource* find(std::string_view name) const;
  ResourceListing resources() const { return ResourceListing(*this); }
  std::size_t kept_map_count() const { return kept_maps_.size(); }
  std::size_t kept_object_count() const { return kept_objects_.size(); }

private:
  friend class ResourceListing;
  friend class ResourceListing::Iterator;

  // Indexes `blob`; `records_read` counts the records inserted or merged,
  // also when indexing fails later.
  Status index_blob(ByteView blob, std::size_t& records_read);
  Status index_skimmed(std::uint32_t blob, const packed::RecordLocation& location);
  // Sets `flag` on each name's record; a name no blob holds gets an entry
  // whose record is built, with its flags, at its first lookup.
  Status flag_names(std::span<const std::string_view> names, bool PackedResource::*flag);

  // The entry's record kept in the index, built from its blob when not yet
  // built; null when the blob no longer reads as it did when it was indexed.
  PackedResource* record_of(const IndexEntry& entry) const;
  // The entry's record for a lookup: the kept one when there is one, else
  // built for the running call only (see the file comment).
  const PackedResource* looked_up(const IndexEntry& entry) const;
  // Index into entries_ of `name`, or none.
  std::optional<std::size_t> entry_of(std::string_view name, std::size_t hash) const;
  // The slot of the name table that holds `name`, or the free slot where it
  // would go. The table must have room.
  std::size_t slot_of(std::string_view name, std::size_t hash) const;
  // Adds an entry whose name the index does not hold yet.
  void add_entry(IndexEntry entry);
  // Adds it at `slot`, the free slot slot_of gave for its name.
  void place_entry(std::size_t slot, IndexEntry entry);
  // Room in the name table for `count` entries in all, growing it once for a
  // whole blob and only when it could not take them.
  void reserve_names(std::size_t count) {
    if (2 * count > name_slots_.size()) grow_names(count);
  }
  void grow_names(std::size_t count);

  Path current_exe_;
  Path origin_;
  std::vector<IndexEntry> entries_;
  // Open addressing over entries_: each slot is an entry's index plus one, or
  // 0 when free; at most half of the slots are used.
  std::vector<std::uint32_t> name_slots_;
  // The indexed blobs' readers (their section tables locate records) and the
  // starts of every skimmed record's values.
  std::vector<std::unique_ptr<packed::PackedResourcesReader>> blobs_;
  std::vector<packed::SectionStart> value_starts_;
  std::vector<HeldBuffer> kept_objects_;
  std::vector<MappedFile> kept_maps_;
  // The indexed blobs whose pages are a file's (the executable's read-only
  // data, kept maps): the only memory whose pages are ever given back.
  std::vector<ByteView> file_backed_;
  // Bytes read from them since their pages were last given back.
  std::size_t file_bytes_read_ = 0;
  // Names of flagged-only entries, which borrow them; a deque never moves them.
  std::deque<std::string> flagged_names_;
};

} // namespace vivireve::importer
