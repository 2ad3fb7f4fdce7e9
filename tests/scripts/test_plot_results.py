"""plot-results on small output directories written in the result files' exact format."""
import gzip
import os
import re
import tempfile
import unittest

import matplotlib

matplotlib.use("Agg")
import matplotlib.image  # noqa: E402
import numpy as np  # noqa: E402

from result_files import (TempDirTest, load_script, progress_block, run_script,  # noqa: E402
                          write_matrix, write_result_set, write_set_record)

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
RESULT_PICTURES = ("loadings.png", "factors.png", "components.png", "top_genes.png")

# Two components that fit the data exactly. The factor rows are orthogonal and
# have mean 0, so centring leaves Y - mu = LAM EX and the shares are
# ||lam_k||^2 ||ex_k||^2 / ||LAM EX||^2 = 8*4/40 = 0.8 and 2*4/40 = 0.2.
LAM = np.array([[2, 0], [0, 0], [0, 1], [0, 1], [2, 0], [0, 0]], dtype=float)
EX = np.array([[1, -1, 1, -1], [1, 1, -1, -1]], dtype=float)
MU = np.array([5, -1, 0.5, 3, 10, 2])
Z = np.array([[0.9, 0.25], [0.1, 0.75]])
O = np.array([[0.6, 1e-05], [0.4, 0.99999]])
PSI = np.full(6, 0.01)
# component, genes, samples, Z(0,k), O(0,k), share; form, top genes (by line number)
EXACT_FIT_TABLE = [(0, 2, 4, 0.9, 0.6, 0.8), (1, 2, 4, 0.25, 1e-05, 0.2)]
EXACT_FIT_WORDS = ["bicluster 1,5; fewer than 3 genes or samples", "dense 3,4; fewer than 3 genes or samples"]


def table_rows(stdout):
    """The per-component lines of the printed table, as lists of words."""
    return [line.split() for line in stdout.splitlines() if re.match(r"\s+\d+\s+\d+\s+\d+\s", line)]


def write_data(path, matrix, compress=False):
    text = "".join("\t".join("%.17g" % v for v in row) + "\n" for row in matrix)
    if compress:
        with gzip.open(path, "wt") as handle:
            handle.write(text)
    else:
        with open(path, "w") as handle:
            handle.write(text)


class PlotResultsTest(TempDirTest):
    def assertValidPng(self, path):
        with open(path, "rb") as handle:
            self.assertEqual(handle.read(8), PNG_SIGNATURE, path)
        image = matplotlib.image.imread(path)
        self.assertEqual(image.ndim, 3, path)
        self.assertGreater(image.shape[0], 50)
        self.assertGreater(image.shape[1], 50)
        self.assertIn(image.shape[2], (3, 4))

    def test_exact_fit_prints_counts_weights_and_shares_from_plain_or_gzip_data(self):
        out = os.path.join(self.dir, "run")
        os.mkdir(out)
        write_result_set(out, "", LAM, Z, EX, O, PSI)
        write_result_set(out, "_200", LAM * 3, Z, EX, O, PSI)  # a final set wins over snapshots
        with open(os.path.join(out, "report.txt"), "w") as handle:
            handle.write("".join(progress_block(it, [6, 4, 2], [4, 4, 4]) for it in (0, 10)))
            handle.write("".join(progress_block(it, [2, 2], [4, 4]) for it in (20, 30)))
        for compress in (False, True):
            with self.subTest(gzip=compress):
                data = os.path.join(self.dir, "data.txt.gz" if compress else "data.txt")
                write_data(data, MU[:, None] + LAM @ EX, compress)
                prefix = os.path.join(self.dir, "pictures_%d_" % compress)
                done = run_script("plot-results", out, "--report", os.path.join(out, "report.txt"),
                                  "--data", data, "--prefix", prefix)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("final result set", done.stdout)
                rows = table_rows(done.stdout)
                self.assertEqual(len(rows), len(EXACT_FIT_TABLE), done.stdout)
                for words, expected, labels in zip(rows, EXACT_FIT_TABLE, EXACT_FIT_WORDS):
                    np.testing.assert_allclose([float(w) for w in words[:6]], expected, rtol=1e-5)
                    self.assertEqual(" ".join(words[6:]), labels)
                self.assertIn("all components together: 1 of", done.stdout)
                self.assertNotIn("above 1", done.stdout)
                for name in RESULT_PICTURES + ("progress.png",):
                    self.assertValidPng(prefix + name)
                self.assertFalse(os.path.exists(os.path.join(out, "loadings.png")))

    def test_newest_complete_snapshot_is_used_and_nan_counts_as_zero(self):
        write_result_set(self.dir, "_200", LAM, Z, EX, O, PSI)
        with open(os.path.join(self.dir, "LAM_400"), "w") as handle:
            handle.write("  1 -nan\nnan    2\n  0  0.5\n")
        with open(os.path.join(self.dir, "EX_400"), "w") as handle:
            handle.write("1 0  2\n0 0 -0\n")
        for name, matrix in (("Z_400", Z), ("O_400", O), ("EXX_400", np.eye(2)), ("PSI_400", [[1], [2], [3]])):
            write_matrix(os.path.join(self.dir, name), matrix)
        write_set_record(self.dir, "_400")
        write_result_set(self.dir, "_600", LAM, Z, EX, O, PSI)
        os.remove(os.path.join(self.dir, "PSI_600"))  # a run killed while writing the snapshot

        done = run_script("plot-results", self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("snapshot of iteration 400", done.stdout)
        self.assertEqual([w[:3] for w in table_rows(done.stdout)], [["0", "1", "2"], ["1", "2", "0"]])
        self.assertEqual([w[5] for w in table_rows(done.stdout)], ["n/a", "n/a"])
        self.assertIn("needs the expression file", done.stdout)
        for name in RESULT_PICTURES:
            self.assertValidPng(os.path.join(self.dir, name))

    def test_no_components_left_exits_0_and_still_draws_the_progress(self):
        genes = 5
        write_result_set(self.dir, "", np.zeros((genes, 0)), np.zeros((2, 0)), np.zeros((0, 3)),
                         np.zeros((2, 0)), np.ones(genes))
        with open(os.path.join(self.dir, "LAM")) as handle:
            self.assertEqual(handle.read(), "\n")
        report = os.path.join(self.dir, "report.txt")
        with open(report, "w") as handle:
            handle.write(progress_block(0, [5, 3], [3, 1]) + progress_block(10, [], []))
        data = os.path.join(self.dir, "data.txt")
        write_data(data, np.arange(15.0).reshape(genes, 3))

        done = run_script("plot-results", self.dir, "--report", report, "--data", data)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("No components were kept", done.stdout)
        self.assertValidPng(os.path.join(self.dir, "progress.png"))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "loadings.png")))

    def test_user_errors_give_one_line_and_exit_1(self):
        empty = os.path.join(self.dir, "empty")
        os.mkdir(empty)
        write_matrix(os.path.join(empty, "mu"), [[1], [2]])
        good = os.path.join(self.dir, "good")
        os.mkdir(good)
        write_result_set(good, "", LAM, Z, EX, O, PSI)
        short_data = os.path.join(self.dir, "short.txt")
        write_data(short_data, (MU[:, None] + LAM @ EX)[:5])
        cases = {
            "missing directory": ([os.path.join(self.dir, "nope")], "no such directory"),
            "no result set": ([empty], "no result set"),
            "data of another shape": ([good, "--data", short_data], "5 x 4"),
            "missing data file": ([good, "--data", os.path.join(self.dir, "nope.txt")], "cannot open"),
            "missing report": ([good, "--report", os.path.join(self.dir, "nope.txt")], "cannot read report"),
        }
        for label, (args, message) in cases.items():
            with self.subTest(label):
                done = run_script("plot-results", *args)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertTrue(done.stderr.startswith("plot-results: "))


    def test_a_symlink_at_a_picture_name_is_refused_and_its_target_kept(self):
        write_result_set(self.dir, "", LAM, Z, EX, O, PSI)
        precious = os.path.join(self.dir, "precious.txt")
        with open(precious, "w") as handle:
            handle.write("keep me\n")
        os.symlink(precious, os.path.join(self.dir, "loadings.png"))
        done = run_script("plot-results", self.dir)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("symbolic link", done.stderr)
        self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
        with open(precious) as handle:
            self.assertEqual(handle.read(), "keep me\n")

    def test_one_component_out_of_scale_and_a_cancelling_pair_are_named(self):
        # Component 0 carries factor values near 1e6; components 1 and 2 are the
        # same genes with opposite factors, so their shares add up to more than 1.
        lam = np.array([[1e-6, 1, 1], [1e-6, 0, 0], [0, 1, 1], [0, 1, 1], [0, 0, 0], [0, 1, 1]])
        ex = np.array([[1e6, -1e6, 1e6, -1e6], [1, -1, 2, 0], [-1, 1, -2, 0.5]])
        write_result_set(self.dir, "", lam, np.full((2, 3), 0.5), ex, np.full((2, 3), 0.5), PSI)
        genes = os.path.join(self.dir, "genes.txt")
        with open(genes, "w") as handle:
            handle.write("".join("G%d\n" % g for g in range(6)))
        data = os.path.join(self.dir, "data.txt")
        write_data(data, MU[:, None] + lam[:, :1] @ ex[:1] + 0.1 * np.arange(24).reshape(6, 4) % 1.3)
        done = run_script("plot-results", self.dir, "--data", data, "--genes", genes)
        self.assertEqual(done.returncode, 0, done.stderr)
        notes = {int(words[0]): " ".join(words[7:]) for words in table_rows(done.stdout)}
        self.assertIn("factor values out of scale", notes[0])
        self.assertIn("cancels component 2", notes[1])
        self.assertIn("cancels component 1", notes[2])
        self.assertIn("G0", notes[1])
        self.assertIn("above 1: components overlap or cancel", done.stdout)
        for name in RESULT_PICTURES:
            self.assertValidPng(os.path.join(self.dir, name))

    def test_one_component_gets_pictures_with_named_samples(self):
        write_result_set(self.dir, "", LAM[:, :1], Z[:, :1], EX[:1], O[:, :1], PSI)
        samples = os.path.join(self.dir, "samples.txt")
        with open(samples, "w") as handle:
            handle.write("a\nb\nc\nd\n")
        done = run_script("plot-results", self.dir, "--samples", samples)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(table_rows(done.stdout)), 1)
        for name in RESULT_PICTURES:
            self.assertValidPng(os.path.join(self.dir, name))


    def test_annotations_colour_the_factor_panels_and_bad_choices_are_refused(self):
        import report_fixtures as fx
        run = fx.run_dir(self.dir)  # names found through command.txt and prepare's files beside its --y
        annotations = fx.annotation_file(self.dir)
        for args in ([], ["--colour-by", "dose"], ["--colour-by", "batch", "--categorical", "dose"]):
            with self.subTest(args=args):
                done = run_script("plot-results", run, "--annotations", annotations, *args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("24 of 24 samples annotated", done.stdout)
                for name in RESULT_PICTURES:
                    self.assertValidPng(os.path.join(run, name))
        # the variance shares too come from the expression file of command.txt, as they do with --data
        found = table_rows(run_script("plot-results", run).stdout)
        given = table_rows(run_script("plot-results", run, "--data",
                                      os.path.join(self.dir, "prepared", "expression.tsv")).stdout)
        self.assertEqual([w[5] for w in found], [w[5] for w in given])
        self.assertNotIn("n/a", [w[5] for w in found])
        cases = [
            (["--colour-by", "age"], "has no column 'age'"),
            (["--colour-by", "tissue"], "column 'tissue' of"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = run_script("plot-results", run, "--annotations", annotations, *args)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)
        os.remove(os.path.join(self.dir, "prepared", "samples.txt"))
        done = run_script("plot-results", run, "--annotations", annotations)
        self.assertEqual(done.returncode, 1)
        self.assertIn("none of its 24 sample names matches a sample of the results ('01000'", done.stderr)


class PlotResultsPartsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.script = load_script("plot-results")

    def test_rows_grouped_by_strongest_column_then_by_value_with_empty_rows_last(self):
        matrix = np.array([[0.0, 0.0],    # 0: empty
                           [0.1, -3.0],   # 1: column 1, value -3
                           [2.0, 1.0],    # 2: column 0, value 2
                           [0.0, 0.5],    # 3: column 1, value 0.5
                           [5.0, np.nan],  # 4: column 0, value 5
                           [-6.0, 0.0]])  # 5: column 0, value -6
        self.assertEqual(list(self.script.strongest_order(matrix)), [4, 2, 5, 3, 1, 0])

    def test_each_component_is_coloured_on_its_own_scale(self):
        factors = np.array([[1e6, -2e6, 0, np.nan], [0.5, 0, -0.25, 0.1]])
        scaled, largest = self.script.per_component_scale(factors, axis=1)
        np.testing.assert_allclose(largest, [2e6, 0.5])
        np.testing.assert_allclose(scaled, [[0.5, -1, 0, np.nan], [1, 0, -0.5, 0.2]])
        loadings_scaled, loadings_largest = self.script.per_component_scale(factors.T, axis=0)
        np.testing.assert_array_equal(loadings_scaled, scaled.T)
        np.testing.assert_array_equal(loadings_largest, largest)

    def test_report_keeps_complete_blocks_including_empty_count_rows(self):
        text = (progress_block(0, [5, 3], [3, 1]) + "Please specify a valid separator.\n\n"
                + progress_block(10, [], []) + progress_block(20, [], [])[:90])
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as handle:
            handle.write(text)
        try:
            blocks = self.script.results.read_report(handle.name)
        finally:
            os.remove(handle.name)
        self.assertEqual([(b["it"], b["K"], b["genes"], b["samples"]) for b in blocks],
                         [(0, 2, [5, 3], [3, 1]), (10, 0, [], [])])


if __name__ == "__main__":
    unittest.main()
