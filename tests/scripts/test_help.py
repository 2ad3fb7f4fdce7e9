"""Every user script answers --help with its usage on standard output."""
import unittest

from result_files import run_script

# The scripts installed as sparsefactor-NAME (CMakeLists.txt), all on argparse.
USER_SCRIPTS = ("prepare", "components", "plot-results", "standardize", "consensus", "report")


class HelpTest(unittest.TestCase):
    def test_every_script_prints_its_usage(self):
        for script in USER_SCRIPTS:
            with self.subTest(script):
                done = run_script(script, "--help")
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertTrue(done.stdout.startswith("usage: "), done.stdout)
                self.assertIn("--help", done.stdout)
