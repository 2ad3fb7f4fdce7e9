"""The shared reader cases (tests/cases/matrix_reader) through the scripts' reader of the program's format.

The C++ reader runs the same table (tests/io/matrix_reader_cases_test.cpp), so a rule that the two
readers apply differently fails one of the two suites."""
import os
import re
import sys
import unittest

from result_files import SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
import sparsefactor_tables as tables  # noqa: E402

CASE_DIR = os.path.join(SOURCE_DIR, "tests", "cases", "matrix_reader")
HEADER = ["name", "sep", "verdict", "genes", "samples", "message"]
CONTROL_BYTE = re.compile(r"[\x00-\x09\x0b-\x1f\x7f]")


def load_cases():
    with open(os.path.join(CASE_DIR, "cases.tsv"), encoding="utf-8") as handle:
        rows = [line.rstrip("\n").split("\t") for line in handle]
    return rows[0], [dict(zip(HEADER, row)) for row in rows[1:]]


def read_case(path, sep):
    """(verdict, G, N, message) as the scripts' reader gives them."""
    try:
        values, warnings = tables.read_matrix(path, sep)
    except tables.UserError as err:
        return "refuse", None, None, str(err)
    return ("warn" if warnings else "ok"), values.shape[0], values.shape[1], "\n".join(warnings)


class MatrixReaderCasesTest(unittest.TestCase):
    def test_every_row_gives_its_verdict_shape_and_message(self):
        header, cases = load_cases()
        self.assertEqual(header, HEADER)
        self.assertGreaterEqual(len(cases), 40)
        for case in cases:
            with self.subTest(case["name"]):
                self.assertEqual(len(case), len(HEADER))
                verdict, genes, samples, message = read_case(os.path.join(CASE_DIR, case["name"] + ".in"),
                                                             case["sep"])
                self.assertEqual(verdict, case["verdict"], message)
                if verdict != "refuse":
                    self.assertEqual((str(genes), str(samples)), (case["genes"], case["samples"]))
                self.assertIn(case["message"], message)
                if verdict == "refuse":
                    self.assertNotIn("\n", message)
                self.assertIsNone(CONTROL_BYTE.search(message), message)

    def test_every_input_file_has_its_row(self):
        _, cases = load_cases()
        named = sorted(case["name"] + ".in" for case in cases)
        self.assertEqual(len(named), len(set(named)))
        present = sorted(name for name in os.listdir(CASE_DIR) if name.endswith(".in"))
        self.assertEqual(named, present)

    def test_values_of_a_case_as_the_program_reads_them(self):
        # number_forms: the forms strtod reads; adjacent_blanks: an empty field is 0
        cases = {"adjacent_blanks": "space", "number_forms": "tab", "short_line": "tab",
                 "crlf_trailing_tab": "tab", "empty_line_between_genes": "tab"}
        for name, sep in cases.items():
            with self.subTest(name):
                path = os.path.join(CASE_DIR, name + ".in")
                values, _ = tables.read_matrix(path, sep)
                with open(path, "rb") as handle:
                    lines = handle.read().split(b"\n")
                for r in range(values.shape[0]):
                    fields = tables.matrix_fields(lines[r].rstrip(b"\r"), tables.MATRIX_SEPARATORS[sep])
                    expected = [tables.field_number(f)[0] for f in fields] + [0.0] * (values.shape[1] - len(fields))
                    self.assertEqual(values[r].tolist(), expected)


class FieldNumberTest(unittest.TestCase):
    """strtod's reading of one field: the longest numeric prefix, and whether only blanks follow it."""

    def test_forms(self):
        cases = [(b"1.5", 1.5, True), (b"  -2e3 ", -2000.0, True), (b"2x", 2.0, False), (b"3.5e-2xyz", 0.035, False),
                 (b"1e", 1.0, False), (b".5", 0.5, True), (b"5.", 5.0, True), (b"", 0.0, False), (b"x", 0.0, False),
                 (b"0x1p3", 8.0, True), (b"0x", 0.0, False), (b"1,5", 1.0, False), (b"+.5e+1", 5.0, True),
                 (b"1_000", 1.0, False), (b"\t7", 7.0, True), (b"7\r", 7.0, True), (b"-0", 0.0, True)]
        for text, value, plain in cases:
            with self.subTest(text):
                self.assertEqual(tables.field_number(text), (value, plain))
        for text in (b"inf", b"-Infinity", b"nan", b"NaN(1)", b"1e999"):
            with self.subTest(text):
                self.assertFalse(abs(tables.field_number(text)[0]) < float("inf"))


if __name__ == "__main__":
    unittest.main()
