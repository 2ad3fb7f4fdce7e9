"""prepare: the table forms R and pandas write, missing values, filtering, scaling, errors, atomic outputs."""
import argparse
import bz2
import gzip
import io
import lzma
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import zipfile
from unittest import mock

import numpy as np

from result_files import TempDirTest, SOURCE_DIR, is_running, load_script, read_until, run_script

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
import sparsefactor_tables as tables  # noqa: E402

OUTPUTS = ("expression.tsv", "genes.txt", "samples.txt", "prepare.txt")
VALUES = [["1.5", "2", "3"], ["4", "0.25", "6"], ["7", "8", "9.5"]]
GENES = ["1000_at", "7SK", "TP53"]
SAMPLES = ["01005", "2", "S3"]
COMMA_VALUES = [[v.replace(".", ",") for v in row] for row in VALUES]
NAMED_VALUES = [['"%s"' % g] + row for g, row in zip(GENES, VALUES)]


def zipped(data):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("table.csv", data)
    return buffer.getvalue()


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
    # distinct whole numbers in front with no header: an index that counts up, ids beside fractions
    "pandas to_csv(header=False)": (lines(",", None, VALUES, names=["0", "1", "2"]), ["0", "1", "2"],
                                    ["sample_1", "sample_2", "sample_3"]),
    "numeric gene ids without a header": (lines("\t", None, VALUES, names=["7157", "4609", "2597"]),
                                          ["7157", "4609", "2597"], ["sample_1", "sample_2", "sample_3"]),
    "bare matrix": (lines("\t", None, VALUES, names=None), ["gene_1", "gene_2", "gene_3"],
                    ["sample_1", "sample_2", "sample_3"]),
    "blank-separated": (lines(" ", SAMPLES, VALUES, quote='"'), GENES, SAMPLES),
    "windows line ends, byte order mark, empty last lines": (
        "\ufeff" + lines(",", [""] + SAMPLES, VALUES, quote='"').replace("\n", "\r\n") + "\r\n\n", GENES, SAMPLES),
    "quoted sample name holding the separator": (lines(",", ["", "a,b", "2", "S3"], VALUES, quote='"'), GENES,
                                                 ["a,b", "2", "S3"]),
    "blank-separated, a quoted sample name holding a comma": (lines(" ", ["a, b", "2", "S3"], VALUES, quote='"'),
                                                              GENES, ["a, b", "2", "S3"]),
    # a separator after the last field of every line, as some programs write: not a sample
    "a tab ending every line": (lines("\t", ["gene"] + SAMPLES, VALUES).replace("\n", "\t\n"), GENES, SAMPLES),
    "a comma ending every line, R's header": (lines(",", SAMPLES, VALUES, quote='"').replace("\n", ",\n"), GENES,
                                              SAMPLES),
    # semicolons, as R's write.csv2 and spreadsheets in many locales write tables, with decimal commas
    "R write.csv2": (lines(";", [""] + SAMPLES, COMMA_VALUES, quote='"'), GENES, SAMPLES),
    "semicolons, decimal points": (lines(";", [""] + SAMPLES, VALUES), GENES, SAMPLES),
    "a bare matrix with decimal commas": (lines(";", None, COMMA_VALUES, names=None), ["gene_1", "gene_2", "gene_3"],
                                          ["sample_1", "sample_2", "sample_3"]),
    # the metadata lines of a GEO series matrix file around its table
    "GEO series matrix": ("!Series_title\t\"a study\"\n!Sample_title\t\"a\"\t\"b\"\t\"c\"\n\n"
                          "!series_matrix_table_begin\n" + lines("\t", ["ID_REF"] + SAMPLES, VALUES, quote='"')
                          + "!series_matrix_table_end\n",
                          GENES, SAMPLES),
    # the Broad Institute's GCT: version, dimensions, then Name and Description above the genes' lines
    "GCT 1.2": ("#1.2\n3\t3\n" + lines("\t", ["Name", "Description"] + SAMPLES,
                                       [[d] + row for d, row in zip(["tumor protein p53", "na", "7"], VALUES)]),
                GENES, SAMPLES),
    "a bare matrix, a tab ending every line": (lines("\t", None, VALUES, names=None).replace("\n", "\t\n"),
                                               ["gene_1", "gene_2", "gene_3"], ["sample_1", "sample_2", "sample_3"]),
    # a table read back without its row names (R's read.csv names their column X, pandas 'Unnamed: 0') and
    # written again: row numbers in field 1, the names in field 2
    "R write.csv of read.csv": (lines(",", ["", "X"] + SAMPLES, NAMED_VALUES, names=["1", "2", "3"], quote='"'),
                                GENES, SAMPLES),
    "R write.table of read.csv": (lines(" ", ["X"] + SAMPLES, NAMED_VALUES, names=["1", "2", "3"], quote='"'),
                                  GENES, SAMPLES),
    "pandas to_csv of read_csv": (lines(",", ["", "Unnamed: 0"] + SAMPLES, NAMED_VALUES, names=["0", "1", "2"]),
                                  GENES, SAMPLES),
    "R write.csv of read.csv, gene ids": (lines(",", ["", "X"] + SAMPLES, [["7157"] + VALUES[0], ["4609"] + VALUES[1],
                                                                          ["2597"] + VALUES[2]],
                                                names=["1", "2", "3"], quote='"'),
                                          ["7157", "4609", "2597"], SAMPLES),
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
        self.assertNotIn("sample(s) have", done.stderr)  # a and c miss 2 of 5: not more than half
        # a sample missing in more than half of the genes read stands at their means: said, with its field
        rows = [["1", "NA", "3"], ["4", "NA", "6"], ["1", "NA", "2"], ["5", "8", "7"]]
        done, out = self.prepare(lines("\t", ["a", "b", "c"], rows, names=["g1", "g2", "g3", "g4"]))
        self.assertEqual(done.returncode, 0, done.stderr)
        words = "1 sample(s) have more than half of their values missing: 'b' (field 3: 3 of 4 missing)"
        self.assertIn("prepare: warning: " + words, done.stderr)
        self.assertIn("warning: " + words, "\n".join(self.read(out, "prepare.txt")))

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

    def test_scaling_log2_and_the_unlogged_level_warning(self):
        rows = [["0", "15.5", "255", "3"], ["1000", "3", "7", "1"], ["5", "5", "6", "9"]]
        text = lines("\t", ["a", "b", "c", "d"], rows)
        done, out = self.prepare(text)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("unlogged levels", done.stderr)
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
        # a gene beyond ~1e154, whose squares are infinite, is scaled as the others are (it was all zeros)
        done, out = self.prepare(lines("\t", ["a", "b", "c", "d"], rows + [["3e200", "-1e200", "2e199", "5e200"]],
                                       names=["g1", "g2", "g3", "huge"]))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Warning", done.stderr)  # numpy's overflow warnings
        same = np.array([30.0, -10, 2, 50])
        np.testing.assert_allclose(self.matrix(out)[-1], (same - same.mean()) / same.std(), rtol=1e-7)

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
        csv_bytes = b'"","a","b","c"\n"g1",1,2,3\n"g2",4,5,6\n"g3",7,8,9\n'
        cases = {
            "text among the values": (header + '"g1"\t1\t2\t3\n"g2"\t4\tfive\t6\n',
                                      "line 3, field 3: 'five' is not a number\n"),
            "a second column of names": ('"a"\t"b"\t"c"\t"d"\n"1000_at"\t"TP53"\t1\t2\t3\n"1001_at"\t"MYC"\t4\t5\t6\n',
                                         "line 2, field 2: 'TP53' is not a number; lines 2-3 hold no number in "
                                         "this field: a second column of names"),
            "ragged line": (header + '"g1"\t1\t2\t3\n"g2"\t4\t6\n', "line 3 has 3 fields"),
            "infinite value": (header + '"g1"\t1\t2\t3\n"g2"\t4\tInf\t6\n', "line 3, field 3"),
            "a stray word in the first line of a bare matrix": ("1\tx\t3\t4\n5\t6\t7\t8\n9\t1\t2\t2\n",
                                                                "line 1, field 2: 'x' is not a number"),
            "one gene left": (header + '"g1"\t1\t2\t3\n"g2"\t4\t4\t4\n', "leaves 1 gene"),
            "one sample": ("1\n2\n3\n", "1 sample"),
            "negative value with --log2": (header + '"g1"\t1\t2\t3\n"g2"\t4\t-1\t6\n', "line 3, field 3"),
            "unclosed quote": (header + '"g1\t1\t2\t3\n', "line 2: a quoted field has no closing quote"),
            "GCT 1.3": ("#1.3\n2\t3\t1\t0\nid\tdesc\ta\tb\tc\n", "is a GCT 1.3 file, whose rows and columns hold"),
            "GCT without its Description": ("#1.2\n2\t3\nName\ta\tb\tc\ng1\t1\t2\t3\n",
                                            "line 3: a GCT file's header starts with Name and Description"),
            "a line end in a quoted name": (header + '"g\n1"\t1\t2\t3\n', "line 2: a quoted field has no closing quote on "
                                                                         "its line (a name holding a line end"),
            "empty table": ("", "empty"),
            "fields separated by |": ("gene|a|b|c\ng1|1|2|3\ng2|4|5|6\n", "table.txt line 1 holds no tab, comma, "
                                      "semicolon or blank between its fields; they seem separated by '|'"),
            "a header alone (R's write.csv of a frame of 0 rows)": ('"","a","b"\n',
                                                                    "table.txt holds a header line (line 1) and no "
                                                                    "lines of values below it"),
            "a value after the separator that ends the lines before it": (
                "gene\ta\tb\tc\t\n" + "".join("g%d\t%d\t2\t3\t\n" % (i, i) for i in range(250)) + "gx\t1\t2\t3\t7\n",
                "line 252 has a value in field 5, which the lines before it leave empty after a tab"),
            # bytes that are no text table, as pandas' to_csv('x.csv.bz2') and others write them
            "bzip2": (bz2.compress(csv_bytes), "table.txt is bzip2-compressed; tables are read as plain or gzip"),
            "xz": (lzma.compress(csv_bytes), "is xz-compressed"),
            "zip": (zipped(csv_bytes), "is a zip archive"),
            "UTF-16": (csv_bytes.decode().encode("utf-16"), "is UTF-16 text"),
            "binary": (bytes(range(256)), "line 1 holds NUL bytes"),
            "lines ended by a carriage return alone": (csv_bytes.replace(b"\n", b"\r"),
                                                       "line 1 holds a carriage return that ends no line"),
            "a carriage return in a quoted name": (csv_bytes.replace(b'"g2"', b'"g\r2"'),
                                                   "line 3 holds a carriage return"),
            "a carriage return after the first lines": (
                "".join("g%d,%d,2,3\n" % (i, i) for i in range(250)).encode() + b"gx,1,2\r,3\n",
                "line 251 holds a carriage"),
        }
        for label, (text, message) in cases.items():
            with self.subTest(label):
                options = ["--log2"] if "log2" in label else []
                if isinstance(text, bytes):
                    with open(os.path.join(self.dir, "table.txt"), "wb") as handle:
                        handle.write(text)
                    out = os.path.join(self.dir, "out")
                    done = run_script("prepare", handle.name, out)
                else:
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


# A small matrix every writer below writes, with names that look like numbers or hold odd characters.
# Values have at most 15 significant digits, which R's writers keep exactly.
WRITTEN_VALUES = np.array([[1.5, 2.25, 3.0, -4.125], [10.0, 0.001, 7.5, 8.0], [0.5, 0.75, 1e-05, 12.0],
                           [100.5, 3.0, 2.0, 1.0], [6.0, 5.0, 4.0, 3.5]])
WRITTEN_GENES = ["1000_at", "7SK", "TP53", "gene \"q\"", "a\\b,c"]  # R writes a backslash as it is
WRITTEN_SAMPLES = ["01005", "2", "S3", "S 4"]
# Counts with numeric gene ids: the forms in which an id column gets a label of the writer's own.
ID_COUNTS = np.array([[0, 15, 255, 3], [1000, 3, 7, 1], [5, 5, 6, 9], [12, 0, 40, 2]])
IDS = [7157, 4609, 2597, 672]

R_SCRIPT = r"""
m <- matrix(c(%(values)s), nrow = %(genes)d, byrow = TRUE,
            dimnames = list(c(%(gene_names)s), c(%(sample_names)s)))
write.table(m, "r_write_table_tab.tsv", sep = "\t")
write.table(m, "r_write_table_blank.txt")
write.csv(m, "r_write_csv.csv")
write.csv2(m, "r_write_csv2.csv")
write.table(m, "r_col_names_na_unquoted.tsv", sep = "\t", quote = FALSE, col.names = NA)
gz <- gzfile("r_write_table_tab.tsv.gz", "w"); write.table(m, gz, sep = "\t"); close(gz)
counts <- matrix(c(%(counts)s), nrow = %(id_genes)d, byrow = TRUE,
                 dimnames = list(c(%(ids)s), c("s1", "s2", "s3", "s4")))
write.csv(counts, "r_counts.csv")
# read back as a user would, the ids become a column labelled X, written out again without row names
write.csv(read.csv("r_counts.csv"), "r_counts_x.csv", row.names = FALSE)
"""


def r_vector(values, quote):
    return ", ".join(('"%s"' % v.replace("\\", "\\\\").replace('"', '\\"')) if quote else repr(float(v))
                     for v in values)


class CountOptionTest(unittest.TestCase):
    """The options that take a count of things (components' and prepare's --top, consensus's --runs,
    --max-runs, --nf, --jobs) are read by one rule, and say so in one wording."""

    def test_the_rule(self):
        cases = [  # (text, the word also taken) -> value, or None for a refusal
            ("1", None, 1), ("12", None, 12), (" 7", None, 7),
            ("0", None, None), ("-3", None, None), ("1.5", None, None), ("x", None, None), ("", None, None),
            ("all", None, None), ("all", "all", "word"), ("ALL", "all", None), ("0", "all", None), ("5", "all", 5),
        ]
        for text, word, expected in cases:
            with self.subTest(text=text, word=word):
                parse = tables.count_option("--top", word)
                if expected is None:
                    with self.assertRaises(argparse.ArgumentTypeError):
                        parse(text)
                else:
                    self.assertEqual(parse(text), None if expected == "word" else expected)

    def test_each_script_refuses_in_its_own_words(self):
        cases = [  # (script, arguments) -> its error, one line (the usage stays with --help)
            (("components", "run", "--top", "0"), "components: error: argument --top: "
             "--top takes a whole number of at least 1, not '0'"),
            (("prepare", "t.tsv", "out", "--top", "x"), "prepare: error: argument --top: "
             "--top takes a whole number of at least 1 or 'all', not 'x'"),
            (("consensus", "--runs", "-2"), "sparsefactor-consensus: error: argument --runs: "
             "--runs takes a whole number of at least 1, not '-2'"),
            (("consensus", "--max-runs", "2.5"), "sparsefactor-consensus: error: argument --max-runs: "
             "--max-runs takes a whole number of at least 1, not '2.5'"),
            (("consensus", "--nf", "0"), "sparsefactor-consensus: error: argument --nf: "
             "--nf takes a whole number of at least 1, not '0'"),
            (("consensus", "--jobs", "many"), "sparsefactor-consensus: error: argument --jobs: "
             "--jobs takes a whole number of at least 1, not 'many'"),
            (("consensus", "t.tsv", "out", "--runs", "4", "--max-runs", "1"), "sparsefactor-consensus: error: "
             "--max-runs 1 is below --runs 4: every gene count gets --runs replicates"),
            (("consensus", "t.tsv", "out", "--also", "5=x"), "sparsefactor-consensus: error: --also is prepare's "
             "alone: the consensus prepares every gene count of --genes-kept"),
            # neither the consensus's option nor prepare's: refused before anything is made
            (("consensus", "t.tsv", "out", "--bogus"), "sparsefactor-consensus: error: unrecognized arguments: --bogus"),
            (("consensus", "t.tsv", "-x"), "sparsefactor-consensus: error: unrecognized arguments: -x (a path that "
             "starts with - is given as ./-x)"),
            (("consensus", "--collect", "out", "--log2"), "sparsefactor-consensus: error: --log2 is not taken with "
             "--collect, which builds the consensus of the replicates as they were run (only --binary and "
             "--min-frequency are)"),
            (("report",), "report: error: the following arguments are required: dir"),
            (("standardize", "in.tsv"), "standardize: error: the following arguments are required: output"),
            (("plot-results", "run", "--bogus"), "plot-results: error: unrecognized arguments: --bogus"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = run_script(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(done.stderr.splitlines(), [message])


class WrittenTablesTest(TempDirTest):
    """Tables written by real R and real pandas, generated here, go through prepare with their names intact."""

    def prepare_table(self, path, *options):
        out = os.path.join(self.dir, "out_" + os.path.basename(path))
        done = run_script("prepare", path, out, "--no-scale", *options)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "genes.txt")) as h:
            genes = h.read().splitlines()
        with open(os.path.join(out, "samples.txt")) as h:
            samples = h.read().splitlines()
        matrix = np.loadtxt(os.path.join(out, "expression.tsv"), delimiter="\t", ndmin=2)
        return genes, samples, matrix, done

    @unittest.skipIf(shutil.which("Rscript") is None, "Rscript is not installed (Debian's r-base-core writes the R forms)")
    def test_tables_written_by_r(self):
        script = R_SCRIPT % dict(values=", ".join(repr(v) for v in WRITTEN_VALUES.ravel()),
                                 genes=WRITTEN_VALUES.shape[0], gene_names=r_vector(WRITTEN_GENES, True),
                                 sample_names=r_vector(WRITTEN_SAMPLES, True),
                                 counts=", ".join(str(v) for v in ID_COUNTS.ravel()), id_genes=len(IDS),
                                 ids=", ".join('"%d"' % i for i in IDS))
        done = subprocess.run(["Rscript", "--vanilla", "-e", script], cwd=self.dir, capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in ("r_write_table_tab.tsv", "r_write_table_blank.txt", "r_write_csv.csv", "r_write_csv2.csv",
                     "r_col_names_na_unquoted.tsv", "r_write_table_tab.tsv.gz"):
            with self.subTest(name):
                genes, samples, matrix, _ = self.prepare_table(os.path.join(self.dir, name))
                self.assertEqual(genes, WRITTEN_GENES)
                self.assertEqual(samples, WRITTEN_SAMPLES)
                np.testing.assert_array_equal(matrix, WRITTEN_VALUES)
        for name in ("r_counts.csv", "r_counts_x.csv"):
            with self.subTest(name):
                genes, samples, matrix, done = self.prepare_table(os.path.join(self.dir, name), "--raw")
                self.assertEqual(genes, [str(i) for i in IDS])
                self.assertEqual(samples, ["s1", "s2", "s3", "s4"])
                np.testing.assert_array_equal(matrix, ID_COUNTS)
        self.assertIn("field 1 ('X') is read as gene names, not as a sample", done.stderr)

    def test_tables_written_by_pandas(self):
        import pandas as pd
        frame = pd.DataFrame(WRITTEN_VALUES, index=WRITTEN_GENES, columns=WRITTEN_SAMPLES)
        paths = {"to_csv": "pd.csv", "to_csv tab": "pd.tsv", "to_csv gzip": "pd.csv.gz"}
        frame.to_csv(os.path.join(self.dir, paths["to_csv"]))
        frame.to_csv(os.path.join(self.dir, paths["to_csv tab"]), sep="\t")
        frame.to_csv(os.path.join(self.dir, paths["to_csv gzip"]))
        for label, name in paths.items():
            with self.subTest(label):
                genes, samples, matrix, _ = self.prepare_table(os.path.join(self.dir, name))
                self.assertEqual((genes, samples), (WRITTEN_GENES, WRITTEN_SAMPLES))
                np.testing.assert_array_equal(matrix, WRITTEN_VALUES)
        with self.subTest("to_csv index=False"):
            frame.to_csv(os.path.join(self.dir, "noindex.csv"), index=False)
            genes, samples, matrix, _ = self.prepare_table(os.path.join(self.dir, "noindex.csv"))
            self.assertEqual((genes, samples), (["gene_%d" % (i + 1) for i in range(5)], WRITTEN_SAMPLES))
            np.testing.assert_array_equal(matrix, WRITTEN_VALUES)
        counts = pd.DataFrame(ID_COUNTS, index=IDS, columns=["s1", "s2", "s3", "s4"])
        counts.to_csv(os.path.join(self.dir, "ids.csv"))
        # read back without index_col, the ids become a column "Unnamed: 0"
        pd.read_csv(os.path.join(self.dir, "ids.csv")).to_csv(os.path.join(self.dir, "unnamed.csv"), index=False)
        for name in ("ids.csv", "unnamed.csv"):
            with self.subTest(name):
                genes, samples, matrix, done = self.prepare_table(os.path.join(self.dir, name), "--raw")
                self.assertEqual((genes, samples), ([str(i) for i in IDS], ["s1", "s2", "s3", "s4"]))
                np.testing.assert_array_equal(matrix, ID_COUNTS)
        self.assertIn("field 1 ('Unnamed: 0') is read as gene names, not as a sample", done.stderr)

    def test_a_column_of_distinct_whole_numbers_under_a_sample_label_stays_a_sample(self):
        rows = "".join("%d\t%d\t%d\n" % (v, v * 3 % 7, v % 5) for v in (5, 9, 2, 11, 4))
        # header -> samples; the decision is said either way
        for header, samples in (("dose\ts1\ts2\n", ["dose", "s1", "s2"]), ("", ["sample_1", "sample_2", "sample_3"])):
            with self.subTest(header=header):
                path = os.path.join(self.dir, "t.tsv")
                with open(path, "w") as h:
                    h.write(header + rows)
                genes, got, matrix, done = self.prepare_table(path, "--raw")
                self.assertEqual(got, samples)
                self.assertIn("field 1", done.stderr)
                self.assertIn("is read as a sample", done.stderr)


class CountsTest(TempDirTest):
    """Raw counts become log2(1 + counts per million) by default; --raw keeps them; --log2 takes log2(1 + x)."""

    COUNTS = np.array([[0, 15, 255, 3], [1000, 3, 7, 1], [5, 5, 6, 9], [2, 2, 2, 2]], dtype=float)

    def run_prepare(self, *options, stdin=None):
        table = os.path.join(self.dir, "counts.tsv")
        with open(table, "w") as h:
            h.write("gene\ta\tb\tc\td\n" + "".join("g%d\t%s\n" % (i, "\t".join("%d" % v for v in row))
                                                     for i, row in enumerate(self.COUNTS)))
        out = os.path.join(self.dir, "out")
        script = os.path.join(SOURCE_DIR, "scripts", "prepare")
        source = "-" if stdin else table
        with open(table, "rb") as h:
            done = subprocess.run([sys.executable, script, source, out, "--no-scale", *options],
                                  stdin=h if stdin else subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "prepare.txt")) as h:
            report = h.read()
        return np.loadtxt(os.path.join(out, "expression.tsv"), ndmin=2), done.stderr, report

    def test_counts_per_million_then_log2_from_a_file_and_a_pipe(self):
        library = self.COUNTS.sum(axis=0)  # every gene of the table counts, the constant one too
        expected = np.log2(1 + self.COUNTS[:3] * 1e6 / library)  # g3 is constant in counts, not after scaling
        expected = np.log2(1 + self.COUNTS * 1e6 / library)
        for label, stdin in (("file", False), ("pipe, read twice through a spool", True)):
            for top in ("2000", "all"):
                with self.subTest(label, top=top):
                    matrix, stderr, report = self.run_prepare("--top", top, stdin=stdin)
                    # expression.tsv holds 9 significant digits
                    np.testing.assert_allclose(matrix, expected, rtol=1e-8)
                    self.assertIn("raw counts", stderr)
                    self.assertIn("counts per million", stderr)
                    self.assertIn("--raw", stderr)
                    self.assertIn("each sample scaled to counts per million", report)
                    self.assertIn("log2(1 + x): applied", report)

    def test_counts_up_to_the_raw_level_exactly_are_kept_as_they_are(self):
        # the largest count is the raw level itself, not above it: no counts per million, and no warning
        # (one claimed that --raw had kept counts that it was not given for)
        self.COUNTS = np.array([[0, 15, load_script("prepare").RAW_LEVEL_MIN, 3], [60, 3, 7, 1], [5, 5, 6, 9]])
        matrix, stderr, report = self.run_prepare()
        np.testing.assert_array_equal(matrix, self.COUNTS)
        self.assertNotIn("warning", stderr)
        self.assertIn("log2(1 + x): not applied", report)

    def test_raw_keeps_counts_and_log2_takes_no_library_sizes(self):
        matrix, stderr, report = self.run_prepare("--raw")
        np.testing.assert_array_equal(matrix, self.COUNTS[:3])  # the constant gene is dropped
        self.assertEqual(stderr.count("warning"), 0, stderr)
        self.assertIn("counts: values kept as they are (--raw)", report)
        matrix, stderr, report = self.run_prepare("--log2")
        np.testing.assert_allclose(matrix, np.log2(1 + self.COUNTS[:3]), rtol=1e-8)
        self.assertNotIn("counts per million", report)

    def test_raw_and_log2_together_are_a_usage_error(self):
        done = run_script("prepare", "x", os.path.join(self.dir, "o"), "--raw", "--log2")
        self.assertEqual(done.returncode, 2)
        self.assertIn("not allowed with", done.stderr)


class SafetyTest(TempDirTest):
    """prepare never writes over its input, never through a symlink, never leaves a mixed or partial set."""

    TABLE = lines("\t", ["gene", "a", "b", "c"], [["1", "2", "3.5"], ["4", "6", "5"], ["0.5", "9", "1"]])

    def table(self, name="table.tsv", text=None):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as h:
            h.write(self.TABLE if text is None else text)
        return path

    def listing(self, out):
        found = {}
        for name in sorted(os.listdir(out)):
            with open(os.path.join(out, name), "rb") as h:
                found[name] = h.read()
        return found

    def test_refusals_leave_every_file_as_it_was(self):
        out = os.path.join(self.dir, "out")
        done = run_script("prepare", self.table(), out)
        self.assertEqual(done.returncode, 0, done.stderr)
        precious = os.path.join(self.dir, "precious")
        with open(precious, "w") as h:
            h.write("keep me\n")
        inside = os.path.join(out, "expression.tsv")
        cases = {
            "the output's own expression.tsv as input": ([inside, out], "in the output directory"),
            "a table inside the output directory": ([self.table("out/mine.tsv"), out], "in the output directory"),
            "a symlink at an output name": ([self.table(), out], "genes.txt: it is a symbolic link"),
        }
        for label, (argv, message) in cases.items():
            with self.subTest(label):
                genes = os.path.join(out, "genes.txt")
                if "symlink" in label:
                    os.remove(genes)
                    os.symlink(precious, genes)
                before = self.listing(out)
                done = run_script("prepare", *argv)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(self.listing(out), before)
        with open(precious) as h:
            self.assertEqual(h.read(), "keep me\n")

    def test_closed_standard_input_and_a_fifo(self):
        out = os.path.join(self.dir, "out")
        script = os.path.join(SOURCE_DIR, "scripts", "prepare")
        table = self.table()
        for label, source, ok in (("standard input closed, - given", "-", False),
                                  ("standard input closed, a file given", table, True)):
            with self.subTest(label):
                done = subprocess.run([sys.executable, script, source, out], capture_output=True, text=True,
                                      preexec_fn=lambda: os.close(0), timeout=120)
                self.assertEqual(done.returncode, 0 if ok else 1, done.stderr)
                if not ok:
                    self.assertEqual(done.stderr, "prepare: standard input is closed: give the table as a file "
                                                  "name, or feed it with < TABLE\n")
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        child = subprocess.Popen([sys.executable, script, fifo, out, "--no-scale"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
        with open(fifo, "w") as h:
            h.write(self.TABLE)
        self.assertEqual(child.wait(timeout=120), 0, child.stderr.read())
        child.stderr.close()
        self.assertEqual(tables.read_prepared(out).n_genes, 3)

    def test_a_signal_stops_it_with_one_line_and_leaves_the_earlier_set(self):
        out = os.path.join(self.dir, "out")
        self.assertEqual(run_script("prepare", self.table(), out).returncode, 0)
        before = self.listing(out)
        script = os.path.join(SOURCE_DIR, "scripts", "prepare")
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        rows = "".join("g%d\t%d\t%d\t%d\n" % (i, i, 2 * i % 7, 3) for i in range(400))
        for signum, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            for top in ("10", "all"):  # with --top all the matrix is being written while the table is read
                with self.subTest(signal.Signals(signum).name, top=top):
                    child = subprocess.Popen([sys.executable, script, fifo, out, "--top", top],
                                             stderr=subprocess.PIPE, text=True)
                    # the open returns once prepare has opened the FIFO, and so set up its signal handlers
                    with open(fifo, "w") as h:
                        h.write("gene\ta\tb\tc\n" + rows)
                        h.flush()
                        child.send_signal(signum)
                        self.assertEqual(child.wait(timeout=120), status)
                    stderr = child.stderr.read()
                    child.stderr.close()
                    self.assertEqual(len(stderr.splitlines()), 1, stderr)
                    self.assertIn("prepare: stopped by %s before it finished; %s was left as it was"
                                  % (signal.Signals(signum).name, out), stderr)
                    self.assertEqual(self.listing(out), before)

    def test_read_prepared_refuses_what_is_not_one_whole_set(self):
        first, second = os.path.join(self.dir, "first"), os.path.join(self.dir, "second")
        self.assertEqual(run_script("prepare", self.table(), first).returncode, 0)
        other = self.TABLE.replace("gene\ta\tb\tc", "gene\tx\ty\tz")  # the same shape, other sample names
        self.assertEqual(run_script("prepare", self.table("other.tsv", other), second).returncode, 0)
        whole = tables.read_prepared(first)
        self.assertEqual((whole.n_genes, whole.n_samples), (3, 3))
        self.assertEqual(whole.expression, os.path.join(first, "expression.tsv"))
        broken = os.path.join(self.dir, "broken")

        def mixed():
            shutil.copy(os.path.join(second, "samples.txt"), os.path.join(broken, "samples.txt"))

        def no_record():
            os.remove(os.path.join(broken, "prepare.txt"))  # as a kill between the renames leaves it

        def old_record():
            with open(os.path.join(broken, "prepare.txt")) as h:
                text = h.read()
            with open(os.path.join(broken, "prepare.txt"), "w") as h:
                h.write(text[:text.index("\nfiles of this set")])

        def changed_value():
            with open(os.path.join(broken, "expression.tsv"), "r+") as h:
                h.write("9")

        cases = {"samples.txt of another run": (mixed, "samples.txt differs from what"),
                 "no prepare.txt": (no_record, "holds no complete output of sparsefactor-prepare"),
                 "a prepare.txt without checksums": (old_record, "earlier version"),
                 "expression.tsv changed in place": (changed_value, "expression.tsv differs")}
        for label, (damage, message) in cases.items():
            with self.subTest(label):
                shutil.rmtree(broken, ignore_errors=True)
                shutil.copytree(first, broken)
                damage()
                with self.assertRaises(tables.UserError) as caught:
                    tables.read_prepared(broken)
                self.assertIn(message, str(caught.exception))
                self.assertEqual(len(str(caught.exception).splitlines()), 1)

    def test_duplicate_names_are_warned_about(self):
        text = lines("\t", ["gene", "a", "b", "a"], [["1", "2", "3"], ["4", "6", "5"], ["0.5", "9", "1"]],
                     names=["TP53", "MYC", "TP53"])
        out = os.path.join(self.dir, "out")
        done = run_script("prepare", self.table(text=text), out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("1 gene name(s) occur again after their first place: 'TP53' (lines 2 and 4)", done.stderr)
        self.assertIn("1 sample name(s) occur again after their first place: 'a' (fields 2 and 4)", done.stderr)
        with open(os.path.join(out, "prepare.txt")) as h:
            self.assertIn("'TP53' (lines 2 and 4)", h.read())


def read_all(path, **options):
    """Every chunk of a table as read_table gives it, and the empty and metadata lines it counted."""
    table = tables.read_table(path, **options)
    try:
        return list(table.chunks()), (table.lines.blank_lines, table.lines.metadata_ahead + table.lines.metadata_lines)
    finally:
        table.lines.source.close()


def read_to_fault(path, **options):
    """(the chunks read_table gives before its error, the error) for a table with a fault."""
    given, table = [], None
    try:
        table = tables.read_table(path, **options)  # a fault among the first lines is found here
        for chunk in table.chunks():
            given.append(chunk)
    except tables.UserError as err:
        return given, str(err)
    finally:
        if table is not None:
            table.lines.source.close()
    raise AssertionError("%s was read without an error" % path)


class ParallelReadTest(TempDirTest):
    """A large regular file is parsed by worker processes, a piece each; what comes out is what reading
    it in order gives: the same chunks, line numbers, names, values, empty lines and errors."""

    PIECE = 64  # bytes: pieces of one or two lines, so that every kind of line meets a piece boundary
    WORKERS = (1, 3)  # one worker beside this process, and several taking the pieces in turn

    def write(self, text, name="table.csv"):
        path = os.path.join(self.dir, name)
        with open(path, "w", newline="") as handle:
            handle.write(text)
        return path

    def assertSameChunks(self, serial, parallel):
        self.assertEqual(len(serial), len(parallel))
        for (numbers, names, values), (p_numbers, p_names, p_values) in zip(serial, parallel):
            np.testing.assert_array_equal(numbers, p_numbers)
            self.assertEqual(names, p_names)
            # bit for bit (NaN where NaN): the same text read by the same parser
            np.testing.assert_array_equal(values.view(np.int64), p_values.view(np.int64))

    def varied_table(self, sep, header, names):
        """60 lines of every kind: quoted names holding the separator or quotes, missing values in several
        forms, a padded "NA" (which pandas does not know), 17-digit values, blank and blank-looking lines."""
        rng = np.random.default_rng(11)
        out = [sep.join(header)] if header else []
        for i in range(60):
            row = ["%.17g" % v for v in rng.normal(5, 2, 4)]
            if i % 7 == 3:
                row[1] = ["NA", "nan", "NULL", "" if sep != " " else "N/A", " NA" if sep != " " else "NaN"][i % 5]
            name = ['"g%d"' % i, '"a%sb%d"' % (sep, i), '"q ""%d"""' % i][i % 3] if names else None
            out.append(sep.join(([name] if names else []) + row))
            if i % 11 == 5:
                out.append("")
            if i % 13 == 8:
                out.append("   ")
        return "\r\n".join(out) + "\r\n" if sep == "," else "\n".join(out)  # no line feed after the last

    @staticmethod
    def numbered(text):
        """TEXT with R's row numbers before the fields of each data line (not the header, not a blank line)."""
        out, number = text.split("\r\n"), 0
        for i in range(1, len(out)):
            if out[i].strip():
                number += 1
                out[i] = '"%d",%s' % (number, out[i])
        return "\r\n".join(out)

    def test_pieces_give_what_reading_in_order_gives(self):
        cases = {
            "R write.csv, CRLF": self.varied_table(",", ['""', '"a"', '"b"', '"c"', '"d"'], True),
            "tab, header without corner, no last line feed": self.varied_table("\t", ["a", "b", "c", "d"], True),
            "bare matrix with a byte order mark": "\ufeff" + self.varied_table("\t", None, False),
            "blank-separated": self.varied_table(" ", ["a", "b", "c", "d"], False),
            "a GEO series matrix file": "!Series_title\t\"x\"\n!series_matrix_table_begin\n" + self.varied_table(
                "\t", ['"ID_REF"', '"a"', '"b"', '"c"', '"d"'], True).replace('"g12"', '!a mark\n"g12"')
            + "\n!series_matrix_table_end\n",
            "R write.csv of a table read without its row names": self.numbered(self.varied_table(
                ",", ['""', '"X"', '"a"', '"b"', '"c"', '"d"'], True)),
        }
        for label, text in cases.items():
            path = self.write(text)
            # chunks of a few lines, so that the pieces are put back together into several of them
            with mock.patch.object(tables, "CHUNK_VALUES", 40):
                serial = read_all(path, workers=0)
                self.assertGreater(len(serial[0]), 3)
                self.assertGreater(serial[1][0], 0)
                self.assertEqual(serial[1][1], 4 if "GEO" in label else 0)
                for workers in self.WORKERS:
                    with self.subTest(label, workers=workers):
                        parallel = read_all(path, piece_bytes=self.PIECE, workers=workers)
                        self.assertSameChunks(serial[0], parallel[0])
                        self.assertEqual(serial[1], parallel[1])

    def test_a_fault_is_reported_as_reading_in_order_reports_it(self):
        good = self.varied_table(",", ['""', '"a"', '"b"', '"c"', '"d"'], True).split("\r\n")
        truth = ["g%d,TRUE,1,2,3" % i for i in range(8)]  # a piece of TRUE alone is read as truth values
        faults = {
            "ragged line": ['"x",1,2,3'],
            "text among the values": ['"x",1,two,3,4'],
            "unclosed quote": ['"x,1,2,3,4'],
            "infinite value": ['"x",1,Inf,3,4'],
            "TRUE beside numbers": truth[:4] + ['"y",1.5,1,2,3'] + truth[4:],
        }
        for label, bad in faults.items():
            path = self.write("\r\n".join(good[:40] + bad + good[40:]))
            with mock.patch.object(tables, "CHUNK_VALUES", 40):
                serial_chunks, error = read_to_fault(path, workers=0)
                self.assertRegex(error, r"line 4\d\b")  # the lines 41 to 49
                for workers in self.WORKERS:
                    with self.subTest(label, workers=workers):
                        chunks, parallel_error = read_to_fault(path, piece_bytes=self.PIECE, workers=workers)
                        self.assertEqual(parallel_error, error)
                        self.assertSameChunks(serial_chunks, chunks)  # what came before the fault too

    def test_a_number_is_read_alike_whatever_else_its_chunk_holds(self):
        import pandas
        rng = np.random.default_rng(5)
        texts = ["%.17g" % v for v in rng.normal(5, 2, 200)]
        by_pandas = pandas.read_csv(io.StringIO("\n".join(texts)), header=None, dtype=float)[0].to_numpy()
        differ = [t for t, v in zip(texts, by_pandas) if float(t) != v]
        self.assertTrue(differ)  # pandas' reading is not correctly rounded for some 17-digit numbers
        value = differ[0]
        readings = []
        for other in ("4.5", " NA"):  # pandas reads the column as numbers, or, for the padded NA, as text
            path = self.write("g,a,b\nx,%s,1\ny,%s,2\nz,3,4\n" % (value, other))
            readings.append(read_all(path)[0][0][2][0, 0])
        self.assertEqual(readings[0], readings[1])
        self.assertEqual(readings[0], by_pandas[texts.index(value)])


class ParseWorkersTest(unittest.TestCase):
    def test_workers_leave_a_core_to_the_process_putting_the_pieces_together(self):
        few = tables.PARALLEL_MIN_PIECES - 1
        cases = [  # (usable cores, pieces, workers asked for) -> workers
            ((15, 1000, None), tables.PARSE_WORKERS_MAX),
            ((3, 1000, None), 2),
            ((2, 1000, None), 1),
            ((1, 1000, None), 0),  # one core: the table is read in this process
            ((15, few, None), 0),
            ((15, 1000, 3), 3),
            ((15, tables.PARALLEL_MIN_PIECES, 1000), tables.PARALLEL_MIN_PIECES),  # no more than the pieces
        ]
        for (cores, pieces, asked), expected in cases:
            with self.subTest(cores=cores, pieces=pieces, asked=asked), \
                    mock.patch.object(tables.sparsefactor_program, "usable_cores", lambda: cores):
                self.assertEqual(tables.parse_workers(pieces, asked), expected)


class LargeFileTest(unittest.TestCase):
    """prepare on a file large enough for its parse workers: its outputs, warnings and errors are those
    of reading the same bytes from standard input (read in order, in one process)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        rng = np.random.default_rng(2)
        genes, samples = 8000, 500  # counts of about 4 digits: 20 MB, more than the pieces that call for workers
        counts = rng.negative_binomial(2, 0.002, size=(genes, samples))
        counts[:, 7] += 1
        rows = ["gene\t" + "\t".join("s%d" % j for j in range(samples))]
        for g in range(genes):
            rows.append("G%d\t" % g + "\t".join(map(str, counts[g].tolist())))
            if g % 1000 == 999:
                rows.append("")
        cls.text = "\n".join(rows) + "\n"
        line_bytes = len(cls.text) / genes
        assert len(cls.text) > tables.PARALLEL_MIN_PIECES * tables.piece_size(
            tables.CHUNK_VALUES // (samples + 1), line_bytes)
        cls.table = os.path.join(cls.dir, "large.tsv")
        with open(cls.table, "w") as handle:
            handle.write(cls.text)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def prepare(self, source, out, *options, text=None):
        script = os.path.join(SOURCE_DIR, "scripts", "prepare")
        with open(text or self.table, "rb") as handle:
            return subprocess.run([sys.executable, script, source, out, *options],
                                  stdin=handle if source == "-" else subprocess.DEVNULL, capture_output=True,
                                  timeout=600)

    def test_outputs_are_those_of_reading_in_order(self):
        for options in ([], ["--top", "all", "--raw"]):
            with self.subTest(options=options):
                results = []
                for source in (self.table, "-"):
                    out = os.path.join(self.dir, "out_%d" % len(results))
                    done = self.prepare(source, out, *options)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    files = {}
                    for name in OUTPUTS:
                        with open(os.path.join(out, name), "rb") as h:
                            files[name] = h.read()
                    said = (files.pop("prepare.txt") + done.stderr).decode()
                    said = said.replace(self.table if source != "-" else "standard input", "TABLE")
                    # the command line aside, every line said is the same
                    results.append((files, [l.replace(out, "OUT") for l in said.splitlines()
                                            if not l.startswith("command:")]))
                self.assertTrue(results[0][0] == results[1][0])  # not assertEqual: the matrices are large
                self.assertEqual(results[0][1], results[1][1])
                self.assertIn("empty lines skipped: 8", results[0][1])

    def test_an_error_far_in_names_the_line_as_reading_in_order_does(self):
        lines_of = self.text.split("\n")
        lines_of[7003] = lines_of[7003].replace("\t", "\t-", 1)
        bad = os.path.join(self.dir, "bad.tsv")
        with open(bad, "w") as handle:
            handle.write("\n".join(lines_of))
        errors = []
        for source in (bad, "-"):
            done = self.prepare(source, os.path.join(self.dir, "out"), "--log2", text=bad)
            self.assertEqual(done.returncode, 1)
            errors.append(done.stderr.decode().replace(bad, "TABLE").replace("standard input", "TABLE"))
        self.assertEqual(errors[0], errors[1])
        self.assertIn("TABLE line 7004, field 2", errors[0])

    def test_the_chunks_before_a_fault_are_those_reading_in_order_gives(self):
        # Reading in order checks the text some way ahead of the chunks it gives, so a short line just past a
        # chunk stops it before that chunk is given (and used: a value --log2 refuses in it is then not the
        # error reported). The pieces of the workers give exactly the chunks reading in order gives before a
        # fault, wherever the fault falls against the pieces' ends; pieces of 256 kB and 1 MB put a piece end
        # between a chunk and a fault a few hundred lines past it.
        lines_of = self.text.split("\n")
        serial = read_all(self.table, workers=0)[0]
        chunk_end = int(serial[3][0][-1])  # the file line number of the last line of the fourth chunk
        for past in (5, 60, 200, 600):
            bad_lines = list(lines_of)
            bad_lines[chunk_end + past - 1] = bad_lines[chunk_end + past - 1].rsplit("\t", 1)[0]
            bad = os.path.join(self.dir, "bad_%d.tsv" % past)
            with open(bad, "w") as handle:
                handle.write("\n".join(bad_lines))
            chunks, error = read_to_fault(bad, workers=0)
            self.assertIn("line %d has 500 fields" % (chunk_end + past), error)
            for piece_bytes in (1 << 18, 1 << 20):
                with self.subTest(past=past, piece_bytes=piece_bytes):
                    parallel, parallel_error = read_to_fault(bad, workers=2, piece_bytes=piece_bytes)
                    self.assertEqual(parallel_error, error)
                    self.assertEqual(len(parallel), len(chunks))

    def start_with_workers(self, out):
        """prepare on the large table in a session of its own, and its workers once they are there.
        prepare gets the write end of a pipe, which its forked workers inherit: the pipe ends when
        prepare and every worker have ended."""
        script = os.path.join(SOURCE_DIR, "scripts", "prepare")
        self.held, holder = os.pipe()
        self.addCleanup(os.close, self.held)
        child = subprocess.Popen([sys.executable, script, self.table, out], stderr=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, start_new_session=True, pass_fds=(holder,))
        os.close(holder)
        workers = []
        while not workers and child.poll() is None:  # no clock: the state is looked at until it is there
            workers = forked_children(child.pid)
        if not workers:
            child.wait()
            child.stderr.close()
            self.skipTest("prepare finished before its workers could be seen")
        return child, workers

    def assertEnded(self, workers):
        _, ended = read_until(self.held, lambda data: False, WORKERS_END_TIMEOUT)
        self.assertTrue(ended, "workers still running: %s" % [w for w in workers if is_running(w)])

    def test_a_signal_ends_the_workers_too(self):
        ways = {"to the whole group, as a terminal's Ctrl-C or a job's end does": os.killpg,
                "to prepare alone, which ends its workers": os.kill}
        for way, send in ways.items():
            with self.subTest(way):
                out = os.path.join(self.dir, "out_signal")
                child, workers = self.start_with_workers(out)
                send(child.pid, signal.SIGTERM)
                self.assertEqual(child.wait(timeout=120), 143)
                stderr = child.stderr.read().decode()
                child.stderr.close()
                self.assertEqual(stderr.strip().splitlines(), ["prepare: stopped by SIGTERM before it finished; "
                                                               "%s was left as it was" % out])
                self.assertEnded(workers)
                self.assertFalse(os.path.exists(out))

    def test_workers_end_when_prepare_is_killed(self):
        child, workers = self.start_with_workers(os.path.join(self.dir, "out_kill"))
        child.kill()  # no handler runs: the workers see the end of their pipes
        child.wait(timeout=120)
        child.stderr.close()
        self.assertEnded(workers)

# A worker that sees the end of its pipe ends within one piece's parse; this bounds only how long a
# failing test waits, not what passes.
WORKERS_END_TIMEOUT = 60


def forked_children(pid):
    """The children of PID that are forks of it (the same command line), not programs it runs."""
    return [child for child in children_of(pid) if command_line(child) == command_line(pid) is not None]


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as handle:
            return handle.read()
    except OSError:
        return None


def children_of(pid):
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as handle:
                found += [int(p) for p in handle.read().split()]
    except OSError:
        pass
    return found


class SeveralCountsTest(TempDirTest):
    """--also N=DIR: further gene counts from the same read of the table, each set byte for byte what
    `--top N` alone writes (the consensus prepares its gene counts this way)."""

    # 9 genes x 4 samples as R's write.table writes them; g2 and g5 are copies of g0 (equal variances:
    # the cuts at 4 and 3 genes go through them, and the earlier gene must win), g3 has a missing value,
    # g7 is constant (but not in counts per million); g1's 1.5 keeps the table from being read as counts
    ROWS = [[1, 5, 2, 8], [3, 1.5, 4, 1], [1, 5, 2, 8], [2, "NA", 7, 1], [0, 9, 0, 9], [1, 5, 2, 8],
            [6, 6, 6, 7], [4, 4, 4, 4], [120, 3, 450, 8]]
    COUNTS = (7, 4, 3, 50)  # 50: more than the table holds

    def write_table(self):
        table = os.path.join(self.dir, "table.txt")
        names = ["g%d" % i for i in range(len(self.ROWS))]
        with open(table, "w") as h:
            h.write(lines(" ", ["a", "b", "c", "d"], [[str(v) for v in row] for row in self.ROWS], names=names,
                          quote='"'))
        return table

    def prepare(self, table, outdirs, options, stdin=None):
        command = [sys.executable, os.path.join(SOURCE_DIR, "scripts", "prepare"), "-" if stdin else table,
                   outdirs[0], "--top", str(self.COUNTS[0])] + options
        for count, outdir in zip(self.COUNTS[1:], outdirs[1:]):
            command += ["--also", "%d=%s" % (count, outdir)]
        with open(table, "rb") as h:
            return subprocess.run(command, stdin=h if stdin else subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=120)

    def outputs(self, outdirs):
        found = []
        for outdir in outdirs:
            names = sorted(os.listdir(outdir))
            contents = []
            for name in names:
                with open(os.path.join(outdir, name), "rb") as h:
                    contents.append(h.read())
            found.append((names, contents))
            shutil.rmtree(outdir)
        return found

    def test_every_set_as_one_count_writes_it(self):
        table = self.write_table()
        outdirs = [os.path.join(self.dir, "top_%d" % n) for n in self.COUNTS]
        cases = {"plain": [], "--log2": ["--log2"], "--no-scale": ["--no-scale"],
                 "counts as counts per million": ["counts"], "counts from a pipe": ["counts", "pipe"],
                 "counts --raw": ["counts", "--raw"]}
        for label, options in cases.items():
            with self.subTest(label):
                if "counts" in options:  # whole numbers of at least 0: make every value so
                    self.ROWS = [[{"NA": 9, 1.5: 2}.get(v, v) for v in row] for row in SeveralCountsTest.ROWS]
                    table = self.write_table()
                stdin = "pipe" in options
                options = [o for o in options if o not in ("counts", "pipe")]
                together = self.prepare(table, outdirs, options, stdin)
                self.assertEqual(together.returncode, 0, together.stderr)
                sets = self.outputs(outdirs)
                alone = []
                for count, outdir in zip(self.COUNTS, outdirs):
                    with open(table, "rb") as h:
                        done = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "scripts", "prepare"),
                                               "-" if stdin else table, outdir, "--top", str(count)] + options,
                                              stdin=h if stdin else subprocess.DEVNULL, capture_output=True,
                                              text=True, timeout=120)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    alone.append(done.stderr)
                self.assertEqual(sets, self.outputs(outdirs))
                self.assertEqual(together.stderr, alone[0])  # its warnings once, as each one-count prepare says them
                kept = [len(genes.split()) for (_, files) in sets for genes in files[1:2]]
                self.assertEqual(kept, [7, 4, 3, 9 if label.startswith("counts") and "--raw" not in options else 8])
                self.ROWS = SeveralCountsTest.ROWS
                table = self.write_table()

    def test_a_set_prepare_refuses_is_refused_as_alone_and_nothing_is_written(self):
        table = self.write_table()
        outdirs = [os.path.join(self.dir, "top_%d" % n) for n in (7, 1)]
        script = os.path.join(SOURCE_DIR, "scripts", "prepare")
        together = subprocess.run([sys.executable, script, table, outdirs[0], "--top", "7", "--also",
                                   "1=" + outdirs[1]], capture_output=True, text=True, timeout=120)
        alone = subprocess.run([sys.executable, script, table, outdirs[1], "--top", "1"], capture_output=True,
                               text=True, timeout=120)
        self.assertEqual((together.returncode, together.stderr), (alone.returncode, alone.stderr))
        self.assertNotEqual(alone.returncode, 0)
        self.assertFalse(any(os.path.exists(d) for d in outdirs))
        for options, words in ((["--top", "all", "--also", "2=" + outdirs[1]], "--also needs --top N"),
                               (["--also", "2"], "--also takes N=DIR")):
            done = subprocess.run([sys.executable, script, table, outdirs[0]] + options, capture_output=True,
                                  text=True, timeout=120)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn(words, done.stderr)


if __name__ == "__main__":
    unittest.main()
