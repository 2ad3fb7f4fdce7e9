"""scripts/report on small runs and consensus directories: what the page holds and what it refuses."""
import base64
import gzip
import io
import json
import os
import sys

import numpy as np

import report_fixtures as fx
from result_files import SOURCE_DIR, TempDirTest, run_script

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
import sparsefactor_report as report_module  # noqa: E402
from sparsefactor_tables import UserError  # noqa: E402

# The page rounds factor values and loadings to 4 significant digits: a relative error of at most 5e-4.
PAGE_ROUNDING = 5e-4


class ReportTest(TempDirTest):
    def report(self, directory, *args):
        result = run_script("report", directory, *args)
        return result, os.path.join(directory, "report.html")

    def assertOneLineError(self, result, *phrases):
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        lines = result.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        for phrase in phrases:
            self.assertIn(phrase, lines[0])

    def test_a_run_finds_its_names_and_data_and_shows_the_readable_scale(self):
        run = fx.run_dir(self.dir)
        result, page = self.report(run)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")  # names and data found through command.txt: nothing to warn about
        data = fx.page_data(page)
        self.assertEqual(data["kind"], "run")
        self.assertEqual(data["samples"], fx.SAMPLE_NAMES)
        lam, ex, _ = fx.planted()
        rms = np.sqrt(np.mean(ex ** 2, axis=1))
        first, second = data["components"]
        self.assertEqual((first["genes"], first["samples"], first["form"]), (8, 10, "bicluster"))
        self.assertEqual(first["words"], "a gene set active in a sample group")
        np.testing.assert_allclose(first["factor"], ex[0] / rms[0], rtol=PAGE_ROUNDING)
        self.assertEqual([g for g, _ in first["top"]], fx.GENE_NAMES[:8])
        np.testing.assert_allclose([v for _, v in first["top"]], lam[:8, 0] * rms[0], rtol=PAGE_ROUNDING)
        self.assertTrue(second["small"])  # two genes
        facts = dict(data["facts"])
        self.assertEqual(facts["iterations"], "20 (the last progress report)")
        self.assertEqual(data["progress"]["K"], [5, 2, 2])
        self.assertIn("prepare.txt", data["details"][0][0])

    def test_the_page_finds_a_component_by_its_strongest_genes(self):
        # the strongest genes of a component shown, at most SEARCHED_GENES; an unstable one by its top genes alone
        stable = {"genes": 25, "unstable": False, "top": [["g%d" % i, 1.0] for i in range(20)],
                  "ranked": ["g%d" % i for i in range(25)]}
        unstable = dict(stable, unstable=True, ranked=["g24", "x"] + ["g%d" % i for i in range(23)])
        dense = dict(stable, genes=report_module.SEARCHED_GENES + 5,
                     ranked=["d%d" % i for i in range(report_module.SEARCHED_GENES + 5)])
        got, names = report_module.gene_lists([stable, unstable, dense])
        self.assertEqual([[names[i] for i in c["gene_ids"]] for c in got],
                         [stable["ranked"], unstable["ranked"][:20], dense["ranked"][:report_module.SEARCHED_GENES]])
        self.assertEqual([c["searched"] for c in got], [25, 20, report_module.SEARCHED_GENES])
        self.assertEqual(len(names), len(set(names)))  # each name once
        self.assertEqual(set(names), set(stable["ranked"]) | {"x"} | set(dense["ranked"][:report_module.SEARCHED_GENES]))
        self.assertNotIn("ranked", got[0])
        self.assertIn("ranked", stable)  # the records as they were
        page = os.path.join(fx.run_dir(self.dir), "report.html")
        self.assertEqual(run_script("report", os.path.dirname(page)).returncode, 0)
        data = fx.page_data(page)
        self.assertEqual([data["gene_names"][i] for i in data["components"][0]["gene_ids"]], fx.GENE_NAMES[:8])

    def test_the_heatmap_orders_genes_by_loading_and_samples_by_factor_value(self):
        from PIL import Image
        run = fx.run_dir(self.dir)
        self.report(run)
        heat = fx.page_data(os.path.join(run, "report.html"))["components"][0]["heatmap"]
        self.assertEqual(heat["genes"], fx.GENE_NAMES[:8])
        image = Image.open(io.BytesIO(base64.b64decode(heat["png"])))
        self.assertEqual(image.size, (fx.SAMPLES, 8))
        levels = np.asarray(image)
        # samples sorted by factor value: the 14 samples outside the group (factor 0) first, then the group
        # in rising order; genes 0-7 are high in the group, so every row's right block is the warmer one
        self.assertTrue(np.all(levels[:, 14:].mean(axis=1) > levels[:, :14].mean(axis=1)))

    def test_the_heatmap_scales_each_gene_as_prepare_does(self):
        from PIL import Image
        rng = np.random.default_rng(5)
        rows = rng.normal(size=(3, fx.SAMPLES))
        rows[1] = 0.1  # constant: its mean in floating point is not exactly 0.1, and no pattern may come of that
        rows[2] = 1e6 + 1e-3 * rows[0]  # the first gene's pattern, shifted and shrunk
        _, png = report_module.heatmap(rows, [3.0, 2.0, 1.0], np.arange(fx.SAMPLES, dtype=float))
        levels = np.asarray(Image.open(io.BytesIO(base64.b64decode(png)))).astype(int)
        middle = (report_module.HEATMAP_LEVELS - 1) // 2
        self.assertTrue(np.all(levels[1] == middle), levels[1])  # a constant gene shows no pattern
        # a gene's colours do not depend on its level or scale; rounding to a level may move one step
        self.assertLessEqual(np.max(np.abs(levels[2] - levels[0])), 1)
        self.assertGreater(np.ptp(levels[0]), 2)

    def test_annotations_give_associations_in_the_page_and_the_tsv(self):
        run = fx.run_dir(self.dir)
        annotations = fx.annotation_file(self.dir, ['"stranger","B",1,"blood","b1"'])
        result, page = self.report(run, "--annotations", annotations)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("24 of 24 samples annotated", result.stderr)
        self.assertIn("1 annotation rows match no sample ('stranger')", result.stderr)
        self.assertIn("not used (one value only (blood): nothing to compare): tissue", result.stderr)
        with open(os.path.join(run, "associations.tsv")) as handle:
            lines = [line.rstrip("\n").split("\t") for line in handle]
        self.assertEqual(lines[0][:4], ["component", "annotation", "kind", "samples"])
        self.assertEqual(lines[1][:7], ["0", "lineage", "two groups", "24", "1", "T", "higher"])
        self.assertEqual(len(lines) - 1, 2 * 3)  # two components x lineage, dose, batch (tissue skipped)
        numeric = [l for l in lines if l[1] == "dose"]  # no group, no direction: n/a, as no AUC is
        self.assertEqual({(l[4], l[5], l[6]) for l in numeric}, {("n/a", "n/a", "n/a")})
        data = fx.page_data(page)
        self.assertEqual([a["name"] for a in data["annotations"]], ["lineage", "dose", "tissue", "batch"])
        self.assertEqual(data["annotations"][2]["kind"], "skipped")
        self.assertEqual(data["associations"][0]["annotation"], "lineage")
        self.assertTrue(data["components"][0]["best"].startswith("lineage: T higher than B (AUC 1.000)"))
        self.assertIn(["associations.tsv", True], data["files"])

    def test_a_consensus_directory_is_read_as_one(self):
        out = fx.consensus_dir(self.dir)
        result, page = self.report(out, "--annotations", fx.annotation_file(self.dir))
        self.assertEqual(result.returncode, 0, result.stderr)
        data = fx.page_data(page)
        self.assertEqual(data["kind"], "consensus")
        self.assertEqual(data["samples"], fx.SAMPLE_NAMES)  # all samples, from the replicate's prepare files
        first, second, third = data["components"]
        self.assertEqual((first["id"], first["frequency"], first["genes"]), ("1", 0.9, 8))
        # each with its call; the best gene count is the largest of those at its frequency
        self.assertEqual([(c["call"], c["unstable"], c["best_count"]) for c in data["components"]],
                         [("stable", False, 30), ("unstable", True, 30), ("borderline", False, 30)])
        self.assertEqual(len(first["factor"]), fx.SAMPLES)
        self.assertEqual(first["factor"][fx.SAMPLES - 1], 0)  # not in samples.tsv: factor value 0
        self.assertIsNotNone(first["heatmap"])
        self.assertTrue(second["small"])
        self.assertEqual(data["associations"][0]["component"], "1")
        facts = dict(data["facts"])
        self.assertIn("2 listed in replicates.tsv", facts["replicates"])
        self.assertTrue(facts["data"].startswith("%d genes x %d samples, from " % (fx.GENES, fx.SAMPLES)), facts["data"])
        self.assertEqual(facts["components"], "3 consensus components: 1 stable, 1 borderline (the replicates cannot "
                                              "tell), 1 unstable")

    def test_a_consensus_takes_the_users_name_lists_as_they_are_written(self):
        # The lists are read by the one name reader: Windows line ends and trailing empty lines are no names.
        out = fx.consensus_dir(self.dir)
        data = os.path.join(self.dir, "prepared", "expression.tsv")
        endings = [("\n", ""), ("\n", "\n\n"), ("\r\n", ""), ("\r\n", "\r\n\r\n")]
        for end, tail in endings:
            with self.subTest(end=end, tail=tail):
                lists = []
                for what, names in (("genes", fx.GENE_NAMES), ("samples", fx.SAMPLE_NAMES)):
                    lists += ["--" + what, os.path.join(self.dir, what + "-list.txt")]
                    with open(lists[-1], "w", newline="") as handle:
                        handle.write(end.join(names) + end + tail)
                result, page = self.report(out, "--data", data, *lists)
                self.assertEqual(result.returncode, 0, result.stderr)
                page_data = fx.page_data(page)
                self.assertEqual(page_data["samples"], fx.SAMPLE_NAMES)
                self.assertIsNotNone(page_data["components"][0]["heatmap"])
                self.assertEqual(page_data["components"][0]["heatmap"]["genes"], fx.GENE_NAMES[:8])

    def test_names_cannot_end_or_hold_open_the_page_s_data(self):
        names = ["</script><script>alert(1)</script>", "<!--<script>", "a<b & c>d", "x\u2028y"]
        data = report_module.json_for_script({"names": names})
        self.assertNotIn("<", data)
        self.assertEqual(json.loads(data), {"names": names})

    def test_k0_gives_a_page_that_says_so(self):
        run = fx.run_dir(self.dir, k0=True)
        result, page = self.report(run, "--annotations", fx.annotation_file(self.dir))
        self.assertEqual(result.returncode, 0, result.stderr)
        data = fx.page_data(page)
        self.assertEqual(data["components"], [])
        self.assertEqual(len(data["samples"]), fx.SAMPLES)  # N from command.txt
        self.assertIn("0 at the end", dict(data["facts"])["components"])
        with open(os.path.join(run, "associations.tsv")) as handle:
            self.assertEqual(len(handle.readlines()), 1)  # the header only

    def test_bad_input_gives_one_line_and_status_1(self):
        run = fx.run_dir(self.dir)
        nobody = os.path.join(self.dir, "nobody.csv")
        fx.write_lines(nobody, ["sample,group", "X1,A", "X2,B"])
        short = os.path.join(self.dir, "short.txt")
        fx.write_lines(short, fx.GENE_NAMES[:3])
        cases = [
            ("missing directory", [os.path.join(self.dir, "nowhere")], ["no such directory"]),
            ("no result set", [self.dir], ["no result set in"]),
            ("names match no sample", [run, "--annotations", nobody], ["none of its 2 sample names matches"]),
            ("missing annotation file", [run, "--annotations", nobody + ".gone"], ["cannot open", ".gone"]),
            ("gene list of another length", [run, "--genes", short], ["holds 3 names", "30 genes"]),
        ]
        for label, args, phrases in cases:
            with self.subTest(label):
                result = run_script("report", *args)
                self.assertOneLineError(result, *phrases)

    def test_without_names_or_data_the_page_says_what_is_missing(self):
        run = fx.run_dir(self.dir)
        os.remove(os.path.join(self.dir, "prepared", "expression.tsv"))
        result, page = self.report(run)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("no gene names and sample names found", result.stderr)
        self.assertIn("no expression file found", result.stderr)
        data = fx.page_data(page)
        self.assertIsNone(data["components"][0]["heatmap"])
        self.assertEqual(data["samples"][:2], ["1", "2"])

    def test_a_run_is_named_by_one_rule(self):
        run = fx.run_dir(self.dir)
        prepared = os.path.join(self.dir, "prepared")
        other = os.path.join(self.dir, "other.txt")
        fx.write_lines(other, ["S%d" % n for n in range(fx.SAMPLES)])
        numbers = [str(n + 1) for n in range(fx.SAMPLES)]
        unnamed_genes = "no gene names found: they are named by their line or field numbers"
        # genes and samples of the run, the user's files; the names used, the notes and the numbered-names note
        cases = [
            ("prepare's files beside the run's input", fx.GENES, fx.SAMPLES, None, None,
             fx.GENE_NAMES, fx.SAMPLE_NAMES, [], None),
            ("the user's sample names first", fx.GENES, fx.SAMPLES, None, other,
             fx.GENE_NAMES, ["S%d" % n for n in range(fx.SAMPLES)], [], None),
            ("a gene list of another length beside it is not used", fx.GENES - 1, fx.SAMPLES, None, None,
             [str(g + 1) for g in range(fx.GENES - 1)], fx.SAMPLE_NAMES,
             ["genes.txt does not hold 29 names: genes are named by their line numbers"], unnamed_genes),
            ("samples not known (K = 0 without command.txt)", fx.GENES, None, None, None,
             fx.GENE_NAMES, [], [], None),
        ]
        for label, genes, samples, gene_file, sample_file, want_genes, want_samples, notes, unnamed in cases:
            with self.subTest(label):
                named = report_module.run_names(run, genes, samples, None, gene_file, sample_file)
                self.assertEqual(named.genes, want_genes)
                self.assertEqual(named.samples, want_samples)
                self.assertEqual(len(named.notes), len(notes), named.notes)
                for note, want in zip(named.notes, notes):
                    self.assertIn(want, note)
                if unnamed is None:
                    self.assertIsNone(named.unnamed)
                else:
                    self.assertIn(unnamed, named.unnamed)
                self.assertEqual(named.expression, os.path.join(prepared, "expression.tsv"))
        with self.assertRaisesRegex(UserError, "holds 24 names, but the results have 30 genes"):
            report_module.run_names(run, fx.GENES, fx.SAMPLES, None, other, None)
        self.assertEqual(report_module.run_names(self.dir, 2, 3).samples, numbers[:3])  # no command.txt

        # plot-results takes its names by the same rule as the page: the top genes by name, the same note
        # when prepare's names are not used
        done = run_script("plot-results", run)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertIn("G00,G01", done.stdout)
        genes = os.path.join(prepared, "genes.txt")
        with open(genes, "a") as handle:
            handle.write("one more\n")
        for script in ("plot-results", "report"):
            with self.subTest(script):
                done = run_script(script, run)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("names not taken from %s: %s differs from what" % (prepared, genes), done.stderr)
                self.assertNotIn("G00", done.stdout)
        os.remove(os.path.join(prepared, "prepare.txt"))  # as a prepare that was stopped leaves it: said too
        done = run_script("report", run)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("names not taken from %s: it holds no prepare.txt, so its files are no complete output of "
                      "prepare" % prepared, done.stderr)

    def test_a_relative_data_path_is_looked_for_beside_the_run_first_and_must_fit_it(self):
        # command.txt of `sparsefactor --y data.tsv --out runs/r1`, looked at from elsewhere
        runs = os.path.join(self.dir, "runs")
        run = os.path.join(runs, "r1")
        os.makedirs(run)
        fx.write_lines(os.path.join(run, "command.txt"), ["sparsefactor --y data.tsv --out runs/r1 ", "",
                                                          "Y_TMP has dimension of 2 by 3"])
        here, elsewhere = os.getcwd(), os.path.join(self.dir, "elsewhere")
        os.makedirs(elsewhere)
        os.chdir(elsewhere)
        self.addCleanup(os.chdir, here)
        cases = [  # (where data.tsv is, its first line, gzipped) -> what is found
            ([], "", False, None),
            (["elsewhere"], "1\t2\t3", False, os.path.join("data.tsv")),
            (["elsewhere"], "1\t2", False, None),  # another table: 2 samples, the run had 3
            (["elsewhere", "runs"], "1\t2\t3", False, os.path.join(runs, "data.tsv")),  # beside the run first
            # read as the program reads it: gzip by its first bytes, a tab at the end opening no field
            (["runs"], "1\t2\t3", True, os.path.join(runs, "data.tsv")),
            (["runs"], "1\t2\t3\t", False, os.path.join(runs, "data.tsv")),
        ]
        for places, line, gzipped, found in cases:
            with self.subTest(places=places, line=line, gzipped=gzipped):
                for place in ("elsewhere", "runs"):
                    path = os.path.join(self.dir, place, "data.tsv")
                    if os.path.exists(path):
                        os.remove(path)
                for place in places:
                    path = os.path.join(self.dir, place, "data.tsv")
                    fx.write_lines(path, [line, line])
                    if gzipped:
                        with open(path, "rb") as handle:
                            data = gzip.compress(handle.read())
                        with open(path, "wb") as handle:
                            handle.write(data)
                self.assertEqual(report_module.run_input_path(run), found)

    def test_a_run_on_blank_separated_data_is_read_with_its_separator(self):
        import shutil
        run = fx.run_dir(self.dir)
        result, page = self.report(run)
        self.assertEqual(result.returncode, 0, result.stderr)
        want = [(c["share"], c["heatmap"]["loadings"]) for c in fx.page_data(page)["components"]]
        with open(os.path.join(self.dir, "prepared", "expression.tsv")) as handle:
            blank = handle.read().replace("\t", " ")
        spaced = os.path.join(self.dir, "spaced")
        shutil.copytree(run, spaced)
        data = os.path.join(spaced, "expression.txt")
        with open(data, "w") as handle:
            handle.write(blank)
        command = os.path.join(spaced, "command.txt")
        with open(command) as handle:
            lines = handle.read().split("\n")
        lines[0] = "sparsefactor --y %s --out %s --sep tab --sep space " % (data, spaced)  # the last one counts
        with open(command, "w") as handle:
            handle.write("\n".join(lines))
        for args in ([], ["--data", data, "--sep", "space"]):
            with self.subTest(args=args):
                result, page = self.report(spaced, *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                got = [(c["share"], c["heatmap"]["loadings"]) for c in fx.page_data(page)["components"]]
                self.assertEqual(got, want)
        result = run_script("report", spaced, "--data", data, "--sep", "tab")
        self.assertOneLineError(result, "one field per line", "run with --sep space")

    def test_the_shares_are_those_components_gives(self):
        # Bit for bit: the report sums the matrix it holds by the same rule components streams from the file.
        import argparse
        from unittest import mock
        run = fx.run_dir(self.dir)
        # far from zero, so that centring on the mean of a whole matrix at once would change the last bits
        _, _, planted = fx.planted()
        data = os.path.join(self.dir, "level.tsv")
        fx.write_lines(data, ["\t".join("%.9g" % v for v in row) for row in 1e3 + planted])
        given = []
        summarise = report_module.results.summarise

        def recorded(res, shares, *rest):
            given.append(shares)
            return summarise(res, shares, *rest)
        with mock.patch.object(report_module.results, "summarise", recorded):
            report_module.load_run(run, argparse.Namespace(data=data, genes=None, samples=None, sep=None))
        res = report_module.results.load_result_set(run, "")
        self.assertEqual(len(given), 1)
        self.assertEqual(given[0].tolist(), report_module.results.data_shares(res, data, "tab").tolist())
        result = run_script("components", run, "--data", data)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(run, "components.tsv")) as handle:
            written = [line.split("\t")[6] for line in handle.read().splitlines()[1:]]
        self.assertEqual(written, ["%.6g" % v for v in given[0]])

    def test_components_writes_the_same_associations_as_the_report(self):
        run = fx.run_dir(self.dir)
        annotations = fx.annotation_file(self.dir)
        self.report(run, "--annotations", annotations)
        with open(os.path.join(run, "associations.tsv")) as handle:
            from_report = handle.read()
        os.remove(os.path.join(run, "associations.tsv"))
        prepared = os.path.join(self.dir, "prepared")
        result = run_script("components", run, "--samples", os.path.join(prepared, "samples.txt"),
                            "--annotations", annotations)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(run, "associations.tsv")) as handle:
            self.assertEqual(handle.read(), from_report)
        result = run_script("components", run, "--annotations", annotations)  # samples named 1, 2, ...
        self.assertOneLineError(result, "none of its 24 sample names matches")

    def test_a_prepare_output_that_does_not_hold_together_gives_no_names(self):
        run = fx.run_dir(self.dir)
        genes = os.path.join(self.dir, "prepared", "genes.txt")
        with open(genes) as handle:
            text = handle.read()
        with open(genes, "w") as handle:
            handle.write(text.replace("G00", "G0O"))  # same size, another content: prepare.txt's CRC differs
        result, page = self.report(run)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("names not taken from", result.stderr)
        self.assertIn("differs from what", result.stderr)
        self.assertEqual(fx.page_data(page)["samples"][:2], ["1", "2"])
