#include "fixtures.h"

#include "importer/module.h"
#include "importer/module_lookup.h"
#include "platform/temp_dir.h"

#include <gtest/gtest.h>

namespace vivireve::importer {
namespace {

using namespace testing;
using packed::RelativePath;
using py::Ref;

struct Python {
  Ref module_spec = attribute("_frozen_importlib", "ModuleSpec");
  Ref io = Ref::steal(PyImport_ImportModule("_io"));
  Ref importer = Ref::steal(PyInit_vivireve_deredizi());
  Ref decode_source = Ref::steal(PyObject_GetAttrString(importer.get(), "decode_source"));

  static Ref attribute(const char* module, const char* name) {
    Ref imported = Ref::steal(PyImport_ImportModule(module));
    return Ref::steal(PyObject_GetAttrString(imported.get(), name));
  }
};

std::string str_of(PyObject* object) {
  Ref text = Ref::steal(PyObject_Str(object));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) PyErr_Clear();
  return utf8 != nullptr ? utf8 : "<error>";
}

std::string attr_text(PyObject* object, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(object, name));
  return value ? str_of(value.get()) : "<missing>";
}

std::string args_of(py::PyError& error) {
  return attr_text(error.value(), "args");
}

TEST(ModuleLookup, ClassifiesByFlagsAndLevel) {
  PythonResourcesState state;
  PackedResource builtin_and_source = module_record("b", "x");
  builtin_and_source.is_builtin_extension_module = true;
  PackedResource frozen_extension;
  frozen_extension.name = std::string("fe");
  frozen_extension.is_frozen_module = frozen_extension.is_extension_module = true;
  PackedResource only_opt1;
  only_opt1.name = std::string("o1");
  only_opt1.is_module = true;
  only_opt1.relative_path_module_bytecode_opt1 = RelativePath::from_utf8("o1.pyc");
  PackedResource only_bytecode;
  only_bytecode.name = std::string("bc");
  only_bytecode.is_module = true;
  only_bytecode.in_memory_bytecode = bytes_of("c");
  PackedResource data_only;
  data_only.name = std::string("data");
  data_only.in_memory_package_resources.emplace();
  PackedResource package = module_record("pkg", "");
  package.is_package = true;
  for (auto& record :
       {builtin_and_source, frozen_extension, only_opt1, only_bytecode, data_only, package})
    EXPECT_TRUE(state.insert_resource(record));

  struct Case {
    std::string_view name;
    std::uint8_t level;
    std::optional<EntryKind> kind;
  };
  const Case cases[] = {
      {"b", 0, EntryKind::Builtin},
      {"fe", 0, EntryKind::Frozen},
      {"o1", 0, std::nullopt},
      {"o1", 1, EntryKind::PythonModule},
      {"o1", 2, std::nullopt},
      {"bc", 0, EntryKind::PythonModule},
      {"bc", 2, std::nullopt},
      {"data", 0, std::nullopt},
      {"pkg.__init__", 0, EntryKind::PythonModule},
      {"absent", 0, std::nullopt},
      {".__init__", 0, std::nullopt},
      {"__init__", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    auto entry = lookup_module_entry(state, c.name, c.level);
    ASSERT_EQ(entry.has_value(), c.kind.has_value()) << c.name << " level " << int(c.level);
    if (entry) {
      EXPECT_EQ(entry->kind, *c.kind) << c.name;
    }
  }
  EXPECT_TRUE(lookup_module_entry(state, "pkg.__init__", 0)->is_package);
}

TEST(ModuleLookup, SpecsOfPackagesInMemoryAndOnFile) {
  Python python;
  PythonResourcesState state;
  state.set_exe("/opt/app/app.exe");
  state.set_origin("/opt/app");
  PackedResource pkg = module_record("pkg", "");
  pkg.is_package = true;
  PackedResource sub = module_record("pkg.sub", "");
  sub.is_package = true;
  PackedResource wx;
  wx.name = std::string("wx");
  wx.is_module = wx.is_package = true;
  wx.relative_path_module_source = RelativePath::from_utf8("lib\\wx\\__init__.py");
  wx.relative_path_module_bytecode = RelativePath::from_utf8("lib\\wx\\__init__.pyc");
  for (auto& record : {pkg, sub, wx})
    EXPECT_TRUE(state.insert_resource(record));

  struct Case {
    std::string_view lookup;
    std::uint8_t level;
    std::string name, origin, has_location, cached, locations;
  };
  const Case cases[] = {
      {"pkg.__init__", 0, "pkg", "None", "False", "None", "['/opt/app/app.exe/pkg']"},
      {"pkg.sub", 0, "pkg.sub", "None", "False", "None", "['/opt/app/app.exe/pkg/sub']"},
      {"wx", 0, "wx", "/opt/app/lib/wx/__init__.py", "True", "/opt/app/lib/wx/__init__.pyc",
       "['/opt/app/lib/wx']"},
      {"wx", 1, "wx", "/opt/app/lib/wx/__init__.py", "True", "None", "['/opt/app/lib/wx']"},
  };
  Ref finder = Ref::borrow(Py_None);
  for (const Case& c : cases) {
    auto entry = lookup_module_entry(state, c.lookup, c.level);
    ASSERT_TRUE(entry);
    auto spec = build_module_spec(*entry, python.module_spec.get(), finder.get(), c.level);
    ASSERT_TRUE(spec) << c.lookup;
    PyObject* s = spec->get();
    EXPECT_EQ(attr_text(s, "name"), c.name);
    EXPECT_EQ(attr_text(s, "origin"), c.origin);
    EXPECT_EQ(attr_text(s, "has_location"), c.has_location);
    // `cached` itself falls back to a __pycache__ path derived from the origin.
    EXPECT_EQ(attr_text(s, "_cached"), c.cached);
    EXPECT_EQ(attr_text(s, "submodule_search_locations"), c.locations) << c.lookup;
  }
}

TEST(ModuleLookup, BytecodeFromFilesMemoryAndSource) {
  Python python;
  vivireve::testing::TempDir dir;
  write_file(dir.path() / "short.pyc", std::string(15, 'x'));
  write_file(dir.path() / "header.pyc", std::string(16, 'x'));
  write_file(dir.path() / "latin.py", "# -*- coding: latin-1 -*-\r\nname = '\xe9'\r\n");
  PythonResourcesState state;
  state.set_origin(dir.path());
  auto bytecode_file = [](const char* name, const char* file) {
    PackedResource record;
    record.name = std::string(name);
    record.is_module = true;
    record.relative_path_module_bytecode = RelativePath::from_utf8(file);
    return record;
  };
  PackedResource latin;
  latin.name = std::string("latin");
  latin.is_module = true;
  latin.relative_path_module_source = RelativePath::from_utf8("latin.py");
  PackedResource owned;
  owned.name = std::string("owned");
  owned.is_module = true;
  owned.in_memory_bytecode = bytes_of("raw");
  for (auto& record : {bytecode_file("short", "short.pyc"), bytecode_file("header", "header.pyc"),
                       bytecode_file("gone", "gone.pyc"), latin, owned})
    EXPECT_TRUE(state.insert_resource(record));

  auto load = [&](std::string_view name) {
    return load_module_bytecode(*lookup_module_entry(state, name, 0), 0);
  };
  auto short_file = load("short");
  ASSERT_FALSE(short_file);
  EXPECT_EQ(args_of(short_file.error()), "('bytecode file does not contain enough data',)");
  auto header_only = load("header");
  ASSERT_TRUE(header_only && *header_only);
  EXPECT_EQ(PyBytes_Size((*header_only)->get()), 0);
  auto gone = load("gone");
  ASSERT_FALSE(gone);
  std::string gone_args = args_of(gone.error());
  EXPECT_NE(gone_args.find("error reading bytecode from " + (dir.path() / "gone.pyc").native() +
                           ": No such file or directory (os error 2)"),
            std::string::npos);
  EXPECT_NE(gone_args.find("'gone')"), std::string::npos);
  // Owned in-memory bytecode is handed out as a copy.
  auto copied = load("owned");
  ASSERT_TRUE(copied && *copied);
  EXPECT_TRUE(PyBytes_Check((*copied)->get()));

  auto compiled = load("latin");
  ASSERT_TRUE(compiled && *compiled);
  Ref marshal = Ref::steal(PyImport_ImportModule("marshal"));
  Ref code = Ref::steal(PyObject_CallMethod(marshal.get(), "loads", "O", (*compiled)->get()));
  ASSERT_TRUE(code);
  EXPECT_EQ(attr_text(code.get(), "co_filename"), "latin");
  auto source = load_source_text(*lookup_module_entry(state, "latin", 0),
                                 python.decode_source.get(), python.io.get());
  ASSERT_TRUE(source && *source);
  EXPECT_EQ(str_of((*source)->get()), "# -*- coding: latin-1 -*-\nname = '\xc3\xa9'\n");
}

class PackageData : public ::testing::Test {
protected:
  void SetUp() override {
    state.set_exe("/opt/app/app.exe");
    state.set_origin(dir.path());
    write_file(dir.path() / "lib" / "pkg" / "f.txt", "on file");
    PackedResource pkg = module_record("pkg", "");
    pkg.is_package = true;
    pkg.in_memory_package_resources =
        packed::BytesMap::from_items({{std::string("a.txt"), bytes_of("A")},
                                      {std::string("data/x.txt"), bytes_of("X")},
                                      {std::string("sub/b.txt"), bytes_of("B")},
                                      {std::string("sub/deep/c.txt"), bytes_of("C")}});
    pkg.relative_path_package_resources = packed::PathMap::from_items(
        {{std::string("f.txt"), RelativePath::from_utf8("lib/pkg/f.txt")}});
    PackedResource pkg_data;
    pkg_data.name = std::string("pkg.data");
    pkg_data.in_memory_package_resources =
        packed::BytesMap::from_items({{std::string("other.txt"), bytes_of("O")}});
    EXPECT_TRUE(state.insert_resource(pkg));
    EXPECT_TRUE(state.insert_resource(pkg_data));
  }

  std::string get_data(const std::string& path) {
    Ref text = Ref::steal(PyUnicode_FromString(path.c_str()));
    auto data = read_data_by_path(state, path, text.get());
    if (!data) {
      return std::string(data.error().matches(PyExc_FileNotFoundError) ? "FileNotFoundError"
                                                                       : "?") +
             args_of(data.error()) + " " + attr_text(data.error().value(), "filename");
    }
    return str_of(data->get());
  }

  vivireve::testing::TempDir dir;
  PythonResourcesState state;
};

TEST_F(PackageData, GetDataPrefersTheLongestPackage) {
  const std::string origin = dir.path().native();
  struct Case {
    std::string path, expected;
  };
  const Case cases[] = {
      {"/opt/app/app.exe/pkg/a.txt", "b'A'"},
      {"/opt/app/app.exe\\pkg\\sub\\b.txt", "b'B'"},
      {"/opt/app/app.exe/pkg/data/other.txt", "b'O'"},
      {"/opt/app/app.exe/pkg/data/x.txt",
       "FileNotFoundError(2, 'resource not known') /opt/app/app.exe/pkg/data/x.txt"},
      {"/opt/app/app.exe/pkg",
       "FileNotFoundError(2, 'illegal resource name: missing package component') "
       "/opt/app/app.exe/pkg"},
      {"/elsewhere/pkg/a.txt", "FileNotFoundError(2, 'resource not known') /elsewhere/pkg/a.txt"},
      {origin + "/lib/pkg/f.txt", "b'on file'"},
      // Not where the file lies: the install prefix is part of the path.
      {origin + "/pkg/f.txt",
       "FileNotFoundError(2, 'resource not known') " + origin + "/pkg/f.txt"},
      {origin + "/pkg/a.txt",
       "FileNotFoundError(2, 'resource not known') " + origin + "/pkg/a.txt"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(get_data(c.path), c.expected) << c.path;
}

TEST_F(PackageData, ListingsAndFolders) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(package_resource_names(state, "pkg"),
            (Names{"a.txt", "data/x.txt", "f.txt", "sub/b.txt", "sub/deep/c.txt"}));
  EXPECT_EQ(package_resource_names(state, "absent"), Names{});
  // Folders are listed once each, beside the files.
  EXPECT_EQ(list_package_resource_dir(state, "pkg", ""), (Names{"a.txt", "data", "f.txt", "sub"}));
  EXPECT_EQ(list_package_resource_dir(state, "pkg", "sub"), (Names{"b.txt", "deep"}));
  EXPECT_EQ(list_package_resource_dir(state, "pkg", "sub\\"), (Names{"b.txt", "deep"}));
  EXPECT_TRUE(package_resource_is_dir(state, "pkg", "sub"));
  EXPECT_TRUE(package_resource_is_dir(state, "pkg", "sub\\deep"));
  EXPECT_FALSE(package_resource_is_dir(state, "pkg", "a.txt"));
  EXPECT_TRUE(has_package_resource(state, "pkg", "f.txt"));
  EXPECT_FALSE(has_package_resource(state, "pkg", "sub"));

  auto opened = open_package_resource(state, "pkg", "f.txt");
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(attr_text((*opened)->get(), "__class__"), "<class '_io.FileIO'>");
  Ref closed = Ref::steal(PyObject_CallMethod((*opened)->get(), "close", nullptr));
  auto in_memory = open_package_resource(state, "pkg", "a.txt");
  ASSERT_TRUE(in_memory && *in_memory);
  EXPECT_EQ(attr_text((*in_memory)->get(), "__class__"), "<class '_io.BytesIO'>");
  auto none = open_package_resource(state, "pkg", "nothing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ModuleListing, DirectChildrenOnly) {
  PythonResourcesState state;
  PackedResource pkg = module_record("pkg", "");
  pkg.is_package = true;
  PackedResource builtin;
  builtin.name = std::string("sys");
  builtin.is_builtin_extension_module = true;
  PackedResource extension;
  extension.name = std::string("pkg._speedups");
  extension.is_extension_module = true;
  for (auto& record : {pkg, module_record("pkg.mod", ""), module_record("pkg.sub.mod", ""),
                       module_record("top", ""), builtin, extension})
    EXPECT_TRUE(state.insert_resource(record));

  auto listed = [&](std::optional<std::string_view> package,
                    std::optional<std::string_view> prefix) {
    auto infos = list_module_infos(state, 0, package, prefix);
    EXPECT_TRUE(infos);
    Ref sorted = Ref::steal(PySequence_List(infos->get()));
    PyList_Sort(sorted.get());
    return str_of(sorted.get());
  };
  EXPECT_EQ(listed(std::nullopt, std::nullopt), "[('pkg', True), ('top', False)]");
  EXPECT_EQ(listed("pkg", "pkg."), "[('pkg._speedups', False), ('pkg.mod', False)]");
  EXPECT_TRUE(is_direct_child("pkg.mod", "pkg"));
  EXPECT_FALSE(is_direct_child("pkgx.mod", "pkg"));
  EXPECT_FALSE(is_direct_child("pkg", "pkg"));
}

} // namespace
} // namespace vivireve::importer
