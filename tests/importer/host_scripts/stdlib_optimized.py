"""The standard library from a blob in memory at optimisation level 1 or 2.

The blob holds level-0 bytecode and source, so at these levels every module,
those the interpreter imports while it starts included, is compiled from its
source. The level is the first argument.
"""
import sys
import unittest

FINDER = sys.meta_path[0]
LEVEL = int(sys.argv[1])


class OptimisedStandardLibrary(unittest.TestCase):
    def test_interpreter_runs_at_the_level(self):
        self.assertEqual(sys.flags.optimize, LEVEL)
        self.assertEqual(len(sys.path), 1)

    def test_modules_compile_from_memory_at_the_level(self):
        import email.mime.text
        import json
        for module in (json, email.mime.text):
            self.assertIs(module.__loader__, FINDER, module.__name__)
        self.assertEqual(json.loads('{"a": [1, 2]}'), {"a": [1, 2]})
        message = email.mime.text.MIMEText("caf\xe9", "plain", "utf-8")
        self.assertIn("Content-Type: text/plain", message.as_string())
        # Level 2 drops docstrings; level 1 keeps them.
        self.assertEqual(json.__doc__ is None, LEVEL == 2)

    def test_code_comes_from_source_not_level_zero_bytecode(self):
        code = FINDER.get_code("json.decoder")
        self.assertEqual(code.co_filename, "json.decoder")
        # Its module docstring is set only below level 2.
        self.assertEqual("__doc__" in code.co_names, LEVEL < 2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
