"""components: components.tsv, genes.tsv and samples.tsv of small result sets, with and without names."""
import os
import shutil
import subprocess
import sys
import unittest

import numpy as np

from result_files import SOURCE_DIR, TempDirTest, run_script, write_result_set

# Component 0: a bicluster of genes 1, 5 (loadings 2, -3) in samples 1-4;
# component 1: dense on the loading side, genes 3, 4, 6. The factor rows are
# orthogonal with mean 0, so with the data MU + LAM EX the shares are
# 13*4/(13*4+3*4) and 3*4/64.
LAM = np.array([[2, 0], [0, 0], [0, 1], [0, -1], [-3, 0], [0, 1]], dtype=float)
EX = np.array([[1, -1, 1, -1], [1, 1, -1, -1]], dtype=float)
Z = np.array([[0.9, 0.25], [0.1, 0.75]])
O = np.array([[0.6, 0.7], [0.4, 0.3]])
PSI = np.full(6, 0.01)
GENES = ["TP53", "MYC", "GAPDH", "ACTB", "7SK", "1000_at"]
SAMPLES = ["01005", "2", "c", "d"]


def read_tsv(path):
    with open(path) as handle:
        return [line.split("\t") for line in handle.read().splitlines()]


class ComponentsTest(TempDirTest):
    def names_file(self, name, names):
        path = os.path.join(self.dir, name)
        with open(path, "w") as handle:
            handle.write("".join(n + "\n" for n in names))
        return path

    def test_tables_with_names_and_with_line_numbers(self):
        write_result_set(self.dir, "", LAM, Z, EX, O, PSI)
        data = os.path.join(self.dir, "expression.tsv")
        with open(data, "w") as handle:
            handle.write("".join("\t".join("%g" % v for v in row) + "\n" for row in np.arange(6)[:, None] + LAM @ EX))
        named = ["--genes", self.names_file("genes.txt", GENES), "--samples", self.names_file("samples.txt", SAMPLES)]
        cases = {"names": (named, GENES, SAMPLES),
                 "line numbers": ([], [str(i) for i in range(1, 7)], [str(j) for j in range(1, 5)])}
        for label, (options, genes, samples) in cases.items():
            with self.subTest(label):
                done = run_script("components", self.dir, "--data", data, "--top", "2", *options)
                self.assertEqual(done.returncode, 0, done.stderr)
                table = read_tsv(os.path.join(self.dir, "components.tsv"))
                self.assertEqual(table[0], ["component", "genes", "samples", "Z_sparse", "O_sparse", "form",
                                            "var_share", "top_genes", "notes"])
                self.assertEqual([row[:3] + row[5:6] for row in table[1:]],
                                 [["0", "2", "4", "bicluster"], ["1", "3", "4", "dense-genes"]])
                np.testing.assert_allclose([float(row[6]) for row in table[1:]], [52 / 64, 12 / 64], rtol=1e-5)
                self.assertEqual(table[1][7], ",".join([genes[4], genes[0]]))
                self.assertEqual(table[2][7], ",".join([genes[2], genes[3]]))
                self.assertEqual([row[8] for row in table[1:]], ["fewer than 3 genes or samples", ""])
                self.assertEqual(read_tsv(os.path.join(self.dir, "genes.tsv")),
                                 [["component", "gene", "loading"], ["0", genes[4], "-3"], ["0", genes[0], "2"],
                                  ["1", genes[2], "1"], ["1", genes[3], "-1"], ["1", genes[5], "1"]])
                rows = read_tsv(os.path.join(self.dir, "samples.tsv"))
                self.assertEqual(rows[0], ["component", "sample", "factor"])
                self.assertEqual([r[1] for r in rows[1:5]], samples)
                self.assertEqual(len(rows), 9)

    def test_names_with_quotes_and_tabs_read_back_whole_in_r_and_pandas(self):
        import pandas as pd
        genes = ['A"B', "C,D", '"quoted"', "tab\there", "plain", "x'y"]  # gene 1 has no loading
        samples = ["s 1", 's"2', "c", "d"]
        write_result_set(self.dir, "", LAM, Z, EX, O, PSI)
        done = run_script("components", self.dir, "--genes", self.names_file("genes.txt", genes),
                          "--samples", self.names_file("samples.txt", samples))
        self.assertEqual(done.returncode, 0, done.stderr)
        want = {"genes.tsv": ("gene", [genes[i] for i in (4, 0, 2, 3, 5)]), "samples.tsv": ("sample", samples * 2)}
        for name, (column, names) in want.items():
            path = os.path.join(self.dir, name)
            with self.subTest(name, reader="pandas"):
                self.assertEqual(pd.read_csv(path, sep="\t", dtype={column: str})[column].tolist(), names)
            if shutil.which("Rscript"):
                with self.subTest(name, reader="R's read.delim"):
                    done = subprocess.run(["Rscript", "--vanilla", "-e", 'x <- read.delim("%s", colClasses = c(%s = '
                                           '"character")); writeLines(x$%s)' % (path, column, column)],
                                          capture_output=True, text=True, timeout=120)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    # R writes a name's tab as it is, one name per line
                    self.assertEqual(done.stdout.splitlines(), [n for n in "\n".join(names).split("\n")])

    def test_tables_are_on_the_readable_scale_and_the_result_files_stay(self):
        # Component 0 as a fit may leave it: factor values of 1e6, loadings of 1e-6.
        tiny_lam, huge_ex = LAM * np.array([1e-6, 1.0]), EX * np.array([[1e6], [1.0]])
        write_result_set(self.dir, "", tiny_lam, Z, huge_ex, O, PSI)
        with open(os.path.join(self.dir, "EX")) as handle:
            written = handle.read()
        done = run_script("components", self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        # the rms of +-1e6 is 1e6: the tables show the component as LAM and EX above, to 6 digits
        self.assertEqual([r[2] for r in read_tsv(os.path.join(self.dir, "genes.tsv"))[1:3]], ["-3", "2"])
        self.assertEqual({r[2] for r in read_tsv(os.path.join(self.dir, "samples.tsv"))[1:5]}, {"1", "-1"})
        with open(os.path.join(self.dir, "EX")) as handle:
            self.assertEqual(handle.read(), written)

    def test_no_components_gives_header_lines_only(self):
        write_result_set(self.dir, "_400", np.zeros((6, 0)), np.zeros((2, 0)), np.zeros((0, 4)),
                         np.zeros((2, 0)), PSI)
        done = run_script("components", self.dir, "--genes", self.names_file("genes.txt", GENES))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("snapshot of iteration 400", done.stdout)
        for name in ("components.tsv", "genes.tsv", "samples.tsv"):
            self.assertEqual(len(read_tsv(os.path.join(self.dir, name))), 1, name)

    def test_errors_give_one_line_and_leave_no_table(self):
        write_result_set(self.dir, "", LAM, Z, EX, O, PSI)
        cases = {
            "too few gene names": (["--genes", self.names_file("short.txt", GENES[:5])], "holds 5 names"),
            "missing name file": (["--samples", os.path.join(self.dir, "nope.txt")], "cannot read"),
            "no such directory": (None, "no such directory"),
        }
        for label, (options, message) in cases.items():
            with self.subTest(label):
                args = [os.path.join(self.dir, "nope")] if options is None else [self.dir, *options]
                done = run_script("components", *args)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "components.tsv")))


if __name__ == "__main__":
    unittest.main()


class ReadableScaleTest(unittest.TestCase):
    def test_factor_rows_get_unit_rms_and_the_products_stay(self):
        sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
        from sparsefactor_results import readable_scale
        lam = np.array([[1e-6, 0.0, 2.0], [-3e-6, 0.0, 0.0]])
        ex = np.array([[4e6, -2e6, 0.0], [0.0, 0.0, 0.0], [np.nan, 1.0, 1.0]])
        scaled_lam, scaled_ex = readable_scale(lam, ex)
        # Component 0: rms of (4e6, -2e6, 0) is sqrt(20e12 / 3); after scaling its rms is 1 up to rounding.
        self.assertAlmostEqual(np.sqrt(np.mean(scaled_ex[0] ** 2)), 1.0, places=12)
        np.testing.assert_allclose(scaled_lam[:, :1] @ scaled_ex[:1], lam[:, :1] @ ex[:1], rtol=1e-12)
        # A row of zeros and a row with a non-finite value are left as they were.
        np.testing.assert_array_equal(scaled_ex[1:], ex[1:])
        np.testing.assert_array_equal(scaled_lam[:, 1:], lam[:, 1:])
