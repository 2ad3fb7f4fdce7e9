"""The R, Python and shell snippets of the README run as written on small output directories."""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from result_files import SOURCE_DIR, progress_block, write_result_set

DOC = os.path.join(SOURCE_DIR, "README.md")
MATRIX = [["1.5", "2", "-3"], ["4", "0.25", "6e-05"], ["7", "8", "9"]]
GENES = ["TP53", "MYC", "GAPDH"]
# The test set-up installs R and CMake passes its Rscript, so that under CTest the R snippets run
# and are never skipped; run by hand without R, they are skipped.
RSCRIPT = os.environ.get("SPARSEFACTOR_RSCRIPT") or shutil.which("Rscript")


OWN_DATA = "Your own data"


def code_blocks(language, section=None):
    """The blocks of LANGUAGE in the "## SECTION" of the README, or (no SECTION) outside "Your own data"."""
    with open(DOC) as handle:
        text = handle.read()
    sections = re.split(r"^## ", text, flags=re.M)
    chosen = [p for p in sections if (p.startswith(section + "\n") if section else not p.startswith(OWN_DATA + "\n"))]
    return [block for part in chosen for block in re.findall(r"```%s\n(.*?)```" % language, part, flags=re.S)]


def write(path, text, compress=False):
    with (gzip.open(path, "wt") if compress else open(path, "w")) as handle:
        handle.write(text)


def rows(sep, matrix=MATRIX):
    return "".join(sep.join(row) + "\n" for row in matrix)


class ResultsDocTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        # scripts/... in the snippets start through "#!/usr/bin/env python3": make that this interpreter
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        os.symlink(sys.executable, os.path.join(bin_dir, "python3"))
        os.symlink(os.path.join(SOURCE_DIR, "scripts"), os.path.join(self.dir, "scripts"))
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""), MPLBACKEND="Agg")
        write(os.path.join(self.dir, "genes.txt"), "".join(g + "\n" for g in GENES))
        write(os.path.join(self.dir, "expression.tsv"), rows("\t"))

    def tearDown(self):
        self.tmp.cleanup()

    def write_run(self, k):
        out = os.path.join(self.dir, "res")
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        lam = np.array([[0.5, 0], [-2, 1], [0, 0.125]])[:, :k]
        ex = np.array([[1, -1, 0.5], [0, 2, -2]])[:k]
        z = np.array([[0.9, 0.2], [0.1, 0.8]])[:, :k]
        for name, text in (("mu", "1\n2\n3\n"), ("seed", "-73209468105822\n")):
            with open(os.path.join(out, name), "w") as handle:
                handle.write(text)
        write_result_set(out, "", lam, z, ex, z, [0.1, 0.2, 0.3])
        with open(os.path.join(out, "report.txt"), "w") as handle:
            handle.write(progress_block(0, [3, 2], [3, 3]) + progress_block(10, [2, 2][:k], [3, 2][:k]))
        return lam

    def run_snippets(self, command, blocks, check):
        for k in (2, 0):
            with self.subTest(K=k):
                self.write_run(k)
                done = subprocess.run(command, input="\n".join(blocks) + check(k), cwd=self.dir,
                                      env=self.env, capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("checked", done.stdout)

    def test_python_snippets(self):
        def check(k):
            return ("\nassert LAM.shape == (3, %d) and Z.shape == (2, %d) and O.shape == (2, %d)\n"
                    "assert EX.shape == (%d, %d) and EXX.shape == (%d, %d) and mu.shape == (3,)\n"
                    "assert list(genes_per_component) == %r\nprint('checked')\n"
                    % (k, k, k, k, 3 if k else 0, k, k, [2, 2][:k]))
        self.run_snippets([sys.executable, "-"], code_blocks("python"), check)

    @unittest.skipUnless(RSCRIPT, "R is not installed")
    def test_r_snippets(self):
        def check(k):
            return ("\nstopifnot(all(dim(LAM) == c(3, %d)), all(dim(Z) == c(2, %d)), all(dim(EX) == c(%d, %d)),"
                    " all(dim(EXX) == c(%d, %d)), length(mu) == 3, all(genes_per_component == %s))\n"
                    "stopifnot(rownames(LAM)[2] == 'MYC')\ncat('checked\\n')\n"
                    % (k, k, k, 3 if k else 0, k, k, "c(2, 2)" if k else "integer(0)"))
        self.run_snippets([RSCRIPT, "-"], code_blocks("r"), check)
        # the set of an earlier run beside the seed of a later one that stopped early: the check stops it
        self.write_run(2)
        with open(os.path.join(self.dir, "res", "seed"), "w") as handle:
            handle.write("5\n")
        done = subprocess.run([RSCRIPT, "-"], input="\n".join(code_blocks("r")), cwd=self.dir, env=self.env,
                              capture_output=True, text=True, timeout=120)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn('readLines(file.path(out, "seed"))', done.stderr)

    @unittest.skipUnless(os.environ.get("SPARSEFACTOR_BINARY"), "SPARSEFACTOR_BINARY names no program")
    def test_own_data_route_runs_as_written(self):
        # The bundled example as R's write.csv writes it: a "" corner, quoted names.
        example = np.loadtxt(os.path.join(SOURCE_DIR, "examples", "expression.tsv"), ndmin=2)
        genes = ["G%03d" % g for g in range(example.shape[0])]
        # a name that R and pandas read as missing unless told not to, on the most variable gene (a
        # bicluster's, so in genes.tsv)
        genes[int(np.argmax(example.var(axis=1)))] = "NA"
        samples = ["%05d" % (1000 + n) for n in range(example.shape[1])]
        write(os.path.join(self.dir, "table.csv"),
              ",".join('"%s"' % n for n in [""] + samples) + "\n"
              + "".join('"%s",' % g + ",".join("%.15g" % v for v in row) + "\n" for g, row in zip(genes, example)))
        bin_dir = os.path.join(self.dir, "bin")
        os.symlink(os.environ["SPARSEFACTOR_BINARY"], os.path.join(bin_dir, "sparsefactor"))
        for script in ("prepare", "components", "plot-results", "consensus", "report"):
            os.symlink(os.path.join(SOURCE_DIR, "scripts", script), os.path.join(bin_dir, "sparsefactor-" + script))
        env = dict(self.env, OMP_NUM_THREADS="2")
        # the consensus, its plan for GNU parallel, then one run, each block as written
        for commands in code_blocks("sh", OWN_DATA):
            if "parallel" in commands and shutil.which("parallel") is None:
                continue
            done = subprocess.run(["bash", "-e", "-c", commands], cwd=self.dir, env=env, capture_output=True,
                                  text=True, timeout=600)
            self.assertEqual(done.returncode, 0, commands + done.stderr)
        with open(os.path.join(self.dir, "consensus", "components.tsv")) as handle:
            self.assertGreater(len(handle.read().splitlines()), 1, "the consensus found no component")
        with open(os.path.join(self.dir, "prepared", "genes.txt")) as handle:
            self.assertEqual(handle.read().splitlines(), genes)
        with open(os.path.join(self.dir, "prepared", "samples.txt")) as handle:
            self.assertEqual(handle.read().splitlines(), samples)
        with open(os.path.join(self.dir, "results", "components.tsv")) as handle:
            components = handle.read().splitlines()
        self.assertGreater(len(components), 1, "the planted biclusters were not found")
        for picture in ("loadings.png", "factors.png", "top_genes.png", "progress.png"):
            self.assertTrue(os.path.exists(os.path.join(self.dir, "results", picture)), picture)
        for page in ("consensus/report.html", "results/report.html"):
            self.assertTrue(os.path.exists(os.path.join(self.dir, page)), page)
        checks = {
            "python": ([sys.executable, "-"], "\nassert len(top) > 0 and top.gene.isin(%r).all()\n"
                       "assert genes.gene.isin(%r).all() and (genes.gene == 'NA').any()\nprint('checked')\n"
                       % (genes, genes)),
            "r": ([RSCRIPT, "-"], "\nnames <- readLines('prepared/genes.txt')"
                  "\nstopifnot(nrow(top) > 0, all(top$gene %in% names), all(genes$gene %in% names), 'NA' %in% genes$gene)"
                  "\ncat('checked\\n')\n"),
        }
        for language, (command, check) in checks.items():
            with self.subTest(language):
                if command[0] is None:
                    self.skipTest("R is not installed")
                blocks = code_blocks(language, OWN_DATA)
                self.assertEqual(len(blocks), 2)  # the consensus tables, then one run's
                for block in blocks:
                    done = subprocess.run(command, input=block + check, cwd=self.dir, env=env,
                                          capture_output=True, text=True, timeout=120)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertIn("checked", done.stdout)

    def test_every_snippet_is_run(self):
        # R and Python blocks run whole above; shell blocks run line by line below, or whole in "Your own
        # data"; console blocks are the make, cmake and bench commands that CTest and CI run themselves.
        with open(DOC) as handle:
            languages = set(re.findall(r"^```(\S*)\n(?:.*?)^```$", handle.read(), flags=re.M | re.S))
        self.assertLessEqual(languages, {"", "console", "sh", "r", "python"},
                             "a README block in a language this test does not run")
        for block in code_blocks("sh"):
            for line in block.splitlines():
                with self.subTest(line):
                    self.assertTrue(line.startswith(("scripts/", "#")) or not line.strip(),
                                    "a shell line of the README that no test runs")

    def test_script_commands_run_as_written(self):
        self.write_run(2)
        for block in code_blocks("sh"):
            for line in block.splitlines():
                if line.startswith("scripts/"):
                    with self.subTest(line):
                        command = line.split("#")[0]
                        done = subprocess.run(["bash", "-c", command], cwd=self.dir, env=self.env,
                                              capture_output=True, text=True, timeout=120)
                        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "res", "progress.png")))
        self.assertTrue(os.path.exists(os.path.join(self.dir, "expression_std.tsv")))


if __name__ == "__main__":
    unittest.main()
