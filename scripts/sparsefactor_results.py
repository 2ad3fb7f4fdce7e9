"""The one reader of the program's result sets, and what the scripts say about each component."""
import os
import re
import zlib

import numpy as np

from sparsefactor_tables import MATRIX_SEPARATORS, UserError, centred_sum_of_squares, file_crc32, read_names

RESULT_NAMES = ("LAM", "Z", "EX", "EXX", "O", "PSI")
SPARSE_FORM_MIN = 0.5  # a side whose sparse weight Z(0,k) or O(0,k) is above this is sparse
# Two components cancel when their cross term removes more than this share of their own variance.
CANCEL_SHARE = 0.5
# Factor values are of order 1 under the model's prior; far beyond that a component is out of scale.
FACTOR_SCALE_MAX = 1e3
FEW_ENTRIES = 3  # a component with fewer genes or samples than this is noted


SET_RECORD = "result_set"  # the record of a set: "result_set" + suffix, beside its six files
SET_RECORD_HEADER = "sparsefactor result set"
RUN_FILES = ("mu", "seed", "command.txt")


def file_digest(path):
    """(size, zlib CRC-32) of a file as the program records them, or None when it is not there."""
    try:
        return file_crc32(path)
    except FileNotFoundError:
        return None
    except OSError as err:
        raise UserError("cannot read %s: %s" % (path, err.strerror or err))


def read_set_record(outdir, suffix):
    """The record of the set with SUFFIX: {"state", "run", "digests": {name: (size, crc)}}, or None.

    A file that is not such a record reads as a record of the state "unreadable".
    """
    path = os.path.join(outdir, SET_RECORD + suffix)
    try:
        with open(path, "rb") as handle:
            lines = handle.read().decode("utf-8", "replace").split("\n")
    except FileNotFoundError:
        return None
    except OSError as err:
        raise UserError("cannot read %s: %s" % (path, err.strerror or err))
    record = {"state": "unreadable", "run": "", "digests": {}}
    if lines[0] != SET_RECORD_HEADER:
        return record
    for line in lines[1:]:
        fields = line.split("\t")
        if len(fields) == 2 and fields[0] in ("state", "run"):
            record[fields[0]] = fields[1]
        elif len(fields) == 3 and fields[1].isdigit() and fields[2].isdigit():
            record["digests"][fields[0]] = (int(fields[1]), int(fields[2]))
    return record


def set_status(outdir, suffix):
    """How the set with SUFFIX stands: (status, detail).

    "whole" (its record is whole and every file matches it), "earlier run" (whole, but mu, seed or
    command.txt are no longer those of the run that wrote it), "no record" (all six files, no
    record: a directory written before records were), "not whole" (the detail names the file:
    a run stopped part-way through the set, a full disk, a later run that got part of the way),
    or "absent".
    """
    record = read_set_record(outdir, suffix)
    present = [os.path.isfile(os.path.join(outdir, n + suffix)) for n in RESULT_NAMES]
    name = SET_RECORD + suffix
    if record is None:
        return ("no record", "") if all(present) else ("absent", "")
    if record["state"] != "whole":
        return "not whole", ("its record %s says it is %s (a run stopped or failed part-way through the set)"
                            % (name, record["state"]))
    for member in RESULT_NAMES:
        path = os.path.join(outdir, member + suffix)
        want = record["digests"].get(member)
        if not os.path.isfile(path):
            return "not whole", "%s%s is missing" % (member, suffix)
        # The size first: a file of another size is not the one recorded, and needs no reading.
        got = (os.path.getsize(path), None) if want is None or os.path.getsize(path) != want[0] \
            else file_digest(path)
        if want != got:
            return "not whole", ("%s%s does not match its record %s (%s; the record says %s)"
                                 % (member, suffix, name,
                                    "%d bytes" % got[0] if got[1] is None else "%d bytes, CRC-32 %d" % got,
                                    "nothing" if want is None else "%d bytes, CRC-32 %d" % want))
    for run_file in RUN_FILES:
        if record["digests"].get(run_file) != file_digest(os.path.join(outdir, run_file)):
            return "earlier run", ("%s in %s is no longer the one of the run that wrote it (%s)"
                                   % (run_file, outdir, record["run"] or "run unknown"))
    return "whole", ""


def set_name(suffix):
    return "final result set" if suffix == "" else "snapshot of iteration %s" % suffix[1:]


def find_result_set(outdir):
    """Return (suffix, description) of the set to read: the final set, else the newest snapshot.

    Only a whole set of the directory's run is read without a word: the final one, else the newest
    snapshot. Without one, a whole set of an earlier run is read, and then a set without a record
    (written before the program wrote records), each with a description that says so; a set that
    is not whole is never read. Raises UserError when there is nothing to read.
    """
    if not os.path.isdir(outdir):
        raise UserError("no such directory: %s" % outdir)
    iterations = set()
    for name in os.listdir(outdir):
        match = re.fullmatch(r"(?:LAM|%s)_(\d+)" % SET_RECORD, name)
        if match:
            iterations.add(int(match.group(1)))
    candidates = [""] + ["_%d" % it for it in sorted(iterations, reverse=True)]
    status = {}  # each set is checked (its files read) only when the choice comes to it

    def status_of(suffix):
        if suffix not in status:
            status[suffix] = set_status(outdir, suffix)
        return status[suffix]

    final_status, final_detail = status_of("")
    why_not_final = {
        "absent": "no final result set",
        "not whole": "the final result set is not whole: " + final_detail,
        "earlier run": "the final result set is of an earlier run: " + final_detail,
        "no record": "the final result set has no record",
    }

    def description(suffix, note):
        words = set_name(suffix)
        notes = [why_not_final[final_status]] if suffix and final_status != "whole" else []
        if note:
            notes.append(note)
        return words + ("" if not notes else " (%s)" % "; ".join(notes))

    for wanted, note in (("whole", ""),
                         ("earlier run", "a set of an earlier run: %s"),
                         ("no record", "no record of the set: it was written by an earlier version "
                                       "of sparsefactor, so its files cannot be checked to come from one run")):
        for suffix in candidates:
            if status_of(suffix)[0] == wanted:
                return suffix, description(suffix, note % status[suffix][1] if "%s" in note else note)
    broken = [(suffix, status[suffix][1]) for suffix in candidates if status[suffix][0] == "not whole"]
    if broken:
        raise UserError("no whole result set in %s: %s" % (outdir, broken[0][1]))
    raise UserError("no result set in %s (neither LAM, Z, EX, EXX, O, PSI "
                    "nor a complete snapshot such as LAM_200)" % outdir)


def load_matrix(path, want=None):
    """A result matrix as a 2-D array; a file holding only a line end gives None.

    With WANT, the (size, CRC-32) of its record, the bytes read must match it.
    """
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as err:
        raise UserError("cannot read %s: %s" % (path, err.strerror or err))
    if want is not None and (len(data), zlib.crc32(data)) != tuple(want):
        raise UserError("%s changed while it was read (it no longer matches its record)" % path)
    try:
        text = data.decode("ascii")
        if not text.strip():
            return None
        return np.loadtxt(text.splitlines(), ndmin=2)
    except (UnicodeDecodeError, ValueError) as err:
        raise UserError("cannot read %s: %s" % (path, err))


def load_result_set(outdir, suffix):
    """The six matrices with their documented shapes, also when K = 0.

    When the set has a record, every file read must match it.
    """
    record = read_set_record(outdir, suffix)
    digests = record["digests"] if record is not None and record["state"] == "whole" else {}
    raw = {n: load_matrix(os.path.join(outdir, n + suffix), digests.get(n)) for n in RESULT_NAMES}
    if raw["PSI"] is None:
        raise UserError("PSI%s in %s is empty" % (suffix, outdir))
    genes = raw["PSI"].shape[0]
    k = 0 if raw["Z"] is None else raw["Z"].shape[1]
    empty_shapes = {"LAM": (genes, 0), "Z": (2, 0), "EX": (0, 0), "EXX": (0, 0), "O": (2, 0)}
    res = {n: (np.zeros(empty_shapes[n]) if m is None else m) for n, m in raw.items()}
    expected = {"LAM": (genes, k), "Z": (2, k), "EX": (k, None), "EXX": (k, k), "O": (2, k)}
    for name, (rows, cols) in expected.items():
        shape = res[name].shape
        if shape[0] != rows or (cols is not None and shape[1] != cols):
            raise UserError("%s%s has shape %d x %d, expected %d x %s (G = %d from PSI, K = %d from Z)"
                            % (name, suffix, shape[0], shape[1], rows,
                               "N" if cols is None else cols, genes, k))
    return res


def read_results(outdir):
    """(result set, description of which set it is) of a run's output directory."""
    suffix, description = find_result_set(outdir)
    return load_result_set(outdir, suffix), description


def read_report(path):
    """Iterations, K and per-component count rows from a saved progress report."""
    try:
        with open(path) as handle:
            lines = handle.read().splitlines()
    except OSError as err:
        raise UserError("cannot read report %s: %s" % (path, err.strerror or err))
    blocks, current = [], None
    for i, line in enumerate(lines):
        if line.startswith("Iteration."):
            current = {"it": int(line.split()[-1])}
        elif current is not None and line.startswith("Number of components."):
            current["K"] = int(line.split()[-1])
        elif current is not None and line.startswith("Number of genes in each loading") and i + 1 < len(lines):
            current["genes"] = [float(v) for v in lines[i + 1].split()]
        elif current is not None and line.startswith("Number of samples in each factor") and i + 1 < len(lines):
            current["samples"] = [float(v) for v in lines[i + 1].split()]
            if "K" in current and "genes" in current:
                blocks.append(current)
            current = None
    return blocks


def add_run_options(parser, data_use, run_separator=False):
    """--genes, --samples, --data and --sep: the names and the expression file of a run, as every script that
    reads one takes them. DATA_USE: what the script reads the data for. RUN_SEPARATOR: without --sep the
    script takes the run's own (else tab)."""
    parser.add_argument("--genes", help="gene names, one per line in the order of the expression file's lines")
    parser.add_argument("--samples", help="sample names, one per line in the order of its fields")
    parser.add_argument("--data", help="the expression file of the run (plain or gzip), %s" % data_use)
    parser.add_argument("--sep", choices=sorted(MATRIX_SEPARATORS), default=None if run_separator else "tab",
                        help="field separator of the expression file (default %s)"
                        % ("the run's own --sep, else tab" if run_separator else "tab"))


def names_or_numbers(path, count, what):
    """Names from a file of one name per line, or the 1-based line numbers without one."""
    if path is None:
        return [str(i + 1) for i in range(count)]
    return read_names(path, count, what)


def readable_scale(lam, ex):
    """LAM and EX rescaled per component so that each factor row has root-mean-square 1.

    A component is defined only up to LAM[:, k] * c with EX[k, :] / c; the fit leaves c free, so
    factor values of 1e5 beside loadings of 1e-6 are common. Dividing EX[k, :] by its
    root-mean-square and multiplying LAM[:, k] by the same number leaves every product
    LAM[g, k] * EX[k, n], and so the fit, unchanged. A row of zeros or non-finite values is kept.
    """
    lam = np.array(lam, dtype=float, copy=True)
    ex = np.array(ex, dtype=float, copy=True)
    if ex.shape[0] == 0:
        return lam, ex
    with np.errstate(over="ignore", invalid="ignore"):
        rms = np.sqrt(np.mean(ex ** 2, axis=1))
    usable = np.isfinite(rms) & (rms > 0)
    scale = np.where(usable, rms, 1.0)
    return lam * scale[np.newaxis, :], ex / scale[:, np.newaxis]


def nonzero_counts(matrix, axis):
    """Entries that are neither 0 nor NaN, counted along the given axis."""
    return np.sum((matrix != 0) & ~np.isnan(matrix), axis=axis)


def variance_shares(lam, ex, centred_total):
    """||LAM[:,k] EX[k,:]||_F^2 / ||Y_centred||_F^2 for every k (rank one: a product of two norms)."""
    return np.sum(lam ** 2, axis=0) * np.sum(ex ** 2, axis=1) / centred_total


def check_data_shape(path, shape, genes, samples):
    """Refuses data of PATH whose SHAPE (G, N) is not that of the results (SAMPLES None: not known)."""
    if shape[0] != genes or (samples is not None and shape[1] != samples):
        raise UserError("%s is %d x %d but the results are for %d genes x %s samples"
                        % (path, shape[0], shape[1], genes, "?" if samples is None else samples))


def data_shares(res, path, sep):
    """Every component's share of the centred data's variance, the data read from PATH with the separator
    word SEP (tab or space)."""
    genes, k = res["LAM"].shape
    data_genes, data_samples, total = centred_sum_of_squares(path, sep)
    check_data_shape(path, (data_genes, data_samples), genes, res["EX"].shape[1] if k else None)
    return shares_of_total(res, total)


def shares_of_total(res, total):
    """Every component's share of a centred data's variance TOTAL (centred_square_total); not a number
    when the data do not vary."""
    k = res["LAM"].shape[1]
    return variance_shares(res["LAM"], res["EX"], total) if total > 0 else np.full(k, np.nan)


def form_word(z_sparse, o_sparse):
    """bicluster (sparse on both sides), or which side is dense: dense-genes, dense-samples, dense."""
    genes_sparse, samples_sparse = z_sparse > SPARSE_FORM_MIN, o_sparse > SPARSE_FORM_MIN
    if genes_sparse and samples_sparse:
        return "bicluster"
    if samples_sparse:
        return "dense-genes"
    if genes_sparse:
        return "dense-samples"
    return "dense"


def cancelling_pairs(lam, ex):
    """Pairs (j, k) whose rank-one terms largely cancel: LAM_j EX_j + LAM_k EX_k is much smaller than each."""
    lam, ex = np.nan_to_num(lam), np.nan_to_num(ex)
    own = np.sum(lam ** 2, axis=0) * np.sum(ex ** 2, axis=1)
    cross = 2 * (lam.T @ lam) * (ex @ ex.T)
    pairs = []
    for j in range(lam.shape[1]):
        for k in range(j + 1, lam.shape[1]):
            if -cross[j, k] > CANCEL_SHARE * (own[j] + own[k]) > 0:
                pairs.append((j, k))
    return pairs


def component_notes(res, shares):
    """A list of notes for every component: cancellation, scale, size, non-finite values."""
    lam, ex = res["LAM"], res["EX"]
    k = lam.shape[1]
    notes = [[] for _ in range(k)]
    for j, other in cancelling_pairs(lam, ex):
        notes[j].append("cancels component %d" % other)
        notes[other].append("cancels component %d" % j)
    genes, samples = nonzero_counts(lam, axis=0), nonzero_counts(ex, axis=1)
    for c in range(k):
        finite = ex[c][np.isfinite(ex[c])]
        largest = np.max(np.abs(finite)) if finite.size else 0.0
        if largest > FACTOR_SCALE_MAX:
            notes[c].append("factor values out of scale (largest |value| %.3g)" % largest)
        if genes[c] < FEW_ENTRIES or samples[c] < FEW_ENTRIES:
            notes[c].append("fewer than %d genes or samples" % FEW_ENTRIES)
        if not (np.all(np.isfinite(lam[:, c])) and np.all(np.isfinite(ex[c]))):
            notes[c].append("non-finite values")
        if shares is not None and shares[c] > 1:
            notes[c].append("share above 1: more than the data's variance")
    return notes


def ranked(values):
    """Indices of the nonzero entries by decreasing |value|, earlier entries first on ties."""
    nonzero = np.flatnonzero((values != 0) & ~np.isnan(values))
    return nonzero[np.argsort(-np.abs(values[nonzero]), kind="stable")]


def summarise(res, shares, gene_names, top):
    """One dict per component, as components.tsv and plot-results show it."""
    genes, samples = nonzero_counts(res["LAM"], axis=0), nonzero_counts(res["EX"], axis=1)
    notes = component_notes(res, shares)
    rows = []
    for c in range(res["LAM"].shape[1]):
        z, o = res["Z"][0, c], res["O"][0, c]
        rows.append({"component": c, "genes": int(genes[c]), "samples": int(samples[c]),
                     "Z_sparse": z, "O_sparse": o, "form": form_word(z, o),
                     "var_share": None if shares is None else shares[c],
                     "top_genes": [gene_names[g] for g in ranked(res["LAM"][:, c])[:top]],
                     "notes": notes[c]})
    return rows


def total_share_words(shares):
    """The line that sums the shares up, with a word when they add up to more than the data holds."""
    total = np.sum(shares)
    line = "all components together: %.6g of the centred data's variance" % total
    if total > 1:
        line += (" (above 1: components overlap or cancel each other, so their shares do not add up;"
                 " see the notes)")
    return line


def best_gene_count(words):
    """The gene count of largest frequency in a gene_counts field ('2000:0.8,500:1'), the larger on ties,
    as the consensus picks it; None when the field does not say (empty, or written otherwise)."""
    try:
        pairs = [(float(share), int(count)) for count, share in (part.split(":") for part in words.split(","))]
    except ValueError:
        return None
    return max(pairs)[1]
