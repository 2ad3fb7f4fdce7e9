"""The scripts' one reader of result sets: it reads a whole set of the directory's run, falls back
with a line that says why, and refuses a set that is not whole. The sets are the program's own."""
import os
import shutil
import subprocess
import sys
import unittest

import numpy as np

from result_files import SOURCE_DIR, TempDirTest, run_script, write_result_set

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
import sparsefactor_results as results  # noqa: E402
from sparsefactor_tables import UserError  # noqa: E402

BINARY = os.environ.get("SPARSEFACTOR_BINARY", os.path.join(SOURCE_DIR, "build", "sparsefactor"))
HAVE_BINARY = os.path.isfile(BINARY) and os.access(BINARY, os.X_OK)


def planted(genes, samples, seed):
    """Two planted blocks with noise: the fit keeps two components and stops at iteration 200."""
    rng = np.random.default_rng(seed)
    y = rng.normal(scale=0.5, size=(genes, samples))
    y[: genes // 2, : samples // 3] += 2
    y[genes // 2:, samples // 2:] -= 2
    return y


@unittest.skipUnless(HAVE_BINARY, "the sparsefactor program is not built")
class ResultSetsOfTheProgramTest(TempDirTest):
    def fit(self, name, y):
        path = os.path.join(self.dir, name + ".tsv")
        np.savetxt(path, y, fmt="%.4f", delimiter="\t")
        out = os.path.join(self.dir, name)
        os.mkdir(out)
        done = subprocess.run([BINARY, "--y", path, "--out", out, "--nf", "3"],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        return out

    def test_a_whole_set_of_the_run_is_read_without_a_word(self):
        # Whole means each file's size and zlib CRC-32 are those the program recorded.
        out = self.fit("res", planted(20, 50, 1))
        for suffix in [name[len("result_set"):] for name in os.listdir(out) if name.startswith("result_set")]:
            self.assertEqual(results.set_status(out, suffix), ("whole", ""))
        res, description = results.read_results(out)
        self.assertEqual(description, "final result set")
        self.assertEqual(res["LAM"].shape, (20, res["Z"].shape[1]))

    def test_a_mixed_final_set_falls_back_to_the_newest_whole_snapshot(self):
        out = self.fit("res", planted(20, 50, 1))
        other = self.fit("other", planted(20, 50, 2))
        shutil.copy(os.path.join(other, "LAM"), os.path.join(out, "LAM"))  # a later run got that far
        # _200, or a later one when the seed drawn from the clock makes the fit take longer
        newest = max(int(name[4:]) for name in os.listdir(out) if name.startswith("LAM_"))
        suffix, description = results.find_result_set(out)
        self.assertEqual(suffix, "_%d" % newest)
        self.assertTrue(description.startswith(
            "snapshot of iteration %d (the final result set is not whole: LAM does not match its record "
            "result_set" % newest), description)
        done = run_script("components", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("Using the snapshot of iteration %d (the final result set is not whole: LAM" % newest,
                      done.stdout)

    def test_no_whole_set_is_refused_with_one_line_naming_the_file(self):
        out = self.fit("res", planted(20, 50, 1))
        for suffix in [name[len("result_set"):] for name in os.listdir(out) if name.startswith("result_set")]:
            with open(os.path.join(out, "result_set" + suffix)) as handle:
                text = handle.read().replace("state\twhole", "state\tbeing written")
            with open(os.path.join(out, "result_set" + suffix), "w") as handle:
                handle.write(text)
        with self.assertRaisesRegex(UserError, "no whole result set in .*: its record result_set says it "
                                               "is being written"):
            results.read_results(out)
        done = run_script("components", out)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertIn("being written", done.stderr)
        self.assertNotIn("Traceback", done.stderr)

    def test_a_set_of_an_earlier_run_is_read_with_a_line_that_says_so(self):
        out = self.fit("res", planted(20, 50, 1))
        with open(os.path.join(out, "seed"), "w") as handle:
            handle.write("42\n")  # a later run started here and stopped before its first set
        status, detail = results.set_status(out, "")
        self.assertEqual(status, "earlier run")
        self.assertIn("seed in %s is no longer the one of the run that wrote it (pid " % out, detail)
        suffix, description = results.find_result_set(out)
        self.assertEqual(suffix, "")
        self.assertTrue(description.startswith("final result set (a set of an earlier run: seed in"),
                        description)

    def test_sets_without_a_record_are_read_with_a_line_that_says_so(self):
        out = self.fit("res", planted(20, 50, 1))
        for name in [name for name in os.listdir(out) if name.startswith("result_set")]:
            os.remove(os.path.join(out, name))  # as an earlier version left them
        suffix, description = results.find_result_set(out)
        self.assertEqual(suffix, "")
        self.assertIn("no record of the set: it was written by an earlier version", description)


class ResultSetChoiceTest(TempDirTest):
    """The order of choice, on sets written as the program writes them."""

    LAM = [[1.0, 0.0], [0.0, 2.0], [0.5, 0.0]]
    Z = [[0.9, 0.2], [0.1, 0.8]]
    EX = [[1.0, -1.0, 0.0], [0.0, 2.0, 1.0]]
    PSI = [1.0, 2.0, 3.0]

    def write(self, suffix, record=True):
        write_result_set(self.dir, suffix, self.LAM, self.Z, self.EX, self.Z, self.PSI, record=record)

    def test_choice(self):
        cases = [
            # (sets written: suffix -> "whole", "legacy" or "broken"), chosen suffix, words in the description
            ({"": "whole", "_200": "whole"}, "", "final result set"),
            ({"_200": "whole", "_400": "whole"}, "_400", "snapshot of iteration 400 (no final result set)"),
            ({"": "broken", "_200": "whole", "_400": "broken"}, "_200", "the final result set is not whole"),
            ({"_200": "whole", "_400": "legacy"}, "_200", "snapshot of iteration 200 (no final result set)"),
            ({"_200": "legacy", "_400": "legacy"}, "_400", "no record of the set"),
            ({"": "legacy", "_400": "whole"}, "_400", "the final result set has no record"),
        ]
        for sets, chosen, words in cases:
            with self.subTest(sets=sets):
                for name in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, name))
                for suffix, state in sets.items():
                    self.write(suffix, record=state != "legacy")
                    if state == "broken":  # a member of another run beside a whole record
                        with open(os.path.join(self.dir, "PSI" + suffix), "w") as handle:
                            handle.write("1\n2\n4\n")
                suffix, description = results.find_result_set(self.dir)
                self.assertEqual(suffix, chosen)
                self.assertIn(words, description)

    def test_a_file_that_changes_after_the_choice_is_refused(self):
        self.write("")
        suffix, _ = results.find_result_set(self.dir)
        with open(os.path.join(self.dir, "EX"), "a") as handle:
            handle.write("\n")
        with self.assertRaisesRegex(UserError, "EX changed while it was read"):
            results.load_result_set(self.dir, suffix)


if __name__ == "__main__":
    unittest.main()
