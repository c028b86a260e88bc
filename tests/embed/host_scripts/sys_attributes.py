"""What the host sets up in sys, checked from inside the embedded interpreter."""
import os
import sys
import unittest


class SysAttributes(unittest.TestCase):
    def test_host_markers(self):
        self.assertIs(sys.ravevavo, True)
        self.assertIs(sys.frozen, True)

    def test_meipass_is_the_executables_folder(self):
        self.assertEqual(sys._MEIPASS, os.path.dirname(sys.executable))

    def test_executable_is_canonical(self):
        self.assertEqual(sys.executable, os.path.realpath(sys.executable))
        self.assertTrue(os.access(sys.executable, os.X_OK))

    def test_isolated_profile(self):
        self.assertEqual(sys.flags.isolated, 1)
        self.assertEqual(sys.flags.ignore_environment, 1)
        self.assertEqual(sys.flags.no_user_site, 1)

    def test_arguments_after_the_program_arrive_unchanged(self):
        self.assertEqual(sys.argv[1:], ["first", "second arg"])


if __name__ == "__main__":
    # The arguments after the program belong to the tests above, not to unittest.
    unittest.main(argv=sys.argv[:1])
