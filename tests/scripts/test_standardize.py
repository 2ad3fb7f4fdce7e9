"""standardize: per-gene mean 0 and population variance 1, constant genes, separators, gzip input."""
import gzip
import os
import subprocess
import sys
import unittest

import numpy as np

from result_files import SOURCE_DIR, TempDirTest, run_script

MATRIX = np.array([[1.0, 2.0, 3.0, 4.0],
                   [-5.5, 100.0, 0.25, 7.0],
                   [3.0, 3.0, 3.0, 3.0],       # constant: written as zeros
                   [1e-8, 2e-8, 4e-8, 8e-8],   # far from unit variance
                   [0.1, 0.1, 0.1, 0.1]])      # constant, whose mean is not exact in binary
CONSTANT_LINES = "3, 5"


class StandardizeTest(TempDirTest):
    def write_input(self, name, text, compress):
        path = os.path.join(self.dir, name)
        with (gzip.open(path, "wt") if compress else open(path, "w")) as handle:
            handle.write(text)
        return path

    def test_every_gene_scaled_for_each_separator_plain_and_gzip(self):
        for sep_word, sep in (("tab", "\t"), ("space", " ")):
            for compress in (False, True):
                with self.subTest(sep=sep_word, gzip=compress):
                    text = "".join(sep.join("%.17g" % v for v in row) + "\n" for row in MATRIX)
                    source = self.write_input("in_%s_%d" % (sep_word, compress), text, compress)
                    target = os.path.join(self.dir, "out_%s_%d" % (sep_word, compress))
                    done = run_script("standardize", source, target, "--sep", sep_word)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertIn("2 constant gene(s) written as zeros, line(s) %s" % CONSTANT_LINES,
                                  done.stderr)
                    with open(target) as handle:
                        lines = handle.read().splitlines()
                    self.assertEqual(len(lines), MATRIX.shape[0])
                    rows = np.array([[float(v) for v in line.split(sep)] for line in lines])
                    self.assertEqual(rows.shape, MATRIX.shape)
                    varying = [0, 1, 3]
                    np.testing.assert_allclose(rows[varying].mean(axis=1), 0, atol=1e-8)
                    np.testing.assert_allclose(rows[varying].var(axis=1), 1, rtol=1e-7)
                    np.testing.assert_array_equal(rows[[2, 4]], 0)
                    np.testing.assert_allclose(rows[0], np.array([-3, -1, 1, 3]) / np.sqrt(5), rtol=1e-8)

    def test_program_style_lines_trailing_separator_crlf_empty_line_short_line(self):
        text = "1\t2\t3\t\r\n\n4\t\t8\r\n2\t4\n\n\n"  # the empty lines at the end are no genes
        source = self.write_input("in.txt", text, False)
        target = os.path.join(self.dir, "out.txt")
        done = run_script("standardize", source, target)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("line(s) 2", done.stderr)  # the empty line is a constant gene
        # the program's own warnings: the empty field, and the short lines (the empty one among them)
        self.assertIn("standardize: warning: 1 field(s) of expression file", done.stderr)
        self.assertIn("the first is line 3, field 2", done.stderr)
        self.assertIn("standardize: warning: 2 line(s) of expression file", done.stderr)
        self.assertIn("filled with 0; the first is line 2", done.stderr)
        with open(target) as handle:
            rows = np.array([[float(v) for v in line.split("\t")] for line in handle])
        # raw rows (1, 2, 3), (0, 0, 0), (4, 0, 8), (2, 4, 0): the empty field and the missing one are 0
        expected = [np.array([-1, 0, 1]) / np.sqrt(2 / 3), [0, 0, 0],
                    np.array([0, -4, 4]) / np.sqrt(32 / 3), np.array([0, 2, -2]) / np.sqrt(8 / 3)]
        np.testing.assert_allclose(rows, expected, rtol=1e-8, atol=1e-12)

    def test_errors_name_the_file_and_line(self):
        missing = self.write_input("missing.txt", "1\t2\n3\tNA\n", False)
        long = self.write_input("long.txt", "1\t2\n3\t4\t5\n", False)
        cases = {
            "a missing value": (missing, "missing.txt', line 2, field 2: 'NA' is a missing value"),
            "line longer than the first": (long, "long.txt', line 2 has 3 fields, more than the 2 of the first line"),
            "missing input": (os.path.join(self.dir, "nope.txt"), "cannot open"),
        }
        for label, (source, message) in cases.items():
            with self.subTest(label):
                done = run_script("standardize", source, os.path.join(self.dir, "out.txt"))
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
        # the input as the output, by its name or another path to it: refused, the data left as they are
        data = self.write_input("data.txt", "1\t2\n3\t5\n", False)
        for output in (data, os.path.join(self.dir, ".", "data.txt")):
            with self.subTest(output=output):
                done = run_script("standardize", data, output)
                self.assertEqual(done.returncode, 1)
                self.assertIn("is the input too", done.stderr)
                with open(data) as handle:
                    self.assertEqual(handle.read(), "1\t2\n3\t5\n")


    def test_a_word_among_the_numbers_is_read_as_the_program_reads_it(self):
        # the program reads "2x" as 2 and "x" as 0, with a warning; so does standardize
        source = self.write_input("odd.txt", "1\t2x\t3\n3\tx\t9\n", False)
        target = os.path.join(self.dir, "out.txt")
        done = run_script("standardize", source, target)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("2 field(s) of expression file", done.stderr)
        self.assertIn("the first is line 1, field 2", done.stderr)
        with open(target) as handle:
            rows = np.array([[float(v) for v in line.split("\t")] for line in handle])
        expected = [np.array([-1, 0, 1]) / np.sqrt(2 / 3), np.array([-1, -4, 5]) / np.sqrt(14)]
        np.testing.assert_allclose(rows, expected, rtol=1e-8)  # 9 significant digits written

    def test_a_pipe_is_read_twice_through_a_copy(self):
        text = "".join("\t".join("%.17g" % v for v in row) + "\n" for row in MATRIX)
        target = os.path.join(self.dir, "out.txt")
        script = os.path.join(SOURCE_DIR, "scripts", "standardize")
        done = subprocess.run([sys.executable, script, "-", target], input=text, capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(target) as handle:
            self.assertEqual(len(handle.read().splitlines()), MATRIX.shape[0])


if __name__ == "__main__":
    unittest.main()
