"""consensus: matching on planted components, resumption, failures, the plan and the collect."""
import contextlib
import fcntl
import io
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import types
import unittest
from unittest import mock

import numpy as np

from result_files import (SOURCE_DIR, Fifo, TempDirTest, is_running, load_script, progress_block, run_script,
                          wrapper, write_result_set)

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
import sparsefactor_consensus as cons  # noqa: E402
from sparsefactor_report import run_input_path  # noqa: E402

BINARY = os.environ.get("SPARSEFACTOR_BINARY", os.path.join(SOURCE_DIR, "build", "sparsefactor"))
HAVE_BINARY = os.path.isfile(BINARY) and os.access(BINARY, os.X_OK)
# Generous bound for a consensus of a few tiny replicates on a loaded machine; only a hang hits it.
RUN_TIMEOUT = 300
# Without OMP_NUM_THREADS (the sanitizer pass sets 2), so that two one-thread replicates of a stand-in
# that says it has 2 cores run at once.
TWO_AT_ONCE = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}


# ---------------------------------------------------------------- matching on planted truth

GENES = 12
SAMPLES = 15
LARGE, SMALL = 12, 6   # two gene counts; the small set is the first 6 genes of the large one
MASKS = {LARGE: np.ones(GENES, dtype=bool), SMALL: np.arange(GENES) < SMALL}


def pattern(size, on, values=None):
    v = np.zeros(size)
    v[on] = values if values is not None else np.linspace(1.0, 2.0, len(on))
    return v


# A: genes 0-3, held by both gene counts; B: genes 6-9, only in the large set; C: genes 2-5 in
# samples 10-14, found once.
TRUTH = {
    "A": (pattern(GENES, [0, 1, 2, 3]), pattern(SAMPLES, [0, 1, 2, 3, 4], [1.0, -1.5, 2.0, 1.0, 1.2])),
    "B": (pattern(GENES, [6, 7, 8, 9], [1.0, -1.0, 2.0, 0.5]), pattern(SAMPLES, [5, 6, 7, 8, 9])),
    "C": (pattern(GENES, [2, 3, 4, 5]), pattern(SAMPLES, [10, 11, 12, 13, 14])),
}
# Each replicate holds its components at an arbitrary sign and scale, as fits do: loadings of
# 1e-9 beside factor values of 1e9 included.
SCALES = (1.0, -1e-9, 3e4, -0.5)


def planted_members(noise=0.01, seed=1):
    """4 replicates at each gene count; A in all 8, B in the 4 large ones, C in one large one."""
    rng = np.random.default_rng(seed)
    members = []
    for replicate in range(8):
        count = LARGE if replicate < 4 else SMALL
        held = ["A", "B"] if count == LARGE else ["A"]
        if replicate == 2:
            held.append("C")
        for column, name in enumerate(held):
            lam, ex = TRUTH[name]
            c = SCALES[(replicate + column) % len(SCALES)]
            lam = (lam + noise * rng.standard_normal(GENES) * (lam != 0)) * c
            ex = (ex + noise * rng.standard_normal(SAMPLES) * (ex != 0)) / c
            members.append(cons.Member(replicate, count, column, np.where(MASKS[count], lam, 0.0), ex, 0.9, 0.9))
    return members


class MatchingTest(unittest.TestCase):
    def test_planted_components_are_found_whatever_their_sign_and_scale(self):
        found, folded = cons.build_consensus(planted_members(), MASKS, {LARGE: 4, SMALL: 4}, min_frequency=0.5)
        self.assertEqual(folded, 0)
        self.assertEqual(len(found), 3, [c["gene_counts"] for c in found])
        by_truth = {name: max(found, key=lambda comp: cons.rank_one_similarity(comp["lam"], comp["ex"], lam, ex,
                                                                             MASKS[LARGE]))
                    for name, (lam, ex) in TRUTH.items()}
        a, b, c = by_truth["A"], by_truth["B"], by_truth["C"]
        self.assertEqual(len({id(a), id(b), id(c)}), 3)
        self.assertIs(found[-1], c)  # ordered by frequency
        # A at both gene counts is one consensus component; B only where its genes are held.
        self.assertEqual(a["gene_counts"], {LARGE: 1.0, SMALL: 1.0})
        self.assertEqual(b["gene_counts"], {LARGE: 1.0})
        self.assertEqual((c["gene_counts"], c["stable"]), ({LARGE: 0.25}, False))
        self.assertTrue(a["stable"] and b["stable"])
        for name, comp in by_truth.items():
            lam, ex = TRUTH[name]
            # The noise is 1 % of values of order 1, so a consensus of it stays within a few
            # 1e-3 of the truth in cosine; unrelated components are far below.
            self.assertGreater(cons.rank_one_similarity(comp["lam"], comp["ex"], lam, ex, MASKS[LARGE]), 0.99, name)
            self.assertGreater(comp["stability"], 0.99, name)
            # readable scale: factor values at root-mean-square 1 (up to rounding)
            self.assertAlmostEqual(float(np.sqrt(np.mean(comp["ex"] ** 2))), 1.0, places=9)

    def test_components_counted_again_over_added_replicates(self):
        members = planted_members()
        first = [m for m in members if m.gene_count == LARGE]   # replicates 0-3 only
        found, _ = cons.build_consensus(first, MASKS, {LARGE: 4}, min_frequency=0.5)
        self.assertEqual(sorted(c["held"].get(SMALL, 0) for c in found), [0, 0, 0])
        again = cons.recount(found, members, MASKS, {LARGE: 4, SMALL: 4}, min_frequency=0.5)
        # A is held by the 4 replicates at the small gene count too; B, whose genes that count does
        # not hold, and C, found once, are not; 1 of 4 (0.05-0.7) holds 0.5; the shapes are kept
        self.assertEqual(sorted((sorted(c["held"].items()), c["call"]) for c in again),
                         [([(SMALL, 4), (LARGE, 4)], "stable"), ([(LARGE, 1)], "borderline"),
                          ([(LARGE, 4)], "stable")])
        for before, after in zip(found, again):
            self.assertIs(before["lam"], after["lam"])

    def test_without_noise_the_consensus_is_the_planted_component(self):
        found, _ = cons.build_consensus(planted_members(noise=0.0), MASKS, {LARGE: 4, SMALL: 4}, 0.5)
        a = [comp for comp in found if SMALL in comp["gene_counts"]][0]
        lam, ex = TRUTH["A"]
        sign = np.sign(a["ex"] @ ex)
        # Every member is A at another sign and scale; aligned, their median is A on the readable
        # scale, to rounding (values of order 1, a few operations: 1e-12 is far above it).
        rms = np.sqrt(np.mean(ex ** 2))
        np.testing.assert_allclose(sign * a["ex"], ex / rms, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(sign * a["lam"], lam * rms, rtol=1e-12, atol=1e-12)

    def test_two_components_of_one_replicate_are_never_joined(self):
        # Members 0 and 1 of replicate 0 are near copies (a component split in one fit); member 2 of
        # replicate 1 matches both. Only one of the pair can join it.
        sim = np.array([[1.0, 0.95, 0.9], [0.95, 1.0, 0.92], [0.9, 0.92, 1.0]])
        self.assertEqual(cons.cluster_members(sim, [0, 0, 1]), [[0], [1, 2]])
        self.assertEqual(cons.cluster_members(sim, [0, 1, 2]), [[0, 1, 2]])
        self.assertEqual(cons.cluster_members(sim, [0, 1, 2], threshold=0.96), [[0], [1], [2]])

    def test_similarity_is_free_of_sign_and_scale_and_uses_the_shared_genes(self):
        lam, ex = TRUTH["A"]
        members = [cons.Member(0, LARGE, 0, lam * 1e-7, ex * 1e7, 1, 1),
                   cons.Member(1, SMALL, 0, np.where(MASKS[SMALL], -lam * 1e5, 0), ex * -1e-5, 1, 1),
                   cons.Member(2, LARGE, 0, TRUTH["B"][0], TRUTH["B"][1], 1, 1)]
        sim = cons.similarity_matrix(members, MASKS)
        # the same component: 1 up to rounding; A and B share no gene and no sample: exactly 0
        self.assertAlmostEqual(sim[0, 1], 1.0, places=12)
        self.assertEqual(sim[0, 2], 0.0)

    def test_tiles_threads_and_reused_rows_give_each_pair_its_own_similarity(self):
        # members out of gene-count order, with planted components and a few single ones
        members = planted_members()[::-1]
        pairwise = np.array([[cons.rank_one_similarity(a.lam, a.ex, b.lam, b.ex, MASKS[a.gene_count]
                                                       & MASKS[b.gene_count]) for b in members] for a in members])
        original = cons.TILE_ROWS
        try:
            cons.TILE_ROWS = 3  # tiles smaller than the gene-count blocks: diagonal, upper and mirrored ones
            for threads in (1, 4):
                with self.subTest(threads=threads):
                    sim = cons.similarity_matrix(members, MASKS, threads=threads)
                    # the same sums of products in another order: equal to rounding of values of order 1
                    np.testing.assert_allclose(sim, pairwise, rtol=0, atol=1e-12)
                    found, _ = cons.build_consensus(members, MASKS, {LARGE: 4, SMALL: 4}, 0.5, threads=threads)
                    self.assertEqual(len(found), 3)
                    direct = np.array([[cons.rank_one_similarity(c["lam"], c["ex"], m.lam, m.ex, MASKS[m.gene_count]
                                                                 & MASKS[c["best_count"]]) for m in members]
                                       for c in found])
                    np.testing.assert_allclose(cons.consensus_similarity(found, members, MASKS, threads), direct,
                                               rtol=0, atol=1e-12)
                    # a component of one member takes that member's row; the others are compared anew
                    alone = [None, None, 0]
                    found[2] = dict(found[2], lam=members[0].lam * -2.0, ex=members[0].ex / -2.0,
                                    best_count=members[0].gene_count)
                    closeness = cons.closeness_to_members(found, alone, members, MASKS, sim, threads)
                    np.testing.assert_array_equal(closeness[2], sim[0])
                    np.testing.assert_allclose(closeness[:2], cons.consensus_similarity(found[:2], members, MASKS),
                                               rtol=0, atol=1e-12)
                    # near copies at every threshold between two of the components' similarities, the
                    # rows given as a matrix or as a list
                    among = cons.similarity_matrix(cons.as_members(found), MASKS)
                    levels = np.unique(np.round(among, 9))
                    self.assertGreater(len(levels), 2)
                    for threshold in (levels[:-1] + levels[1:]) / 2:
                        with mock.patch.object(cons, "DUPLICATE_SIMILARITY", threshold):
                            for rows in (closeness, list(closeness)):
                                np.testing.assert_array_equal(
                                    cons.near_copies(found, alone, rows, MASKS, threads), among >= threshold)
        finally:
            cons.TILE_ROWS = original

    def test_clusters_of_one_member_are_that_member_at_the_readable_scale(self):
        members = [m._replace(z=0.1 * i, o=0.5 + 0.01 * i) for i, m in enumerate(planted_members())]
        sim = cons.similarity_matrix(members, MASKS)
        used = {LARGE: 4, SMALL: 4}
        clusters = [[0], [1, 3], [5], [2]]
        original = cons.SINGLE_BLOCK
        self.addCleanup(setattr, cons, "SINGLE_BLOCK", original)
        cons.SINGLE_BLOCK = 1  # one block a cluster: the blocks put each component back in its place
        for cluster, batched in zip(clusters, cons.consensus_components(clusters, members, sim, MASKS, used)):
            one = cons.consensus_component(cluster, members, sim, MASKS, used)
            with self.subTest(cluster=cluster):
                np.testing.assert_array_equal(batched["lam"], one["lam"])
                np.testing.assert_array_equal(batched["ex"], one["ex"])
                self.assertEqual({k: v for k, v in batched.items() if k not in ("lam", "ex", "stability")},
                                 {k: v for k, v in one.items() if k not in ("lam", "ex", "stability")})
                # computed, the similarity of a member to itself rescaled is 1 up to rounding
                self.assertAlmostEqual(batched["stability"], one["stability"], delta=1e-12)
                if len(cluster) == 1:
                    self.assertEqual(batched["stability"], 1.0)
                    self.assertAlmostEqual(float(np.sqrt(np.mean(batched["ex"] ** 2))), 1.0, delta=1e-12)

    def test_a_cluster_of_two_variants_gives_the_one_most_replicates_agree_with(self):
        # one dense component found in two variants 0.5 alike: replicates 0-4 hold A, 5-7 hold B, and
        # the cluster holds two of the A fits beside the three B fits
        rng = np.random.default_rng(4)
        a = pattern(GENES, list(range(GENES)), np.linspace(1.0, 2.0, GENES))
        other = rng.standard_normal(GENES)
        other -= (other @ a) / (a @ a) * a
        b = 0.5 * a / np.linalg.norm(a) + np.sqrt(1 - 0.5 ** 2) * other / np.linalg.norm(other)
        ex = TRUTH["A"][1] + 1.0
        members = [cons.Member(r, LARGE, 0, (a if r < 5 else b) * (1 + 0.01 * rng.standard_normal(GENES))
                               * SCALES[r % len(SCALES)], ex / SCALES[r % len(SCALES)], 0.9, 0.9) for r in range(8)]
        sim = cons.similarity_matrix(members, MASKS)
        self.assertLess(cons.rank_one_similarity(a, ex, b, ex, MASKS[LARGE]), cons.HOLD_SIMILARITY)
        cluster = [0, 1, 5, 6, 7]
        medoid, core = cons.mode_of(cluster, members, sim, LARGE, cons.HOLD_SIMILARITY)
        self.assertIn(medoid, (0, 1))
        self.assertEqual(core, [0, 1, 2, 3, 4])  # the A fits of other clusters too
        comp = cons.consensus_component(cluster, members, sim, MASKS, {LARGE: 8})
        # A itself up to the 1 % noise of its fits; the median of the cluster's five would be B's side
        self.assertGreater(cons.rank_one_similarity(comp["lam"], comp["ex"], a, ex, MASKS[LARGE]), 0.999)
        self.assertEqual((comp["frequency"], comp["members"]), (5 / 8, 5))  # the cluster's replicates hold it

    def test_stability_compares_over_the_genes_both_hold(self):
        # A is found by 4 of 4 replicates at the small gene count and 5 of 6 at the large one, whose
        # fits also load genes the small count does not hold; its consensus is built at the small
        # count, and over the genes both hold every member is A
        rng = np.random.default_rng(5)
        lam, ex = TRUTH["A"]
        wide = lam + pattern(GENES, [6, 7, 8, 9, 10, 11], [2.0, -1.5, 1.0, 2.0, 1.5, -2.0])
        members = []
        for replicate in range(10):
            count = SMALL if replicate < 4 else LARGE
            if replicate == 9:
                continue
            c = SCALES[replicate % len(SCALES)]
            shape = np.where(MASKS[count], wide, 0.0)
            members.append(cons.Member(replicate, count, 0, shape * (1 + 0.001 * rng.standard_normal(GENES)) * c,
                                       ex / c, 0.9, 0.9))
        (comp,), _ = cons.build_consensus(members, MASKS, {SMALL: 4, LARGE: 6}, min_frequency=0.5)
        self.assertEqual((comp["best_count"], comp["held"]), (SMALL, {SMALL: 4, LARGE: 5}))
        # 0.1 % noise: each member's cosine with the consensus is 1 to about 1e-5; compared over all
        # of a large fit's genes, where the consensus has no loadings, the median was 0.59
        self.assertGreater(comp["stability"], 0.999)

    def test_every_replicate_counts_for_the_written_component_its_member_is_closest_to(self):
        # Three overlapping components found by 8 fits in 10, with noise enough to split them into
        # clusters that are folded and built anew. Whatever the clustering did, the counts written
        # are those of the components written: a replicate holds one when one of its components is
        # at least HOLD_SIMILARITY similar to it and closer to it than to any other.
        genes, samples, runs = 30, 20, 10
        masks = {genes: np.ones(genes, dtype=bool), 10: np.arange(genes) < 10}
        used = {genes: runs, 10: runs}
        for seed, noise in [(s, n) for s in range(12) for n in (0.3, 0.5)]:
            rng = np.random.default_rng(seed)
            on = [np.arange(genes) < 12, (np.arange(genes) >= 6) & (np.arange(genes) < 20), np.ones(genes, dtype=bool)]
            truth = [(np.where(o, rng.standard_normal(genes), 0.0), rng.standard_normal(samples)) for o in on]
            members = []
            for replicate in range(2 * runs):
                count = genes if replicate < runs else 10
                for lam, ex in truth:
                    if rng.random() < 0.8:
                        shape = np.where(masks[count], lam + noise * rng.standard_normal(genes), 0.0)
                        members.append(cons.Member(replicate, count, len(members), shape,
                                                   ex + noise * rng.standard_normal(samples), 0.5, 0.5))
            found, _ = cons.build_consensus(members, masks, used, 0.6)
            close = cons.consensus_similarity(found, members, masks)
            owner, best = close.argmax(axis=0), close.max(axis=0)
            for i, comp in enumerate(found):
                holders = {}
                for j in np.flatnonzero((owner == i) & (best >= cons.HOLD_SIMILARITY)):
                    holders.setdefault(members[j].gene_count, set()).add(members[j].replicate)
                self.assertEqual(comp["held"], {c: len(r) for c, r in holders.items()}, (seed, noise, i))
                self.assertEqual(comp["holders"], {c: frozenset(r) for c, r in holders.items()})
                self.assertEqual(comp["gene_counts"], {c: len(r) / runs for c, r in holders.items()})

    def test_forms_of_one_program_are_noted_with_what_they_add_up_to(self):
        # A in 9 of 20 replicates, a form of it (0.78 alike) in 6 others: together 15 of 20, which
        # would be borderline where each alone is unstable. A second form that shares a replicate
        # with A (a fit found both: two components), and one 0.69 alike, are not forms of it.
        genes, samples = 12, 10
        masks, used = {genes: np.ones(genes, dtype=bool)}, {genes: 20}
        a = (pattern(genes, [0, 1, 2, 3]), pattern(samples, [0, 1, 2, 3, 4]))
        form = (pattern(genes, [0, 1, 2, 3]), pattern(samples, [1, 2, 3, 4, 5]))
        far = (pattern(genes, [0, 1, 2, 3, 4]), pattern(samples, [0, 1, 2, 3, 4, 5]))
        other = (pattern(genes, [6, 7, 8, 9]), pattern(samples, [5, 6, 7, 8, 9]))

        def found(form_holders, a_call="unstable"):
            rows = [(a, range(9), a_call), (other, range(20), "stable"), (form, form_holders, "unstable"),
                    (far, [15, 16], "unstable"), (form, [0, 15, 16, 17], "unstable")]
            return [{"lam": lam, "ex": ex, "best_count": genes, "z": 0.5, "o": 0.5, "call": call,
                     "holders": {genes: frozenset(holders)}} for (lam, ex), holders, call in rows]
        groups = cons.variants(found(range(9, 15)), masks, used, 0.6)
        self.assertEqual({i: ([j for j, _ in forms], held, count) for i, (forms, held, count) in groups.items()},
                         {0: ([2], 15, genes)})
        self.assertEqual(cons.form_notes(groups, used), {
            0: "found in forms: with component 2 (0.78 alike, no replicate holding two of them), 15 of the 20 "
               "replicates at 12 genes hold one of them (0.75)",
            2: "a form of component 0 (0.78 alike): see its note"})
        self.assertEqual(cons.variants(found(range(9, 11)), masks, used, 0.6), {})  # 11 of 20: below 0.6
        self.assertEqual(cons.variants(found(range(9, 20), "stable"), masks, used, 0.6), {})  # no better call

    def test_a_near_copy_of_a_kept_component_is_folded(self):
        copies = np.array([[1.0, 0.95, 0.2, 0.1],
                           [0.95, 1.0, 0.91, 0.3],
                           [0.2, 0.91, 1.0, 0.89],
                           [0.1, 0.3, 0.89, 1.0]]) >= cons.DUPLICATE_SIMILARITY
        # 1 copies 0 and is folded; 2 copies only 1, which is gone, so it is kept; 3 is below 0.9 to 2
        self.assertEqual(cons.without_copies(copies), [0, 2, 3])

    def test_unit_rows_in_place_are_unit_rows(self):
        matrix = np.array([[3.0, 4.0], [0.0, 0.0], [1e-300, -1e-300], [-2.0, 1e5]])
        expected = cons.unit_rows(matrix)
        got = cons.unit_rows_in_place(matrix)
        np.testing.assert_array_equal(got, expected)  # the same division, bit for bit; a zero row stays 0
        self.assertIs(got, matrix)

    def test_rows_are_kept_in_place(self):
        matrix = np.arange(20.0).reshape(5, 4)
        expected = matrix[[0, 2, 3]].copy()
        kept = cons.keep_rows(matrix, [0, 2, 3])
        np.testing.assert_array_equal(kept, expected)
        self.assertTrue(np.shares_memory(kept, matrix))  # no second matrix


class StabilityCallTest(unittest.TestCase):
    def test_wilson_interval_of_known_shares(self):
        # (held, replicates, low, high): 14 of 20 as in Newcombe (1998), the others from the formula
        # by hand; 1e-4 is the rounding of the figures written here, far above any float error.
        cases = [(14, 20, 0.4810, 0.8545), (0, 20, 0.0, 0.1611), (20, 20, 0.8389, 1.0), (1, 2, 0.0945, 0.9055),
                 (80, 100, 0.7112, 0.8666)]
        for held, replicates, low, high in cases:
            with self.subTest(held=held, replicates=replicates):
                got = cons.wilson_interval(held, replicates)
                self.assertAlmostEqual(got[0], low, delta=1e-4)
                self.assertAlmostEqual(got[1], high, delta=1e-4)
        self.assertEqual(cons.wilson_interval(0, 0), (0.0, 1.0))

    def test_a_call_needs_the_whole_interval_on_one_side(self):
        # (held at 100 genes, at 50 genes; replicates used at 100, at 50; the call at 0.7)
        cases = [((20, 0), (20, 20), "stable"),        # 1: 0.84-1
                 ((17, 0), (20, 20), "borderline"),    # 0.85: 0.64-0.95
                 ((85, 0), (100, 20), "stable"),       # 0.85 of 100: 0.77-0.91
                 ((9, 0), (20, 20), "unstable"),       # 0.45: 0.26-0.66
                 ((9, 19), (20, 20), "stable"),        # unstable at 100, stable at 50
                 ((9, 15), (20, 20), "borderline"),    # unstable at 100, borderline at 50
                 ((0, 14), (20, 0), "unstable")]       # no replicate used at 50: it says nothing
        for held, used, call in cases:
            with self.subTest(held=held, used=used):
                comp = {"held": {100: held[0], 50: held[1]}, "call": None}
                self.assertEqual(cons.stability_call(comp, {100: used[0], 50: used[1]}, 0.7), call)

    def test_undecided_counts_say_about_how_many_replicates_would_decide(self):
        comps = [{"held": {100: 17, 50: 3}, "call": "borderline"},   # 0.85 of 20 at 100; below at 50
                 {"held": {100: 14}, "call": "borderline"},          # 0.7 of 20: no number of replicates
                 {"held": {100: 20, 50: 12}, "call": "stable"}]      # stable: nothing to decide
        undecided = cons.undecided_counts(comps, {100: 20, 50: 20}, 0.7)
        self.assertEqual(set(undecided), {100})
        self.assertEqual(undecided[100], float("inf"))
        # z^2 p (1 - p) / (p - 0.7)^2 at p = 0.85: 1.96^2 x 0.1275 / 0.0225 = 21.8 replicates
        self.assertAlmostEqual(cons.undecided_counts(comps[:1], {100: 20, 50: 20}, 0.7)[100],
                               cons.CONFIDENCE_Z ** 2 * 0.85 * 0.15 / 0.15 ** 2, places=9)

    def test_the_replicates_added_are_whole_steps_toward_what_would_decide(self):
        # (replicates so far, needed in all, cap, step, replicates next)
        cases = [(20, 21.8, 40, 20, 40),             # a step at least
                 (20, 10.0, 40, 20, 40),             # undecided although fewer would do: a step still
                 (20, 50.0, 100, 20, 60),            # two steps at once
                 (20, float("inf"), 60, 20, 60),     # a frequency on the threshold: the cap at once
                 (40, 45.0, 50, 20, 50)]             # never past the cap
        for runs, needed, cap, step, expected in cases:
            with self.subTest(runs=runs, needed=needed, cap=cap):
                self.assertEqual(cons.runs_to_decide(runs, needed, cap, step), expected)


# ---------------------------------------------------------------- whole runs with the program


def write_table(path, values, names=None, number="%.6g"):
    """VALUES (genes x samples) as a table with gene names (g0, g1, ... or NAMES) and a header of
    sample names one field shorter, as R's write.table writes it."""
    names = names or ["g%d" % g for g in range(len(values))]
    with open(path, "w") as handle:
        handle.write("\t".join("s%d" % j for j in range(values.shape[1])) + "\n")
        for name, row in zip(names, values):
            handle.write(name + "\t" + "\t".join(number % v for v in row) + "\n")


def planted_table(path, genes=40, samples=24, seed=3):
    """A table with names and a header (as R writes it) holding one strong two-group component."""
    rng = np.random.default_rng(seed)
    y = rng.standard_normal((genes, samples))
    y[:6, : samples // 2] += 6.0
    write_table(path, y, number="%.5f")


def read_text(path):
    with open(path) as handle:
        return handle.read()


def keep_signal_handlers(test):
    """Put this process's handlers of the signals the consensus handles back when TEST ends."""
    handlers = {n: signal.getsignal(n) for n in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    test.addCleanup(lambda: [signal.signal(n, h) for n, h in handlers.items()])


def read_tsv(path):
    with open(path) as handle:
        rows = [line.rstrip("\n").split("\t") for line in handle]
    return [dict(zip(rows[0], r)) for r in rows[1:]]


def load_consensus_script():
    """scripts/consensus as a module, to test its parts directly."""
    path = os.path.join(SOURCE_DIR, "scripts", "consensus")
    module = types.ModuleType("consensus_script")
    module.__file__ = path
    with open(path) as handle:
        exec(compile(handle.read(), path, "exec"), module.__dict__)
    return module


class WaitingForReplicatesTest(TempDirTest):
    """The loop wakes when a replicate ends, not on a clock, and a replicate's seconds end with it."""

    def setUp(self):
        super().setUp()
        self.script = load_consensus_script()

    def child_until_closed(self):
        """A process that ends when its standard input is closed."""
        return subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)

    def test_the_replicate_that_ends_is_returned_as_it_ends(self):
        for descriptors in (True, False):  # process descriptors, and the polling fallback without them
            with self.subTest(descriptors=descriptors):
                endings = self.script.Endings()
                endings.usable = endings.usable and descriptors
                first, second = self.child_until_closed(), self.child_until_closed()
                running = [{"child": first}, {"child": second}]
                try:
                    for child in (first, second):
                        endings.watch(child)
                    self.assertEqual(endings.wait(running, 0.0), [])  # neither has ended
                    first.stdin.close()
                    # a wait that ignored the end of the child would take the whole timeout
                    deadline = time.monotonic() + RUN_TIMEOUT
                    ended = []
                    while not ended and time.monotonic() < deadline:  # the fallback looks again and again
                        ended = endings.wait(running, RUN_TIMEOUT)
                    self.assertLess(time.monotonic(), deadline)
                    self.assertEqual(ended, [running[0]])
                    self.assertEqual(first.returncode, 0)
                    self.assertIn("ended", running[0])
                    self.assertIsNone(second.poll())
                    endings.forget(first)
                finally:
                    second.stdin.close()
                    second.wait()
                    endings.close()

    def test_seconds_are_those_from_its_start_to_its_end(self):
        directory = os.path.join(self.dir, "run_1")
        os.mkdir(directory)
        child = self.script.NotStarted(0)
        # recorded later than it ended (another replicate's record written first): still 2.5 s
        self.script.finish_replicate({"child": child, "directory": directory, "started": 100.0, "ended": 102.5,
                                      "threads": 1, "note": None})
        self.assertEqual(self.script.read_record(directory)["seconds"], "2.500")


class BusyWhileDecidingTest(TempDirTest):
    def test_replicates_started_ahead_go_on_while_the_consensus_decides(self):
        script = load_script("consensus")
        keep_signal_handlers(self)  # the script sets its own in this process
        started = Fifo(os.path.join(self.dir, "started"))
        self.addCleanup(started.close)
        stand_in = wrapper(os.path.join(self.dir, "stand-in"), """\
            [ "$1" = --print-cores ] && { echo 2; exit 0; }
            out=$(echo "$@" | sed 's/.*--out \\([^ ]*\\).*/\\1/')
            basename "$out" > "%s"
            """ % started.path)
        queued = [os.path.join(self.dir, "genes_12", "run_%d" % r) for r in (1, 2, 3)]
        ahead = script.Ahead()
        ahead.queue = list(queued)
        args = types.SimpleNamespace(jobs=None, outdir=self.dir)
        settings = {"binary": stand_in, "runs": {"12": "0"}}
        # the decision waits for all three to start: two cores, so the third only once one has ended
        names = script.with_cores_busy(lambda: started.lines(3, RUN_TIMEOUT), args, settings, script.Signals(),
                                       12, ahead, None)
        self.assertEqual(sorted(names), ["run_1", "run_2", "run_3"])
        self.assertEqual(ahead.queue, [])
        for state in ahead.running:
            state["child"].wait()
        self.assertEqual(sorted(ahead.launched), queued)


class RunsCapTest(unittest.TestCase):
    def test_cheap_gene_counts_may_get_more_replicates_unless_max_runs_is_given(self):
        script = load_script("consensus")
        counts = [2000, 500, 200, 50]
        for max_runs, caps, words in [
                (None, [40, 40, 60, 60], "40 at 2000, 500 genes and 60 at 200, 50 genes"),
                (30, [30, 30, 30, 30], "30 at a gene count"),
                (10, [20, 20, 20, 20], "20 at a gene count")]:  # never fewer than --runs
            with self.subTest(max_runs=max_runs):
                got = script.runs_caps(types.SimpleNamespace(runs=20, max_runs=max_runs), counts)
                self.assertEqual([got[c] for c in counts], caps)
                self.assertEqual(script.caps_words({str(c): v for c, v in got.items()}, counts), words)
        self.assertEqual(script.caps_words(40, counts), "40 at a gene count")  # as an older OUTDIR holds it


class AdviceTest(unittest.TestCase):
    """What the consensus says when nothing is stable: the first line tells too few replicates from
    nothing found often enough, and the most frequent component is counted in replicates."""

    def test_borderline_components_are_told_how_many_replicates_would_decide_them(self):
        script = load_consensus_script()
        # (replicates needed at each undecided gene count, the words), in steps of --runs 20
        cases = [({500: 61.0, 100: 2262.4}, "about 80 at 500 genes and 2280 at 100 genes in all would"),
                 ({500: 61.0, 200: 400.0, 100: 2262.4},
                  "about 80 at 500 genes, 400 at 200 genes and 2280 at 100 genes in all would"),
                 ({200: float("inf")},
                  "no number would decide one found by just --min-frequency of them at 200 genes"),
                 ({500: 40.0, 200: float("inf")}, "about 40 at 500 genes in all would; no number would decide one "
                                                  "found by just --min-frequency of them at 200 genes")]
        for undecided, words in cases:
            with self.subTest(undecided=undecided):
                self.assertEqual(script.deciding_words(undecided, 20), words)

    def test_the_advice_follows_only_what_prepare_advises_for_the_values(self):
        script = load_consensus_script()
        rng = np.random.default_rng(2)
        levels = np.exp(rng.normal(3.0, 1.0, (30, 6)))  # unlogged: at least 0, the largest far above 100
        counts = rng.poisson(500, (30, 6)).astype(float)
        cases = [  # (values, prepare's options, names repeated, the suggestion's first words or None)
            (levels, [], False, "--log2, since prepare said: the values look like unlogged levels"),
            (levels, ["--log2"], False, None),
            (counts, ["--raw"], False, None),  # kept as they are, as asked
            (counts, [], True, None),  # normalised by prepare: only the repeated names are warned of
            (levels, [], True, "--log2, since prepare said: the values look like unlogged levels"),
        ]
        with tempfile.TemporaryDirectory() as work:
            for number, (values, options, repeated, words) in enumerate(cases):
                with self.subTest(options=options, repeated=repeated):
                    table = os.path.join(work, "t%d.tsv" % number)
                    write_table(table, values, ["g%d" % (i % 20 if repeated else i) for i in range(len(values))])
                    done = run_script("prepare", table, os.path.join(work, "p%d" % number), *options)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    warnings = script.prepare_warnings(done.stderr)
                    got = script.prepare_suggestions(warnings, options)
                    if words is None:
                        self.assertEqual(got, [])
                        self.assertEqual(any("occur again" in w for w in warnings), repeated)
                    else:
                        self.assertEqual(len(got), 1, got)
                        self.assertTrue(got[0].startswith(words), got[0])

    def test_a_signal_while_the_tables_are_written_says_they_are(self):
        script = load_consensus_script()
        signals = script.Signals()

        def collect(*args, **kwargs):  # the tables written, a Ctrl-C came meanwhile
            signals.received = signal.SIGINT

        def setup(args, signals):  # the lock, the settings, the gene counts
            return os.open(args.outdir, os.O_RDONLY), {"runs": {"30": 2}}, [30]

        with tempfile.TemporaryDirectory() as work, \
                mock.patch.multiple(script, Signals=lambda: signals, collect=collect, setup=setup,
                                    pending_replicates=lambda *a: [], run_replicates=mock.DEFAULT,
                                    rerun_duplicate_seeds=mock.DEFAULT, decide_borderline=mock.DEFAULT,
                                    Ahead=mock.DEFAULT, Reader=mock.DEFAULT), \
                mock.patch.object(script.tables, "read_prepared"), \
                contextlib.redirect_stderr(io.StringIO()) as err:
            status = script.main(["t.tsv", work])
        self.assertEqual((status, err.getvalue()), (130, "sparsefactor-consensus: stopped by SIGINT as the consensus "
                                                          "was written; its tables are complete\n"))

    def test_the_advice_names_what_was_found_in_replicates(self):
        script = load_consensus_script()
        settings = {"runs": {"200": 3, "100": 3}, "prepare_options": []}
        rows = [{"K": 3}] * 5 + [{"K": 0}]

        def component(held):
            return {"frequency": held / 3, "best_count": 200, "held": {200: held}, "lam": np.ones(40),
                    "ex": np.r_[np.ones(15), np.zeros(45)]}

        cases = [  # (frequencies found as held of 3 at 200 genes, first line's words, most frequent line)
            ([3, 3, 1], "2 found in at least 0.6 of the replicates at some gene count, but the replicates are too "
                        "few", "found in 3 of the 3 replicates at 200 genes (40 genes x 15 samples"),
            ([1], "none was found in at least 0.6", "found in 1 of the 3 replicates at 200 genes"),
            ([], "none was found in at least 0.6", None),
        ]
        # fewer genes are suggested with the share an 8-gene program holds, unless the gene sets are
        # no larger than it (on a table of 12 genes: 6, 3 and 2 genes)
        for counts, share in (([200, 100], "(--genes-kept 200,100,50,25: a program of 8 genes is 8 % of 100 genes "
                                           "kept, 32 % of 25)"), ([12, 6], "(--genes-kept 12,6,3,2)")):
            lines = script.advice(dict(settings, runs={str(c): 3 for c in counts}), counts, rows,
                                  {c: 3 for c in counts}, [], 60, 0.6, 12)
            self.assertIn("fewer genes, where a small program holds a larger share " + share, lines[-1])
        for held, first, most in cases:
            with self.subTest(held=held):
                lines = script.advice(settings, [200, 100], rows, {200: 3, 100: 3}, [component(h) for h in held],
                                      60, 0.6, 200)
                self.assertIn(first, lines[0])
                self.assertIn("6 replicates used, 1 of them ended with K = 0", lines[1])
                said = [line for line in lines if line.startswith("The most frequent")]
                self.assertEqual([most in line for line in said] if most else said, [True] if most else [])
                self.assertIn("--runs 6", lines[-1])


@unittest.skipUnless(HAVE_BINARY, "the sparsefactor program is not built")
class SnapshotsTest(TempDirTest):
    def test_a_completed_replicate_keeps_only_the_set_its_results_are_read_from(self):
        script = load_script("consensus")
        lam, z, ex, o, psi = np.ones((3, 1)), np.ones((1, 1)), np.ones((1, 4)), np.ones((1, 1)), np.ones(3)
        # sets written (suffix, whole?) -> the sets left
        cases = [
            ("converged", [("_200", True), ("_400", True), ("", True)], {""}),
            ("the iteration cap: the last snapshot is the result", [("_200", True), ("_10000", True)], {"_10000"}),
            ("a snapshot cut short by the end", [("_200", True), ("_400", False)], {"_200"}),
            ("nothing whole: left as it is", [("_200", False), ("", False)], {"_200", ""}),
        ]
        for label, sets, left in cases:
            with self.subTest(label):
                directory = tempfile.mkdtemp(dir=self.dir)
                for name, text in (("mu", "0\n0\n0\n"), ("seed", "7\n"), ("command.txt", "x\n")):
                    with open(os.path.join(directory, name), "w") as handle:
                        handle.write(text)
                for suffix, whole in sets:
                    write_result_set(directory, suffix, lam, z, ex, o, psi)
                    if not whole:
                        with open(os.path.join(directory, "LAM" + suffix), "a") as handle:
                            handle.write("1\n")  # no longer the size its record names
                script.drop_snapshots(directory)
                names = set(os.listdir(directory))
                kept = set()
                for suffix, _ in sets:  # a set is all there or all gone
                    files = {n + suffix for n in ("LAM", "Z", "EX", "EXX", "O", "PSI", "result_set")}
                    self.assertIn(files & names, (files, set()), suffix)
                    if files <= names:
                        kept.add(suffix)
                self.assertEqual(kept, left)
                self.assertEqual({n for n in names if not re.fullmatch(r"[A-Z]+(_\d+)?|result_set(_\d+)?", n)},
                                 {"mu", "seed", "command.txt"})


class ConsensusRunTest(TempDirTest):
    # --max-runs as --runs: no replicates added for borderline components (AddedReplicatesTest)
    OPTIONS = ("--genes-kept", "30,12", "--runs", "2", "--max-runs", "2", "--nf", "4")

    def setUp(self):
        super().setUp()
        self.table = os.path.join(self.dir, "table.tsv")
        planted_table(self.table)
        self.out = os.path.join(self.dir, "out")

    def consensus(self, *args, binary=BINARY, cwd=None):
        done = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "scripts", "consensus"), *args,
                               "--binary", binary], capture_output=True, text=True, timeout=RUN_TIMEOUT, cwd=cwd)
        return done

    def replicates(self):
        return read_tsv(os.path.join(self.out, "replicates.tsv"))

    def test_prepare_s_advice_for_the_values_is_kept_for_a_rerun(self):
        levels = os.path.join(self.dir, "levels.tsv")
        write_table(levels, np.exp(np.random.default_rng(6).normal(4.0, 1.0, (40, 12))))  # unlogged: prepare warns
        for attempt in ("first", "again, nothing to prepare"):  # two replicates make nothing stable: advice
            with self.subTest(attempt):
                done = self.consensus(levels, self.out, *self.OPTIONS)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("--log2, since prepare said: the values look like unlogged levels", done.stdout)

    def test_outputs_name_the_planted_component_and_every_replicate(self):
        done = self.consensus("table.tsv", "out", *self.OPTIONS, cwd=self.dir)  # OUTDIR given relative
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = self.replicates()
        self.assertEqual([(r["gene_count"], r["directory"], r["status"]) for r in rows],
                         [("30", "genes_30/run_1", "0"), ("30", "genes_30/run_2", "0"),
                          ("12", "genes_12/run_1", "0"), ("12", "genes_12/run_2", "0")])
        self.assertEqual(len({r["seed"] for r in rows}), 4)
        components = read_tsv(os.path.join(self.out, "components.tsv"))
        with open(os.path.join(self.out, "components.tsv")) as handle:
            self.assertEqual(handle.readline().rstrip("\n").split("\t"),
                             ["component", "frequency", "gene_counts", "genes", "samples", "form", "stability",
                              "var_share", "top_genes", "notes", "call"])
        # which components a fit of a tiny table keeps depends on its seed; each one is listed, and
        # with 2 replicates none can be stable at the default 0.6 (2 of 2 has the interval 0.34-1)
        for comp in components:
            self.assertIn(comp["call"], ("borderline", "unstable"), comp)
            self.assertTrue(comp["notes"].startswith("unstable"), comp)
        for name in ("consensus.txt", "genes.tsv"):
            self.assertTrue(os.path.isfile(os.path.join(self.out, name)))
        self.assertIn("--runs 2", read_text(os.path.join(self.out, "consensus.txt")))
        self.assertRegex(read_text(os.path.join(self.out, "consensus.txt")),
                         r"\nforms of one component \(at least 0\.7 alike .*kept apart: (none|component \d+ with \d+)")
        # the checkpoints of a completed replicate are gone (every run writes the set of iteration 200),
        # its final set is there
        for row in rows:
            names = os.listdir(os.path.join(self.out, row["directory"]))
            self.assertEqual([n for n in names if re.search(r"_\d+$", n)], [], row)
            self.assertLessEqual({"LAM", "EX", "result_set", "report.txt", "replicate.txt"}, set(names))
        # every replicate is an ordinary run that the components script opens
        again = run_script("components", os.path.join(self.out, "genes_12", "run_1"))
        self.assertEqual(again.returncode, 0, again.stderr)
        # prepare's record names the directories it wrote as they are named now
        record = read_text(os.path.join(self.out, "genes_12", "prepared", "prepare.txt"))
        self.assertNotIn(".tmp", record)
        self.assertIn(" %s " % os.path.join(self.out, "genes_12", "prepared"), record)
        # and its command.txt leads to its data (and so its names) from anywhere, OUTDIR moved too
        moved = os.path.join(self.dir, "moved")
        os.rename(self.out, moved)
        self.assertEqual(run_input_path(os.path.join(moved, "genes_12", "run_1")),
                         os.path.join(moved, "genes_12", "prepared", "expression.tsv"))
        # even from a directory that holds a prepared/ of its own (a one-run layout), of as many samples
        elsewhere = os.path.join(self.dir, "elsewhere")
        os.makedirs(os.path.join(elsewhere, "prepared"))
        shutil.copy(os.path.join(moved, "genes_30", "prepared", "expression.tsv"), os.path.join(elsewhere, "prepared"))
        here = os.getcwd()
        os.chdir(elsewhere)
        try:
            self.assertEqual(run_input_path(os.path.join(moved, "genes_12", "run_1")),
                             os.path.join(moved, "genes_12", "prepared", "expression.tsv"))
        finally:
            os.chdir(here)

    def test_a_second_invocation_reuses_completed_replicates_and_reruns_the_rest(self):
        self.assertEqual(self.consensus(self.table, self.out, *self.OPTIONS).returncode, 0)
        self.assertNotIn("this invocation", read_text(os.path.join(self.out, "consensus.txt")))
        kept = os.path.join(self.out, "genes_30", "run_1", "LAM")
        before = os.stat(kept).st_mtime_ns, os.stat(kept).st_ino
        killed = os.path.join(self.out, "genes_12", "run_2")
        os.remove(os.path.join(killed, "replicate.txt"))   # as after a kill: the run never recorded its end
        with open(os.path.join(killed, "LAM"), "w") as handle:
            handle.write("0.1 0.2\n0.3")                  # and a file that must not be read
        # a duplicated seed (two runs started as process 1 of their own namespaces in one second)
        shutil.copy(os.path.join(self.out, "genes_30", "run_1", "seed"), os.path.join(self.out, "genes_30", "run_2"))
        done = self.consensus(self.table, self.out, *self.OPTIONS)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((os.stat(kept).st_mtime_ns, os.stat(kept).st_ino), before)
        rows = {r["directory"]: r for r in self.replicates()}
        self.assertEqual(rows["genes_12/run_2"]["status"], "0")
        self.assertIn("rerun: its first seed was that of genes_30/run_1", rows["genes_30/run_2"]["notes"])
        self.assertNotEqual(rows["genes_30/run_2"]["seed"], rows["genes_30/run_1"]["seed"])
        self.assertIn("\nthis invocation: 3 replicate(s) complete from an earlier one reused, 1 it left unfinished or "
                      "failed run again\n", read_text(os.path.join(self.out, "consensus.txt")))
        # more runs asked for later: only the new ones are run
        done = self.consensus(self.table, self.out, "--genes-kept", "30,12", "--runs", "3", "--max-runs", "3",
                              "--nf", "4")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(self.replicates()), 6)
        self.assertEqual((os.stat(kept).st_mtime_ns, os.stat(kept).st_ino), before)
        # the same bytes copied elsewhere (another path, another time) are the same table: nothing runs again
        more = ("--genes-kept", "30,12", "--runs", "3", "--max-runs", "3", "--nf", "4")
        moved = os.path.join(self.dir, "moved.tsv")
        shutil.copyfile(self.table, moved)
        done = self.consensus(moved, self.out, *more)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(self.replicates()), 6)
        self.assertEqual((os.stat(kept).st_mtime_ns, os.stat(kept).st_ino), before)
        self.assertIn("input: %s " % os.path.realpath(moved), read_text(os.path.join(self.out, "consensus.txt")))
        # one digit changed, the size the same: another table
        text = read_text(moved)
        digit = re.search(r"\t(\d)", text)
        with open(moved, "w") as handle:
            handle.write(text[:digit.start(1)] + str((int(digit.group(1)) + 1) % 10) + text[digit.end(1):])
        done = self.consensus(moved, self.out, *more)
        self.assertEqual(done.returncode, 1)
        self.assertIn("holds replicates of other settings", done.stderr)
        # another table into the same directory is refused
        planted_table(self.table, seed=4)
        done = self.consensus(self.table, self.out, *self.OPTIONS)
        self.assertEqual(done.returncode, 1)
        self.assertIn("holds replicates of other settings", done.stderr)

    def test_standard_input_is_kept_and_a_rerun_compares_it(self):
        def from_stdin(text):
            return subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "scripts", "consensus"), "-", self.out,
                                   *self.OPTIONS, "--binary", BINARY], input=text, capture_output=True, text=True,
                                  timeout=RUN_TIMEOUT)
        text = read_text(self.table)
        self.assertEqual(from_stdin(text).returncode, 0)
        kept = os.path.join(self.out, "genes_30", "run_1", "LAM")
        before = os.stat(kept).st_ino
        self.assertEqual(from_stdin(text).returncode, 0)
        self.assertEqual(os.stat(kept).st_ino, before)
        other = from_stdin(text.replace("\tg1\t", "\tg1x\t", 1) + "g99\t" + "\t".join(["1"] * 24) + "\n")
        self.assertEqual(other.returncode, 1)
        self.assertIn("another table than the one on standard input", other.stderr)
        self.assertEqual(read_text(os.path.join(self.out, "table-from-standard-input")), text)

    def test_an_interrupt_stops_the_replicates_and_a_rerun_finishes(self):
        started = Fifo(os.path.join(self.dir, "started"))
        self.addCleanup(started.close)
        # a program that says it started, then waits for a signal and ends as the real one does
        slow = wrapper(os.path.join(self.dir, "slow"), """\
            [ "$1" = --print-cores ] && { echo 2; exit 0; }
            out="$PWD/$(echo "$@" | sed 's/.*--out \\([^ ]*\\).*/\\1/')"
            trap 'exit 143' TERM
            echo "$(basename $(dirname "$out"))_$(basename "$out")" > "%s"
            while :; do sleep 0.05; done
            """ % started.path)
        child = subprocess.Popen([sys.executable, os.path.join(SOURCE_DIR, "scripts", "consensus"), self.table,
                                  self.out, *self.OPTIONS, "--binary", slow, "--jobs", "2"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=TWO_AT_ONCE)
        names = started.lines(2, RUN_TIMEOUT)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(child.returncode, 130, err)
        self.assertIn("stopped by SIGINT", err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        for name in names:  # the two that ran left no record, so they are run again
            count, run = name.split("_run_")
            self.assertFalse(os.path.exists(os.path.join(self.out, count, "run_" + run, "replicate.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.out, "components.tsv")))
        done = self.consensus(self.table, self.out, *self.OPTIONS)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([r["status"] for r in self.replicates()], ["0"] * 4)

    @unittest.skipUnless(HAVE_BINARY, "needs the built program")
    def test_an_interrupt_while_the_components_are_matched_writes_no_consensus(self):
        done = self.consensus(self.table, self.out, *self.OPTIONS)
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in ("components.tsv", "genes.tsv", "samples.tsv", "replicates.tsv", "consensus.txt"):
            os.remove(os.path.join(self.out, name))
        script = load_script("consensus")
        build = script.cons.build_consensus
        keep_signal_handlers(self)  # the script sets its own in this process

        def interrupted(*args, **kwargs):  # the signal comes while the final consensus is built
            os.kill(os.getpid(), signal.SIGINT)
            return build(*args, **kwargs)
        script.cons = types.SimpleNamespace(**{**vars(script.cons), "build_consensus": interrupted})
        with contextlib.redirect_stderr(io.StringIO()) as err:
            status = script.main([self.table, self.out, *self.OPTIONS, "--binary", BINARY])
        self.assertEqual(status, 130, err.getvalue())
        self.assertIn("stopped by SIGINT", err.getvalue())
        self.assertEqual(sorted(f for f in os.listdir(self.out) if not os.path.isdir(os.path.join(self.out, f))
                                and not f.startswith(".")), [], "no table is written")

    def test_no_memory_for_the_matching_is_one_line_and_the_replicates_stay(self):
        script = load_script("consensus")
        keep_signal_handlers(self)  # the script sets its own in this process

        def no_memory(*args, **kwargs):
            raise MemoryError()
        script.cons = types.SimpleNamespace(**{**vars(script.cons), "build_consensus": no_memory})
        with contextlib.redirect_stderr(io.StringIO()) as err:
            status = script.main([self.table, self.out, *self.OPTIONS, "--binary", BINARY])
        self.assertEqual(status, 1)
        lines = err.getvalue().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("out of memory while matching", lines[0])
        self.assertIn("--collect %s" % self.out, lines[0])
        done = self.consensus("--collect", self.out)  # and the collect builds it, memory given
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([r["status"] for r in self.replicates()], ["0"] * 4)  # none was run again or lost

    def test_replicates_end_with_a_consensus_killed_outright(self):
        started = Fifo(os.path.join(self.dir, "started"))
        self.addCleanup(started.close)
        # a program that says its process id and waits, holding the pipe open until it ends
        slow = wrapper(os.path.join(self.dir, "slow"), """\
            [ "$1" = --print-cores ] && { echo 2; exit 0; }
            exec 3> "%s"
            echo $$ >&3
            exec sleep 600
            """ % started.path)
        child = subprocess.Popen([sys.executable, os.path.join(SOURCE_DIR, "scripts", "consensus"), self.table,
                                  self.out, *self.OPTIONS, "--binary", slow, "--jobs", "2"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=TWO_AT_ONCE)
        pids = [int(line) for line in started.lines(2, RUN_TIMEOUT)]
        self.assertEqual(len(pids), 2)
        child.kill()  # no handler runs: only the parent-death signal can end the replicates
        child.wait()
        self.assertTrue(started.writers_gone(RUN_TIMEOUT), [pid for pid in pids if is_running(pid)])

    def test_failed_replicates_are_counted_and_never_matched(self):
        # run_2 of 30 genes fails as on a full disk, run_2 of 12 genes is killed
        failing = wrapper(os.path.join(self.dir, "failing"), """\
            case "${PWD##*/}/$4" in
              genes_30/run_2) echo "sparsefactor: error: could not write $4/LAM: No space left on device" >&2; exit 1 ;;
              genes_12/run_2) kill -KILL $$ ;;
            esac
            exec %s "$@"
            """ % BINARY)
        done = self.consensus(self.table, self.out, *self.OPTIONS, binary=failing)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = {r["directory"]: r for r in self.replicates()}
        self.assertEqual(rows["genes_30/run_2"]["status"], "1")
        self.assertIn("No space left on device", rows["genes_30/run_2"]["notes"])
        self.assertEqual(rows["genes_12/run_2"]["status"], "137")
        self.assertIn("killed by SIGKILL", rows["genes_12/run_2"]["notes"])
        report = read_text(os.path.join(self.out, "consensus.txt"))
        self.assertIn("4 in all; 2 used for the consensus, 2 failed", report)
        self.assertIn("per gene count, replicates used: 30: 1, 12: 1", report)

    def test_a_program_that_cannot_be_started_fails_its_replicates(self):
        # executable, but its interpreter is gone: every start fails as a shell's would, with 127
        gone = wrapper(os.path.join(self.dir, "gone"), "")
        with open(gone, "w") as handle:
            handle.write("#!%s/no-such-interpreter\n" % self.dir)
        done = self.consensus(self.table, self.out, *self.OPTIONS, binary=gone)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        rows = self.replicates()
        self.assertEqual([r["status"] for r in rows], ["127"] * 4)
        # said by the consensus, or by setpriv, which starts the program (an exec that fails there)
        self.assertRegex(rows[0]["notes"], "(cannot run|failed to execute) %s: No such file or directory" % re.escape(gone))
        self.assertIn("4 in all; 0 used for the consensus, 4 failed", read_text(os.path.join(self.out, "consensus.txt")))

    def test_paths_that_start_with_a_dash_after_the_end_of_the_options(self):
        shutil.copyfile(self.table, os.path.join(self.dir, "-t.tsv"))
        done = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "scripts", "consensus"), "--binary", BINARY,
                               *self.OPTIONS, "--", "-t.tsv", "-out"], cwd=self.dir, capture_output=True, text=True,
                              timeout=RUN_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "-out", "components.tsv")))

    def test_an_outdir_holding_a_run_or_other_tables_is_refused(self):
        # (a file in OUTDIR, what the refusal names): a run's directory, with the components.tsv that
        # sparsefactor-components writes there, and tables of the consensus's names with no consensus
        for held, named in [("command.txt", "holds a run of the program (its command.txt)"),
                            ("genes.tsv", "holds components.tsv but no consensus")]:
            with self.subTest(held=held):
                out = os.path.join(self.dir, "out-" + held)
                os.makedirs(out)
                for name in (held, "components.tsv"):
                    with open(os.path.join(out, name), "w") as handle:
                        handle.write("mine\n")
                done = self.consensus(self.table, out, *self.OPTIONS)
                self.assertEqual((done.returncode, done.stderr.count("\n")), (1, 1), done.stderr)
                self.assertIn(named, done.stderr)
                self.assertEqual(sorted(os.listdir(out)), sorted({held, "components.tsv"}))
                self.assertEqual(read_text(os.path.join(out, "components.tsv")), "mine\n")
        # other files are the user's business: kept, and the consensus written beside them
        out = os.path.join(self.dir, "notes")
        os.makedirs(out)
        with open(os.path.join(out, "notes.txt"), "w") as handle:
            handle.write("mine\n")
        self.assertEqual(self.consensus(self.table, out, *self.OPTIONS).returncode, 0)
        self.assertTrue(os.path.exists(os.path.join(out, "components.tsv")))
        self.assertEqual(read_text(os.path.join(out, "notes.txt")), "mine\n")

    def test_gene_counts_left_out_of_a_rerun_are_named(self):
        self.assertEqual(self.consensus(self.table, self.out, *self.OPTIONS).returncode, 0)
        # its summary's reader gone (| head -0): the tables are written, no failure
        read, write = os.pipe()
        os.close(read)
        try:
            done = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "scripts", "consensus"), "--collect",
                                   self.out, "--binary", BINARY], stdout=write, stderr=subprocess.PIPE, text=True, timeout=RUN_TIMEOUT)
        finally:
            os.close(write)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        done = self.consensus(self.table, self.out, "--genes-kept", "12", *self.OPTIONS[2:])
        self.assertEqual(done.returncode, 0, done.stderr)
        said = ("OUTDIR also holds replicates at 30 genes, which --genes-kept does not name: they are kept and not "
                "in this consensus (--genes-kept 30,12 uses them all)")
        self.assertIn("sparsefactor-consensus: " + said, done.stderr)
        self.assertIn(said, read_text(os.path.join(self.out, "consensus.txt")))
        self.assertTrue(os.path.isdir(os.path.join(self.out, "genes_30", "run_1")))

    def test_a_table_prepare_refuses_is_refused_the_same_way(self):
        bad = os.path.join(self.dir, "bad.tsv")
        with open(bad, "w") as handle:
            handle.write("a\tb\tc\ng1\t1\t2\t3\ng2\t1\tx\t2\n")
        theirs = run_script("prepare", bad, os.path.join(self.dir, "p"))
        ours = self.consensus(bad, self.out, *self.OPTIONS)
        self.assertNotEqual(theirs.returncode, 0)
        self.assertEqual((ours.returncode, ours.stderr), (theirs.returncode, theirs.stderr))
        self.assertFalse(os.path.lexists(self.out))  # made for it, removed again
        os.mkdir(self.out)  # the user's own empty directory is kept
        self.assertEqual(self.consensus(bad, self.out, *self.OPTIONS).returncode, theirs.returncode)
        self.assertTrue(os.path.isdir(self.out))
        # the table mended, the same command goes on in the same OUTDIR
        planted_table(bad)
        self.assertEqual(self.consensus(bad, self.out, *self.OPTIONS).returncode, 0)
        # a table that is not there: one line, and no OUTDIR is made for it
        missing, elsewhere = os.path.join(self.dir, "missing.tsv"), os.path.join(self.dir, "elsewhere")
        done = self.consensus(missing, elsewhere, *self.OPTIONS)
        self.assertEqual((done.returncode, done.stderr.splitlines()),
                         (1, ["sparsefactor-consensus: cannot open %s: No such file or directory" % missing]))
        self.assertFalse(os.path.exists(elsewhere))

    def test_the_slurm_script_takes_outdirs_with_odd_characters(self):
        plan = os.path.join(self.dir, "plan.txt")
        # (OUTDIR's name, the #SBATCH --output words): sbatch splits a directive as a shell splits words (an
        # unquoted blank: "Invalid directive") and reads % as a pattern; a name with no safe form gets no line
        for name, output in [("my results", "my results"), ("100%done", "100%%done"), ('say "hi"', None),
                             ("back\\slash", None)]:
            with self.subTest(name=name):
                out = os.path.join(self.dir, name)
                done = self.consensus(self.table, out, *self.OPTIONS, "--plan", plan)
                self.assertEqual(done.returncode, 0, done.stderr)
                script = read_text(plan + ".sbatch")
                directive = [line for line in script.splitlines() if line.startswith("#SBATCH --output")]
                expected = os.path.join(os.path.dirname(os.path.abspath(out)), output) if output else None
                self.assertEqual([shlex.split(line[len("#SBATCH "):]) for line in directive],
                                 [["--output=%s/slurm-logs/replicate_%%a.out" % expected]] if output else [])
                self.assertEqual(subprocess.run(["sh", "-n", plan + ".sbatch"]).returncode, 0)
                if output is None:
                    self.assertIn("cannot stand in a #SBATCH line", done.stdout)
        # a line end in OUTDIR would start a command of its own in the plan: refused before anything is made
        out = os.path.join(self.dir, "two\nlines")
        done = self.consensus(self.table, out, *self.OPTIONS, "--plan", plan)
        self.assertEqual((done.returncode, done.stderr.splitlines()),
                         (1, ["sparsefactor-consensus: --plan: the path %s holds a line end, which a plan of one "
                              "command a line cannot hold; choose a directory without one"
                              % os.path.abspath(out).replace("\n", "\\x0a")]))
        self.assertFalse(os.path.exists(out))

    @unittest.skipUnless(shutil.which("parallel"), "GNU parallel is not installed")
    def test_a_plan_run_by_gnu_parallel_then_collected(self):
        plan = os.path.join(self.dir, "plan.txt")
        done = self.consensus(self.table, self.out, *self.OPTIONS, "--plan", plan)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(plan) as handle:
            commands = handle.read().splitlines()
        self.assertEqual(len(commands), 4)
        sbatch = read_text(plan + ".sbatch")
        self.assertIn("#SBATCH --array=1-4", sbatch)
        self.assertFalse(os.path.exists(os.path.join(self.out, "genes_30", "run_1", "LAM")))
        # collected before any line has run: no consensus of nothing
        early = self.consensus("--collect", self.out)
        self.assertEqual((early.returncode, early.stderr.splitlines()),
                         (1, ["sparsefactor-consensus: none of the 4 replicates in %s has finished: run the plan's "
                              "lines (or wait for them), then --collect again" % self.out]))
        self.assertFalse(os.path.exists(os.path.join(self.out, "components.tsv")))
        # run three of the four; the collect says how many it used
        env = dict(os.environ, OMP_NUM_THREADS="1")
        ran = subprocess.run(["parallel", "--will-cite", "-j", "2"], input="\n".join(commands[:3]) + "\n",
                             capture_output=True, text=True, env=env, timeout=RUN_TIMEOUT)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        collected = self.consensus("--collect", self.out)
        self.assertEqual(collected.returncode, 0, collected.stderr)
        rows = self.replicates()
        self.assertEqual([r["status"] for r in rows], ["0", "0", "0", "n/a"])
        self.assertIn("not run", rows[3]["notes"])
        self.assertIn("the consensus used 3 of 4", read_text(os.path.join(self.out, "consensus.txt")))
        # a line run while another command runs it (here: holds its lock) does nothing either, and says so
        last = shlex.split(commands[3])[-1]
        with open(os.path.join(os.path.dirname(last), "." + os.path.basename(last) + ".lock"), "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            twice = subprocess.run(commands[3], shell=True, capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual((twice.returncode, twice.stderr), (0, ""))
        self.assertIn("is being run by another command; nothing done", twice.stdout)
        self.assertFalse(os.path.exists(os.path.join(last, "report.txt")))
        # a line of the plan run again on a complete replicate does nothing
        again = subprocess.run(commands[0], shell=True, capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("complete already", again.stdout)


class CollectTest(TempDirTest):
    """The consensus of replicate directories with known result sets, as --collect reads them."""

    def fabricate(self, count, run, components, seed, status=0):
        """One replicate of COUNT genes: components given as (gene names -> loading, factor row)."""
        directory = os.path.join(self.out, "genes_%d" % count, "run_%d" % run)
        os.makedirs(directory)
        genes = self.genes[count]
        lam = np.zeros((len(genes), len(components)))
        ex = np.zeros((len(components), SAMPLES_TABLE))
        for k, (loadings, factors) in enumerate(components):
            for name, value in loadings.items():
                lam[genes.index(name), k] = value
            ex[k] = factors
        if status == 0:
            write_result_set(directory, "", lam, np.full((2, len(components)), 0.9), ex,
                             np.full((2, len(components)), 0.9), np.ones(len(genes)))
        with open(os.path.join(directory, "seed"), "w") as handle:
            handle.write("%d\n" % seed)
        with open(os.path.join(directory, "report.txt"), "w") as handle:
            handle.write(progress_block(300, [len(c[0]) for c in components], [SAMPLES_TABLE] * len(components)))
        with open(os.path.join(directory, "stderr.txt"), "w") as handle:
            handle.write("" if status == 0 else "sparsefactor: error: could not write LAM: No space left on device\n")
        with open(os.path.join(directory, "replicate.txt"), "w") as handle:
            handle.write("status %d\nseconds 1.5\nthreads 1\n" % status)

    def test_components_across_gene_counts_signs_scales_and_failures(self):
        table = os.path.join(self.dir, "table.tsv")
        planted_table(table, samples=SAMPLES_TABLE)
        self.out = os.path.join(self.dir, "out")
        plan = os.path.join(self.dir, "plan")
        done = run_script("consensus", table, self.out, "--genes-kept", "30,12", "--runs", "3", "--plan", plan,
                          "--binary", "/bin/true")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.genes = {c: read_text(os.path.join(self.out, "genes_%d" % c, "prepared", "genes.txt")).split()
                      for c in (30, 12)}
        only_large = [g for g in self.genes[30] if g not in self.genes[12]]
        half = np.r_[np.ones(12), -np.ones(12)]
        p_genes = {"g%d" % g: 1.0 + 0.2 * g for g in range(6)}   # the planted genes, in both sets
        q_genes = {g: 1.0 for g in only_large[:4]}                 # a component only the large set holds
        q_samples = np.r_[np.zeros(12), np.linspace(1, 2, 12)]
        u_genes = {g: 1.0 for g in only_large[4:8]}
        u_samples = np.r_[np.linspace(1, 2, 6), np.zeros(18)]

        def scaled(genes, factors, c):  # the same component at another sign and scale
            return {g: v * c for g, v in genes.items()}, factors / c

        self.fabricate(30, 1, [scaled(p_genes, half, 1e-9), (q_genes, q_samples), (u_genes, u_samples)], seed=11)
        self.fabricate(30, 2, [scaled(q_genes, q_samples, -1e6), scaled(p_genes, half, -1.0)], seed=12)
        self.fabricate(30, 3, [], seed=13, status=1)
        self.fabricate(12, 1, [scaled(p_genes, half, -3e4)], seed=21)
        self.fabricate(12, 2, [scaled(p_genes, half, 2.0)], seed=21)   # the seed of run_1: a copy, not used
        # genes_12/run_3 was never run
        # 2 of 2 replicates at 30 genes: the interval 0.34-1 lies above 0.3, so stable; 1 of 2: borderline
        done = run_script("consensus", "--collect", self.out, "--min-frequency", "0.3")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = read_tsv(os.path.join(self.out, "components.tsv"))
        summary = [(r["frequency"], r["gene_counts"], r["genes"], r["samples"], r["notes"], r["call"]) for r in rows]
        self.assertEqual(summary[:2], [("1", "30:1,12:1", "6", "24", "", "stable"),
                                       ("1", "30:1", "4", "12", "", "stable")])
        self.assertEqual(summary[2], ("0.5", "30:0.5", "4", "6", "unstable: borderline, the 95 % interval of its "
                                      "frequency (0.0945-0.905 at 30 genes, 2 replicates) holds --min-frequency 0.3",
                                      "borderline"))
        self.assertEqual(done.stderr, "")
        # at 0.95 even 2 of 2 cannot be told from it, and 1 of 2 lies below; a page made from the
        # tables before shows what they held: said
        with open(os.path.join(self.out, "report.html"), "w") as handle:
            handle.write("<!DOCTYPE html>\n")
        done = run_script("consensus", "--collect", self.out, "--min-frequency", "0.95")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "sparsefactor-consensus: warning: report.html in %s shows the consensus before "
                                      "this one; run sparsefactor-report on it again\n" % self.out)
        self.assertEqual([r["call"] for r in read_tsv(os.path.join(self.out, "components.tsv"))],
                         ["borderline", "borderline", "unstable"])
        # the same tables again: the page still shows them, nothing to say
        done = run_script("consensus", "--collect", self.out, "--min-frequency", "0.95")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        # a table that cannot be written (here a symlink at its name, refused as a full disk is) leaves
        # the earlier set whole: no components of this consensus beside the samples of the last one
        before = {name: read_text(os.path.join(self.out, name)) for name in ("components.tsv", "genes.tsv")}
        os.rename(os.path.join(self.out, "samples.tsv"), os.path.join(self.dir, "samples.tsv"))
        os.symlink(os.path.join(self.dir, "samples.tsv"), os.path.join(self.out, "samples.tsv"))
        done = run_script("consensus", "--collect", self.out, "--min-frequency", "0.3")
        self.assertEqual(done.returncode, 1)
        self.assertIn("samples.tsv", done.stderr)
        self.assertEqual({name: read_text(os.path.join(self.out, name)) for name in before}, before)
        self.assertEqual([f for f in os.listdir(self.out) if ".tmp." in f], [])
        os.remove(os.path.join(self.out, "samples.tsv"))
        os.rename(os.path.join(self.dir, "samples.tsv"), os.path.join(self.out, "samples.tsv"))
        self.assertEqual(len(rows), 3)
        self.assertEqual(rows[0]["top_genes"].split(",")[:6], ["g5", "g4", "g3", "g2", "g1", "g0"])
        genes = read_tsv(os.path.join(self.out, "genes.tsv"))
        samples = read_tsv(os.path.join(self.out, "samples.tsv"))
        factors = np.array([float(s["factor"]) for s in samples if s["component"] == "0"])
        loadings = {g["gene"]: float(g["loading"]) for g in genes if g["component"] == "0"}
        # The members agree exactly up to sign and scale, so the consensus is the planted component on
        # the readable scale: factor values +-1 (rms 1), loadings as planted, to the 6 digits written.
        np.testing.assert_allclose(np.abs(factors), 1.0, rtol=1e-6)
        sign = np.sign(factors[0])
        self.assertEqual(set(loadings), set(p_genes))
        for name, value in p_genes.items():
            self.assertAlmostEqual(loadings[name] * sign, value, places=5)
        replicates = {r["directory"]: r for r in read_tsv(os.path.join(self.out, "replicates.tsv"))}
        self.assertEqual(replicates["genes_30/run_1"]["K"], "3")
        self.assertEqual(replicates["genes_30/run_1"]["iterations"], "300")
        self.assertIn("No space left on device", replicates["genes_30/run_3"]["notes"])
        self.assertIn("seed 21 is that of genes_12/run_1: not used", replicates["genes_12/run_2"]["notes"])
        self.assertIn("not run", replicates["genes_12/run_3"]["notes"])
        report = read_text(os.path.join(self.out, "consensus.txt"))
        self.assertIn("6 in all; 3 used for the consensus, 1 failed, 1 not run or not finished", report)
        self.assertIn("--collect", report)


SAMPLES_TABLE = 24

# A stand-in for the program: component A in every run, B in three runs of four (run_I with I not
# a multiple of 4), each run with its own seed.
STAND_IN = """#!{python}
import os, sys
import numpy as np
sys.path.insert(0, {tests!r})
from result_files import write_result_set
out = sys.argv[sys.argv.index("--out") + 1]
data = np.loadtxt(sys.argv[sys.argv.index("--y") + 1], ndmin=2)
genes, samples = data.shape
run = int(os.path.basename(out).split("_")[1])
columns = [(np.r_[1.0, 2.0, 3.0, np.zeros(genes - 3)], np.r_[np.ones(samples // 2), np.zeros(samples - samples // 2)])]
if run % 4:
    columns.append((np.r_[np.zeros(5), 1.0, -1.0, 2.0, np.zeros(genes - 8)], np.linspace(-1.0, 1.0, samples)))
lam = np.array([c[0] for c in columns]).T
ex = np.array([c[1] for c in columns])
write_result_set(out, "", lam, np.full((2, len(columns)), 0.9), ex, np.full((2, len(columns)), 0.9), np.ones(genes))
with open(os.path.join(out, "seed"), "w") as handle:
    handle.write("%d\\n" % (1000 + run))
"""


class AddedReplicatesTest(TempDirTest):
    def test_replicates_are_added_where_a_component_is_borderline(self):
        table = os.path.join(self.dir, "table.tsv")
        planted_table(table, samples=SAMPLES_TABLE)
        stand_in = os.path.join(self.dir, "stand-in")
        with open(stand_in, "w") as handle:
            handle.write(STAND_IN.format(python=sys.executable, tests=os.path.dirname(os.path.abspath(__file__))))
        os.chmod(stand_in, 0o755)
        # (--min-frequency, replicates in the end, the calls of A and B, the added replicates said)
        cases = [
            # 8 of 8 (0.68-1) and 6 of 8 (0.41-0.93) both hold 0.7: 16 more at once, as 6 of 8 is too
            # close to 0.7 for any number of replicates below --max-runs 24; then 24 of 24 is stable
            # and 18 of 24 (0.55-0.88) still borderline, but 24 is the most
            ("0.7", 24, ["stable", "borderline"], "12 genes to 24"),
            # both intervals lie above 0.4 at once
            ("0.4", 8, ["stable", "stable"], "none"),
        ]
        for min_frequency, replicates, calls, added in cases:
            with self.subTest(min_frequency=min_frequency):
                out = os.path.join(self.dir, "out-" + min_frequency)
                done = run_script("consensus", table, out, "--genes-kept", "12", "--runs", "8", "--max-runs", "24",
                                  "--min-frequency", min_frequency, "--binary", stand_in)
                self.assertEqual(done.returncode, 0, done.stderr)
                rows = read_tsv(os.path.join(out, "replicates.tsv"))
                self.assertEqual((len(rows), {r["status"] for r in rows}), (replicates, {"0"}))
                # replicates started ahead on idle cores (the next 8) are kept only where the chase
                # added them; no other is left behind
                self.assertEqual(sorted(os.listdir(os.path.join(out, "genes_12"))),
                                 sorted(["prepared"] + ["run_%d" % r for r in range(1, replicates + 1)]))
                components = read_tsv(os.path.join(out, "components.tsv"))
                self.assertEqual([c["call"] for c in components], calls)
                self.assertEqual([c["frequency"] for c in components], ["1", "0.75"])
                report = read_text(os.path.join(out, "consensus.txt"))
                self.assertIn("8 at a time up to 24 at a gene count: %s" % added, report)
                self.assertEqual("borderline components are undecided at 12 genes" in report, "borderline" in calls)
                if "borderline" in calls:  # 18 of 24 against 0.7: 1.96^2 x 0.75 x 0.25 / 0.05^2 = 288.1, in 8s
                    self.assertIn("at the frequencies seen, about 296 at 12 genes in all would", report)
                # run again, it adds nothing
                again = run_script("consensus", table, out, "--genes-kept", "12", "--runs", "8", "--max-runs", "24",
                                   "--min-frequency", min_frequency, "--binary", stand_in)
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertEqual(len(read_tsv(os.path.join(out, "replicates.tsv"))), replicates)


if __name__ == "__main__":
    unittest.main()
