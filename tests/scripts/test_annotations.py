"""The annotation reader and the association figures of sparsefactor_annotations."""
import itertools
import math
import os
import sys
import unittest

import numpy as np

from result_files import SOURCE_DIR, TempDirTest, run_script

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
import sparsefactor_annotations as ann  # noqa: E402
from sparsefactor_tables import UserError  # noqa: E402

CASES = os.path.join(SOURCE_DIR, "tests", "cases", "annotations")
# The same data frame as R (write.csv, write.csv2 with its semicolons and decimal commas, write.table
# with its defaults, with a tab, with col.names = NA and no quotes) and pandas (to_csv, with a tab) write
# it: the tables must read alike.
WRITERS = ("r_write_csv.csv", "r_write_csv2.csv", "r_write_table_default.txt", "r_write_table_tab.tsv",
           "r_write_table_col_names_na.tsv", "pandas_to_csv.csv", "pandas_to_csv_tab.tsv")
SAMPLES = ["01005", "01010", "03002", "04006", "04007"]
COLUMNS = ["sex", "age", "relapse", "f.u note"]
SEX = ["F", "M", "M", None, "F"]
AGE = [53.0, 19.0, None, 38.0, 57.5]
RELAPSE = ["TRUE", "FALSE", None, "TRUE", "FALSE"]
NOTE = ["a, b", 'say "hi"', None, "x", None]


def write(path, text):
    with open(path, "w") as handle:
        handle.write(text)


class ReaderTest(TempDirTest):
    def test_every_writer_of_the_same_frame_reads_alike(self):
        for name in WRITERS:
            with self.subTest(writer=name):
                names, samples, table = ann.read_table(os.path.join(CASES, name))
                self.assertEqual(names, COLUMNS)
                self.assertEqual(samples, SAMPLES)  # zero-padded names stay text
                self.assertEqual(table["sex"], SEX)
                self.assertEqual([None if v is None else float(v) for v in table["age"]], AGE)
                self.assertEqual([None if v is None else ann.LOGICAL_WORDS.get(v.lower(), v)
                                  for v in table["relapse"]], RELAPSE)
                self.assertEqual(table["f.u note"], NOTE)

    def test_one_column_files_and_backslashes_read_as_written(self):
        # label: (text, {column: values of samples a, b})
        cases = {
            "R write.table sep tab, one column (its header has no tab)": (
                '"group"\n"a"\t"high dose"\n"b"\t"low"\n', {"group": ["high dose", "low"]}),
            "the same with quote = FALSE": ("group\na\thigh dose\nb\tlow\n", {"group": ["high dose", "low"]}),
            "R write.csv keeps a backslash as it is": ('"","path"\n"a","C:\\data\\x"\n"b","y"\n',
                                                       {"path": ["C:\\data\\x", "y"]}),
            "R write.table escapes a quote with one": ('"note"\n"a" "say \\"hi\\""\n"b" "C:\\d"\n',
                                                       {"note": ['say "hi"', "C:\\d"]}),
        }
        for label, (text, want) in cases.items():
            with self.subTest(label):
                path = os.path.join(self.dir, "a.txt")
                write(path, text)
                names, samples, table = ann.read_table(path)
                self.assertEqual((names, samples, table), (list(want), ["a", "b"], want))

    def test_refused_tables_name_the_file_and_the_line(self):
        cases = [
            ("empty", "", "empty"),
            ("header only", "sample,a\n", "no sample"),
            ("ragged", "s,a,b\nx,1,2\ny,1\nz,1,2\n", "line 3 has 2 fields"),
            ("duplicate sample", "s,a\nx,1\ny,2\nx,3\n", "sample 'x' is already on line 2"),
            ("no columns", "s\nx\ny\n", "no annotation column"),
        ]
        for label, text, message in cases:
            with self.subTest(label):
                path = os.path.join(self.dir, "a.csv")
                write(path, text)
                with self.assertRaises(UserError) as caught:
                    ann.read_table(path)
                self.assertIn(path, str(caught.exception))
                self.assertIn(message, str(caught.exception))

    def test_samples_match_by_exact_name_and_the_rest_is_reported(self):
        path = os.path.join(self.dir, "a.tsv")
        rows = ["s%d\t%s\t%d" % (i, "AB"[i % 2], i) for i in range(8)] + ["stranger\tA\t1"]
        write(path, "sample\tgroup\tdose\n" + "\n".join(rows) + "\n")
        samples = ["s%d" % i for i in range(7, -1, -1)] + ["s99"]  # another order, one not annotated
        got = ann.read_annotations(path, samples)
        self.assertEqual(got.matched, 8)
        self.assertEqual(got.unmatched_rows, ["stranger"])
        self.assertEqual(got.unannotated_samples, ["s99"])
        group, dose = got.columns
        self.assertEqual(group.kind, "groups")
        self.assertEqual(group.groups, ["A", "B"])
        np.testing.assert_array_equal(group.values, [1, 0, 1, 0, 1, 0, 1, 0, -1])
        self.assertEqual(dose.kind, "numeric")
        np.testing.assert_array_equal(dose.values[:8], np.arange(7, -1, -1))
        self.assertTrue(np.isnan(dose.values[8]))
        self.assertIn("1 annotation rows match no sample ('stranger')", ann.match_words(got, len(samples)))

    def test_a_file_matching_no_sample_is_refused_with_the_likely_reason(self):
        # the names R's read.table or data.frame makes of the samples' names (make.names)
        cases = {
            "an X before a digit": (["01005", "01010"], "X01005,A\nX01010,B\n", "an X before names"),
            "dots for dashes, and an X": (["S-06", "1st-sample", "Zürich_é"], "S.06,A\nX1st.sample,B\n",
                                          "made the names syntactic"),
        }
        for label, (samples, rows, hint) in cases.items():
            with self.subTest(label):
                path = os.path.join(self.dir, "a.csv")
                write(path, "sample,group\n" + rows)
                with self.assertRaises(UserError) as caught:
                    ann.read_annotations(path, samples)
                message = str(caught.exception)
                self.assertIn("none of its 2 sample names matches", message)
                self.assertIn(repr(rows.split(",")[0]), message)
                self.assertIn(hint, message)
                self.assertIn("check.names = FALSE", message)
        # one name that R left alone matches: the file is read, and the count says why the rest do not
        write(path, "sample,group\nS.06,A\nX1st.sample,B\nZürich_é,A\n")
        got = ann.read_annotations(path, ["S-06", "1st-sample", "Zürich_é"])
        self.assertEqual(got.matched, 1)
        self.assertIn("made the names syntactic", ann.match_words(got, 3))

    def test_column_kinds(self):
        n = 12
        cases = [
            ("two words", ["A", "B"] * 6, (), "groups", 2),
            ("logical", ["TRUE", "FALSE", "True", "false"] * 3, (), "groups", 2),
            ("numbers", [str(v * v) for v in range(n)], (), "numeric", ("", "")),
            # every sample its own number, counting up (bladderbatch's sample 1-57): tested, with what it may be
            ("sample numbers", [str(v) for v in [3, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12]], (), "numeric",
             ("every sample a different whole number, 1 to 12: if they number the samples, what goes with them "
              "is the order the samples were numbered in", "order")),
            ("sample numbers and missing", ["0", "1", "2", "NA"] + [str(v) for v in range(3, 11)], (), "numeric",
             ("every sample a different whole number, 0 to 10: if they number the samples, what goes with them "
              "is the order the samples were numbered in", "order")),
            ("whole, different, a gap", [str(v) for v in range(n - 1)] + ["40"], (), "numeric", ("", "")),
            # a few whole numbers may be codes (a batch): numbers still, with the option that reads them as groups
            ("codes", ["1", "2", "3", "4", "5", "2"] * 2, (), "numeric",
             ("read as numbers (5 different whole numbers, 1 to 5); if they are codes of groups, such as batches, "
              "give --categorical c", "codes")),
            ("few numbers, not whole", ["0.5", "1.5", "2.5"] * 4, (), "numeric", ("", "")),
            ("numbers forced to groups", ["0", "24", "48", "72"] * 3, ("c",), "groups", 4),
            ("two numbers are two groups", ["0", "1"] * 6, (), "groups", 2),
            ("one value", ["A"] * n, (), "skipped", "one value only (A)"),
            ("one value and missing", ["A"] * 6 + ["NA"] * 6, (), "skipped", "one value only"),
            ("identifier", ["id%d" % i for i in range(n - 1)] + ["x"], (), "skipped", None),
            ("groups too small", ["A", "A", "B", "B", "C", "C"] * 2, (), "groups", 3),
            ("only one group big enough", ["A"] * 10 + ["B", "C"], (), "skipped", "fewer than two groups"),
            ("none is a group, NA is missing", ["none"] * 6 + ["x"] * 3 + ["NA"] * 3, (), "groups", 2),
            ("too few values", ["1", "2", "3"] + ["NA"] * 9, (), "skipped", "too few"),
        ]
        for label, texts, categorical, kind, detail in cases:
            with self.subTest(label):
                texts = [None if t.lower() in ann.MISSING else t for t in texts]
                column = ann.typed_column("c", texts, set(categorical))
                self.assertEqual(column.kind, kind)
                if kind == "groups":
                    self.assertEqual(len(column.groups), detail)
                elif kind == "numeric":
                    self.assertEqual((column.note, column.hint), detail)
                elif isinstance(detail, str):
                    self.assertIn(detail, column.note)

    def test_groups_of_fewer_than_three_are_left_out_and_said_so(self):
        column = ann.typed_column("c", ["A"] * 4 + ["B"] * 4 + ["C"] * 2, set())
        self.assertEqual(column.groups, ["A", "B"])
        self.assertEqual(list(column.values[-2:]), [-1, -1])
        self.assertIn("C (2)", column.note)

    def test_an_unknown_categorical_column_is_refused(self):
        path = os.path.join(CASES, "r_write_csv.csv")
        with self.assertRaises(UserError) as caught:
            ann.read_annotations(path, SAMPLES, categorical=["Sex"])
        self.assertIn("no column 'Sex'", str(caught.exception))


def annotations_of(columns):
    return ann.Annotations("a", columns, 0, [], [])


class OptionsTest(TempDirTest):
    def test_every_script_refuses_annotation_choices_without_annotations(self):
        cases = [
            ("components", ["--categorical", "dose"], "--categorical needs --annotations"),
            ("report", ["--categorical", "dose"], "--categorical needs --annotations"),
            ("plot-results", ["--categorical", "dose"], "--colour-by and --categorical need --annotations"),
            ("plot-results", ["--colour-by", "dose"], "--colour-by and --categorical need --annotations"),
        ]
        for script, args, message in cases:
            with self.subTest(script=script, args=args):
                done = run_script(script, self.dir, *args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertNotIn("Traceback", done.stderr)

    def test_the_categorical_columns_are_split_at_commas(self):
        import argparse
        parser = argparse.ArgumentParser()
        ann.add_options(parser)
        for text, columns in (("", []), ("dose", ["dose"]), ("dose,,batch,", ["dose", "batch"]), (",", [])):
            with self.subTest(text=text):
                args = parser.parse_args(["--annotations", "a.csv", "--categorical", text])
                ann.checked_options(parser, args)
                self.assertEqual(args.categorical, columns)
        args = parser.parse_args(["--categorical", ","])  # names no column: nothing to refuse
        ann.checked_options(parser, args)
        self.assertEqual(args.categorical, [])


class FigureTest(unittest.TestCase):
    def test_auc_counts_pairs_and_half_ties(self):
        # group {3, 1, 2} against {0, 2}: pairs won 2+1+... counted by hand: 3>0,3>2,1>0,2>0 = 4, tie 2=2 = 0.5
        values = np.array([3.0, 1.0, 2.0, 0.0, 2.0])
        self.assertAlmostEqual(ann.auc(values, np.array([True, True, True, False, False])), 4.5 / 6)

    def test_ranks_and_mann_whitney_agree_with_scipy_on_ties(self):
        import scipy.stats
        rng = np.random.default_rng(9)
        values = np.round(rng.normal(size=(6, 25)))  # few distinct values: many ties
        values[5] = 0.0  # one constant row
        ranks, ties = ann.row_ranks(values)
        in_group = np.arange(25) < 9
        p = ann.mann_whitney(ranks, ties, in_group)
        for k, row in enumerate(values):
            np.testing.assert_array_equal(ranks[k], scipy.stats.rankdata(row))
            counts = np.unique(row, return_counts=True)[1].astype(float)
            self.assertEqual(ties[k], np.sum(counts ** 3 - counts))
            if k < 5:
                expected = scipy.stats.mannwhitneyu(row[in_group], row[~in_group], method="asymptotic").pvalue
                self.assertAlmostEqual(p[k], expected, places=12)

    def test_two_groups_orient_the_auc_on_the_higher_group(self):
        values = np.array([-5.0, -4, -3, -2, 1, 2, 3, 4])
        groups = np.array([1, 1, 1, 1, 0, 0, 0, 0])
        for names in (["B", "T"], ["T", "B"]):
            with self.subTest(names=names):
                got = ann.signed_figure(values, groups, names)
                self.assertEqual(got["auc"], 1.0)
                self.assertEqual(got["group"], names[0])
                # Mann-Whitney by hand, normal approximation with continuity correction: U = 16 of 4 x 4,
                # mean 8, sd sqrt(4 * 4 * 9 / 12); scipy's rounding only
                z = (16 - 8 - 0.5) / math.sqrt(12)
                self.assertAlmostEqual(got["p_value"], math.erfc(z / math.sqrt(2)), places=12)
                self.assertIn("%s higher than %s" % (names[0], names[1]), got["reading"])

    def test_a_group_active_with_both_signs_is_found_on_the_absolute_values(self):
        import scipy.stats
        values = np.array([-3.0, 3, -2, 2, 0, 0, 0, 0])
        groups = np.array([0, 0, 0, 0, 1, 1, 1, 1])
        self.assertEqual(ann.signed_figure(values, groups, ["in", "out"])["auc"], 0.5)  # the signs cancel
        got = ann.group_figure(values, groups, ["in", "out"])
        self.assertEqual((got["group"], got["direction"], got["auc"]), ("in", "active", 1.0))
        # half the samples at 0: the exact test, the 4 nonzero |values| in the group by chance 2 of
        # C(8, 4) = 70 choices (either tail)
        self.assertAlmostEqual(got["p_value"], ann.LOOKS * 2 / 70, places=12)  # two looks at the data: Bonferroni
        self.assertIn("active in in", got["reading"])

    def test_active_only_where_the_others_are_switched_off(self):
        # |factor value| higher in the group, both signs: active when the other samples are mostly 0,
        # larger when they are mostly nonzero (a component with a sample or two at 0); and the other way
        groups = np.array([0] * 6 + [1] * 6)
        cases = {
            "bicluster": ([-3.0, 3, -2, 2, -4, 4, 0, 0, 0, 0, 0.5, 0], "in", "active",
                          "active in in: |factor value| higher than in the other group"),
            "dense, two zeros": ([-3.0, 3, -2, 2, -4, 4, 0, 0, 0.5, -0.4, 0.3, -0.2], "in", "larger",
                                 "|factor value| larger in in than in the other group"),
            # two groups: the one named is the one of higher |value|, the other then mostly 0
            "off in one group": ([0.0, 0, 0, 0, 0.1, 0, -3, 3, -2, 2, -4, 4], "out", "active",
                                 "active in out: |factor value| higher than in the other group"),
        }
        three = np.array([0] * 4 + [1] * 4 + [2] * 4)
        big = [-3.0, 3, -2, 2, 4, -4, 3, -3]
        cases.update({
            # the rest is every other group's samples: 4 of the 8 are 0
            "three groups, active": ([-3.0, 3, -2, 2, 0, 0, 0, 0, 0.3, -0.2, 0.4, -0.1], "a", "active",
                                     "active in a: |factor value| higher than in the rest"),
            "three groups, off in one": ([0.0, 0, 0.1, 0] + big, "a", "inactive",
                                         "inactive in a: |factor value| lower than in the rest"),
            "three groups, small in one": ([0.1, -0.1, 0.2, 0] + big, "a", "smaller",
                                           "|factor value| smaller in a than in the rest"),
        })
        for label, (values, group, direction, reading) in cases.items():
            with self.subTest(label):
                names, labels = (["a", "b", "c"], three) if label.startswith("three") else (["in", "out"], groups)
                got = ann.activity_look(np.array([values]), labels, names)[0]
                self.assertEqual((got["group"], got["direction"]), (group, direction))
                self.assertTrue(got["reading"].startswith(reading), got["reading"])

    def test_a_factor_nonzero_in_few_samples_gets_its_exact_p(self):
        # a sparse component: 0 in most samples, where the normal approximation is far too small
        group = np.arange(100) < 9
        one = np.zeros(100)
        one[0] = 2.5
        five = np.zeros(100)
        five[:5] = [3.0, 1, 4, 1.5, 2]
        # label: (values, groups, p); the nonzero samples fall in the group by chance 9 in 100, and
        # C(9, 5) / C(100, 5) for all five (the other tail holds no choice as far from the mean)
        cases = {
            "one sample": (one, group, 9 / 100),
            "five samples, all in the group": (five, group, math.comb(9, 5) / math.comb(100, 5)),
            "more groups: the best against the rest, times 3": (one, np.where(group, 0, np.arange(100) % 2 + 1),
                                                                3 * 9 / 100),
        }
        for label, (values, groups, p) in cases.items():
            with self.subTest(label):
                names = ["g%d" % g for g in range(groups.max() + 1)]
                self.assertAlmostEqual(ann.signed_figure(values, groups.astype(int), names)["p_value"] / p, 1.0,
                                       places=9)
        # against every choice of the group, with ties among the nonzero values and both signs
        rng = np.random.default_rng(4)
        for trial in range(20):
            values = np.zeros(12)
            values[rng.choice(12, 5, replace=False)] = rng.choice([-2.0, -1, 1, 1, 3], 5)
            in_group = np.zeros(12, dtype=bool)
            in_group[rng.choice(12, 5, replace=False)] = True
            ranks = ann.row_ranks(values[None])[0][0]
            distance = lambda chosen: abs(ranks[list(chosen)].sum() - 5 * 13 / 2)  # noqa: E731
            hits = [distance(c) >= distance(np.flatnonzero(in_group)) - 1e-9
                    for c in itertools.combinations(range(12), 5)]
            self.assertAlmostEqual(ann.exact_rank_sum_p(ranks, [in_group])[0], np.mean(hits), places=12)

    def test_one_signed_or_dense_values_take_the_signed_figure_alone(self):
        groups = np.array([0, 0, 0, 0, 1, 1, 1, 1])
        for values in ([3.0, 2, 1, 2.5, 0, 0, 0, 0],  # one sign
                       [3.0, -2, 1, -2.5, 0.1, -0.1, 0.2, -0.2]):  # no sample switched off: "active" means nothing
            with self.subTest(values=values):
                values = np.array(values)
                self.assertEqual(ann.group_figure(values, groups, ["in", "out"]),
                                 ann.signed_figure(values, groups, ["in", "out"]))

    def test_a_constant_factor_gives_no_association(self):
        zeros = np.zeros(8)
        self.assertEqual(ann.signed_figure(zeros, np.array([0, 1] * 4), ["a", "b"])["p_value"], 1.0)
        self.assertEqual(ann.signed_figure(zeros, np.array([0, 1, 2, 0, 1, 2, 0, 1]), ["a", "b", "c"])["p_value"], 1.0)
        got = ann.numeric_figure(zeros, np.arange(8.0), "dose")
        self.assertEqual(got["p_value"], 1.0)
        self.assertTrue(np.isnan(got["rho"]))

    def test_more_groups_name_the_group_that_stands_apart(self):
        values = np.array([1.0, 2, 3, 1.5, 2.5, 3.5, -9, -8, -7])
        groups = np.array([0, 0, 0, 1, 1, 1, 2, 2, 2])
        got = ann.signed_figure(values, groups, ["a", "b", "c"])
        self.assertEqual((got["group"], got["direction"], got["auc"]), ("c", "lower", 1.0))
        # Kruskal-Wallis by hand: rank sums 18, 21, 6 of 3 each among 9, H = 12/90 * 267 - 30 = 5.6,
        # p = exp(-H / 2) for the chi-square of 2 degrees of freedom; scipy's rounding only
        self.assertAlmostEqual(got["p_value"], np.exp(-2.8), places=12)
        import scipy.stats  # with ties, against scipy's own
        rng = np.random.default_rng(5)
        values = np.round(rng.normal(size=(4, 24)))
        groups = np.arange(24) % 3
        got = ann.kruskal_wallis(*ann.row_ranks(values), groups, 3)
        for row, p in zip(values, got):
            self.assertAlmostEqual(p, scipy.stats.kruskal(*[row[groups == g] for g in range(3)]).pvalue, places=12)

    def test_subtypes_of_two_lineages_are_read_as_two_sides(self):
        # three B subtypes above two T subtypes, no single group apart from the rest: the best single
        # group (T1, AUC 11/12) and the two sides (all six T below all nine B: AUC 1)
        values = np.array([5.0, 6, 7, 5.5, 6.5, 7.5, 4, 4.5, 8, 1, 2, 3, 1.5, 2.5, 3.5])
        groups = np.repeat(np.arange(5), 3)
        names = ["B1", "B2", "B3", "T1", "T2"]
        got = ann.signed_figure(values, groups, names)
        self.assertEqual((got["group"], got["auc"]), ("T1", 11 / 12))
        self.assertTrue(got["reading"].endswith("; in two sides, T1, T2 lower than B1, B2, B3 (AUC 1.000)"),
                        got["reading"])
        (low, high, area), = ann.two_sides(*ann.row_ranks(values[np.newaxis, :])[:1], groups, 5)
        self.assertEqual((sorted(low), sorted(high), area), ([3, 4], [0, 1, 2], 1.0))
        # no sides worth naming: one group apart (the sides would be that group and the rest), or
        # three groups (one side would be one group)
        for values, names in [(np.r_[np.arange(12.0), [-9, -8, -7]], names), (values[:9], names[:3])]:
            got = ann.signed_figure(values, groups[:len(values)], names)
            self.assertNotIn("two sides", got["reading"])

    def test_spearman_follows_the_ranks(self):
        numbers = np.arange(10.0)
        got = ann.numeric_figure(-np.exp(numbers), numbers, "hours")
        self.assertAlmostEqual(got["rho"], -1.0)
        self.assertIn("falls with hours", got["reading"])
        import scipy.stats  # the vectorised figure against scipy's own, on ties and noise
        rng = np.random.default_rng(3)
        values = np.round(rng.normal(size=(5, 30)), 1)
        numbers = np.round(rng.normal(size=30))
        for row, got in zip(values, ann.numeric_figures(values, numbers, "x")):
            expected = scipy.stats.spearmanr(row, numbers)
            self.assertAlmostEqual(got["rho"], expected.statistic, places=12)
            self.assertAlmostEqual(got["p_value"], expected.pvalue, places=12)

    def test_benjamini_hochberg_against_values_worked_by_hand(self):
        # p sorted 0.01, 0.02, 0.03, 0.5 with m = 4: 0.04, 0.04, 0.04, 0.5 (the running minimum from the top)
        np.testing.assert_allclose(ann.adjust([0.5, 0.03, 0.01, 0.02]), [0.5, 0.04, 0.04, 0.04])
        np.testing.assert_allclose(ann.adjust([0.9, 0.9]), [0.9, 0.9])
        self.assertEqual(ann.adjust([]).size, 0)

    def test_associations_cover_every_component_and_column_strongest_first(self):
        n = 20
        group = ann.Column("lineage", "groups", np.array([0] * 10 + [1] * 10), ["B", "T"], "")
        # a dose that mixes the two groups (Spearman 0.35 with them, p 0.15) and lacks the last sample
        dose = ann.Column("dose", "numeric", np.r_[(np.arange(n - 1.0) * 7) % n, np.nan], None, "")
        skipped = ann.Column("batch", "skipped", None, None, "one value only")
        rng = np.random.default_rng(7)
        factors = np.vstack([rng.normal(size=n), np.r_[np.zeros(10), np.ones(10)]])
        rows = ann.associations(factors, [0, 1], annotations_of([group, dose, skipped]))
        self.assertEqual(len(rows), 4)
        self.assertEqual((rows[0]["component"], rows[0]["annotation"], rows[0]["group"]), (1, "lineage", "T"))
        self.assertEqual(rows[0]["auc"], 1.0)
        self.assertEqual({r["samples"] for r in rows if r["annotation"] == "dose"}, {n - 1})
        q = [r["p_adjusted"] for r in rows]
        self.assertEqual(q, sorted(q))
        lines = list(ann.association_lines(rows))
        self.assertEqual(lines[0].split("\t"), list(ann.ASSOCIATION_COLUMNS))
        self.assertEqual(lines[1].split("\t")[:7], ["1", "lineage", "two groups", "20", "1", "T", "higher"])


if __name__ == "__main__":
    unittest.main()
