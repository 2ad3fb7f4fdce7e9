"""Small directories for the report's tests: a run beside prepare's files, a consensus, a K = 0 run."""
import json
import os
import re

import numpy as np

from result_files import progress_block, run_script, write_result_set

GENES, SAMPLES = 30, 24
GROUP = np.arange(SAMPLES) < 10  # the first 10 samples form the planted group
GENE_NAMES = ["G%02d" % g for g in range(GENES - 1)] + ["7SK"]
SAMPLE_NAMES = ["0%d" % (1000 + n) for n in range(SAMPLES)]  # zero-padded names stay names


def write_lines(path, lines):
    with open(path, "w") as handle:
        handle.write("".join(line + "\n" for line in lines))


def planted():
    """(LAM, EX, data): component 0 holds genes 0-7 in the group, on the model's free scale
    (factor values near 1e5, loadings near 1e-5); component 1 two genes, everywhere."""
    rng = np.random.default_rng(11)
    lam = np.zeros((GENES, 2))
    ex = np.zeros((2, SAMPLES))
    lam[:8, 0] = np.linspace(3e-5, 1e-5, 8)
    ex[0, GROUP] = 1e5 * (1 + 0.1 * np.arange(10))
    lam[[20, 21], 1] = [0.5, -0.4]
    ex[1] = rng.normal(size=SAMPLES)
    data = lam @ ex + 0.3 * rng.normal(size=(GENES, SAMPLES))
    return lam, ex, data


def prepared_dir(root):
    """prepare's output of the planted data, written by R's write.csv: names kept, values unscaled."""
    folder = os.path.join(root, "prepared")
    if os.path.isfile(os.path.join(folder, "prepare.txt")):
        return folder
    _, _, data = planted()
    table = os.path.join(root, "table.csv")
    write_lines(table, [",".join('"%s"' % n for n in [""] + SAMPLE_NAMES)] +
                ['"%s",' % g + ",".join("%.9g" % v for v in row) for g, row in zip(GENE_NAMES, data)])
    done = run_script("prepare", table, folder, "--no-scale", "--top", "all")
    assert done.returncode == 0, done.stderr
    return folder


def run_dir(root, k0=False):
    """A run whose command.txt names the prepared expression file, with a progress report."""
    folder = prepared_dir(root)
    run = os.path.join(root, "run0" if k0 else "run")
    os.makedirs(run, exist_ok=True)
    lam, ex, _ = planted()
    z = np.array([[0.99, 0.1], [0.01, 0.9]])
    o = np.array([[0.95, 0.2], [0.05, 0.8]])
    if k0:
        lam, ex, z, o = np.zeros((GENES, 0)), np.zeros((0, 0)), np.zeros((2, 0)), np.zeros((2, 0))
    write_result_set(run, "", lam, z, ex, o, np.full(GENES, 0.1))
    write_lines(os.path.join(run, "command.txt"),
                ["sparsefactor --y %s --out %s " % (os.path.join(folder, "expression.tsv"), run), "",
                 "Y_TMP has dimension of %d by %d" % (GENES, SAMPLES)])
    write_lines(os.path.join(run, "seed"), ["12345"])
    blocks = [progress_block(0, [30] * 5, [24] * 5), progress_block(10, [9, 3], [12, 24]),
              progress_block(20, [8, 2] if not k0 else [], [10, 24] if not k0 else [])]
    with open(os.path.join(run, "report.txt"), "w") as handle:
        handle.write("".join(blocks))
    return run


def annotation_file(root, extra_rows=()):
    """R's write.csv of a sample sheet: the lineage, a dose, a constant column, a batch with missing values."""
    path = os.path.join(root, "samples.csv")
    lines = ['"","lineage","dose","tissue","batch"']
    for n, name in enumerate(SAMPLE_NAMES):
        lines.append('"%s","%s",%d,"blood",%s' % (name, "T" if GROUP[n] else "B", n % 7,
                                                   "NA" if n % 5 == 0 else '"b%d"' % (n % 3)))
    lines += list(extra_rows)
    write_lines(path, lines)
    return path


def edit_lines(path, edit):
    """The text file at PATH with its lines replaced by EDIT(lines)."""
    with open(path) as handle:
        lines = handle.read().splitlines()
    write_lines(path, edit(lines))


def consensus_dir(root):
    """A consensus directory as sparsefactor-consensus writes it, with one replicate beside prepare's files."""
    folder = prepared_dir(root)
    out = os.path.join(root, "consensus")
    replicate = os.path.join(out, "genes_30", "run_1")
    os.makedirs(replicate, exist_ok=True)
    write_lines(os.path.join(replicate, "command.txt"),
                ["sparsefactor --y %s --out %s " % (os.path.join(folder, "expression.tsv"), replicate)])
    lam, ex, _ = planted()
    rms = np.sqrt(np.mean(ex ** 2, axis=1))
    lam, ex = lam * rms, ex / rms[:, None]
    # 1 stable, 2 unstable, 3 borderline (the planted bicluster again)
    write_lines(os.path.join(out, "components.tsv"), [
        "component\tfrequency\tgene_counts\tgenes\tsamples\tform\tstability\tvar_share\ttop_genes\tnotes\tcall",
        "1\t0.9\t30:0.9,12:0.5\t8\t10\tbicluster\t0.97\t0.6\tG00,G01\t\tstable",
        "2\t0.2\t30:0.2\t2\t24\tdense-samples\t0.5\t0.1\tG20,G21\tunstable: below --min-frequency 0.6; "
        "fewer than 3 genes or samples\tunstable",
        "3\t0.6\t30:0.6,12:0.6\t8\t10\tbicluster\t0.9\t0.3\tG00,G01\tunstable: borderline, the 95 % interval "
        "of its frequency (0.39-0.78 at 30 genes, 20 replicates) holds --min-frequency 0.6\tborderline"])
    genes = ["component\tgene\tloading"]
    samples = ["component\tsample\tfactor"]
    for c, column in ((1, 0), (2, 1), (3, 0)):
        for g in np.flatnonzero(lam[:, column]):
            genes.append("%d\t%s\t%.6g" % (c, GENE_NAMES[g], lam[g, column]))
        for n in np.flatnonzero(ex[column]):
            samples.append("%d\t%s\t%.6g" % (c, SAMPLE_NAMES[n], ex[column, n]))
    write_lines(os.path.join(out, "genes.tsv"), genes)
    write_lines(os.path.join(out, "samples.tsv"), samples)
    write_lines(os.path.join(out, "replicates.tsv"), [
        "gene_count\tdirectory\tseed\tK\titerations\tseconds\texit_status",
        "30\tgenes_30/run_1\t1\t2\t400\t0.5\t0",
        "30\tgenes_30/run_2\t2\t0\t200\t0.3\t0"])
    write_lines(os.path.join(out, "consensus.txt"), ["sparsefactor-consensus table.csv consensus", "2 replicates"])
    return out


def page_data(path):
    """The JSON the page draws from."""
    with open(path) as handle:
        text = handle.read()
    match = re.search(r'<script type="application/json" id="report-data">(.*?)</script>', text, re.S)
    return json.loads(match.group(1))
