"""Conversions between Python values and native paths, bytes and maps."""
import array
import os
import pathlib
import unittest

import _vivireve_binding_testing as t

InternalFailure = t.failure_type()


class Paths(unittest.TestCase):
    def test_path_like_values_give_one_native_path(self):
        for value in ("/x/y", b"/x/y", pathlib.Path("/x/y"), pathlib.PurePosixPath("/x/y")):
            with self.subTest(value=value):
                self.assertEqual(t.path_from_python(value), "/x/y")

    def test_values_that_are_no_path_raise_fsencodes_error(self):
        for value in (None, 1):
            with self.subTest(value=value):
                with self.assertRaises(TypeError) as caught:
                    t.path_from_python(value)
                self.assertNotIn("argument", str(caught.exception))

    def test_undecodable_file_name_bytes_survive(self):
        self.assertEqual(os.fsencode(t.path_from_python(b"/tmp/\xff")), b"/tmp/\xff")

    def test_to_pathlib_path(self):
        self.assertEqual(t.to_pathlib_path(b"/a/b"), pathlib.Path("/a/b"))
        self.assertEqual(str(t.to_pathlib_path("/ä".encode())), "/ä")
        # Bytes that are not UTF-8 keep their identity through the escapes.
        self.assertEqual(os.fsencode(t.to_pathlib_path(b"/a\xff")), b"/a\xff")


class Buffers(unittest.TestCase):
    def test_unsigned_byte_buffers_are_copied(self):
        raw = b"\x00\x01\xff"
        for value in (raw, bytearray(raw), memoryview(raw), memoryview(raw).cast("c"),
                      array.array("B", raw), memoryview(b"")):
            with self.subTest(value=value):
                self.assertEqual(t.bytes_from_buffer(value), bytes(value))

    def test_copy_shares_nothing(self):
        data = bytearray(b"abc")
        copied = t.bytes_from_buffer(data)
        data[0] = ord("z")
        self.assertEqual(copied, b"abc")

    def test_strided_views_are_copied_in_logical_order(self):
        self.assertEqual(t.bytes_from_buffer(memoryview(b"abcdef")[::2]), b"ace")
        self.assertEqual(t.bytes_from_buffer(memoryview(b"abc")[::-1]), b"cba")

    def test_refusals(self):
        with self.assertRaises(TypeError) as caught:
            t.bytes_from_buffer("text")
        self.assertEqual(str(caught.exception), "a bytes-like object is required, not 'str'")
        for code in ("b", "h", "i"):
            with self.subTest(code=code):
                with self.assertRaises(BufferError) as caught:
                    t.bytes_from_buffer(array.array(code, [1, 2]))
                self.assertEqual(str(caught.exception), "buffer contents are not compatible with u8")


class Maps(unittest.TestCase):
    def test_bytes_maps(self):
        self.assertIsNone(t.bytes_map_from_dict(None))
        self.assertEqual(t.bytes_map_from_dict({}), {})
        self.assertEqual(t.bytes_map_from_dict({"a": b"1", "b": bytearray(b"2")}),
                         {"a": b"1", "b": b"2"})

    def test_path_maps(self):
        self.assertEqual(t.path_map_from_dict({"a": "/p", "b": pathlib.Path("/q")}),
                         {"a": "/p", "b": "/q"})

    def test_map_refusals(self):
        cases = [
            (lambda: t.bytes_map_from_dict({1: b""}), TypeError,
             "'int' object cannot be converted to 'PyString'"),
            (lambda: t.bytes_map_from_dict([]), TypeError,
             "'list' object cannot be converted to 'PyDict'"),
            (lambda: t.bytes_map_from_dict({"a": "text"}), TypeError,
             "a bytes-like object is required, not 'str'"),
            (lambda: t.path_map_from_dict({"a": 1}), TypeError, None),
        ]
        for call, error, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(error) as caught:
                    call()
                if message is not None:
                    self.assertEqual(str(caught.exception), message)

    def test_dict_changed_by_a_conversion_raises_as_a_python_loop_would(self):
        values = {}

        class Shrinking:
            def __fspath__(self):
                values.clear()  # drops the only references to key and value
                return "/p"

        class Swapping:
            def __fspath__(self):
                # Same size afterwards, but two entries still to come.
                values.pop("b")
                values["c"] = "/r"
                values["d"] = "/s"
                values.pop("a")
                return "/p"

        for changer, message in ((Shrinking, "dictionary changed size during iteration"),
                                 (Swapping, "dictionary keys changed during iteration")):
            with self.subTest(message=message):
                values.clear()
                values.update({"a": changer(), "b": "/q"})
                try:
                    t.path_map_from_dict(values)
                except Exception as error:  # an ordinary error, not an internal failure
                    caught = error
                self.assertIs(type(caught), RuntimeError)
                self.assertEqual(caught.args, (message,))

if __name__ == "__main__":
    unittest.main()
