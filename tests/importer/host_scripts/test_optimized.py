"""The finder serves the bytecode of the interpreter's optimisation level."""
import sys
import unittest

FINDER = sys.meta_path[0]


class OptimisationLevel(unittest.TestCase):
    def test_level_one_bytecode_is_served(self):
        self.assertEqual(sys.flags.optimize, 1)
        import fx_opt1
        self.assertEqual(fx_opt1.LEVEL, 1)

    def test_level_zero_bytecode_is_not_served(self):
        # fx_mem has source and level-0 bytecode: the source is compiled.
        namespace = {}
        exec(FINDER.get_code("fx_mem"), namespace)
        self.assertEqual(namespace["VALUE"], "from source")
        self.assertIsNone(FINDER.find_spec("fx_relbc", None))

    def test_state_keeps_its_level(self):
        saved = sys.flags
        try:
            sys.flags = None
            self.assertIsNotNone(FINDER.find_spec("fx_opt1", None))
        finally:
            sys.flags = saved


if __name__ == "__main__":
    unittest.main()
