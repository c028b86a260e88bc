"""The module vivireve_deredizi as this build provides it."""
import io
import unittest

import vivireve_deredizi


class Module(unittest.TestCase):
    def test_public_names(self):
        # Names are added as their classes and functions are built.
        self.assertEqual(vivireve_deredizi.__all__,
                         ["pkg_resources_find_distributions", "find_resources_in_path",
                          "decode_source",
                          "register_pkg_resources", "RavevavoDistribution", "RavevavoFinder",
                          "RavevavoResource", "RavevavoResourceCollector",
                          "RavevavoResourceReader", "RavevavoPathEntryFinder",
                          "RavevavoPkgResourcesProvider", "PythonModuleSource",
                          "PythonModuleBytecode", "PythonPackageResource",
                          "PythonPackageDistributionResource", "PythonExtensionModule"])
        self.assertEqual(vivireve_deredizi.__doc__, "A highly-performant importer implemented in C++")
        self.assertEqual(vivireve_deredizi.decode_source.__module__, "vivireve_deredizi")
        self.assertTrue(vivireve_deredizi.decode_source.__doc__.startswith(
            "Decodes source bytes into a str.\n\n"))
        self.assertEqual(vivireve_deredizi.find_resources_in_path.__doc__,
                         "Scans a filesystem path for Python resources and turns them into "
                         "Python types.")
        self.assertEqual(vivireve_deredizi.find_resources_in_path.__module__, "vivireve_deredizi")


class DecodeSource(unittest.TestCase):
    def test_decoding(self):
        decode = vivireve_deredizi.decode_source
        self.assertEqual(decode(io, b"a = 1\r\nb = 2\r\n"), "a = 1\nb = 2\n")
        self.assertEqual(decode(io_module=io, source_bytes=b"x\n"), "x\n")
        latin = b"# -*- coding: latin-1 -*-\ns = '\xe9'\n"
        self.assertEqual(decode(io, latin), "# -*- coding: latin-1 -*-\ns = '\xe9'\n")
        with self.assertRaises(UnicodeDecodeError):
            decode(io, b"# coding: ascii\ns = '\xe9'\n")
        with self.assertRaises(UnicodeDecodeError):
            decode(io, b"a = 1\nb = 2\ns = '\xe9'\n")

    def test_source_reaches_bytesio_as_one_argument(self):
        # A tuple is not unpacked into BytesIO's argument list.
        for source in [(b"x",), (b"x", 0), ()]:
            with self.subTest(source=source):
                with self.assertRaises(TypeError) as caught:
                    vivireve_deredizi.decode_source(io, source)
                self.assertIn("bytes-like object is required, not 'tuple'", str(caught.exception))

    def test_io_module_must_be_a_module(self):
        with self.assertRaises(TypeError) as caught:
            vivireve_deredizi.decode_source(None, b"")
        self.assertEqual(str(caught.exception),
                         "argument 'io_module': 'NoneType' object cannot be converted to 'PyModule'")


if __name__ == "__main__":
    unittest.main()
