"""Consensus components: replicate fits at several gene counts, matched sign- and scale-free.

A component of the model is defined only up to LAM[:, k] * c with EX[k, :] / c for any c != 0,
so two fits of the same structure are compared through their rank-one products. For components
a and b with loadings l and factor values x,

    sim(a, b) = |<l_a x_a', l_b x_b'>_F| / (||l_a x_a'||_F ||l_b x_b'||_F) = |cos(l_a, l_b)| |cos(x_a, x_b)|

where the loading cosine is taken over the genes both fits hold (the gene sets of the gene
counts nest, so that is the smaller set) and the factor cosine over all samples. Components of
all replicates are clustered by average linkage on sim, never joining two components of one
replicate (in one fit they are distinct by construction). A consensus component is a cluster;
its frequency at a gene count is the share of that gene count's replicates that hold a member,
and its frequency is the largest of these.
"""
import collections
import concurrent.futures
import math
import re

import numpy as np

from sparsefactor_results import FEW_ENTRIES, form_word, ranked, readable_scale, variance_shares
from sparsefactor_tables import tsv_field

# Average linkage stops joining clusters whose mean similarity is below this. Two fits of one
# planted component agree far above it (0.9 and more), components that share neither genes nor
# samples are near 0. Measured on two invocations of 20 replicates each on the ALL arrays
# (bench/consensus-check): at 0.5 the dense components of neighbouring gene counts merge into
# blends that differ between invocations (similarity 0.5-0.8 between the two consensuses); at
# 0.7 the stable components of the two agree at 0.9-1.0; at 0.8 replicates of one component
# start to fall apart and fewer reach a stable frequency.
MATCH_SIMILARITY = 0.7
# A consensus component this similar to a more frequent one is the same component found twice.
DUPLICATE_SIMILARITY = 0.9
# A replicate holds a consensus component when one of its components is at least this similar to
# it (and closer to it than to any other). Fits of a dense component vary more than those of a
# sparse one: on the HSMM cells the hour-0 fits at 50 genes are 0.6-0.9 similar to each other.
# Measured on 17 stored invocations (ALL 5, HSMM 7, planted 3, noise 2; bench/consensus-check),
# matched again: at 0.7 the hour-0 component was stable in 5 of 7 HSMM invocations, at 0.6 (with
# the consensus at a cluster's mode) in 7 of 7, with 2 stable components in every ALL invocation
# and its pairs all the same, as at 0.7, the planted program in 3 of 3 and nothing on noise; at
# 0.5 in 6 of 7, and two HSMM invocations contradicted each other (a component stable in one,
# unstable in the other). Reassigning the members and building the
# components anew until nothing changed made more of them stable, and fewer the same in two
# invocations: one round is kept.
HOLD_SIMILARITY = 0.6
# The stable call needs the 95 % interval of a frequency above this (CONFIDENCE_Z). Measured on
# pools of 100 replicates at each of 2000, 500, 200, 100 and 50 genes (bench/consensus-check's
# data): the B-T component of the ALL arrays has frequency 0.97-1, the planted 8-gene program
# 0.79 (0.74-0.76 at 100 and 50 genes), the hour-0 component of the HSMM cells 0.79; pure noise
# gives no component at all. At 0.7 a frequency of 0.79 needs about 100 replicates for its
# interval to clear the threshold (79 of 100 gives 0.700-0.86): the planted program and the
# hour-0 component were each stable in 1 of 2 consensuses of 40 replicates a gene count drawn
# from the pools (the planted one in the consensus of all 100 just at the edge). At 0.6, 40
# replicates are enough: both were stable in 2 of 2, and the two consensuses of ALL and of the
# planted table had the same stable components (2 and 4).
DEFAULT_MIN_FREQUENCY = 0.6
DEFAULT_RUNS = 20
# A component is stable when the 95 % Wilson interval of its frequency lies at or above
# --min-frequency: with 20 replicates a frequency has a sampling sd of about 0.1, so a
# threshold on the share alone flips components near it between invocations.
CONFIDENCE_Z = 1.959964
# Replicates are added, --runs at a time, at the gene counts where a component is undecided
# (its interval holds --min-frequency), up to this many times --runs at a gene count. On ALL
# something is borderline at every gene count, so the cap decides the cost: 5 x 20 gave 280-500
# replicates and 32-61 s on 15 cores; 2 x 20 gives 200 and 16-18 s (load 8-11), with the same
# two stable components (the B-T one at AUC 1) as 100 a gene count.
DEFAULT_MAX_RUNS_FACTOR = 2
# At gene counts of at most CHEAP_GENE_COUNT a replicate costs a fraction of one at the largest
# count (one thread on ALL: 0.11-0.25 s against 1.57 s at 2000 genes), and components near
# --min-frequency are found there: the hour-0 one of HSMM at 50 genes, held by 0.75-0.93 of 40
# replicates, was borderline in 1 of 9 invocations at 30 of 40, where 31 make it stable; at 60,
# a true 0.82 misses about one time in thirty instead of one in six. Up to
# CHEAP_MAX_RUNS_FACTOR x --runs there: on ALL, where every gene count gets its most, the 60
# more replicates cost about 1 s on 15 cores (wall 13.0-13.8 -> 14.1-14.5 s).
CHEAP_GENE_COUNT = 200
CHEAP_MAX_RUNS_FACTOR = 3
DEFAULT_GENES_KEPT = (2000, 500, 200, 100, 50)
TOP_GENES = 10

# Sums of similarities (each at most 1, over at most some thousands of members) that differ by
# this little differ by rounding alone.
TIE_TOLERANCE = 1e-9
# Rounds of counting the components as written and building again the few whose most frequent
# gene count moved (settled).
SETTLE_ROUNDS = 3
# Rows of the tiles in which similarity matrices are shared out among threads. The members'
# matrix of 500 replicates of ALL (4974 x 4974), best of 3 on 15 threads (load 4-11): tiles of
# 128 rows 1.29 s, 256 0.52 s, 512 0.68 s, 1024 0.75 s, 2048 0.90 s. On one thread the tiles only
# cost (3.3 s at 2048 rows, 4.3 s at 512): there each block is one tile.
TILE_ROWS = 256

# Clusters of one member scaled at a time: 256 components over 20,000 genes are 41 MB a copy.
SINGLE_BLOCK = 256

Member = collections.namedtuple("Member", "replicate gene_count column lam ex z o")


# ---------------------------------------------------------------- similarity and clustering


def unit_rows(matrix):
    """Each row divided by its Euclidean norm; a row of zeros stays zeros."""
    return unit_rows_in_place(np.array(matrix, dtype=float))


def unit_rows_in_place(matrix):
    """unit_rows of MATRIX (a float array of its own), written over it: no second matrix."""
    norms = np.linalg.norm(matrix, axis=1)
    usable = norms > 0
    np.divide(matrix, norms[:, np.newaxis], out=matrix, where=usable[:, np.newaxis])
    matrix[~usable] = 0.0  # a row of zeros, or one so small that its norm is 0, as unit_rows gives it
    return matrix


def run_all(tasks, threads):
    """Call every function of TASKS, on THREADS threads at once when there are more than one
    (numpy's products and element-wise passes let go of the interpreter while they run); each
    fills its own part of an output."""
    if threads <= 1 or len(tasks) <= 1:
        for task in tasks:
            task()
        return
    with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
        for done in [pool.submit(task) for task in tasks]:
            done.result()


def chunks(part, threads):
    """PART (a slice) cut into tiles' slices of TILE_ROWS for THREADS threads, whole for one."""
    size = TILE_ROWS if threads > 1 else max(1, part.stop - part.start)
    return [slice(i, min(i + size, part.stop)) for i in range(part.start, part.stop, size)]


def grouped(counts):
    """A stable order of the indices that puts equal COUNTS together, and each count's slice of it."""
    order = np.argsort(-np.asarray(counts), kind="stable")
    levels = np.asarray(counts)[order]
    slices = {}
    for c in dict.fromkeys(levels.tolist()):
        where = np.flatnonzero(levels == c)
        slices[c] = slice(int(where[0]), int(where[-1]) + 1)
    return order, slices


def similarity_matrix(members, masks, threads=1):
    """sim(a, b) for every pair of members (1 on the diagonal of a nonzero component).

    MASKS maps each gene count to its boolean mask over the union gene list; every member's
    loadings are given over that list (0 outside its own gene set). The matrix is filled tile
    by tile, the upper tiles only (each mirrored), on THREADS threads."""
    n = len(members)
    if n == 0:
        return np.zeros((0, 0))
    order, blocks = grouped([m.gene_count for m in members])  # members come grouped: order is then 0..n-1
    factors = unit_rows_in_place(np.array([members[i].ex for i in order], dtype=float))
    lams = np.array([members[i].lam for i in order])
    sim = np.empty((n, n))
    levels = list(blocks)
    tasks = []

    def tile(rows, cols, row_units, col_units, row_base, col_base):
        """The task filling sim[rows, cols], and sim[cols, rows] too off the diagonal."""
        def fill():
            f, u = factors[rows], row_units[rows.start - row_base:rows.stop - row_base]
            if rows == cols:  # one operand twice: the product of a matrix with its transpose
                part, loading = f @ f.T, u @ u.T
            else:
                v = col_units[cols.start - col_base:cols.stop - col_base]
                part, loading = f @ factors[cols].T, u @ v.T
            np.abs(part, out=part)
            np.abs(loading, out=loading)
            part *= loading
            sim[rows, cols] = part
            if rows != cols:
                sim[cols, rows] = part.T
        return fill

    for i, a in enumerate(levels):
        for b in levels[i:]:
            genes = np.flatnonzero(masks[a] & masks[b])
            row_units = unit_rows_in_place(lams[blocks[a]][:, genes])
            col_units = row_units if b == a else unit_rows_in_place(lams[blocks[b]][:, genes])
            for rows in chunks(blocks[a], threads):
                for cols in chunks(blocks[b], threads):
                    if b != a or cols.start >= rows.start:
                        tasks.append(tile(rows, cols, row_units, col_units, blocks[a].start, blocks[b].start))
    run_all(tasks, threads)
    if np.any(order != np.arange(n)):
        back = np.empty(n, dtype=int)
        back[order] = np.arange(n)
        sim = sim[np.ix_(back, back)]
    return sim


def same_replicate(replicates):
    """The indices of each replicate's members (in blocks: no matrix of all pairs is made)."""
    order = np.argsort(replicates, kind="stable")
    bounds = np.flatnonzero(np.diff(replicates[order])) + 1
    return np.split(order, bounds)


def cluster_members(sim, replicates, threshold=None):
    """Average-linkage clusters (lists of member indices) of SIM, merged while the mean
    similarity of the closest two clusters is at least THRESHOLD, never joining two members
    of one replicate. The result depends only on the order of the members.

    Each row keeps its largest linkage and where it is, so a merge costs one pass over the
    rows it touched rather than a search of the whole matrix."""
    threshold = MATCH_SIMILARITY if threshold is None else threshold
    n = len(replicates)
    if n == 0:
        return []
    replicates = np.asarray(replicates)
    linkage = np.array(sim, dtype=float, copy=True)
    for group in same_replicate(replicates):  # cannot-link, and the diagonal
        linkage[np.ix_(group, group)] = -np.inf
    size = np.ones(n)
    clusters = [[i] for i in range(n)]
    best = linkage.max(axis=1)
    nearest = linkage.argmax(axis=1)
    while True:
        i = int(np.argmax(best))
        if not best[i] >= threshold:
            break
        j = int(nearest[i])
        # -inf (cannot-link, or a cluster gone) stays -inf through the weighted mean
        merged = (size[i] * linkage[i] + size[j] * linkage[j]) / (size[i] + size[j])
        merged[i] = merged[j] = -np.inf
        linkage[i, :] = merged
        linkage[:, i] = merged
        linkage[j, :] = -np.inf
        linkage[:, j] = -np.inf
        size[i] += size[j]
        clusters[i] += clusters[j]
        clusters[j] = []
        best[j] = -np.inf
        stale = np.flatnonzero((nearest == i) | (nearest == j))
        for k in stale.tolist() + [i]:
            if k != j:
                nearest[k] = int(np.argmax(linkage[k]))
                best[k] = linkage[k, nearest[k]]
        closer = merged > best
        closer[i] = False
        best[closer] = merged[closer]
        nearest[closer] = i
    return [sorted(c) for c in clusters if c]


def wilson_interval(held, replicates, z=None):
    """The Wilson score interval (low, high) of a share HELD / REPLICATES at the normal quantile Z
    (default CONFIDENCE_Z); (0, 1) without replicates."""
    z = CONFIDENCE_Z if z is None else z
    if replicates <= 0:
        return 0.0, 1.0
    p = held / replicates
    centre = (p + z * z / (2 * replicates)) / (1 + z * z / replicates)
    half = z * math.sqrt(p * (1 - p) / replicates + z * z / (4 * replicates * replicates)) / (1 + z * z / replicates)
    return max(0.0, centre - half), min(1.0, centre + half)


def stability_call(comp, used, min_frequency):
    """'stable' when at some gene count the interval of its frequency lies at or above
    MIN_FREQUENCY, 'unstable' when at every gene count it lies below, 'borderline' otherwise
    (the replicates cannot tell). A gene count that never found it counts as 0 of its replicates."""
    lows, highs = [], []
    for count, replicates in used.items():
        if replicates > 0:
            low, high = wilson_interval(comp["held"].get(count, 0), replicates)
            lows.append(low)
            highs.append(high)
    if lows and max(lows) >= min_frequency:
        return "stable"
    if not highs or max(highs) < min_frequency:
        return "unstable"
    return "borderline"


def undecided_counts(found, used, min_frequency):
    """The gene counts whose replicates leave a borderline component undecided (where the
    interval of its frequency holds MIN_FREQUENCY), each with about how many replicates in all
    would decide it: those for which the interval, at the frequency seen, no longer reaches
    MIN_FREQUENCY (n = z^2 p (1 - p) / (p - MIN_FREQUENCY)^2; infinite when p is on it)."""
    counts = {}
    for comp in found:
        if comp["call"] != "borderline":
            continue
        for count, replicates in used.items():
            if replicates > 0:
                held = comp["held"].get(count, 0)
                low, high = wilson_interval(held, replicates)
                if low < min_frequency <= high:
                    p = held / replicates
                    gap = (p - min_frequency) ** 2
                    needed = CONFIDENCE_Z ** 2 * max(p * (1 - p), 1.0 / replicates) / gap if gap > 0 else math.inf
                    counts[count] = max(counts.get(count, 0), needed)
    return counts


def runs_to_decide(runs, needed, cap, step):
    """The replicates a gene count where a component is undecided gets next: STEP more at least,
    and at once about the NEEDED in all (undecided_counts) that would decide it, in whole STEPs,
    CAP at most."""
    return min(cap, runs + step * max(1, math.ceil((min(cap, needed) - runs) / step)))


# ---------------------------------------------------------------- consensus of a cluster


def similarities_to(lam, ex, chosen, masks, held=None):
    """sim of one component (LAM over the union genes, EX) with each member of CHOSEN, over the
    genes both hold: the member's and HELD (a boolean mask; all genes when None)."""
    out = np.zeros(len(chosen))
    if not chosen:
        return out
    factor = unit_rows(ex[np.newaxis, :])[0]
    factor_cos = np.abs(unit_rows(np.array([m.ex for m in chosen])) @ factor)
    counts = np.array([m.gene_count for m in chosen])
    for count in set(counts.tolist()):
        index = np.flatnonzero(counts == count)
        mask = masks[count] if held is None else masks[count] & held
        rows = unit_rows(np.array([chosen[i].lam[mask] for i in index]))
        out[index] = np.abs(rows @ unit_rows(lam[mask][np.newaxis, :])[0]) * factor_cos[index]
    return out


def rank_one_similarity(lam_a, ex_a, lam_b, ex_b, genes):
    """sim of two components over the genes of the boolean mask GENES."""
    rows = unit_rows(np.array([lam_a[genes], lam_b[genes]]))
    factors = unit_rows(np.array([ex_a, ex_b]))
    return abs(float(rows[0] @ rows[1])) * abs(float(factors[0] @ factors[1]))


def count_index(members):
    """For each gene count: the indices of its members, their replicates, and a matrix (members x
    replicates) with 1 where a member is a replicate's."""
    index = {}
    counts = np.array([m.gene_count for m in members])
    replicates = np.array([m.replicate for m in members])
    for count in dict.fromkeys(counts.tolist()):
        at = np.flatnonzero(counts == count)
        kinds, which = np.unique(replicates[at], return_inverse=True)
        holds = np.zeros((len(at), len(kinds)))
        holds[np.arange(len(at)), which] = 1.0
        index[count] = (at, replicates[at], holds)
    return index


def mode_of(candidates, members, sim, count, threshold, index=None):
    """The member of CANDIDATES that the most replicates at gene count COUNT agree with (hold a
    member at least THRESHOLD similar to it), and the members that agree, the closest one of each
    such replicate, whichever cluster they fell into. Ties go to the one closest to the other
    candidates in all, then the first. INDEX: count_index of MEMBERS.

    Fits of one dense component differ more than the threshold from each other, so a cluster of
    them can hold two variants; the median of all would be a blend close to neither. The one most
    replicates agree with is the component as the fits find it. Its neighbours beyond the
    cluster are taken too: taken from the cluster alone, the planted biclusters' medians fell
    into fragments (one of 54 genes into one of 7)."""
    at, replicates, holds = (index or count_index(members))[count]
    near = sim[np.ix_(candidates, at)] >= threshold
    support = np.count_nonzero(near.astype(float) @ holds, axis=1)
    tops = np.flatnonzero(support == support.max())
    closeness = sim[np.ix_(np.asarray(candidates)[tops], candidates)].sum(axis=1)  # for the ties only
    medoid = int(tops[np.flatnonzero(closeness >= closeness.max() - TIE_TOLERANCE)[0]])
    row = sim[candidates[medoid], at]
    agree = {}
    for k in np.flatnonzero(row >= threshold):
        r = replicates[k]
        if r not in agree or row[k] > row[agree[r]]:
            agree[r] = k
    core = sorted(at[k] for k in agree.values())
    return candidates[medoid], core


def consensus_component(cluster, members, sim, masks, used, hold=None, index=None):
    """The consensus of one cluster at its best gene count (the one where the largest share of
    the replicates holds it): the median, after aligning sign and scale, of the members there
    that agree with its mode (mode_of, at similarity HOLD).

    USED maps each gene count to the number of its replicates that were matched. Returns a dict
    with lam (over the union genes), ex, frequency, the frequency of every gene count that found
    it, the median sparse weights and the stability (median similarity of the members to it)."""
    hold = HOLD_SIMILARITY if hold is None else hold
    holders = collections.defaultdict(set)
    for i in cluster:
        holders[members[i].gene_count].add(members[i].replicate)
    by_count = {c: len(h) / used[c] for c, h in holders.items() if used.get(c)}
    best = max(by_count.values()) if by_count else 0.0
    best_count = max(c for c, f in by_count.items() if f == best) if by_count else None
    everyone = cluster
    if best_count is not None:  # the members at other gene counts fit other data: they count, not shape
        cluster = [i for i in cluster if members[i].gene_count == best_count]
    medoid, core = (cluster[0], cluster) if len(cluster) == 1 or best_count is None else \
        mode_of(cluster, members, sim, best_count, hold, index)
    # every member at root-mean-square 1 of its factor values, with the sign of the mode's
    lam_all, ex_all = readable_scale(np.array([members[i].lam for i in core]).T,
                                     np.array([members[i].ex for i in core]))
    held = np.ones(lam_all.shape[0], dtype=bool) if best_count is None else masks[best_count]
    lam = np.zeros(lam_all.shape[0])
    if len(core) == 1:  # its own median (most clusters of a consensus are one fit's)
        lam[held] = lam_all[held, 0]
        ex = ex_all[0]
    else:
        reference = ex_all[core.index(medoid)]
        signs = np.where(ex_all @ reference < 0, -1.0, 1.0)
        lam[held] = np.median(lam_all[held] * signs, axis=1)  # the members kept all fit the genes of the best count
        ex = np.median(ex_all * signs[:, np.newaxis], axis=0)
    lam, ex = (v.ravel() for v in readable_scale(lam[:, np.newaxis], ex[np.newaxis, :]))
    cluster = everyone
    stability = float(np.median(similarities_to(lam, ex, [members[i] for i in cluster], masks, held)))
    return {"lam": lam, "ex": ex, "frequency": best, "gene_counts": by_count, "best_count": best_count,
            "held": {c: len(h) for c, h in holders.items() if used.get(c)},
            "z": float(np.median([members[i].z for i in cluster])),
            "o": float(np.median([members[i].o for i in cluster])),
            "stability": stability, "members": len(cluster)}


def consensus_components(clusters, members, sim, masks, used, hold=None, index=None):
    """consensus_component of every cluster of CLUSTERS. Most clusters are one member each: the
    consensus of one member is that member at the readable scale, found at its own gene count by
    its one replicate, and its similarity to it is 1; those are scaled all at once."""
    out = [None] * len(clusters)
    single = [i for i, c in enumerate(clusters) if len(c) == 1 and used.get(members[c[0]].gene_count)]
    for start in range(0, len(single), SINGLE_BLOCK):  # in blocks: a few copies of a block are held at once
        block = single[start:start + SINGLE_BLOCK]
        chosen = [members[clusters[i][0]] for i in block]
        lam, ex = readable_scale(np.array([m.lam for m in chosen]).T, np.array([m.ex for m in chosen]))
        lam, ex = readable_scale(lam, ex)  # as consensus_component scales the median again
        lam = np.ascontiguousarray(lam.T)
        for column, (i, m) in enumerate(zip(block, chosen)):
            out[i] = {"lam": lam[column], "ex": ex[column], "frequency": 1 / used[m.gene_count],
                      "gene_counts": {m.gene_count: 1 / used[m.gene_count]}, "best_count": m.gene_count,
                      "held": {m.gene_count: 1}, "z": m.z, "o": m.o, "stability": 1.0, "members": 1}
    for i, cluster in enumerate(clusters):
        if out[i] is None:
            out[i] = consensus_component(cluster, members, sim, masks, used, hold, index)
    return out


def consensus_similarity(found, members, masks, threads=1):
    """sim of every consensus component (rows) with every member (columns), over the genes both
    hold: the member's gene count and the consensus component's best one; tile by tile on
    THREADS threads."""
    if not found or not members:
        return np.zeros((len(found), len(members)))
    row_order, row_blocks = grouped([-1 if c["best_count"] is None else c["best_count"] for c in found])
    col_order, col_blocks = grouped([m.gene_count for m in members])
    row_factors = unit_rows_in_place(np.array([found[i]["ex"] for i in row_order], dtype=float))
    col_factors = unit_rows_in_place(np.array([members[i].ex for i in col_order], dtype=float))
    row_lams = np.array([found[i]["lam"] for i in row_order])
    col_lams = np.array([members[i].lam for i in col_order])
    out = np.empty((len(found), len(members)))
    tasks = []

    def tile(rows, cols, row_units, col_units, row_base, col_base):
        def fill():
            part = row_factors[rows] @ col_factors[cols].T
            loading = row_units[rows.start - row_base:rows.stop - row_base] \
                @ col_units[cols.start - col_base:cols.stop - col_base].T
            np.abs(part, out=part)
            np.abs(loading, out=loading)
            part *= loading
            out[rows, cols] = part
        return fill

    for level, row_block in row_blocks.items():
        for count, col_block in col_blocks.items():
            shared = np.flatnonzero(masks[count] & masks[level] if level in masks else masks[count])
            row_units = unit_rows_in_place(row_lams[row_block][:, shared])
            col_units = unit_rows_in_place(col_lams[col_block][:, shared])
            for rows in chunks(row_block, threads):
                for cols in chunks(col_block, threads):
                    tasks.append(tile(rows, cols, row_units, col_units, row_block.start, col_block.start))
    run_all(tasks, threads)
    identity_rows, identity_cols = np.all(row_order == np.arange(len(found))), np.all(col_order == np.arange(len(members)))
    if not (identity_rows and identity_cols):
        back_rows, back_cols = np.empty(len(found), dtype=int), np.empty(len(members), dtype=int)
        back_rows[row_order], back_cols[col_order] = np.arange(len(found)), np.arange(len(members))
        out = out[np.ix_(back_rows, back_cols)]
    return out


def recount(found, members, masks, used, min_frequency, threshold=None, threads=1):
    """FOUND counted again over MEMBERS (more replicates than those it was built from) without
    clustering anew: a replicate holds a component when one of its members is at least
    THRESHOLD (HOLD_SIMILARITY by default) similar to it, as in build_consensus. Returns copies
    with held, gene_counts, frequency, best_count and call brought up to date; the shapes are
    kept."""
    threshold = HOLD_SIMILARITY if threshold is None else threshold
    closeness = consensus_similarity(found, members, masks, threads)
    replicates = np.array([m.replicate for m in members])
    counts = np.array([m.gene_count for m in members])
    out = []
    for i, comp in enumerate(found):
        near = closeness[i] >= threshold
        held = {c: len(set(replicates[near & (counts == c)].tolist())) for c in used if used[c]}
        held = {c: h for c, h in held.items() if h}
        by_count = {c: h / used[c] for c, h in held.items()}
        comp = dict(comp, held=held, gene_counts=by_count)
        comp["frequency"] = max(by_count.values()) if by_count else 0.0
        comp["best_count"] = max((c for c, f in by_count.items() if f == comp["frequency"]),
                                 default=comp["best_count"])
        comp["call"] = stability_call(comp, used, min_frequency)
        comp["stable"] = comp["call"] == "stable"
        out.append(comp)
    return out


def as_members(found):
    """Consensus components as members at their best gene count, one replicate each, to compare them."""
    return [Member(i, c["best_count"], 0, c["lam"], c["ex"], c["z"], c["o"]) for i, c in enumerate(found)]


def ordered(found, clusters):
    """Indices of FOUND by frequency, then members, then stability, then first member."""
    return sorted(range(len(found)), key=lambda i: (-found[i]["frequency"], -found[i]["members"],
                                                    -found[i]["stability"], clusters[i][0]))


def single_member(comp, cluster, members):
    """The index of the one member whose consensus COMP is (that member at another scale), or None."""
    if len(cluster) == 1 and comp["best_count"] == members[cluster[0]].gene_count:
        return cluster[0]
    return None


def closeness_to_members(found, alone, members, masks, sim, threads=1):
    """consensus_similarity of FOUND with MEMBERS. A component that is the consensus of one member
    (ALONE[i] its index, else None) is that member at another scale: its row is the member's
    row of SIM, the members' similarity matrix; only the others are compared anew."""
    out = np.empty((len(found), len(members)))
    fresh = [i for i, a in enumerate(alone) if a is None]
    single = [i for i, a in enumerate(alone) if a is not None]
    if fresh:
        out[fresh] = consensus_similarity([found[i] for i in fresh], members, masks, threads)
    for start in range(0, len(single), TILE_ROWS):  # a tile of rows at a time: no copy of all of them
        block = single[start:start + TILE_ROWS]
        out[block] = sim[[alone[i] for i in block]]
    return out


def closest_holders(rows, members, hold):
    """For each consensus component (ROWS[i]: its similarities to the MEMBERS), the members that go
    to it: each member goes to the component it is closest to, and counts there when it is at
    least HOLD similar to it; of each replicate, the closest such member (a replicate holds a
    component once). Sorted member indices, one list a component."""
    best = np.full(len(members), -np.inf)
    owner = np.full(len(members), -1)
    for i, row in enumerate(rows):  # row by row: ROWS may be a list of rows of different matrices
        better = row > best
        owner[better] = i
        best[better] = row[better]
    chosen = [{} for _ in range(len(rows))]
    for j in np.flatnonzero((owner >= 0) & (best >= hold)).tolist():
        component, replicate = chosen[owner[j]], members[j].replicate
        if replicate not in component or best[j] > best[component[replicate]]:
            component[replicate] = j
    return [sorted(c.values()) for c in chosen]


def counted(comp, chosen, members, used):
    """COMP with held, gene_counts and frequency counted from the members CHOSEN
    (closest_holders), and the gene count where that frequency is (the largest of equal ones,
    as consensus_component chooses it), or None; its values are kept."""
    holders = collections.defaultdict(set)  # CHOSEN holds one member a replicate
    for j in chosen:
        holders[members[j].gene_count].add(members[j].replicate)
    holders = {c: frozenset(r) for c, r in holders.items() if used.get(c)}
    held = {c: len(r) for c, r in holders.items()}
    by_count = {c: h / used[c] for c, h in held.items()}
    frequency = max(by_count.values(), default=0.0)
    top = max((c for c, f in by_count.items() if f == frequency), default=None)
    return dict(comp, held=held, holders=holders, gene_counts=by_count, frequency=frequency), top


def settled(found, alone, rows, origins, members, sim, masks, used, hold, index, threads=1):
    """FOUND (ALONE: single_member of each; ROWS: their similarities to the MEMBERS; ORIGINS: their
    clusters) folded and counted against themselves as they are. Most frequent first, a component
    that is a near copy of one kept before it is folded into it; then each member goes to the
    component it is closest to (closest_holders), so the members of a copy go to the one it copies.
    A component whose frequency is then highest at another gene count than the one its values were
    built at is built again from the members that went to it, and all are folded and counted again,
    at most SETTLE_ROUNDS times (after that its best gene count is where its frequency is, its
    values those of the other). Returns the components some replicate holds, by frequency."""
    found, alone, rows, origins = list(found), list(alone), list(rows), list(origins)
    for round_ in range(SETTLE_ROUNDS):
        order = ordered(found, origins)
        kept = [order[i] for i in without_copies(near_copies([found[i] for i in order], [alone[i] for i in order],
                                                             [rows[i] for i in order], masks, threads))]
        found, alone, rows, origins = ([x[i] for i in kept] for x in (found, alone, rows, origins))
        moved, held = {}, []
        for i, chosen in enumerate(closest_holders(rows, members, hold)):
            if not chosen:
                continue
            found[i], top = counted(found[i], chosen, members, used)
            held.append(i)
            if top != found[i]["best_count"]:
                if round_ < SETTLE_ROUNDS - 1:
                    moved[i] = chosen
                else:  # held about as often at both: its values stay those built at the other
                    found[i]["best_count"] = top
        for (i, chosen), comp in zip(moved.items(),
                                     consensus_components(list(moved.values()), members, sim, masks, used, hold, index)):
            found[i], alone[i] = comp, single_member(comp, chosen, members)
            if alone[i] is not None:
                rows[i] = sim[alone[i]]
        fresh = [i for i in moved if alone[i] is None]
        for i, row in zip(fresh, consensus_similarity([found[i] for i in fresh], members, masks, threads)):
            rows[i] = row
        found, alone, rows, origins = ([x[i] for i in held] for x in (found, alone, rows, origins))
        if not moved:
            break
    return [found[i] for i in ordered(found, origins)]


def near_copies(found, alone, closeness, masks, threads=1):
    """Which components of FOUND are near copies of which (sim at least DUPLICATE_SIMILARITY), as a
    boolean matrix (as similarity_matrix of as_members(FOUND) would say). CLOSENESS holds each
    component's row of similarities to the members (a matrix or a list of rows): where one of two
    components is a single member (ALONE), their similarity is read from the other's row; only
    components of several members are compared anew."""
    n = len(found)
    copies = np.zeros((n, n), dtype=bool)
    single = [i for i, a in enumerate(alone) if a is not None]
    fresh = [i for i, a in enumerate(alone) if a is None]
    if single:
        columns, targets = np.array([alone[i] for i in single]), np.array(single)
        block = np.empty((min(n, TILE_ROWS), len(single)), dtype=bool)
        for start in range(0, n, TILE_ROWS):
            stop = min(n, start + TILE_ROWS)
            for i in range(start, stop):
                np.greater_equal(closeness[i][columns], DUPLICATE_SIMILARITY, out=block[i - start])
            copies[start:stop, targets] = block[:stop - start]
        if fresh:
            copies[np.ix_(single, fresh)] = copies[np.ix_(fresh, single)].T
    if fresh:
        copies[np.ix_(fresh, fresh)] = similarity_matrix(as_members([found[i] for i in fresh]), masks,
                                                         threads) >= DUPLICATE_SIMILARITY
    return copies


def without_copies(copies):
    """Indices of the components (most frequent first; COPIES says which are near copies of which,
    near_copies) that are no near copy of one kept before them."""
    kept = []
    copied = np.zeros(len(copies), dtype=bool)
    for i in range(len(copies)):
        if not copied[i]:
            kept.append(i)
            copied |= copies[:, i]
    return kept


def keep_rows(matrix, rows):
    """MATRIX reduced to ROWS (increasing indices) in place, without a second matrix: a view of its
    first len(ROWS) rows."""
    for new, old in enumerate(rows):
        if new != old:
            matrix[new] = matrix[old]
    return matrix[:len(rows)]


def build_consensus(members, masks, used, min_frequency, threshold=None, threads=1, hold=None):
    """Consensus components of MEMBERS, ordered by frequency, then by how many replicates hold
    them in all, then by stability; each with its call (stability_call).

    Average linkage down to THRESHOLD gives the clusters, and each cluster a first consensus;
    one that is a near copy (at least DUPLICATE_SIMILARITY) of a more frequent one is folded
    into it. Every member then goes to the first consensus it is closest to, and a replicate
    holds a consensus component when one of the members that went to it is at least HOLD
    similar to it (its closest one is the member), whichever cluster that member fell into: a
    group of fits that average linkage split in two is counted whole, and a member counts for
    one component only, so a component found beside another is never counted where only the
    other was found. A consensus is the median of the members at its mode (consensus_component).
    Components that are then near copies of more frequent ones are folded as well; the number
    folded is returned too. The similarities are computed on THREADS threads."""
    threshold = MATCH_SIMILARITY if threshold is None else threshold
    hold = HOLD_SIMILARITY if hold is None else hold
    sim = similarity_matrix(members, masks, threads)
    clusters = cluster_members(sim, [m.replicate for m in members], threshold)
    index = count_index(members)
    seeds = consensus_components(clusters, members, sim, masks, used, hold, index)
    order = ordered(seeds, clusters)
    seeds, clusters = [seeds[i] for i in order], [clusters[i] for i in order]
    alone = [single_member(comp, cluster, members) for comp, cluster in zip(seeds, clusters)]
    closeness = closeness_to_members(seeds, alone, members, masks, sim, threads)
    kept = without_copies(near_copies(seeds, alone, closeness, masks, threads))
    folded = len(seeds) - len(kept)
    seeds, clusters, alone, closeness = ([seeds[i] for i in kept], [clusters[i] for i in kept],
                                         [alone[i] for i in kept], keep_rows(closeness, kept))
    found, origins, found_alone, rows, rebuilt = [], [], [], [], {}
    for i, (cluster, chosen) in enumerate(zip(clusters, closest_holders(closeness, members, hold))):
        if not chosen:  # every member went to another component
            folded += 1
            continue
        if chosen == cluster:
            found.append(seeds[i])
            found_alone.append(alone[i])
            rows.append(closeness[i])
        else:  # built anew below from the members that went to it
            rebuilt[len(found)] = chosen
            found.append(None)
            found_alone.append(None)
            rows.append(None)
        origins.append(cluster)
    fresh = []
    for (i, chosen), comp in zip(rebuilt.items(),
                                 consensus_components(list(rebuilt.values()), members, sim, masks, used, hold, index)):
        found[i], found_alone[i] = comp, single_member(comp, chosen, members)
        if found_alone[i] is None:
            fresh.append(i)
        else:
            rows[i] = sim[found_alone[i]]
    if fresh:  # the components built anew from the members that went to them
        for i, row in zip(fresh, consensus_similarity([found[i] for i in fresh], members, masks, threads)):
            rows[i] = row
    # counted again against the components as written: the members of a near copy go to the
    # component it copies, and a member closer to another component built anew goes there
    result = settled(found, found_alone, rows, origins, members, sim, masks, used, hold, index, threads)
    folded += len(found) - len(result)
    for comp in result:
        comp["call"] = stability_call(comp, used, min_frequency)
        comp["stable"] = comp["call"] == "stable"
    return result, folded


CALL_RANK = {"unstable": 0, "borderline": 1, "stable": 2}


def variants(found, masks, used, min_frequency, threads=1):
    """Components that may be one program found in several forms: at one best gene count, each at
    least MATCH_SIMILARITY like the first (the most frequent) and held by none of the replicates that
    hold another of them (no fit found two), so that at least MIN_FREQUENCY of the replicates hold
    one of them, which would get a better call (stability_call) than any of them has alone. The
    matching keeps them apart (the members of each are closer to its own); the calls stay as they
    are. Returns {index of the first: (the others' (index, similarity to it), replicates holding one
    of them, their gene count)}."""
    if len(found) < 2:
        return {}
    sim = similarity_matrix(as_members(found), masks, threads)
    groups, taken = {}, set()
    for i, comp in enumerate(found):
        count = comp["best_count"]
        if i in taken or count is None or not comp.get("holders", {}).get(count):
            continue
        group, held = [i], set(comp["holders"][count])
        for j in (np.flatnonzero(sim[i, i + 1:] >= MATCH_SIMILARITY) + i + 1).tolist():
            theirs = found[j].get("holders", {}).get(count, frozenset())
            if j in taken or found[j]["best_count"] != count or not theirs or theirs & held:
                continue
            group.append(j)
            held |= theirs
        together = stability_call({"held": {count: len(held)}}, {count: used[count]}, min_frequency)
        if len(group) < 2 or len(held) < min_frequency * used[count] \
                or CALL_RANK[together] <= max(CALL_RANK[found[k]["call"]] for k in group):
            continue
        taken.update(group)
        groups[i] = ([(j, float(sim[i, j])) for j in group[1:]], len(held), count)
    return groups


def form_notes(groups, used):
    """The notes of the components of GROUPS (variants): {component index: note}."""
    notes = {}
    for i, (forms, held, count) in groups.items():
        alike = [s for _, s in forms]
        notes[i] = ("found in forms: with component%s %s (%s alike, no replicate holding two of them), "
                    "%d of the %d replicates at %d genes hold one of them (%s)"
                    % ("s" if len(forms) > 1 else "", ", ".join(str(j) for j, _ in forms),
                       "-".join(sorted({"%.2f" % min(alike), "%.2f" % max(alike)})), held, used[count], count,
                       fraction(held / used[count])))
        for j, s in forms:
            notes[j] = "a form of component %d (%.2f alike): see its note" % (i, s)
    return notes


# ---------------------------------------------------------------- tables


def gene_count_words(by_count):
    """'2000:0.3,500:1' : every gene count that found it, largest first, with its frequency (read back by
    sparsefactor_results.best_gene_count)."""
    return ",".join("%d:%s" % (c, fraction(by_count[c])) for c in sorted(by_count, reverse=True))


def fraction(value):
    return "%.3g" % value


def component_rows(found, gene_names, shares, min_frequency, used=None, top=TOP_GENES, form_words=None):
    """The rows of components.tsv as lists of text fields (header first). USED (replicates used
    at each gene count) gives the interval of a borderline component's frequency in its note;
    FORM_WORDS (form_notes) the notes of components found in forms."""
    rows = [["component", "frequency", "gene_counts", "genes", "samples", "form", "stability",
             "var_share", "top_genes", "notes", "call"]]
    for number, comp in enumerate(found):
        genes = int(np.count_nonzero(comp["lam"]))
        samples = int(np.count_nonzero(comp["ex"]))
        notes = []
        if comp["call"] == "unstable":
            notes.append("unstable: below --min-frequency %s" % fraction(min_frequency))
        elif comp["call"] == "borderline":
            count = comp["best_count"]
            replicates = (used or {}).get(count, 0)
            low, high = wilson_interval(comp["held"].get(count, 0), replicates)
            notes.append("unstable: borderline, the 95 %% interval of its frequency (%s-%s at %d genes, %d replicates) "
                         "holds --min-frequency %s" % (fraction(low), fraction(high), count, replicates,
                                                      fraction(min_frequency)))
        if (form_words or {}).get(number):
            notes.append(form_words[number])
        if genes < FEW_ENTRIES or samples < FEW_ENTRIES:
            notes.append("fewer than %d genes or samples" % FEW_ENTRIES)
        share = shares[number]
        rows.append(["%d" % number, fraction(comp["frequency"]), gene_count_words(comp["gene_counts"]),
                     "%d" % genes, "%d" % samples, form_word(comp["z"], comp["o"]), fraction(comp["stability"]),
                     "n/a" if share is None else "%.6g" % share,
                     ",".join(gene_names[g] for g in ranked(comp["lam"])[:top]), "; ".join(notes), comp["call"]])
    return rows


def entry_lines(found, names, key, what, value):
    """component, name, value for every nonzero entry, by decreasing |value| within each component."""
    yield "component\t%s\t%s" % (what, value)
    for number, comp in enumerate(found):
        order = np.asarray(ranked(comp[key]), dtype=int)
        for i, v in zip(order.tolist(), comp[key][order].tolist()):  # Python floats: one conversion, not one per entry
            yield "%d\t%s\t%.6g" % (number, tsv_field(names[i]), v)


def consensus_share(comp, masks, totals):
    """The consensus component's share of the centred data's variance at its best gene count."""
    count = comp["best_count"]
    if count is None or not totals.get(count):
        return None
    lam = np.where(masks[count], comp["lam"], 0.0)
    return float(variance_shares(lam[:, np.newaxis], comp["ex"][np.newaxis, :], totals[count])[0])


# ---------------------------------------------------------------- the machine


def available_memory():
    """Bytes the system could give without swapping (MemAvailable), or None."""
    try:
        with open("/proc/meminfo") as handle:
            for line in handle:
                match = re.match(r"MemAvailable:\s+(\d+) kB", line)
                if match:
                    return int(match.group(1)) * 1024
    except OSError:
        pass
    return None


# The program's peak memory is about twice the data matrix at 8 bytes per value, and its
# K x K and G x K parts add about this many matrices of G x K (measured at 20,000 x 500, K = 50).
DATA_COPIES = 2
GENE_BY_K_COPIES = 8
BYTES_PER_VALUE = 8
# Replicates run at once use at most this share of the memory available when they start.
MEMORY_SHARE = 0.5


def replicate_bytes(genes, samples, nf):
    return BYTES_PER_VALUE * (DATA_COPIES * genes * samples + GENE_BY_K_COPIES * (genes + samples) * nf
                              + nf * nf * nf)


def parallel_processes(cores, pending, genes, samples, nf, memory=None):
    """How many replicates to run at once: one per core, fewer when their memory would exceed
    MEMORY_SHARE of what is available, never more than there are."""
    processes = max(1, min(cores, pending))
    if memory:
        fit = int(MEMORY_SHARE * memory // max(1, replicate_bytes(genes, samples, nf)))
        processes = max(1, min(processes, fit))
    return processes


def threads_for(cores, processes):
    """OpenMP threads of each of PROCESSES replicates run at once on CORES: the cores shared out,
    at least one each. Independent replicates scale perfectly across processes, so threads only
    take up cores that processes cannot (too few replicates left, or too little memory)."""
    return max(1, cores // max(1, processes))
