"""One self-contained HTML page of a run or a consensus: its components, their genes and samples.

The page holds everything it shows (data as JSON, heatmaps as PNG images, the
script that draws the plots, the styles), so it opens from any folder, on any
machine, without a network. Links point to the TSV files beside it.
"""
import base64
import collections
import html
import io
import json
import os
import re

import numpy as np

import sparsefactor_annotations as annotations_module
import sparsefactor_results as results
import sparsefactor_tables as tables
from sparsefactor_tables import UserError

TOP_GENES_SHOWN = 20  # bars of the top-genes picture
TOP_GENES_LISTED = 10  # names in the component table
SEARCHED_GENES = 1000  # genes of a component that the page's search finds it by, the strongest
HEATMAP_GENES = 40  # rows of a component's heatmap: its genes of largest |loading|
HEATMAP_CLIP = 2.5  # heatmap colours saturate at this many standard deviations of a gene
HEATMAP_LEVELS = 21  # colours of the heatmap scale; odd, so that 0 has its own colour
FACTOR_DIGITS = "%.4g"  # factor values and loadings on the page: 4 significant digits
ASSOCIATIONS_SHOWN = 25  # rows of the association table before "show all"
SCRIPT_FILE = "sparsefactor_report.js"
REPORT_FILE = "report.html"

FORM_WORDS = {
    "bicluster": "a gene set active in a sample group",
    "dense-samples": "a gene set across all samples",
    "dense-genes": "a sample group, across many genes",
    "dense": "a broad pattern across genes and samples",
}
FEW_WORDS = "fewer than %d genes or samples" % results.FEW_ENTRIES


# ---------------------------------------------------------------- finding inputs


def read_text(path):
    try:
        with open(path, encoding=tables.TEXT_ENCODING, errors=tables.TEXT_ERRORS) as handle:
            return handle.read()
    except OSError:
        return None


def run_option(run_dir, option):
    """The value of OPTION in the command line of the run's command.txt (the last one, as the program takes
    it), or None."""
    text = read_text(os.path.join(run_dir, "command.txt"))
    if not text:
        return None
    words = text.split("\n", 1)[0].split()
    value = None
    for i, word in enumerate(words[:-1]):
        if word == option:
            value = words[i + 1]
    return value


def run_separator(run_dir):
    """The separator word the run read its expression file with: its --sep, else tab."""
    word = run_option(run_dir, "--sep")
    return word if word in tables.MATRIX_SEPARATORS else "tab"


def run_input_path(run_dir):
    """The expression file named by --y in the run's command.txt, when it can still be found. A
    relative path is first looked for beside the run's directory (where the program was started for
    `--out results`, and for every replicate of a consensus), then in it, then from here; a file
    whose first line does not hold the run's samples is another table and passed over."""
    path = run_option(run_dir, "--y")
    if path is None:
        return None
    candidates = [path] if os.path.isabs(path) else [os.path.join(run_dir, os.pardir, path),
                                                      os.path.join(run_dir, path), path]
    samples = samples_in_command(run_dir)
    for candidate in candidates:
        if os.path.isfile(candidate) and (samples is None or first_line_fields(candidate, run_dir) == samples):
            return os.path.normpath(candidate)
    return None


def first_line_fields(path, run_dir):
    """Fields of the first line of the run's expression file PATH as the program reads it (gzip or
    not, by the run's separator), or None when it cannot be read."""
    try:
        with open(path, "rb") as handle:
            for number, line in tables.text_lines(handle, path, tables.MAX_LINE_BYTES, False):
                if number is None:  # no line at all
                    return None
                return len(tables.matrix_fields(line, tables.MATRIX_SEPARATORS[run_separator(run_dir)]))
    except (OSError, UserError):
        return None
    return None


def samples_in_command(run_dir):
    """N from command.txt ("Y_TMP has dimension of G by N"), the one place a K = 0 run keeps it."""
    text = read_text(os.path.join(run_dir, "command.txt")) or ""
    match = re.search(r"dimension of (\d+) by (\d+)", text)
    return int(match.group(2)) if match else None


def prepared_beside(expression, notes=None):
    """genes.txt, samples.txt and prepare.txt of the prepare output that holds EXPRESSION, when it is
    one complete output (as prepare.txt records it); else nothing, with the reason added to NOTES."""
    folder = os.path.dirname(expression) or "."
    if not os.path.isfile(os.path.join(folder, tables.PREPARED_RECORD)):
        if notes is not None and any(os.path.exists(os.path.join(folder, n)) for n in ("genes.txt", "samples.txt")):
            notes.append("names not taken from %s: it holds no %s, so its files are no complete output of prepare"
                         % (folder, tables.PREPARED_RECORD))
        return {}
    try:
        prepared = tables.read_prepared(folder)
    except UserError as err:
        if notes is not None:
            notes.append("names not taken from %s: %s" % (folder, err))
        return {}
    if os.path.realpath(prepared.expression) != os.path.realpath(expression):
        return {}
    return {"genes.txt": prepared.genes, "samples.txt": prepared.samples, "prepare.txt": prepared.record}


RunNames = collections.namedtuple("RunNames", "expression found gene_file sample_file genes samples notes unnamed")


def names_that_fit(path, count, what):
    """The names of PATH when it holds exactly COUNT of them, else None."""
    try:
        return tables.read_names(path, count, what)
    except UserError:
        return None


def side_names(given, beside, count, what, unit, notes):
    """(names, the file they come from or None) of the genes or the samples of a run: from GIVEN (the user's
    file, which must hold COUNT names), else from BESIDE (prepare's file) when it holds COUNT names, else
    their 1-based numbers; no names when COUNT is not known."""
    if count is None:
        return [], given or beside
    if given:
        return results.names_or_numbers(given, count, what), given
    if beside:
        names = names_that_fit(beside, count, what)
        if names is not None:
            return names, beside
        notes.append("%s does not hold %d names: %s are named by their %s numbers" % (beside, count, what, unit))
    return results.names_or_numbers(None, count, what), None


def run_names(run_dir, genes, samples, data=None, gene_file=None, sample_file=None):
    """How the GENES genes and SAMPLES samples (None: not known) of the run in RUN_DIR are named.

    Names come from GENE_FILE and SAMPLE_FILE, else from prepare's genes.txt and samples.txt beside the
    run's expression file (DATA, or the --y of its command.txt), else numbers (see side_names). A RunNames
    record: the expression file (or None), what prepare left beside it, the name files used (None where
    numbered), the gene and sample names, the notes on files found but not used, and the note that says
    which names are numbers (or None)."""
    expression = data or run_input_path(run_dir)
    notes = []
    found = prepared_beside(expression, notes) if expression else {}
    gene_names, gene_file = side_names(gene_file, found.get("genes.txt"), genes, "genes", "line", notes)
    sample_names, sample_file = side_names(sample_file, found.get("samples.txt"), samples, "samples", "field",
                                           notes)
    missing = [w for w, f in (("gene names", gene_file), ("sample names", sample_file)) if not f]
    unnamed = None if not missing else ("no %s found: they are named by their line or field numbers in the "
                                        "expression file (give --genes and --samples)" % " and ".join(missing))
    return RunNames(expression, found, gene_file, sample_file, gene_names, sample_names, notes, unnamed)


def read_data(path, genes, samples, sep="tab"):
    """The expression matrix of the run, G x N, read by the program's own rules with the separator word SEP."""
    data, _ = tables.read_matrix(path, sep)
    results.check_data_shape(path, data.shape, genes, samples)
    return data


# ---------------------------------------------------------------- the report's contents


def rounded(values):
    return [None if not np.isfinite(v) else float(FACTOR_DIGITS % v) for v in np.asarray(values, dtype=float)]


def palette():
    """HEATMAP_LEVELS colours from blue (low) through white to red (high)."""
    import matplotlib.cm  # the colour map only; nothing is drawn with matplotlib here
    colours = matplotlib.colormaps["RdBu_r"](np.linspace(0, 1, HEATMAP_LEVELS))[:, :3]
    return (np.round(colours * 255)).astype(np.uint8)


def png_base64(levels):
    """A palette PNG of an array of colour indices, as base64 text."""
    from PIL import Image
    image = Image.fromarray(levels.astype(np.uint8), mode="P")
    image.putpalette(palette().ravel().tolist())
    buffer = io.BytesIO()
    image.save(buffer, format="PNG", optimize=True)
    return base64.b64encode(buffer.getvalue()).decode("ascii")


def heatmap(data_rows, loadings, factor):
    """The data of a component's strongest genes (rows by loading) x all samples (by factor value).

    DATA_ROWS: the genes' data, one row per gene, in the order of LOADINGS."""
    gene_order = np.argsort(-np.asarray(loadings), kind="stable")
    sample_order = np.argsort(np.nan_to_num(factor), kind="stable")
    rows = np.asarray(data_rows, dtype=float)[gene_order][:, sample_order]
    z, _ = tables.scale_rows(rows)  # each gene at mean 0 and variance 1, as prepare scales it
    step = 2 * HEATMAP_CLIP / (HEATMAP_LEVELS - 1)
    levels = np.clip(np.round(z / step) + (HEATMAP_LEVELS - 1) / 2, 0, HEATMAP_LEVELS - 1)
    return gene_order, png_base64(levels)


def component_record(number, words, gene_names, loadings, factor, data_index, data):
    """What the page shows of one component. LOADINGS: {gene name: loading} of its nonzero genes."""
    ranked = sorted(loadings.items(), key=lambda item: -abs(item[1]))
    record = dict(words)
    record["id"] = number
    record["top"] = [[g, float(FACTOR_DIGITS % v)] for g, v in ranked[:TOP_GENES_SHOWN]]
    record["ranked"] = [g for g, _ in ranked]  # every gene, for the search (gene_lists makes it numbers)
    record["factor"] = rounded(factor)
    record["heatmap"] = None
    if data is not None:
        shown = [(g, v) for g, v in ranked if g in data_index][:HEATMAP_GENES]
        if shown:
            order, image = heatmap(data[[data_index[g] for g, _ in shown]], [v for _, v in shown], factor)
            record["heatmap"] = {"png": image, "genes": [shown[i][0] for i in order],
                                 "loadings": [float(FACTOR_DIGITS % shown[i][1]) for i in order]}
    return record


def share_text(value):
    return "n/a" if value is None or not np.isfinite(value) else "%.3g" % value


def read_progress(run_dir):
    path = os.path.join(run_dir, "report.txt")
    if not os.path.isfile(path):
        return None
    blocks = results.read_report(path)
    return {"it": [b["it"] for b in blocks], "K": [b["K"] for b in blocks]} if blocks else None


def run_seconds(run_dir, suffix):
    """Seconds from command.txt (written at the start) to the result set's last file."""
    try:
        start = os.path.getmtime(os.path.join(run_dir, "command.txt"))
        end = max(os.path.getmtime(os.path.join(run_dir, n + suffix)) for n in results.RESULT_NAMES)
    except OSError:
        return None
    return max(end - start, 0.0)


def load_run(run_dir, options):
    """The page's contents for one run's output directory."""
    suffix, description = results.find_result_set(run_dir)
    res = results.load_result_set(run_dir, suffix)
    genes, k = res["LAM"].shape
    samples = res["EX"].shape[1] if k else samples_in_command(run_dir)
    named = run_names(run_dir, genes, samples, options.data, options.genes, options.samples)
    expression, found, gene_names, sample_names = named.expression, named.found, named.genes, named.samples
    notes = named.notes + ([named.unnamed] if named.unnamed else [])
    data = None
    if expression and samples is not None:
        data = read_data(expression, genes, samples, options.sep or run_separator(run_dir))
    elif expression is None:
        notes.append("no expression file found: no heatmaps and no variance shares (give --data)")
    shares = None
    if data is not None:  # the shares components and plot-results give, from the matrix read once
        shares = results.shares_of_total(res, tables.centred_square_total(data))
    summary = results.summarise(res, shares, gene_names, TOP_GENES_LISTED)
    lam, ex = results.readable_scale(res["LAM"], res["EX"])
    data_index = {g: i for i, g in enumerate(gene_names)}
    components = []
    for row in summary:
        c = row["component"]
        words = {"form": row["form"], "words": FORM_WORDS.get(row["form"], row["form"]),
                 "genes": row["genes"], "samples": row["samples"], "share": share_text(row["var_share"]),
                 "frequency": None, "stability": None, "notes": row["notes"],
                 "small": row["genes"] < results.FEW_ENTRIES or row["samples"] < results.FEW_ENTRIES,
                 "unstable": False}
        loadings = {gene_names[g]: lam[g, c] for g in results.ranked(lam[:, c])}
        components.append(component_record(c, words, gene_names, loadings, ex[c], data_index, data))
    progress = read_progress(run_dir)
    seconds = run_seconds(run_dir, suffix)
    iterations = int(suffix[1:]) if suffix else (progress["it"][-1] if progress else None)
    facts = [["data", "%d genes x %s samples%s" % (genes, "?" if samples is None else samples,
                                                   ", from %s" % expression if expression else "")],
             ["result set", description],
             ["iterations", "n/a" if iterations is None else
              ("%d (the last progress report)" % iterations if not suffix else "%d" % iterations)],
             ["components", "%d at the end (K)" % k]]
    if seconds is not None:
        facts.append(["time", "%.1f s (from command.txt to the last result file)" % seconds])
    seed = read_text(os.path.join(run_dir, "seed"))
    if seed:
        facts.append(["seed", seed.strip()])
    command = (read_text(os.path.join(run_dir, "command.txt")) or "").split("\n", 1)[0].strip()
    if command:
        facts.append(["command", command])
    details = []
    if found.get("prepare.txt"):
        details.append(["prepare.txt (how the table was prepared)", read_text(found["prepare.txt"])])
    return {"kind": "run", "kind_words": "one run of sparsefactor", "dir": run_dir, "facts": facts,
            "details": details, "progress": progress, "samples": sample_names, "components": components,
            "ex": ex, "notes": notes, "files": ["components.tsv", "genes.tsv", "samples.tsv"],
            "result_files": [n + suffix for n in results.RESULT_NAMES]}


def float_or_nan(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return float("nan")


def is_consensus(directory):
    return os.path.isfile(os.path.join(directory, "consensus.txt")) or \
        os.path.isfile(os.path.join(directory, "replicates.tsv"))


def consensus_sources(directory, replicates, notes):
    """(expression file, {genes.txt, samples.txt, prepare.txt}) of the largest gene count prepared:
    DIR/genes_N/prepared, else the input of the replicate with the most genes that can be found."""
    prepared = []
    for name in os.listdir(directory):
        match = re.fullmatch(r"genes_(\d+)", name)
        expression = os.path.join(directory, name, "prepared", "expression.tsv")
        if match and os.path.isfile(expression):
            prepared.append((int(match.group(1)), expression))
    if prepared:
        expression = max(prepared)[1]
        return expression, prepared_beside(expression, notes)
    best = None
    for row in replicates:
        folder = row.get("directory", "")
        path = folder if os.path.isabs(folder) else os.path.join(directory, folder)
        expression = run_input_path(path) if os.path.isdir(path) else None
        if expression:
            count = int(float_or_nan(row.get("gene_count") or row.get("genes") or 0) or 0)
            if best is None or count > best[0]:
                best = (count, expression)
    if best is None:
        return None, {}
    return best[1], prepared_beside(best[1], notes)


def consensus_call(notes):
    """A component's call from its notes, for a components.tsv written before it had the call column."""
    if any(n.startswith("unstable: borderline") for n in notes):
        return "borderline"
    return "unstable" if any(n.startswith("unstable") for n in notes) else "stable"


def load_consensus(directory, options):
    """The page's contents for a sparsefactor-consensus output directory."""
    rows = tables.read_tsv(os.path.join(directory, "components.tsv"))
    gene_rows = tables.read_tsv(os.path.join(directory, "genes.tsv"))
    sample_rows = tables.read_tsv(os.path.join(directory, "samples.tsv"))
    replicates = tables.read_tsv(os.path.join(directory, "replicates.tsv")) \
        if os.path.isfile(os.path.join(directory, "replicates.tsv")) else []
    notes = []
    expression, found = (options.data, prepared_beside(options.data, notes)) if options.data else \
        consensus_sources(directory, replicates, notes)
    sample_file = options.samples or found.get("samples.txt")
    if sample_file:
        sample_names = tables.read_names(sample_file)
    else:
        sample_names = list(dict.fromkeys(r["sample"] for r in sample_rows))
        notes.append("no list of all samples found (give --samples): only samples with a nonzero factor value "
                     "in some component are shown")
    position = {s: i for i, s in enumerate(sample_names)}
    data, data_index = None, {}
    if expression:
        gene_file = options.genes or found.get("genes.txt")
        if gene_file is None:
            notes.append("no gene names for %s (give --genes): no heatmaps" % expression)
        else:
            gene_names = tables.read_names(gene_file)
            data = read_data(expression, len(gene_names), len(sample_names), options.sep or "tab")
            data_index = {g: i for i, g in enumerate(gene_names)}
    else:
        notes.append("no expression file found: no heatmaps (give --data with --genes and --samples)")
    loadings, factors = {}, {}
    for r in gene_rows:
        loadings.setdefault(r["component"], {})[r["gene"]] = float_or_nan(r["loading"])
    for r in sample_rows:
        factors.setdefault(r["component"], {})[r["sample"]] = float_or_nan(r["factor"])
    components, ex = [], np.zeros((len(rows), len(sample_names)))
    for i, row in enumerate(rows):
        name = row["component"]
        for sample, value in factors.get(name, {}).items():
            if sample not in position:
                raise UserError("samples.tsv names sample %r, which %s does not hold" % (sample, sample_file))
            ex[i, position[sample]] = value
        genes, samples = int(float_or_nan(row.get("genes")) or 0), int(float_or_nan(row.get("samples")) or 0)
        form = row.get("form", "")
        frequency = float_or_nan(row.get("frequency"))
        notes_field = [n for n in (row.get("notes") or "").split("; ") if n]
        call = row.get("call") or consensus_call(notes_field)
        words = {"form": form, "words": FORM_WORDS.get(form, form), "genes": genes, "samples": samples,
                 "share": share_text(float_or_nan(row.get("var_share"))),
                 "frequency": None if not np.isfinite(frequency) else frequency,
                 "stability": share_text(float_or_nan(row.get("stability"))),
                 "gene_counts": row.get("gene_counts", ""), "notes": notes_field,
                 "best_count": results.best_gene_count(row.get("gene_counts", "")),
                 "small": genes < results.FEW_ENTRIES or samples < results.FEW_ENTRIES,
                 "call": call, "unstable": call == "unstable"}
        if words["small"] and FEW_WORDS not in notes_field:
            notes_field.append(FEW_WORDS)
        components.append(component_record(name, words, None, loadings.get(name, {}), ex[i], data_index, data))
    done = [r for r in replicates if str(r.get("exit_status", r.get("status", "0"))).strip() in ("0", "")]
    facts = [["data", "%s%d samples%s" % ("%d genes x " % len(data_index) if data_index else "", len(sample_names),
                                          ", from %s" % expression if expression else "")],
             ["replicates", "%d listed in replicates.tsv, %d ended with status 0" % (len(replicates), len(done))
              if replicates else "replicates.tsv not found"],
             ["components", "%d consensus components: %d stable, %d borderline (the replicates cannot tell), "
              "%d unstable" % ((len(rows),) + tuple(sum(c["call"] == call for c in components)
                                                   for call in ("stable", "borderline", "unstable")))]]
    counts = sorted({r.get("gene_count") or r.get("genes", "") for r in replicates} - {""},
                    key=lambda t: -float_or_nan(t))
    if counts:
        facts.append(["gene counts", ", ".join(counts)])
    details = []
    text = read_text(os.path.join(directory, "consensus.txt"))
    if text:
        details.append(["consensus.txt (what was run and found)", text])
    if found.get("prepare.txt"):
        details.append(["prepare.txt (how the table was prepared)", read_text(found["prepare.txt"])])
    return {"kind": "consensus", "kind_words": "a consensus of replicate runs (sparsefactor-consensus)",
            "dir": directory, "facts": facts, "details": details, "progress": None, "samples": sample_names,
            "components": components, "ex": ex, "notes": notes,
            "files": ["components.tsv", "genes.tsv", "samples.tsv", "replicates.tsv", "consensus.txt"],
            "result_files": []}


def annotation_record(annotations):
    """The annotation columns as the page colours samples by them."""
    columns = []
    for column in annotations.columns:
        if column.kind == "groups":
            columns.append({"name": column.name, "kind": "groups", "groups": column.groups,
                            "values": [int(v) for v in column.values], "note": column.note})
        elif column.kind == "numeric":
            columns.append({"name": column.name, "kind": "numeric", "values": rounded(column.values),
                            "note": column.note, "hint": column.hint})
        else:
            columns.append({"name": column.name, "kind": "skipped", "note": column.note})
    return columns


def annotation_notes(annotations):
    """What was not used, and why: one line per reason."""
    by_reason = {}
    for column in annotations.columns:
        if column.kind == "skipped":
            reason = re.sub(r"^\d+ different values: ", "many different values: ", column.note)
            by_reason.setdefault("not used (%s)" % reason, []).append(column.name)
    lines = ["%s: %s" % (reason, ", ".join(names)) for reason, names in by_reason.items()]
    lines += ["%s: %s" % (column.name, column.note) for column in annotations.columns
              if column.kind != "skipped" and column.note]
    if annotations.unannotated_samples:
        lines.append("samples without an annotation line: %d (%s)" % (
            len(annotations.unannotated_samples), annotations_module.quote_some(annotations.unannotated_samples)))
    return lines


def association_record(rows):
    return [{"component": r["component"], "annotation": r["annotation"], "kind": r["kind"],
             "samples": r["samples"], "reading": r["reading"],
             "p": float("%.3g" % r["p_value"]), "q": float("%.3g" % r["p_adjusted"])} for r in rows]


def build(directory, options):
    """(contents of the page, association rows or None)."""
    if not os.path.isdir(directory):
        raise UserError("no such directory: %s" % directory)
    contents = load_consensus(directory, options) if is_consensus(directory) else load_run(directory, options)
    rows = None
    contents["annotations"] = []
    contents["associations"] = []
    contents["annotation_summary"] = None
    contents["annotation_notes"] = []
    if options.annotations:
        if not contents["samples"]:
            raise UserError("%s: no sample names to match the annotations to (no components, and no list of "
                            "the samples found: give --samples)" % directory)
        annotations = annotations_module.read_annotations(options.annotations, contents["samples"],
                                                          options.categorical)
        used = [c for c in annotations.columns if c.kind != "skipped"]
        contents["annotation_summary"] = "%s; %d of its %d columns used" % (
            annotations_module.match_words(annotations, len(contents["samples"])), len(used),
            len(annotations.columns))
        contents["annotation_notes"] = annotation_notes(annotations)
        ids = [c["id"] for c in contents["components"]]
        rows = annotations_module.associations(contents["ex"], ids, annotations)
        best = annotations_module.strongest_by_component(rows)
        for c in contents["components"]:
            r = best.get(c["id"])
            c["best"] = None if r is None else "%s: %s, adjusted p %.3g" % (r["annotation"], r["reading"],
                                                                           r["p_adjusted"])  # as the tables
            c["best_q"] = None if r is None else r["p_adjusted"]
        contents["annotations"] = annotation_record(annotations)
        contents["associations"] = association_record(rows)
        contents["files"].append("associations.tsv")
    return contents, rows


def script_text():
    path = os.path.join(os.path.dirname(os.path.realpath(__file__)), SCRIPT_FILE)
    with open(path, encoding="utf-8") as handle:
        return handle.read()


def json_for_script(value):
    """JSON that the HTML parser reads through to the end of the <script> element it sits in, whatever
    its names hold: no "<" at all (JSON writes it in strings as \\u003c), so neither "</script>" nor
    "<!--" with a "<script" after it (which would keep the element open past its end) can occur."""
    return json.dumps(value, separators=(",", ":"), allow_nan=False).replace("<", "\\u003c")


def gene_lists(components):
    """The components as the page holds them, each with the genes the search finds it by: its
    SEARCHED_GENES strongest nonzero genes, as numbers into the returned list of names; an unstable
    consensus component (most are one fit's) by its top genes alone. Both keep the page small (a
    dense component of a large table holds every gene)."""
    number, out = {}, []
    for c in components:
        c = dict(c)
        ranked = c.pop("ranked", [])[:len(c["top"]) if c.get("unstable") else SEARCHED_GENES]
        c["searched"] = len(ranked)
        c["gene_ids"] = [number.setdefault(g, len(number)) for g in ranked]
        out.append(c)
    return out, list(number)  # the names in the order they were numbered


def page(contents):
    """The whole page as one string."""
    shown = {key: contents[key] for key in ("kind", "kind_words", "dir", "facts", "details", "progress", "samples",
                                            "components", "notes", "files", "result_files", "annotations",
                                            "associations", "annotation_summary", "annotation_notes")}
    shown["components"], shown["gene_names"] = gene_lists(contents["components"])
    shown["files"] = [[name, os.path.isfile(os.path.join(contents["dir"], name))] for name in contents["files"]]
    shown["levels"] = [list(map(int, c)) for c in palette()]
    shown["clip"] = HEATMAP_CLIP
    shown["associations_shown"] = ASSOCIATIONS_SHOWN
    title = "sparsefactor report: %s" % os.path.basename(os.path.abspath(contents["dir"]))
    return PAGE.format(title=html.escape(title), style=STYLE, data=json_for_script(shown), script=script_text())


def write_report(directory, contents):
    path = os.path.join(directory, REPORT_FILE)
    text = page(contents)
    tables.write_atomically(path, lambda handle: handle.write(text))
    return path, len(text.encode("utf-8"))


STYLE = """
:root { --ink: #1d2733; --muted: #5b6773; --line: #d5dbe1; --soft: #f3f5f7; --accent: #1f5fa8; --warn: #a4560c; }
* { box-sizing: border-box; }
body { font: 14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; color: var(--ink); margin: 0; }
header.top { padding: 14px 24px 8px; border-bottom: 1px solid var(--line); }
h1 { font-size: 20px; margin: 0 0 2px; }
h2 { font-size: 17px; margin: 26px 0 8px; }
h3 { font-size: 15px; margin: 0; }
main { padding: 0 24px 40px; max-width: 1500px; }
.muted { color: var(--muted); }
tr.weak td { color: var(--muted); }
.kind { display: inline-block; background: var(--soft); border: 1px solid var(--line); border-radius: 10px;
        padding: 0 9px; font-size: 13px; }
.facts { display: grid; grid-template-columns: max-content 1fr; gap: 2px 16px; margin: 8px 0; }
.facts dt { color: var(--muted); }
.facts dd { margin: 0; overflow-wrap: anywhere; }
.notes li { color: var(--warn); }
.empty { border: 2px dashed var(--warn); padding: 14px 18px; border-radius: 6px; max-width: 900px; }
table.grid { border-collapse: collapse; font-size: 13px; }
table.grid th, table.grid td { border-bottom: 1px solid var(--line); padding: 3px 8px; text-align: left;
                               vertical-align: top; }
table.grid th { background: var(--soft); position: sticky; top: var(--bar-height, 46px); cursor: pointer; user-select: none;
                white-space: nowrap; }
table.grid th[data-sorted="asc"]::after { content: " \\25B2"; font-size: 10px; }
table.grid th[data-sorted="desc"]::after { content: " \\25BC"; font-size: 10px; }
table.grid td.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
table.grid td.num .aside { display: block; }  /* a number is never broken at its "-", nor the words after it */
table.grid tr.small td { color: #8a949e; }
.badge { display: inline-block; font-size: 11px; border-radius: 8px; padding: 0 6px; margin-left: 4px;
         background: #fbe9d7; color: var(--warn); white-space: nowrap; }
.bar { position: sticky; top: 0; z-index: 5; background: #fff; border-bottom: 1px solid var(--line);
       padding: 8px 24px; display: flex; gap: 18px; align-items: center; flex-wrap: wrap; min-height: 46px; }
.legend { display: flex; flex-wrap: wrap; gap: 4px 12px; font-size: 12px; }
#gene-hits { flex-basis: 100%; font-size: 13px; max-height: 7.5em; overflow-y: auto; }  /* the bar stays small */
#gene-hits:empty { display: none; }
#gene-hits .suggestion { font: inherit; font-size: 12px; margin: 2px 4px 0 0; padding: 0 6px; cursor: pointer;
                         border: 1px solid var(--line); border-radius: 8px; background: var(--soft); }
.legend span.swatch { display: inline-block; width: 11px; height: 11px; border-radius: 2px; margin-right: 4px;
                      vertical-align: -1px; }
.plots .range { display: flex; flex-direction: column; justify-content: space-between; }
section.component { scroll-margin-top: calc(var(--bar-height, 46px) + 10px); }
.component { border: 1px solid var(--line); border-radius: 6px; margin: 16px 0; padding: 12px 14px; }
.component.small { border-style: dashed; }
.component .head { display: flex; gap: 12px; align-items: baseline; flex-wrap: wrap; margin-bottom: 8px; }
.panels { display: grid; grid-template-columns: 330px minmax(420px, 1fr); gap: 18px; }
.panels svg { overflow: visible; }
@media (max-width: 900px) {  /* the panels one above the other; the tables' titles and texts wrap */
  .panels { grid-template-columns: minmax(0, 1fr); }
  table.grid th { white-space: normal; }
  table.grid td { overflow-wrap: anywhere; }
}
.plots { display: grid; grid-template-columns: 130px 1fr; row-gap: 2px; }
.plots .label { font-size: 11px; color: var(--muted); text-align: right; padding-right: 6px; }
.plots canvas, .plots img { width: 100%; display: block; }
.plots img { image-rendering: pixelated; image-rendering: crisp-edges; }
.genenames { font-size: 9px; line-height: 10px; text-align: right; padding-right: 6px; overflow: hidden;
             white-space: nowrap; }
.genenames div { overflow: hidden; text-overflow: ellipsis; }
.tip { position: fixed; pointer-events: none; background: #1d2733; color: #fff; font-size: 12px;
       padding: 3px 7px; border-radius: 4px; display: none; z-index: 10; white-space: pre-wrap; max-width: 480px;
       overflow-wrap: anywhere; }
a { color: var(--accent); }
details pre { background: var(--soft); padding: 8px; max-height: 320px; overflow: auto; font-size: 12px; }
.summary { display: flex; gap: 40px; flex-wrap: wrap; align-items: flex-start; }
body:not(.show-unstable) section.component.unstable { display: none; }
details { margin: 6px 0; }
details > summary { cursor: pointer; }
#all-associations { margin-top: 12px; }
.scale { display: inline-block; width: 120px; height: 10px; vertical-align: -1px; }
"""

PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>{style}</style>
</head>
<body>
<noscript><p>This page draws its tables and pictures with JavaScript: please allow scripts for this file.</p></noscript>
<div id="report"></div>
<div class="tip" id="tip"></div>
<script type="application/json" id="report-data">{data}</script>
<script>
{script}
</script>
</body>
</html>
"""
