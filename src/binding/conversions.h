// Conversions between Python values and the native values operations use.
//
// These run inside operations, so their errors reach the caller as they are,
// without an "argument '<name>': " prefix. None of them keeps a reference to
// the object it converted.
#pragma once

#include "binding/error.h"

#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vivireve::py {

using NativePath = std::filesystem::path;
using ByteString = std::vector<std::uint8_t>;
using BytesMap = std::unordered_map<std::string, ByteString>;
using PathMap = std::unordered_map<std::string, NativePath>;

// A new pathlib.Path for `path`. Bytes that are not UTF-8 reach the str
// through the filesystem encoding's escapes, so nothing is lost.
PyResult<Ref> to_pathlib_path(const NativePath& path);

// A native path from a str, bytes or os.PathLike value, decoded the way
// CPython decodes file names (os.fsencode, then os.fsdecode). A path with a
// NUL byte is a ValueError "embedded null byte".
PyResult<NativePath> path_from_python(PyObject* value);

// Whether a buffer's items are single unsigned bytes: one byte wide, of
// format "B" or "c", alone or after "@", "=" or ">" (no format counts as "B").
// The one rule for every buffer the importer reads.
bool holds_single_unsigned_bytes(const Py_buffer& view);

// An owned copy of any buffer of unsigned one-byte items, in logical order.
PyResult<ByteString> bytes_from_buffer(PyObject* value);

// Nothing for None; else the dict's str keys mapped to converted values.
PyResult<std::optional<BytesMap>> bytes_map_from_dict(PyObject* value);
PyResult<std::optional<PathMap>> path_map_from_dict(PyObject* value);

// The text of a Python value that must be a list of str (argument conversion
// of the "list of text" type; see ArgConverter<std::vector<std::string>>).
PyResult<std::vector<std::string>> text_list_from_python(PyObject* value);

// A new bytes object holding a copy of `bytes`.
PyResult<Ref> bytes_object(std::span<const std::uint8_t> bytes);

// The str of a native path: its bytes decoded as CPython decodes file names,
// so that encoding the str the same way gives the same bytes back.
PyResult<Ref> path_to_str(const NativePath& path);

} // namespace vivireve::py
