#include "importer/module_lookup.h"

#include "binding/calls.h"
#include "binding/class_frame.h"
#include "binding/conversions.h"
#include "platform/filesystem.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <sys/stat.h>

namespace vivireve::importer {
namespace {

using packed::Bytes;
using packed::RelativePath;
using py::bytes_object;
using py::path_to_str;
using py::PyError;
using py::PyResult;
using py::Ref;
using py::calls::call_method;
using py::calls::import;
using py::calls::read_and_close;

constexpr std::string_view kInitSuffix = ".__init__";

const std::optional<Bytes>& memory_bytecode(const PackedResource& record, std::uint8_t level) {
  if (level == 1) return record.in_memory_bytecode_opt1;
  if (level == 2) return record.in_memory_bytecode_opt2;
  return record.in_memory_bytecode;
}

const std::optional<RelativePath>& bytecode_path(const PackedResource& record, std::uint8_t level) {
  if (level == 1) return record.relative_path_module_bytecode_opt1;
  if (level == 2) return record.relative_path_module_bytecode_opt2;
  return record.relative_path_module_bytecode;
}

// OSError(2, message, path): CPython makes it a FileNotFoundError.
PyError not_found(const char* message, PyObject* path) {
  return error_with_args(PyExc_OSError, Ref::steal(Py_BuildValue("(isO)", 2, message, path)));
}

// An io.FileIO reading the open file, which it closes from now on, named
// `name`.
PyResult<Ref> file_io(platform::FileDescriptor file, PyObject* name) {
  auto io = import("io");
  if (!io) return io;
  auto stream =
      py::checked(PyObject_CallMethod(io->get(), "FileIO", "isO", file.get(), "r", Py_True));
  if (!stream) return stream;
  static_cast<void>(file.release()); // the stream closes it now
  if (PyObject_SetAttrString(stream->get(), "name", name) != 0) return py::fetch_error();
  return stream;
}

// An open, unread io.FileIO of a regular file, named by its path. Failing to
// open it is the OSError open() raises; anything but a regular file is
// refused before it is read (a FIFO would block the reader for ever).
PyResult<Ref> open_file_io(const Path& path) {
  auto text = path_to_str(path);
  if (!text) return text;
  auto file = platform::open_regular_file(path.native());
  if (!file) {
    const platform::OpenFailure& failure = file.error();
    if (failure.step != platform::OpenFailure::Step::NotRegular || failure.type == S_IFDIR) {
      errno = failure.step == platform::OpenFailure::Step::NotRegular ? EISDIR : failure.code;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, text->get());
      return py::fetch_error();
    }
    PyErr_Format(PyExc_OSError, "not a regular file: %R", text->get());
    return py::fetch_error();
  }
  return file_io(std::move(*file), text->get());
}

// Path components; either slash separates them, a leading root is one of them.
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> parts;
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// The components of `path` after `base`, or nothing when `base` is not a
// prefix of it component by component.
std::optional<std::vector<std::string>> strip_base(const std::vector<std::string>& path,
                                                   const Path& base) {
  if (base.empty()) return std::nullopt;
  std::vector<std::string> prefix = components_of(base.native());
  if (prefix.size() > path.size() || !std::equal(prefix.begin(), prefix.end(), path.begin())) {
    return std::nullopt;
  }
  return std::vector<std::string>(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                                  path.end());
}

std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to,
                 char separator) {
  std::string joined;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) joined += separator;
    joined += parts[i];
  }
  return joined;
}

std::string as_folder_prefix(std::string_view name) {
  std::string prefix(name);
  std::replace(prefix.begin(), prefix.end(), '\\', '/');
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return prefix;
}

// Visits the keys of a record's two maps of one kind (package data or
// distribution files), in memory first.
template <class Visit>
void for_each_key(const std::optional<packed::BytesMap>& in_memory,
                  const std::optional<packed::PathMap>& on_file, Visit visit) {
  if (in_memory) {
    for (const auto& item : *in_memory)
      visit(item.first.view());
  }
  if (on_file) {
    for (const auto& item : *on_file)
      visit(item.first.view());
  }
}

template <class Visit> void for_each_data_name(const PackedResource& record, Visit visit) {
  for_each_key(record.in_memory_package_resources, record.relative_path_package_resources, visit);
}

bool maps_have_folder(const std::optional<packed::BytesMap>& in_memory,
                      const std::optional<packed::PathMap>& on_file, std::string_view name) {
  const std::string prefix = as_folder_prefix(name);
  bool found = false;
  for_each_key(in_memory, on_file,
               [&](std::string_view key) { found = found || key.starts_with(prefix); });
  return found;
}

std::vector<std::string> list_maps_folder(const std::optional<packed::BytesMap>& in_memory,
                                          const std::optional<packed::PathMap>& on_file,
                                          std::string_view name) {
  const std::string prefix = name.empty() ? std::string() : as_folder_prefix(name);
  std::set<std::string> kept;
  for_each_key(in_memory, on_file, [&](std::string_view key) {
    if (!key.starts_with(prefix)) return;
    // A deeper key names a folder inside this one, listed as a folder is.
    std::string_view rest = key.substr(prefix.size());
    if (!rest.empty()) kept.emplace(rest.substr(0, rest.find('/')));
  });
  return {kept.begin(), kept.end()};
}

// get_data of a path below the origin: the package data file stored there.
// The path is <install prefix>/<package folders>/<resource>; every split of
// it into the three is tried, and a record's file is served only when its
// stored path is the very path asked for.
PyResult<Ref> read_file_data_by_path(const PythonResourcesState& state,
                                     const std::vector<std::string>& parts,
                                     const std::vector<std::string>& rest, PyObject* path) {
  for (std::size_t prefix = 0; prefix + 1 < rest.size(); ++prefix) {
    for (std::size_t k = rest.size() - 1; k > prefix; --k) {
      const PackedResource* record = state.find(join(rest, prefix, k, '.'));
      if (record == nullptr || !record->relative_path_package_resources) continue;
      const auto* relative =
          record->relative_path_package_resources->find(join(rest, k, rest.size(), '/'));
      if (relative == nullptr) continue;
      Path file = relative->joined_to(state.origin());
      if (components_of(file.native()) != parts) continue;
      auto opened = open_file_io(file);
      if (!opened) return opened;
      return read_and_close(std::move(*opened));
    }
  }
  return std::unexpected(not_found("resource not known", path));
}

// The regular file `text` names once the kernel resolves it (links and ".."
// parts followed), when it lies below the origin, as an open file object:
// get_data reads such a file as CPython's file loader would (a module's own
// source, say), and nothing outside the origin. Nothing when there is no
// such file.
PyResult<std::optional<Ref>> open_existing_file_below_origin(const PythonResourcesState& state,
                                                             std::string_view text,
                                                             PyObject* path) {
  if (state.origin().empty()) return std::optional<Ref>();
  std::error_code failed;
  const Path file = std::filesystem::canonical(Path(text), failed);
  if (failed) return std::optional<Ref>();
  const Path origin = std::filesystem::canonical(state.origin(), failed);
  if (failed) return std::optional<Ref>();
  auto below = strip_base(components_of(file.native()), origin);
  if (!below || below->empty()) return std::optional<Ref>();
  auto opened = platform::open_regular_file_beneath(origin.native(),
                                                    file.lexically_relative(origin).native());
  if (!opened) {
    // Gone, led out of the origin meanwhile, or no regular file: no such
    // file there.
    const platform::OpenFailure& failure = opened.error();
    if (failure.step == platform::OpenFailure::Step::NotRegular || failure.code == ENOENT ||
        failure.code == ENOTDIR || failure.code == EXDEV || failure.code == ELOOP) {
      return std::optional<Ref>();
    }
    errno = failure.code;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    return py::fetch_error();
  }
  auto stream = file_io(std::move(*opened), path);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return std::optional<Ref>(std::move(*stream));
}

} // namespace

PyError import_error(const std::string& message, std::string_view name) {
  auto text = py::checked(PyUnicode_DecodeUTF8(
      message.data(), static_cast<Py_ssize_t>(message.size()), "surrogateescape"));
  if (!text) return std::move(text.error());
  auto module = py::to_python(name);
  if (!module) return std::move(module.error());
  return error_with_args(PyExc_ImportError,
                         Ref::steal(PyTuple_Pack(2, text->get(), module->get())));
}

PyError error_with_args(PyObject* type, Ref args) {
  if (!args) return PyError::fetch();
  Ref instance = Ref::steal(PyObject_Call(type, args.get(), nullptr));
  if (!instance) return PyError::fetch();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
  return PyError::fetch();
}

bool has_code_for_level(const PackedResource& record, std::uint8_t level) {
  if (record.in_memory_source || record.relative_path_module_source) return true;
  return memory_bytecode(record, level).has_value() || bytecode_path(record, level).has_value();
}

std::optional<ModuleEntryRef> lookup_module_entry(const PythonResourcesState& state,
                                                  std::string_view name, std::uint8_t level) {
  if (name.size() >= kInitSuffix.size() && name.ends_with(kInitSuffix)) {
    name.remove_suffix(kInitSuffix.size());
  }
  const PackedResource* record = state.find(name);
  if (record == nullptr) return std::nullopt;
  EntryKind kind;
  if (record->is_builtin_extension_module) {
    kind = EntryKind::Builtin;
  } else if (record->is_frozen_module) {
    kind = EntryKind::Frozen;
  } else if (record->is_extension_module) {
    kind = EntryKind::Extension;
  } else if (record->is_module && has_code_for_level(*record, level)) {
    kind = EntryKind::PythonModule;
  } else {
    return std::nullopt;
  }
  return ModuleEntryRef{record, &state.current_exe(), &state.origin(), kind, record->is_package};
}

std::optional<Path> module_origin_path(const ModuleEntryRef& entry) {
  const std::optional<RelativePath>* relative = nullptr;
  if (entry.kind == EntryKind::PythonModule) {
    relative = &entry.resource->relative_path_module_source;
  } else if (entry.kind == EntryKind::Extension) {
    relative = &entry.resource->relative_path_extension_module_shared_library;
  }
  if (relative == nullptr || !*relative) return std::nullopt;
  return (*relative)->joined_to(*entry.origin);
}

PyResult<Ref> build_module_spec(const ModuleEntryRef& entry, PyObject* module_spec_type,
                                PyObject* finder, std::uint8_t level) {
  // Everything the spec needs is taken from the record before ModuleSpec and
  // its property setters run: they are Python code.
  const PackedResource& record = *entry.resource;
  const bool is_package = entry.is_package;
  std::optional<Path> origin = module_origin_path(entry);
  std::optional<Path> cached;
  if (entry.kind == EntryKind::PythonModule) {
    if (const auto& relative = bytecode_path(record, level)) {
      cached = relative->joined_to(*entry.origin);
    }
  }
  std::optional<Path> search_location;
  if (is_package) {
    if (origin && origin->has_parent_path()) {
      search_location = origin->parent_path();
    } else {
      // The executable path with the dotted parts of the name appended.
      Path location = *entry.current_exe;
      std::string_view name = record.name.view();
      std::size_t start = 0;
      while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        location /= std::string(name.substr(start, dot - start));
        start = dot + 1;
      }
      search_location = std::move(location);
    }
  }
  auto name = py::to_python(record.name.view());
  if (!name) return name;

  // A package's search locations are set below, replacing the empty list
  // ModuleSpec would make for is_package=True: no keyword is needed for it.
  Ref keywords;
  std::optional<Ref> origin_text;
  if (origin) {
    auto text = path_to_str(*origin);
    if (!text) return text;
    keywords = Ref::steal(PyDict_New());
    if (!keywords || PyDict_SetItemString(keywords.get(), "origin", text->get()) != 0) {
      return py::fetch_error();
    }
    origin_text = std::move(*text);
  }
  Ref args = Ref::steal(PyTuple_Pack(2, name->get(), finder));
  if (!args) return py::fetch_error();
  auto spec = py::checked(PyObject_Call(module_spec_type, args.get(), keywords.get()));
  if (!spec) return spec;
  if (origin && PyObject_SetAttrString(spec->get(), "has_location", Py_True) != 0) {
    return py::fetch_error();
  }
  if (cached) {
    auto text = path_to_str(*cached);
    if (!text) return text;
    if (PyObject_SetAttrString(spec->get(), "cached", text->get()) != 0) return py::fetch_error();
  }
  if (search_location) {
    auto text = path_to_str(*search_location);
    if (!text) return text;
    Ref locations = Ref::steal(PyList_New(1));
    if (!locations) return py::fetch_error();
    PyList_SET_ITEM(locations.get(), 0, text->release());
    if (PyObject_SetAttrString(spec->get(), "submodule_search_locations", locations.get()) != 0) {
      return py::fetch_error();
    }
  }
  return spec;
}

namespace {

// The module's source as a new bytes object, or nothing without source.
PyResult<std::optional<Ref>> load_source_bytes(const ModuleEntryRef& entry) {
  const PackedResource& record = *entry.resource;
  if (record.in_memory_source) {
    auto bytes = bytes_object(record.in_memory_source->view());
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::optional<Ref>(std::move(*bytes));
  }
  if (!record.relative_path_module_source) return std::optional<Ref>();
  Path path = record.relative_path_module_source->joined_to(*entry.origin);
  auto data = read_whole_file(path);
  if (!data) {
    return std::unexpected(import_error("error reading module source from " + path.native() + ": " +
                                            data.error().message(),
                                        record.name.view()));
  }
  auto bytes = bytes_object(*data);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<Ref>(std::move(*bytes));
}

} // namespace

PyResult<std::optional<Ref>> load_source_text(const ModuleEntryRef& entry, PyObject* decode_source,
                                              PyObject* io_module) {
  auto source = load_source_bytes(entry);
  if (!source || !*source) return source;
  // From here on the record is not touched: decode_source is Python code.
  auto text = py::checked(
      PyObject_CallFunctionObjArgs(decode_source, io_module, (*source)->get(), nullptr));
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<Ref>(std::move(*text));
}

PyResult<std::optional<Ref>> load_module_bytecode(const ModuleEntryRef& entry, std::uint8_t level) {
  const PackedResource& record = *entry.resource;
  if (const auto& in_memory = memory_bytecode(record, level)) {
    packed::ByteView bytes = in_memory->view();
    if (!in_memory->is_borrowed()) {
      // Owned bytes die with their record, which Python code may replace while
      // the caller still holds the result: hand out a copy.
      auto copy = bytes_object(bytes);
      if (!copy) return std::unexpected(std::move(copy.error()));
      return std::optional<Ref>(std::move(*copy));
    }
    // Borrowed bytes live as long as the state's kept storage.
    char* start = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    auto view = py::checked(
        PyMemoryView_FromMemory(start, static_cast<Py_ssize_t>(bytes.size()), PyBUF_READ));
    if (!view) return std::unexpected(std::move(view.error()));
    return std::optional<Ref>(std::move(*view));
  }
  if (const auto& relative = bytecode_path(record, level)) {
    Path path = relative->joined_to(*entry.origin);
    auto data = read_whole_file(path);
    if (!data) {
      return std::unexpected(import_error("error reading bytecode from " + path.native() + ": " +
                                              data.error().message(),
                                          record.name.view()));
    }
    constexpr std::size_t kHeader = 16;
    if (data->size() < kHeader) {
      return std::unexpected(
          PyError(PyExc_ImportError, "bytecode file does not contain enough data"));
    }
    auto bytes = bytes_object(packed::ByteView(*data).subspan(kHeader));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::optional<Ref>(std::move(*bytes));
  }
  auto name = py::to_python(record.name.view());
  if (!name) return std::unexpected(std::move(name.error()));
  auto source = load_source_bytes(entry);
  if (!source || !*source) return source;
  // compile() reads the bytes as CPython reads a source file (coding cookie,
  // byte order mark, any newline convention) without importing Python code:
  // at start-up the modules that decoding source in Python needs (tokenize,
  // the codecs) may themselves be compiled from source here.
  auto builtins = import("builtins");
  if (!builtins) return std::unexpected(std::move(builtins.error()));
  auto code = py::checked(PyObject_CallMethod(builtins->get(), "compile", "OOs", (*source)->get(),
                                              name->get(), "exec"));
  if (!code) return std::unexpected(std::move(code.error()));
  auto marshal = import("marshal");
  if (!marshal) return std::unexpected(std::move(marshal.error()));
  auto dumped = call_method(marshal->get(), "dumps", {code->get()});
  if (!dumped) return std::unexpected(std::move(dumped.error()));
  return std::optional<Ref>(std::move(*dumped));
}

PyResult<Ref> read_data_by_path(const PythonResourcesState& state, std::string_view text,
                                PyObject* path) {
  // A file lookup would see only the part before a NUL, and name another
  // file: refused as open() refuses it.
  if (text.find('\0') != std::string_view::npos) {
    return py::raise(PyExc_ValueError, "embedded null byte");
  }
  std::vector<std::string> parts = components_of(text);
  auto rest = strip_base(parts, state.current_exe());
  if (!rest) {
    if (auto below_origin = strip_base(parts, state.origin())) {
      auto recorded = read_file_data_by_path(state, parts, *below_origin, path);
      if (recorded || !recorded.error().matches(PyExc_FileNotFoundError)) return recorded;
    }
    auto opened = open_existing_file_below_origin(state, text, path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (*opened) return read_and_close(std::move(**opened));
    return std::unexpected(not_found("resource not known", path));
  }
  if (rest->size() < 2) {
    return std::unexpected(not_found("illegal resource name: missing package component", path));
  }
  for (std::size_t k = rest->size() - 1; k >= 1; --k) {
    const PackedResource* record = state.find(join(*rest, 0, k, '.'));
    if (record == nullptr) continue;
    std::string resource = join(*rest, k, rest->size(), '/');
    if (record->in_memory_package_resources) {
      if (const auto* data = record->in_memory_package_resources->find(resource)) {
        return bytes_object(data->view());
      }
    }
    return std::unexpected(not_found("resource not known", path));
  }
  return std::unexpected(not_found("resource not known", path));
}

PyResult<std::optional<Ref>> open_package_resource(const PythonResourcesState& state,
                                                   std::string_view package,
                                                   std::string_view resource) {
  const PackedResource* record = state.find(package);
  if (record == nullptr) return std::optional<Ref>();
  if (record->in_memory_package_resources) {
    if (const auto* data = record->in_memory_package_resources->find(resource)) {
      auto bytes = bytes_object(data->view());
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      auto io = import("io");
      if (!io) return std::unexpected(std::move(io.error()));
      auto stream = call_method(io->get(), "BytesIO", {bytes->get()});
      if (!stream) return std::unexpected(std::move(stream.error()));
      return std::optional<Ref>(std::move(*stream));
    }
  }
  if (record->relative_path_package_resources) {
    if (const auto* relative = record->relative_path_package_resources->find(resource)) {
      auto file = open_file_io(relative->joined_to(state.origin()));
      if (!file) return std::unexpected(std::move(file.error()));
      return std::optional<Ref>(std::move(*file));
    }
  }
  return std::optional<Ref>();
}

bool has_package_resource(const PythonResourcesState& state, std::string_view package,
                          std::string_view resource) {
  const PackedResource* record = state.find(package);
  if (record == nullptr) return false;
  return (record->in_memory_package_resources &&
          record->in_memory_package_resources->find(resource) != nullptr) ||
         (record->relative_path_package_resources &&
          record->relative_path_package_resources->find(resource) != nullptr);
}

std::vector<std::string> package_resource_names(const PythonResourcesState& state,
                                                std::string_view package) {
  std::set<std::string> names;
  if (const PackedResource* record = state.find(package)) {
    for_each_data_name(*record, [&](std::string_view name) { names.emplace(name); });
  }
  return {names.begin(), names.end()};
}

bool package_resource_is_dir(const PythonResourcesState& state, std::string_view package,
                             std::string_view name) {
  const PackedResource* record = state.find(package);
  if (record == nullptr) return false;
  return maps_have_folder(record->in_memory_package_resources,
                          record->relative_path_package_resources, name);
}

std::vector<std::string> list_package_resource_dir(const PythonResourcesState& state,
                                                   std::string_view package,
                                                   std::string_view name) {
  const PackedResource* record = state.find(package);
  if (record == nullptr) return {};
  return list_maps_folder(record->in_memory_package_resources,
                          record->relative_path_package_resources, name);
}

Result<std::optional<DistributionFile>> read_distribution_file(const PythonResourcesState& state,
                                                               std::string_view package,
                                                               std::string_view name) {
  const PackedResource* record = state.find(package);
  if (record == nullptr) return std::optional<DistributionFile>();
  if (record->in_memory_distribution_resources) {
    if (const auto* data = record->in_memory_distribution_resources->find(name)) {
      return std::optional<DistributionFile>(DistributionFile{data->view(), {}});
    }
  }
  if (record->relative_path_distribution_resources) {
    if (const auto* relative = record->relative_path_distribution_resources->find(name)) {
      auto data = read_whole_file(relative->joined_to(state.origin()));
      if (!data) return std::unexpected(std::move(data.error()));
      return std::optional<DistributionFile>(DistributionFile{{}, std::move(*data)});
    }
  }
  return std::optional<DistributionFile>();
}

bool distribution_resource_is_dir(const PythonResourcesState& state, std::string_view package,
                                  std::string_view name) {
  const PackedResource* record = state.find(package);
  if (record == nullptr) return false;
  return maps_have_folder(record->in_memory_distribution_resources,
                          record->relative_path_distribution_resources, name);
}

std::vector<std::string> list_distribution_resource_dir(const PythonResourcesState& state,
                                                        std::string_view package,
                                                        std::string_view name) {
  const PackedResource* record = state.find(package);
  if (record == nullptr) return {};
  return list_maps_folder(record->in_memory_distribution_resources,
                          record->relative_path_distribution_resources, name);
}

bool is_direct_child(std::string_view name, std::optional<std::string_view> package) {
  if (!package) return name.find('.') == std::string_view::npos;
  if (name.size() <= package->size() || !name.starts_with(*package) ||
      name[package->size()] != '.') {
    return false;
  }
  return name.substr(package->size() + 1).find('.') == std::string_view::npos;
}

PyResult<Ref> list_module_infos(const PythonResourcesState& state, std::uint8_t level,
                                std::optional<std::string_view> package,
                                std::optional<std::string_view> prefix) {
  Ref infos = Ref::steal(PyList_New(0));
  if (!infos) return py::fetch_error();
  for (const auto& [key, record] : state.resources()) {
    bool importable =
        record.is_extension_module || (record.is_module && has_code_for_level(record, level));
    if (!importable || !is_direct_child(key, package)) continue;
    std::string_view name = key;
    std::size_t dot = name.rfind('.');
    std::string listed(prefix.value_or(""));
    listed += dot == std::string_view::npos ? name : name.substr(dot + 1);
    auto text = py::to_python(listed);
    if (!text) return text;
    Ref info = Ref::steal(PyTuple_Pack(2, text->get(), record.is_package ? Py_True : Py_False));
    if (!info || PyList_Append(infos.get(), info.get()) != 0) return py::fetch_error();
  }
  return infos;
}

} // namespace vivireve::importer
