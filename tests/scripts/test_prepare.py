"""prepare: the table forms R and pandas write, missing values, filtering, scaling, errors, atomic outputs."""
import gzip
import os
import subprocess
import sys
import unittest

import numpy as np

from result_files import TempDirTest, SOURCE_DIR, run_script

OUTPUTS = ("expression.tsv", "genes.txt", "samples.txt", "prepare.txt")
VALUES = [["1.5", "2", "3"], ["4", "0.25", "6"], ["7", "8", "9.5"]]
GENES = ["1000_at", "7SK", "TP53"]
SAMPLES = ["01005", "2", "S3"]


def lines(sep, header, rows, names=GENES, quote=""):
    """A table: an optional header line, then rows with optional gene names in front."""
    q = lambda text: quote + text + quote  # noqa: E731
    out = [] if header is None else [sep.join(map(q, header))]
    for i, row in enumerate(rows):
        out.append(sep.join(([q(names[i])] if names else []) + row))
    return "".join(line + "\n" for line in out)


# name: (table text, genes, samples); every case holds VALUES
FORMS = {
    "R write.table sep tab": (lines("\t", SAMPLES, VALUES, quote='"'), GENES, SAMPLES),
    "R write.csv": (lines(",", [""] + SAMPLES, VALUES, quote='"'), GENES, SAMPLES),
    "R col.names NA quote FALSE": (lines("\t", [""] + SAMPLES, VALUES), GENES, SAMPLES),
    "pandas to_csv": (lines(",", [""] + SAMPLES, VALUES), GENES, SAMPLES),
    "pandas to_csv tab": (lines("\t", [""] + SAMPLES, VALUES), GENES, SAMPLES),
    "label in corner": (lines("\t", ["gene"] + SAMPLES, VALUES), GENES, SAMPLES),
    "label above numbered samples": (lines("\t", ["gene", "1", "2", "3"], VALUES), GENES, ["1", "2", "3"]),
    "numeric gene ids under a label": (lines(",", ["entrez"] + SAMPLES, VALUES, names=["7157", "4609", "2597"]),
                                       ["7157", "4609", "2597"], SAMPLES),
    "pandas default index": (lines(",", [""] + ["S1", "S2", "S3"], VALUES, names=["0", "1", "2"]),
                             ["0", "1", "2"], ["S1", "S2", "S3"]),
    "pandas frame made from an array": (lines(",", ["", "0", "1", "2"], VALUES, names=["0", "1", "2"]),
                                        ["0", "1", "2"], ["0", "1", "2"]),
    "the same with index=False": (lines(",", ["0", "1", "2"], VALUES, names=None), ["gene_1", "gene_2", "gene_3"],
                                  ["0", "1", "2"]),
    "header without names": (lines("\t", ["S1", "S2", "S3"], VALUES, names=None), ["gene_1", "gene_2", "gene_3"],
                             ["S1", "S2", "S3"]),
    "names without header": (lines(",", None, VALUES), GENES, ["sample_1", "sample_2", "sample_3"]),
    "bare matrix": (lines("\t", None, VALUES, names=None), ["gene_1", "gene_2", "gene_3"],
                    ["sample_1", "sample_2", "sample_3"]),
    "blank-separated": (lines(" ", SAMPLES, VALUES, quote='"'), GENES, SAMPLES),
    "windows line ends, byte order mark, empty last lines": (
        "\ufeff" + lines(",", [""] + SAMPLES, VALUES, quote='"').replace("\n", "\r\n") + "\r\n\n", GENES, SAMPLES),
    "quoted sample name holding the separator": (lines(",", ["", "a,b", "2", "S3"], VALUES, quote='"'), GENES,
                                                 ["a,b", "2", "S3"]),
}


class PrepareTest(TempDirTest):
    def write(self, name, text, compress=False):
        path = os.path.join(self.dir, name)
        with (gzip.open(path, "wt") if compress else open(path, "w", newline="")) as handle:
            handle.write(text)
        return path

    def prepare(self, text, *options, name="table.txt"):
        out = os.path.join(self.dir, "out")
        done = run_script("prepare", self.write(name, text), out, *options)
        return done, out

    def read(self, out, name):
        with open(os.path.join(out, name)) as handle:
            return handle.read().splitlines()

    def matrix(self, out):
        return np.array([[float(v) for v in line.split("\t")] for line in self.read(out, "expression.tsv")])

    def test_every_table_form_gives_the_values_and_names(self):
        for label, (text, genes, samples) in FORMS.items():
            with self.subTest(label):
                done, out = self.prepare(text, "--no-scale")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.read(out, "genes.txt"), genes)
                self.assertEqual(self.read(out, "samples.txt"), samples)
                np.testing.assert_array_equal(self.matrix(out), np.array(VALUES, dtype=float))

    def test_r_tab_r_csv_and_gzip_forms_give_identical_outputs(self):
        rng = np.random.default_rng(7)
        values = [["%.15g" % v for v in row] for row in rng.normal(size=(30, 6)) * 3 + 5]
        genes = ["g%d" % i for i in range(30)]
        samples = ["%05d" % (1000 + j) for j in range(6)]
        forms = {"tab.tsv": (lines("\t", samples, values, genes, '"'), False),
                 "csv.csv": (lines(",", [""] + samples, values, genes, '"'), False),
                 "tab.tsv.gz": (lines("\t", samples, values, genes, '"'), True)}
        outputs = []
        for name, (text, compress) in forms.items():
            out = os.path.join(self.dir, "out_" + name)
            done = run_script("prepare", self.write(name, text, compress), out, "--top", "10")
            self.assertEqual(done.returncode, 0, done.stderr)
            outputs.append([self.read(out, n) for n in OUTPUTS[:3]])
        self.assertEqual(outputs[0], outputs[1])
        self.assertEqual(outputs[0], outputs[2])
        self.assertEqual(len(outputs[0][0]), 10)
        self.assertEqual(outputs[0][2], samples)

    def test_missing_values_are_filled_and_counted_and_poor_genes_dropped(self):
        rows = [["1", "NA", "3", "5"],        # filled with 3
                ["", "2", "nan", "NULL"],     # 3 of 4 missing: dropped
                ["N/A", "4", "6", "8"],       # filled with 6
                ["2", "2", "NaN", "2"],       # zero variance: dropped
                ["1", "2", "3", "10"]]
        text = lines("\t", ["a", "b", "c", "d"], rows, names=["g1", "g2", "g3", "g4", "g5"], quote='"')
        done, out = self.prepare(text, "--no-scale")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.read(out, "genes.txt"), ["g1", "g3", "g5"])
        np.testing.assert_array_equal(self.matrix(out), [[1, 3, 3, 5], [6, 4, 6, 8], [1, 2, 3, 10]])
        report = "\n".join(self.read(out, "prepare.txt"))
        self.assertIn("missing values (NA, NaN, null, empty): 3 in 3 genes", report)
        self.assertIn("1 genes with more than half of their values missing, 1 genes with zero variance", report)

    def test_top_keeps_the_most_variable_genes_in_input_order_ties_to_the_first(self):
        rows = [["0", "1"], ["0", "4"], ["0", "2"], ["0", "4"], ["0", "3"], ["0", "4"]]
        text = lines(",", None, rows, names=["a", "b", "c", "d", "e", "f"])
        done, out = self.prepare(text, "--top", "3", "--no-scale")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.read(out, "genes.txt"), ["b", "d", "f"])
        done, out = self.prepare(text, "--top", "4", "--no-scale")
        self.assertEqual(self.read(out, "genes.txt"), ["b", "d", "e", "f"])
        self.assertIn("variance cut-off 2.25", "\n".join(self.read(out, "prepare.txt")))
        done, out = self.prepare(text, "--top", "all", "--no-scale")
        self.assertEqual(self.read(out, "genes.txt"), ["a", "b", "c", "d", "e", "f"])

    def test_scaling_log2_and_the_raw_count_warning(self):
        rows = [["0", "15", "255", "3"], ["1000", "3", "7", "1"], ["5", "5", "6", "9"]]
        text = lines("\t", ["a", "b", "c", "d"], rows)
        done, out = self.prepare(text)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("raw counts", done.stderr)
        self.assertIn("--log2", done.stderr)
        scaled = self.matrix(out)
        np.testing.assert_allclose(scaled.mean(axis=1), 0, atol=1e-8)
        np.testing.assert_allclose(scaled.var(axis=1), 1, rtol=1e-7)
        done, out = self.prepare(text, "--log2", "--no-scale")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("warning", done.stderr)
        np.testing.assert_allclose(self.matrix(out), np.log2(1 + np.array(rows, dtype=float)), rtol=1e-8)
        report = "\n".join(self.read(out, "prepare.txt"))
        self.assertIn("log2(1 + x): applied", report)
        self.assertIn("scaling: none", report)
        self.assertIn("command: ", report)
        self.assertIn("--log2 --no-scale", report)

    def test_standard_input(self):
        out = os.path.join(self.dir, "out")
        script = os.path.join(SOURCE_DIR, "scripts", "prepare")
        text = FORMS["R write.csv"][0]
        for compress in (False, True):
            with self.subTest(gzip=compress):
                data = gzip.compress(text.encode()) if compress else text.encode()
                done = subprocess.run([sys.executable, script, "-", out, "--no-scale"], input=data,
                                      capture_output=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.read(out, "genes.txt"), GENES)

    def test_errors_name_the_line_and_field_and_leave_no_output(self):
        header = '"a"\t"b"\t"c"\n'
        cases = {
            "text among the values": (header + '"g1"\t1\t2\t3\n"g2"\t4\tfive\t6\n', "line 3, field 3: 'five'"),
            "ragged line": (header + '"g1"\t1\t2\t3\n"g2"\t4\t6\n', "line 3 has 3 fields"),
            "infinite value": (header + '"g1"\t1\t2\t3\n"g2"\t4\tInf\t6\n', "line 3, field 3"),
            "a stray word in the first line of a bare matrix": ("1\tx\t3\t4\n5\t6\t7\t8\n9\t1\t2\t2\n",
                                                                "line 1, field 2: 'x' is not a number"),
            "one gene left": (header + '"g1"\t1\t2\t3\n"g2"\t4\t4\t4\n', "leaves 1 gene"),
            "one sample": ("1\n2\n3\n", "1 sample"),
            "negative value with --log2": (header + '"g1"\t1\t2\t3\n"g2"\t4\t-1\t6\n', "line 3, field 3"),
            "unclosed quote": (header + '"g1\t1\t2\t3\n', "line 2: a quoted field has no closing quote"),
            "empty table": ("", "empty"),
        }
        for label, (text, message) in cases.items():
            with self.subTest(label):
                options = ["--log2"] if "log2" in label else []
                done, out = self.prepare(text, *options)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith("prepare: "), done.stderr)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(out))
        done = run_script("prepare", os.path.join(self.dir, "nope.csv"), os.path.join(self.dir, "out"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("cannot open", done.stderr)

    def test_an_error_leaves_an_earlier_complete_output_as_it_was(self):
        done, out = self.prepare(FORMS["R write.csv"][0])
        self.assertEqual(done.returncode, 0, done.stderr)
        before = {n: self.read(out, n) for n in OUTPUTS}
        done, _ = self.prepare(FORMS["R write.csv"][0].replace("0.25", "oops"))
        self.assertEqual(done.returncode, 1)
        self.assertEqual({n: self.read(out, n) for n in OUTPUTS}, before)
        self.assertEqual(sorted(os.listdir(out)), sorted(OUTPUTS))


if __name__ == "__main__":
    unittest.main()
