// The importer's index of packed resources by name, and what keeps the
// indexed bytes alive.
//
// Records indexed from a blob borrow its bytes: the executable's data (the
// caller's promise), a file mapping or a Python buffer export kept here. Every
// operation runs with the GIL held; the state has no lock of its own.
#pragma once

#include "binding/error.h"
#include "importer/mapped_file.h"
#include "packed_resources/resource.h"
#include "support/error.h"

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vivireve::importer {

using packed::ByteView;
using packed::PackedResource;
using Path = std::filesystem::path;

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

using ResourceIndex = std::unordered_map<std::string, PackedResource, NameHash, std::equal_to<>>;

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
  // Maps the file read-only and indexes it; the mapping is kept whenever any
  // record was read from it, also when indexing fails part-way.
  Status index_mapped_file(const Path& path);
  // Indexes the bytes of a Python buffer and holds its export; ValueError for
  // a malformed blob (the export is still held when records were read).
  py::PyResult<void> index_python_buffer(PyObject* object);
  // Names of CPython's built-in module table, flagged as built-in.
  Status index_builtin_extension_modules();
  // Names of CPython's frozen modules, flagged as frozen.
  Status index_frozen_modules();
  // Both of the above, built-in first.
  Status index_builtins_and_frozen();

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

  const PackedResource* find(std::string_view name) const;
  const ResourceIndex& resources() const { return resources_; }
  std::size_t kept_map_count() const { return kept_maps_.size(); }
  std::size_t kept_object_count() const { return kept_objects_.size(); }

private:
  // Indexes `blob`; `records_read` counts the records inserted or merged,
  // also when indexing fails later.
  Status index_blob(ByteView blob, std::size_t& records_read);
  Status flag_names(const std::vector<std::string>& names, bool PackedResource::*flag);

  Path current_exe_;
  Path origin_;
  ResourceIndex resources_;
  std::vector<HeldBuffer> kept_objects_;
  std::vector<MappedFile> kept_maps_;
};

} // namespace vivireve::importer
