"""The C-API module the binding benchmarks measure against makes the same
calls as the class frame: same results, same refusals of a wrong receiver."""
import gc
import unittest

import _vivireve_binding_testing as ours
import _vivireve_capi_testing as capi


class SameCalls(unittest.TestCase):
    def test_each_benchmarked_call_gives_the_same_result(self):
        for module, probe in ((ours, ours.Probe("bench")), (capi, capi.new_probe("bench"))):
            with self.subTest(module=module.__name__):
                self.assertEqual(probe.get_code("x"), "x")
                self.assertEqual(probe.get_code(fullname="é"), "é")
                self.assertEqual(probe.find_spec("x", path=None), ("x", None, None))
                self.assertEqual(probe.find_spec("x", [], "t"), ("x", [], "t"))
                self.assertEqual(probe.label, "bench")
                made = module.new_probe("y")
                self.assertEqual(made.label, "y")
                self.assertTrue(gc.is_tracked(made))
                with self.assertRaises(TypeError):
                    probe.get_code(1)
                with self.assertRaises(TypeError):
                    type(probe).get_code(object(), "x")


if __name__ == "__main__":
    unittest.main()
