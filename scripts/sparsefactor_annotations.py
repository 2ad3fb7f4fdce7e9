"""The one reader of sample annotations, and how each component goes with them.

An annotation file is a table of sample information as R's write.csv or
write.table, or pandas' to_csv, writes a data frame: a header line, one line
per sample, the sample names in the first column (the header above them may be
empty, a label, or missing altogether as in write.table's default), any number
of columns after it, categorical or numeric, tab-, comma-, semicolon- or
blank-separated (semicolons with decimal commas as R's write.csv2 writes
them), with missing values. Samples are matched to the results by exact name.

For every component and every usable column one association figure:
- a column of two groups: the AUC of the factor values (the chance that a
  sample of one group has a higher factor value than one of the other, ties
  counted half) with the Mann-Whitney p value;
- a column of more groups: the Kruskal-Wallis p value, and the best one group
  against the rest AUC;
  for groups, and a component with some factor values exactly 0 and the
  others of both signs, the same figures also on |factor value|: a
  component active (nonzero) in a group with values of both signs is found
  that way ("active in"; "|factor value| larger in" where the other samples
  are mostly nonzero too); the stronger of the two looks counts, its p value
  doubled;
- a numeric column: Spearman's rank correlation with its p value.
Where most samples share one factor value (the zeros of a sparse component)
and few differ from it, the p value of groups is exact (exact_p): beside such
a block of ties the normal approximation is far too small.
A component's sign is arbitrary, so an AUC is reported for the group whose
values are on the far side, as max(AUC, 1 - AUC) with the word higher or
lower. All p values of one report are adjusted together for the number of
tests (Benjamini-Hochberg).
"""
import collections
import csv
import math
import re

import numpy as np
import scipy.special
import scipy.stats

from sparsefactor_tables import (MISSING_WORDS, UserError, decimal_mark, detect_separator, display_name,
                                 doubled_quotes, numbered_lines, open_text, tsv_line, with_decimal_point)

# More groups are also read as two sides (two_sides) when each side holds at least two groups and
# its AUC is this much above the best single group's: a lineage split across subtypes (ALL's BT:
# T3 alone 0.938 against the rest, B1-B4 against T, T2, T3 1.000).
SIDES_GAIN = 0.02
MIN_GROUP_SIZE = 3  # a group of fewer samples is left out of the tests: one or two samples say little
MAX_GROUPS = 20  # a text column of more groups than this is read as an identifier, not a grouping
# A column of numbers that holds this few different whole numbers may be codes of groups (a batch, a
# plate): it is read as numbers, and a note says how to read it as groups.
FEW_CODES = 10
MIN_SAMPLES = 4  # fewer annotated samples than this give no figure
SHOWN_NAMES = 5  # unmatched names quoted in a message
LOGICAL_WORDS = {"true": "TRUE", "false": "FALSE"}
# The table reader's missing-value words, but "none" is a group people name ("none", "treated").
MISSING = MISSING_WORDS - {"none"}
# A group compared on |factor value| as well as on the value: the larger of the two figures counts,
# its p value doubled (Bonferroni for the two looks).
LOOKS = 2
# A component whose |factor value| is higher in a group is called active in it only when at least this
# share of the other samples are 0 (inactive in a group, when this share of the group's are): one
# nonzero in 125 of ALL's 128 samples is larger in E2A/PBX1, not active there alone.
ACTIVE_ZEROS = 0.5
# A sparse component holds most samples at exactly 0: one block of tied ranks, beside which the normal
# approximation of the rank tests fails by orders of magnitude (a factor value nonzero in one sample of
# a group of 9 in 100 gives p 0.0017 where the exact p is 0.09). When the most common value holds at
# least half of the samples and at most EXACT_OTHERS_MAX differ from it, p comes from the exact
# permutation distribution instead.
EXACT_OTHERS_MAX = 40
EXACT_BLOCK_SHARE = 0.5

ASSOCIATION_COLUMNS = ("component", "annotation", "kind", "samples", "auc", "group", "direction", "rho",
                       "p_value", "p_adjusted", "reading")

Column = collections.namedtuple("Column", "name kind values groups note hint", defaults=("",))
# kind: "groups" (values: group index per sample, -1 missing; groups: the group names),
#       "numeric" (values: float per sample, NaN missing), or "skipped" (note says why).
# hint: what a numeric column of whole numbers may really be, as its note says: "codes" (of groups,
#       a batch), "order" (numbers of the samples), or "".
Annotations = collections.namedtuple("Annotations", "path columns matched unmatched_rows unannotated_samples")


# ---------------------------------------------------------------- reading


def read_rows(path):
    """(header fields, [(line number, fields)]) of an annotation table."""
    handle, _ = open_text(path)
    with handle:
        lines = [(number, line) for number, line in numbered_lines(handle, path) if line.strip()]
    if not lines:
        raise UserError("%s: the annotation file is empty" % display_name(path))
    # a header of one column (R's write.table leaves the corner out) has no separator: the line below says
    delimiter = detect_separator(lines[0][1]) or (len(lines) > 1 and detect_separator(lines[1][1])) or " "
    reader = csv.reader([doubled_quotes(line) for _, line in lines], delimiter=delimiter, quotechar='"',
                        doublequote=True, skipinitialspace=delimiter == " ")
    decimal = decimal_mark(delimiter, (line for _, line in lines))  # R's write.csv2 writes 0,5
    try:
        rows = [[field.strip() for field in fields] for fields in reader]
    except csv.Error as err:
        raise UserError("%s: %s" % (display_name(path), err))
    body = [fields[:1] + [with_decimal_point(f, decimal) for f in fields[1:]] for fields in rows[1:]]
    header, body = rows[0], list(zip([number for number, _ in lines[1:]], body))
    if not body:
        raise UserError("%s holds a header line but no sample" % display_name(path))
    return header, body


def read_table(path):
    """(column names, sample names, {column name: [text or None]}) of an annotation table."""
    header, body = read_rows(path)
    width = collections.Counter(len(fields) for _, fields in body).most_common(1)[0][0]
    if len(header) == width - 1:
        names = header  # write.table's default: no label above the row names
    elif len(header) == width:
        names = header[1:]
    else:
        raise UserError("%s: the header has %d fields, but the lines have %d"
                        % (display_name(path), len(header), width))
    if width < 2:
        raise UserError("%s: no annotation column after the sample names" % display_name(path))
    samples, seen, values = [], {}, [[] for _ in names]
    for number, fields in body:
        if len(fields) != width:
            raise UserError("%s line %d has %d fields, but the table's lines have %d"
                            % (display_name(path), number, len(fields), width))
        name = fields[0]
        if name in seen:
            raise UserError("%s line %d: sample %r is already on line %d" % (display_name(path), number, name,
                                                                            seen[name]))
        seen[name] = number
        samples.append(name)
        for column, text in zip(values, fields[1:]):
            column.append(None if text.lower() in MISSING else text)
    names = [name if name else "column %d" % (i + 2) for i, name in enumerate(names)]
    return names, samples, dict(zip(names, values))


def number_or_none(text):
    try:
        value = float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) and "_" not in text else None


def typed_column(name, texts, categorical):
    """A Column from the texts of the matched samples (None: missing)."""
    texts = [None if t is None else LOGICAL_WORDS.get(t.lower(), t) for t in texts]
    present = [t for t in texts if t is not None]
    distinct = sorted(set(present))
    if len(present) < MIN_SAMPLES:
        return Column(name, "skipped", None, None, "%d samples with a value: too few" % len(present))
    if len(distinct) == 1:
        return Column(name, "skipped", None, None, "one value only (%s): nothing to compare" % distinct[0])
    numbers = [number_or_none(t) for t in present]
    if name not in categorical and len(distinct) > 2 and all(v is not None for v in numbers):
        values = np.array([np.nan if t is None else float(t) for t in texts])
        note, hint = "", ""
        whole = all(float(v).is_integer() for v in numbers)
        low, high = min(numbers), max(numbers)
        if whole and len(set(numbers)) == len(numbers) == high - low + 1:  # 1, 2, ..., n in some order
            note, hint = ("every sample a different whole number, %d to %d: if they number the samples, what goes "
                          "with them is the order the samples were numbered in" % (low, high)), "order"
        elif whole and len(distinct) <= FEW_CODES:
            note, hint = ("read as numbers (%d different whole numbers, %d to %d); if they are codes of groups, "
                          "such as batches, give --categorical %s" % (len(distinct), low, high, name)), "codes"
        return Column(name, "numeric", values, None, note, hint)
    counts = collections.Counter(present)
    if len(distinct) > MAX_GROUPS:
        return Column(name, "skipped", None, None,
                      "%d different values: more than %d groups, read as an identifier, not a grouping"
                      % (len(distinct), MAX_GROUPS))
    if all(v is not None for v in numbers):
        distinct.sort(key=float)
    kept = [g for g in distinct if counts[g] >= MIN_GROUP_SIZE]
    left_out = [g for g in distinct if counts[g] < MIN_GROUP_SIZE]
    note = ""
    if left_out:
        note = "left out, fewer than %d samples: %s" % (MIN_GROUP_SIZE,
                                                         ", ".join("%s (%d)" % (g, counts[g]) for g in left_out))
    if len(kept) < 2:
        return Column(name, "skipped", None, None, "fewer than two groups of at least %d samples" % MIN_GROUP_SIZE)
    index = {g: i for i, g in enumerate(kept)}
    values = np.array([index.get(t, -1) if t is not None else -1 for t in texts])
    return Column(name, "groups", values, kept, note)


def add_options(parser):
    """--annotations and --categorical, as every script that reads annotations takes them."""
    parser.add_argument("--annotations", help="table of sample information, sample names in the first column")
    parser.add_argument("--categorical", default="",
                        help="comma-separated annotation columns to read as groups even when they hold numbers")


def checked_options(parser, args, others=()):
    """args.categorical split into its column names. OTHERS: (option, value) of a script's further options
    that need --annotations; any of them or --categorical given without --annotations is a usage error
    that names them all."""
    args.categorical = [c for c in args.categorical.split(",") if c]
    needing = [option for option, _ in others] + ["--categorical"]
    if not args.annotations and (args.categorical or any(value for _, value in others)):
        parser.error("%s %s --annotations" % (" and ".join(needing), "need" if len(needing) > 1 else "needs"))


def read_annotations(path, sample_names, categorical=()):
    """Annotations of the results' samples, matched by name; refuses a file that matches none."""
    names, rows, table = read_table(path)
    unknown = [c for c in categorical if c not in table]
    if unknown:
        raise UserError("%s has no column %s (its columns: %s)" % (display_name(path), ", ".join(map(repr, unknown)),
                                                                   ", ".join(names)))
    position = {name: i for i, name in enumerate(rows)}
    matched = [position.get(s) for s in sample_names]
    hits = sum(m is not None for m in matched)
    sample_set = set(sample_names)
    unmatched_rows = [r for r in rows if r not in sample_set]
    unannotated = [s for s, m in zip(sample_names, matched) if m is None]
    if hits == 0:
        raise UserError("%s: none of its %d sample names matches a sample of the results (%s); results: %s%s"
                        % (display_name(path), len(rows), quote_some(rows), quote_some(sample_names),
                           name_hint(rows, sample_names)))
    columns = []
    for name in names:
        texts = [None if m is None else table[name][m] for m in matched]
        columns.append(typed_column(name, texts, set(categorical)))
    return Annotations(display_name(path), columns, hits, unmatched_rows, unannotated)


def quote_some(names):
    shown = ", ".join(repr(n) for n in names[:SHOWN_NAMES])
    return shown + (", ..." if len(names) > SHOWN_NAMES else "")


def r_syntactic(name):
    """NAME as R's make.names makes it (read.table, read.csv and data.frame do so to column names): every
    character but letters, digits, '.' and '_' becomes '.', and an X goes before a name that does not
    start with a letter, or with a '.' not followed by a digit."""
    out = "".join(c if c.isalnum() or c in "._" else "." for c in name)
    return out if re.match(r"[^\W\d_]|\.(?!\d)", out) else "X" + out


def name_hint(rows, samples):
    """Why names that should match do not, when the reason is a common one."""
    samples = set(samples)
    if any(r[:1] == "X" and r[1:] in samples for r in rows):
        return " (R's read.table and data.frame put an X before names that start with a digit:" \
               " check.names = FALSE keeps them)"
    syntactic = {r_syntactic(s) for s in samples}
    if any(r in syntactic for r in rows):
        return " (R's read.table and data.frame made the names syntactic, '-' and other characters as '.' and" \
               " an X before a leading digit: check.names = FALSE keeps them)"
    if any(r.strip('"') in samples or r.lower() in {s.lower() for s in samples} for r in rows):
        return " (the names differ in quotes or letter case)"
    return ""


def match_words(annotations, total):
    """What matched, in one line."""
    words = "%d of %d samples annotated from %s" % (annotations.matched, total, annotations.path)
    if annotations.unmatched_rows:
        words += "; %d annotation rows match no sample (%s)%s" % (
            len(annotations.unmatched_rows), quote_some(annotations.unmatched_rows),
            name_hint(annotations.unmatched_rows, annotations.unannotated_samples))
    return words


# ---------------------------------------------------------------- figures


# Every figure is computed for all components at once: VALUES is K x n (one row per component,
# the annotated samples in the columns), and each function returns one entry per row.


def constant_rows(values):
    return np.all(values == values[:, :1], axis=1)


def row_ranks(values):
    """(ranks of every row, ties averaged; sum of t^3 - t over each row's groups of t tied values)."""
    rows, n = values.shape
    order = np.argsort(values, axis=1, kind="stable")
    ordered = np.take_along_axis(values, order, axis=1)
    starts = np.ones((rows, n), dtype=bool)
    starts[:, 1:] = ordered[:, 1:] != ordered[:, :-1]
    ends = np.ones((rows, n), dtype=bool)
    ends[:, :-1] = starts[:, 1:]
    position = np.broadcast_to(np.arange(n), (rows, n))
    first = np.maximum.accumulate(np.where(starts, position, 0), axis=1)
    last = np.minimum.accumulate(np.where(ends, position, n - 1)[:, ::-1], axis=1)[:, ::-1]
    ranks = np.empty((rows, n))
    np.put_along_axis(ranks, order, (first + last) / 2.0 + 1.0, axis=1)
    size = (last - first + 1).astype(float)
    ties = np.sum(np.where(starts, size ** 3 - size, 0.0), axis=1)
    return ranks, ties


def aucs(ranks, in_group):
    """P(value of the group > value of the rest), ties counted half, from the ranks of each row."""
    n1 = int(np.sum(in_group))
    n2 = ranks.shape[1] - n1
    u = np.sum(ranks[:, in_group], axis=1) - n1 * (n1 + 1) / 2.0
    return u / (n1 * n2)


def auc(values, in_group):
    return float(aucs(row_ranks(np.atleast_2d(np.asarray(values, dtype=float)))[0], in_group)[0])


def mann_whitney(ranks, ties, in_group):
    """Two-sided Mann-Whitney p value of every row: the normal approximation with the tie and
    continuity corrections (as scipy's mannwhitneyu with method="asymptotic")."""
    n1 = int(np.sum(in_group))
    n = ranks.shape[1]
    n2 = n - n1
    u = np.sum(ranks[:, in_group], axis=1) - n1 * (n1 + 1) / 2.0
    u = np.maximum(u, n1 * n2 - u)
    sd = np.sqrt(n1 * n2 / 12.0 * ((n + 1) - ties / (n * (n - 1))))
    with np.errstate(invalid="ignore", divide="ignore"):
        z = (u - n1 * n2 / 2.0 - 0.5) / sd
    return np.clip(2 * scipy.stats.norm.sf(z), 0.0, 1.0)


def exact_rank_sum_p(ranks, in_groups):
    """Two-sided p value of the rank sum of the samples of each mask of IN_GROUPS under every equally
    likely choice of that many samples (the exact Mann-Whitney test, ties as they are), for one row of
    midranks RANKS; None when the row is not one for it: the most common value holds fewer than
    EXACT_BLOCK_SHARE of the samples, or more than EXACT_OTHERS_MAX differ from it.

    The sum of doubled ranks of a choice is the block's doubled rank times the block members chosen,
    plus the doubled ranks of the others chosen. The others below the block have doubled ranks 2, 4, ...
    (ties aside), those above the same offset by the rank of the block's end. So each side is counted
    alone, by how many of its samples a choice holds and the sum of their ranks within the side (a
    table of m x m^2 counts at most), and the tail of the sum of the two sides is read from the
    cumulative counts of one side: the cost depends on m, not on the number of samples."""
    doubled = np.rint(2 * np.asarray(ranks)).astype(np.int64)
    n = doubled.size
    values, counts = np.unique(doubled, return_counts=True)
    block = int(values[np.argmax(counts)])
    c0 = int(counts.max())
    if n - c0 > EXACT_OTHERS_MAX or c0 < EXACT_BLOCK_SHARE * n:
        return None
    gammaln = scipy.special.gammaln
    end = block + c0 - 1  # the doubled rank of the block's last sample
    # each side: its counts and what each of its samples chosen adds beside its within-side rank
    sides = [(side_counts(doubled[doubled < block]), 0), (side_counts(doubled[doubled > block] - end), end)]
    sides.sort(key=lambda side: side[0].size)  # the smaller table is walked through, the other summed up
    (below, below_offset), (above, above_offset) = sides
    cumulative = np.cumsum(above, axis=1)  # [j, x]: choices of j whose within-side sum is at most x
    totals = cumulative[:, -1]
    i = np.arange(below.shape[0])[:, None, None]
    j = np.arange(above.shape[0])[None, :, None]
    s_below = np.arange(below.shape[1])[None, None, :]
    top = above.shape[1] - 1
    log_ways = gammaln(c0 + 1) - gammaln(n + 1)
    p = []
    for in_group in in_groups:
        chosen = int(np.sum(in_group))
        centre = chosen * (n + 1)  # the doubled rank sum's mean
        observed = abs(int(doubled[in_group].sum()) - centre)
        if observed == 0:
            p.append(1.0)
            continue
        from_block = chosen - i - j
        fits = (from_block >= 0) & (from_block <= c0)
        k = np.where(fits, from_block, 0)
        weight = np.where(fits, np.exp(log_ways + gammaln(chosen + 1) + gammaln(n - chosen + 1)
                                       - gammaln(k + 1) - gammaln(c0 - k + 1)), 0.0)
        rest = centre - (i * below_offset + j * above_offset + from_block * block) - s_below  # left for the sum
        low, high = rest - observed, rest + observed  # extreme: within-side sum above <= low or >= high
        at_most_low = np.where(low >= 0, cumulative[j, np.minimum(np.maximum(low, 0), top)], 0.0)
        below_high = np.where(high >= 1, cumulative[j, np.minimum(np.maximum(high - 1, 0), top)], 0.0)
        tail = at_most_low + totals[j] - below_high
        p.append(float(min(1.0, np.sum(below[:, None, :] * tail * weight))))
    return p


def side_counts(ranks):
    """[i, s]: the number of choices of i of the doubled within-side RANKS whose sum is s."""
    table = np.zeros((ranks.size + 1, int(ranks.sum()) + 1))
    table[0, 0] = 1.0
    held, reach = 0, 0
    for w in np.sort(ranks).tolist():
        table[1:held + 2, w:reach + 1 + w] += table[:held + 1, :reach + 1].copy()
        held, reach = held + 1, reach + w
    return table


def exact_p(ranks, groups, count):
    """For rows where most samples share one value and few differ from it (EXACT_BLOCK_SHARE,
    EXACT_OTHERS_MAX), the exact p value of each row (NaN for the others): two groups, the exact
    Mann-Whitney test; more, the best group against the rest, times the number of groups (Bonferroni
    for picking it)."""
    p = np.full(ranks.shape[0], np.nan)
    masks = [groups == 0] if count == 2 else [groups == g for g in range(count)]
    for k, row in enumerate(ranks):
        each = exact_rank_sum_p(row, masks)
        if each is not None:
            p[k] = each[0] if count == 2 else min(1.0, count * min(each))
    return p


def kruskal_wallis(ranks, ties, groups, count):
    """Kruskal-Wallis p value of every row: H from the rank sums of the groups, corrected for ties,
    against the chi-square distribution with count - 1 degrees of freedom (as scipy's kruskal)."""
    n = ranks.shape[1]
    h = -3.0 * (n + 1) * np.ones(ranks.shape[0])
    for g in range(count):
        members = groups == g
        h += 12.0 / (n * (n + 1)) * np.sum(ranks[:, members], axis=1) ** 2 / np.sum(members)
    with np.errstate(invalid="ignore", divide="ignore"):
        return scipy.stats.chi2.sf(h / (1.0 - ties / (n ** 3 - n)), count - 1)


def two_sides(ranks, groups, count):
    """Per row, the groups split in two sides by their mean rank so that the higher side's AUC
    against the lower one is largest: (lower groups, higher groups, AUC) with at least one group a
    side. Groups that share a property beyond the column's own split (B1-B4 against T1-T4)
    stand apart as sides where no single group does."""
    sizes = np.array([np.sum(groups == g) for g in range(count)], dtype=float)
    sums = np.vstack([np.sum(ranks[:, groups == g], axis=1) for g in range(count)]).T  # rows x groups
    order = np.argsort(sums / sizes, axis=1, kind="stable")
    low_sizes = np.cumsum(sizes[order], axis=1)[:, :-1]
    low_sums = np.cumsum(np.take_along_axis(sums, order, axis=1), axis=1)[:, :-1]
    n = ranks.shape[1]
    high_sizes = n - low_sizes
    high_sums = n * (n + 1) / 2.0 - low_sums
    areas = (high_sums - high_sizes * (high_sizes + 1) / 2.0) / (high_sizes * low_sizes)
    cuts = np.argmax(areas, axis=1) + 1
    return [(order[k, :cuts[k]].tolist(), order[k, cuts[k]:].tolist(), float(areas[k, cuts[k] - 1]))
            for k in range(ranks.shape[0])]


def signed_look(values, groups, names):
    """Per row: AUC (at least 0.5), its group, 'higher' or 'lower', p value, reading.

    Two groups: Mann-Whitney, normal approximation with the tie and continuity corrections (the same
    for every row, so that one component's p value never depends on another's ties). More groups:
    Kruskal-Wallis, and the group that stands furthest from the rest."""
    constant = constant_rows(values)
    ranks, ties = row_ranks(values)
    if len(names) == 2:
        p = mann_whitney(ranks, ties, groups == 0)
    else:
        p = kruskal_wallis(ranks, ties, groups, len(names))
    exact = exact_p(ranks, groups, len(names))
    p = np.where(np.isnan(exact), p, exact)
    p = np.where(constant | ~np.isfinite(p), 1.0, p)
    areas = np.vstack([aucs(ranks, groups == g) for g in range(len(names))])  # groups x K
    far = np.maximum(areas, 1 - areas)
    best = np.argmax(far, axis=0) if len(names) > 2 else np.where(areas[0] >= 0.5, 0, 1)
    sides = two_sides(ranks, groups, len(names)) if len(names) > 3 else None
    looks = []
    for k in range(values.shape[0]):
        g = best[k]
        area = far[g, k]
        direction = "higher" if areas[g, k] >= 0.5 else "lower"
        if len(names) == 2:
            reading = "%s higher than %s (AUC %.3f)" % (names[g], names[1 - g], area)
        else:
            reading = "differs between the %d groups; %s %s than the rest (AUC %.3f)" % (
                len(names), names[g], direction, area)
            if sides is not None:
                low, high, split = sides[k]
                if min(len(low), len(high)) >= 2 and split >= area + SIDES_GAIN:
                    reading += "; in two sides, %s lower than %s (AUC %.3f)" % (
                        ", ".join(names[i] for i in sorted(low)), ", ".join(names[i] for i in sorted(high)), split)
        looks.append({"auc": float(area), "group": names[g], "direction": direction, "p_value": float(p[k]),
                      "reading": reading})
    return looks


def activity_look(values, groups, names):
    """The signed look on |factor value|: the group a component is active in, whatever the sign.
    Active (or inactive) only where at least ACTIVE_ZEROS of the other samples (of the group's) are
    0; elsewhere its |factor value| is larger (smaller) in the group."""
    looks = signed_look(np.abs(values), groups, names)
    rest = "other group" if len(names) == 2 else "rest"
    for k, look in enumerate(looks):
        in_group = groups == names.index(look["group"])
        higher = look["direction"] == "higher"
        zeros = np.mean(values[k, ~in_group if higher else in_group] == 0)
        if zeros >= ACTIVE_ZEROS:
            look["direction"] = "active" if higher else "inactive"
            look["reading"] = "%s in %s: |factor value| %s than in the %s (AUC %.3f)" % (
                look["direction"], look["group"], "higher" if higher else "lower", rest, look["auc"])
        else:
            look["direction"] = "larger" if higher else "smaller"
            look["reading"] = "|factor value| %s in %s than in the %s (AUC %.3f)" % (
                look["direction"], look["group"], rest, look["auc"])
    return looks


def group_figures(values, groups, names):
    """The signed look, and for rows with zeros and values of both signs the |value| look; the
    stronger counts, with its p value times LOOKS."""
    signed = signed_look(values, groups, names)
    # "active" means nonzero: only a component with some samples switched off (0) and values of
    # both signs among the others gets the second look
    two_looks = np.any(values > 0, axis=1) & np.any(values < 0, axis=1) & np.any(values == 0, axis=1)
    active = iter(activity_look(values[two_looks], groups, names))
    figures = []
    for k, s in enumerate(signed):
        if not two_looks[k]:
            figures.append(s)
            continue
        a = next(active)
        chosen = a if (a["p_value"], -a["auc"]) < (s["p_value"], -s["auc"]) else s
        chosen["p_value"] = min(1.0, LOOKS * chosen["p_value"])
        figures.append(chosen)
    return figures


def numeric_figures(values, numbers, name):
    """Spearman's correlation of every row with NUMBERS: Pearson's of the ranks, p from Student's t
    with n - 2 degrees of freedom (as scipy's spearmanr)."""
    n = values.shape[1]
    ranks = row_ranks(values)[0]
    ranked = row_ranks(np.atleast_2d(numbers))[0][0]
    a = ranks - ranks.mean(axis=1, keepdims=True)
    b = ranked - ranked.mean()
    with np.errstate(invalid="ignore", divide="ignore"):
        rho = np.clip(a @ b / np.sqrt(np.sum(a ** 2, axis=1) * np.sum(b ** 2)), -1.0, 1.0)
        t = rho * np.sqrt((n - 2) / np.maximum(1 - rho ** 2, 1e-300))
        p = 2 * scipy.stats.t.sf(np.abs(t), n - 2)
    figures = []
    for k in range(values.shape[0]):
        if not np.isfinite(rho[k]):
            figures.append({"rho": float("nan"), "p_value": 1.0, "reading": "n/a: values all equal"})
        else:
            figures.append({"rho": float(rho[k]), "p_value": float(p[k]),
                            "reading": "%s with %s (Spearman %.3f)" % ("rises" if rho[k] >= 0 else "falls", name,
                                                                      rho[k])})
    return figures


# One component's figures (VALUES a single row), as the tests look at them.


def signed_figure(values, groups, names):
    return signed_look(np.atleast_2d(values), groups, names)[0]


def group_figure(values, groups, names):
    return group_figures(np.atleast_2d(values), groups, names)[0]


def numeric_figure(values, numbers, name):
    return numeric_figures(np.atleast_2d(values), numbers, name)[0]


def adjust(p_values):
    """Benjamini-Hochberg adjusted p values, in the order given."""
    p = np.asarray(p_values, dtype=float)
    if p.size == 0:
        return p
    order = np.argsort(p, kind="stable")
    ranked = p[order] * p.size / np.arange(1, p.size + 1)
    ranked = np.minimum.accumulate(ranked[::-1])[::-1]
    adjusted = np.empty_like(p)
    adjusted[order] = np.minimum(ranked, 1.0)
    return adjusted


def strength(row):
    if row["kind"] == "numeric":
        return abs(row["rho"]) if np.isfinite(row["rho"]) else 0.0
    return 2 * row["auc"] - 1


def associations(factors, components, annotations):
    """One row per component and usable column, sorted by adjusted p value, then strength.

    FACTORS: K x N factor values, the samples in the order the annotations were matched to."""
    rows = []
    factors = np.asarray(factors, dtype=float)
    if factors.shape[0] == 0:
        return rows
    for column in annotations.columns:
        if column.kind == "skipped":
            continue
        if column.kind == "groups":
            present = column.values >= 0
        else:
            present = ~np.isnan(column.values)
        values = np.nan_to_num(factors[:, present])
        if column.kind == "numeric":
            kind, figures = "numeric", numeric_figures(values, column.values[present], column.name)
        else:
            kind = "two groups" if len(column.groups) == 2 else "groups"
            figures = group_figures(values, column.values[present], column.groups)
        for component, figure in zip(components, figures):
            row = {"component": component, "annotation": column.name, "kind": kind,
                   "samples": int(np.sum(present)), "auc": float("nan"), "group": "", "direction": "",
                   "rho": float("nan")}
            row.update(figure)
            rows.append(row)
    for row, q in zip(rows, adjust([r["p_value"] for r in rows])):
        row["p_adjusted"] = float(q)
    rows.sort(key=lambda r: (r["p_adjusted"], r["p_value"], -strength(r)))
    return rows


def number_text(value, digits="%.4g"):
    return "n/a" if value is None or not np.isfinite(value) else digits % value


def association_lines(rows):
    """associations.tsv: a header and one line per row."""
    yield "\t".join(ASSOCIATION_COLUMNS)
    for r in rows:
        yield tsv_line([str(r["component"]), r["annotation"], r["kind"], "%d" % r["samples"],
                         number_text(r["auc"]), r["group"] or "n/a", r["direction"] or "n/a", number_text(r["rho"]),
                         number_text(r["p_value"], "%.3g"), number_text(r["p_adjusted"], "%.3g"), r["reading"]])


def strongest_by_component(rows):
    """The first (strongest) row of every component."""
    best = {}
    for r in rows:
        best.setdefault(r["component"], r)
    return best
