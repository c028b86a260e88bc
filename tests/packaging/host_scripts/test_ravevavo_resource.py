"""RavevavoResource: its 24 attributes, absent versus empty, copies."""
import pathlib
import types
import unittest

from vivireve_deredizi import RavevavoResource

FLAGS = ["is_module", "is_builtin_extension_module", "is_frozen_module", "is_extension_module",
         "is_shared_library", "is_package", "is_namespace_package"]
BYTES = ["in_memory_source", "in_memory_bytecode", "in_memory_bytecode_opt1",
         "in_memory_bytecode_opt2", "in_memory_extension_module_shared_library",
         "in_memory_shared_library"]
BYTES_MAPS = ["in_memory_package_resources", "in_memory_distribution_resources"]
PATHS = ["relative_path_module_source", "relative_path_module_bytecode",
         "relative_path_module_bytecode_opt1", "relative_path_module_bytecode_opt2",
         "relative_path_extension_module_shared_library"]
PATH_MAPS = ["relative_path_package_resources", "relative_path_distribution_resources"]
ALL = ["is_module", "is_builtin_extension_module", "is_frozen_module", "is_extension_module",
       "is_shared_library", "name", "is_package", "is_namespace_package", *BYTES[:5],
       *BYTES_MAPS, BYTES[5], "shared_library_dependency_names", *PATHS, *PATH_MAPS]

NOT_SET = object()


def wrong_kind(type_name, kind):
    return f"'{type_name}' object cannot be converted to '{kind}'"


# attributes, value set -> read back, empty set -> read back, wrong value -> (error, message)
# (message None: the interpreter's own text); None is checked separately.
KINDS = [
    (FLAGS, (True, True), NOT_SET, (1, TypeError, wrong_kind("int", "PyBool"))),
    (["name"], ("a.b", "a.b"), ("", ""), (b"a", TypeError, wrong_kind("bytes", "PyString"))),
    (BYTES, (bytearray(b"xy"), b"xy"), (b"", b""), ("xy", TypeError, None)),
    (BYTES_MAPS, ({"a": memoryview(b"1")}, {"a": b"1"}), ({}, {}),
     ([], TypeError, wrong_kind("list", "PyDict"))),
    (["shared_library_dependency_names"], (("a", "b", "a"), ["a", "b", "a"]), ([], []),
     ({"a"}, TypeError, wrong_kind("set", "Sequence"))),
    (PATHS, (b"a/b", pathlib.Path("a/b")), ("", pathlib.Path("")), (3, TypeError, None)),
    (PATH_MAPS, ({"k": pathlib.Path("x/y")}, {"k": pathlib.Path("x/y")}), ({}, {}),
     ([], TypeError, wrong_kind("list", "PyDict"))),
]


class Attributes(unittest.TestCase):
    def test_class_has_exactly_the_24_attributes_in_order(self):
        names = [name for name, member in vars(RavevavoResource).items()
                 if isinstance(member, types.GetSetDescriptorType)]
        self.assertEqual(names, ALL)
        self.assertEqual(RavevavoResource.__module__, "vivireve_deredizi")

    def test_new_object_is_empty_whatever_the_arguments(self):
        for resource in (RavevavoResource(), RavevavoResource(1, "x", key=2)):
            self.assertEqual(repr(resource), '<RavevavoResource name="">')
            for name in ALL:
                expected = "" if name == "name" else False if name in FLAGS else None
                self.assertIs(type(getattr(resource, name)), type(expected), name)
                self.assertEqual(getattr(resource, name), expected, name)

    def test_each_kind_value_empty_none_and_wrong_type(self):
        for names, (value, read_back), empty, (wrong, error, message) in KINDS:
            for name in names:
                with self.subTest(name):
                    resource = RavevavoResource()
                    setattr(resource, name, value)
                    self.assertEqual(getattr(resource, name), read_back)
                    self.assertIs(type(getattr(resource, name)), type(read_back))
                    with self.assertRaises(error) as caught:
                        setattr(resource, name, wrong)
                    if message is not None:
                        self.assertEqual(str(caught.exception), message)
                    self.assertEqual(getattr(resource, name), read_back, "failed set changed it")
                    if empty is not NOT_SET:
                        setattr(resource, name, empty[0])
                        self.assertEqual(getattr(resource, name), empty[1])
                        self.assertIs(type(getattr(resource, name)), type(empty[1]))
                    if name in FLAGS or name == "name":
                        with self.assertRaises(TypeError):
                            setattr(resource, name, None)
                    else:
                        setattr(resource, name, None)
                        self.assertIsNone(getattr(resource, name))
                    with self.assertRaises(AttributeError) as caught:
                        delattr(resource, name)
                    self.assertEqual(str(caught.exception), "can't delete attribute")

    def test_a_setter_changes_only_its_own_field(self):
        resource = RavevavoResource()
        resource.name = "pkg"
        resource.is_package = True
        resource.in_memory_source = b"src"
        resource.relative_path_module_bytecode = "pkg/__init__.pyc"
        resource.in_memory_source = None
        self.assertEqual((resource.name, resource.is_package, resource.in_memory_source,
                          resource.relative_path_module_bytecode),
                         ("pkg", True, None, pathlib.Path("pkg/__init__.pyc")))


class Conversions(unittest.TestCase):
    def test_the_resource_keeps_copies(self):
        resource = RavevavoResource()
        data = bytearray(b"abc")
        resource.in_memory_source = data
        data[0] = ord("z")
        self.assertEqual(resource.in_memory_source, b"abc")

        resource.in_memory_package_resources = {"a": b"1"}
        first = resource.in_memory_package_resources
        first["b"] = b"2"
        second = resource.in_memory_package_resources
        self.assertIsNot(first, second)
        self.assertEqual(second, {"a": b"1"})
        resource.in_memory_package_resources = {"c": b"3"}
        self.assertEqual(resource.in_memory_package_resources, {"c": b"3"}, "replaced whole")

    def test_maps_and_lists_refuse_bad_members(self):
        resource = RavevavoResource()
        cases = [
            ("in_memory_package_resources", {1: b"x"}, TypeError, wrong_kind("int", "PyString")),
            ("in_memory_distribution_resources", {"a": "text"}, TypeError, None),
            ("relative_path_package_resources", {"a": 3}, TypeError, None),
            ("shared_library_dependency_names", ["a", 2], TypeError, wrong_kind("int", "PyString")),
            ("shared_library_dependency_names", "ab", ValueError, None),
        ]
        for name, value, error, message in cases:
            with self.subTest(name, value=value):
                with self.assertRaises(error) as caught:
                    setattr(resource, name, value)
                if message is not None:
                    self.assertEqual(str(caught.exception), message)
                self.assertIsNone(getattr(resource, name))

    def test_paths_from_str_bytes_and_pathlike_read_back_alike(self):
        resource = RavevavoResource()
        for value in ("lib/x.py", b"lib/x.py", pathlib.Path("lib/x.py")):
            resource.relative_path_module_source = value
            self.assertEqual(resource.relative_path_module_source, pathlib.Path("lib/x.py"))

    def test_text_the_utf8_encoder_refuses(self):
        resource = RavevavoResource()
        for name, value in [("name", "a\udcffb"),
                            ("relative_path_module_source", "a\udcffb"),
                            ("relative_path_module_source", b"a\xffb"),
                            ("relative_path_package_resources", {"k": b"\xff"}),
                            ("in_memory_package_resources", {"\ud800": b""}),
                            ("shared_library_dependency_names", ["\ud800"])]:
            with self.subTest(name, value=value), self.assertRaises(UnicodeEncodeError):
                setattr(resource, name, value)
        self.assertEqual(resource.name, "")

    def test_repr_shows_the_name_unescaped(self):
        resource = RavevavoResource()
        resource.name = 'a"b\\c'
        self.assertEqual(repr(resource), '<RavevavoResource name="a"b\\c">')


class Borrowing(unittest.TestCase):
    def test_assignment_from_inside_a_getter_fails_and_keeps_the_record(self):
        resource = RavevavoResource()
        resource.name = "kept"
        resource.relative_path_module_source = "a.py"
        original = pathlib.Path

        def reentrant(text):
            resource.name = "changed"
            return original(text)

        pathlib.Path = reentrant
        try:
            with self.assertRaises(BaseException) as caught:
                resource.relative_path_module_source
        finally:
            pathlib.Path = original
        self.assertNotIsInstance(caught.exception, Exception)
        self.assertIn("already borrowed", str(caught.exception))
        self.assertEqual(resource.name, "kept")
        self.assertEqual(resource.relative_path_module_source, pathlib.Path("a.py"))


if __name__ == "__main__":
    unittest.main()
