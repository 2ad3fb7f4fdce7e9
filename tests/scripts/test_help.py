"""Every user script answers --help with its usage on standard output; those that list what they
wrote end quietly when the reader of that list has gone."""
import os
import subprocess
import sys
import tempfile
import unittest

import report_fixtures as fx
from result_files import SOURCE_DIR, run_script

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


class ClosedReaderTest(unittest.TestCase):
    def test_help_to_a_reader_that_closed_standard_output_is_no_failure(self):
        for script in USER_SCRIPTS:
            with self.subTest(script):
                read, write = os.pipe()
                os.close(read)
                try:
                    done = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "scripts", script), "--help"],
                                          stdout=write, stderr=subprocess.PIPE, text=True, timeout=120)
                finally:
                    os.close(write)
                self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_a_reader_that_closed_standard_output_is_no_failure(self):
        # `sparsefactor-components RUN | head -0`: the pipe's reader is gone before the first line
        with tempfile.TemporaryDirectory() as root:
            run = fx.run_dir(root)
            for script in ("components", "plot-results", "report"):
                with self.subTest(script):
                    read, write = os.pipe()
                    os.close(read)
                    try:
                        done = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "scripts", script), run],
                                              stdout=write, stderr=subprocess.PIPE, text=True, timeout=120,
                                              env=dict(os.environ, MPLBACKEND="Agg"))
                    finally:
                        os.close(write)
                    self.assertEqual(done.returncode, 0, done.stderr)  # its own notes may stand on stderr
                    self.assertNotIn("Broken pipe", done.stderr)
                    self.assertNotIn("Traceback", done.stderr)
