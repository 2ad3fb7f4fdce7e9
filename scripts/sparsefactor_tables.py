"""The one reader of expression tables and the one gene scaling of the sparsefactor scripts.

Two kinds of text tables are read here:
- a user's table (read_table): tab-, comma- or blank-separated, with or
  without a header line and a column of gene names, quoted or not, with
  missing values; the structure is recognised from the first lines;
- the program's own input (read_matrix_rows): a bare matrix with a given
  separator, read by the program's rules (an empty field or a short line's
  missing fields are 0).
Both may be gzip-compressed (recognised by the first two bytes) and "-"
stands for standard input.
"""
import collections
import gzip
import io
import os
import re
import sys
import tempfile

import numpy as np

GZIP_MAGIC = b"\x1f\x8b"
TEXT_ENCODING = "utf-8"
TEXT_ERRORS = "surrogateescape"  # names in another encoding pass through unchanged
NUMBER_FORMAT = "%.9g"
SEPARATOR_NAMES = {"\t": "tab", ",": "comma", None: "blanks"}
MISSING_WORDS = frozenset({"", "na", "n/a", "nan", "null", "none", "#n/a"})
# The structure of a table is recognised from its first lines.
SNIFF_LINES = 200
BLOCK_LINES = 256  # lines parsed together after that
# A first column is a column of names when (nearly) every line starts with one.
NAME_COLUMN_SHARE = 0.9
# A first line is a header when most of its fields are names.
HEADER_NAME_SHARE = 0.5
INDEX_LABELS_MIN = 3  # a first line 0, 1, 2 (or longer) is pandas' column labels, not a gene
# Labels that users put above a column of gene names ("gene", "probe_id", ...).
NAME_LABEL = re.compile(r"(gene|probe|probeset|feature|transcript|symbol|id|name|ensembl|entrez|row)s?"
                        r"([ _.-]?(id|name|symbol)s?)?", re.IGNORECASE)
ZERO_PADDED_INTEGER = re.compile(r"0\d+")
QUOTED_OR_BARE = re.compile(r'"((?:[^"\\]|\\.|"")*)"|(\S+)')


class UserError(Exception):
    """A problem the user can fix; reported as one line, exit status 1."""


# ---------------------------------------------------------------- files


def display_name(path):
    return "standard input" if path == "-" else path


def open_text(path):
    """A text stream of PATH ("-": standard input), decompressed when it starts with the gzip magic bytes."""
    try:
        if path == "-":
            raw = sys.stdin.buffer
            magic = raw.peek(len(GZIP_MAGIC))[:len(GZIP_MAGIC)]
        else:
            raw = open(path, "rb")
            magic = raw.read(len(GZIP_MAGIC))
            raw.seek(0)
    except OSError as err:
        raise UserError("cannot open %s: %s" % (path, err.strerror or err))
    binary = gzip.GzipFile(fileobj=raw) if magic == GZIP_MAGIC else raw
    return io.TextIOWrapper(binary, encoding=TEXT_ENCODING, errors=TEXT_ERRORS), magic == GZIP_MAGIC


def numbered_lines(handle, path):
    """(line number, line without its line end) for every line; decompression and read errors are UserErrors."""
    number = 0
    try:
        for number, line in enumerate(handle, start=1):
            if number == 1 and line.startswith("\ufeff"):
                line = line[1:]  # the byte order mark that spreadsheet programs write
            yield number, line.rstrip("\n").rstrip("\r")
    except (OSError, EOFError, UnicodeError) as err:
        raise UserError("cannot read %s after line %d: %s" % (display_name(path), number, err))


def write_atomically(path, write):
    """Call write(handle) on a hidden temporary file beside PATH, then rename it to PATH.

    After an error no file of that name is left half written (an earlier
    complete file stays as it was)."""
    directory, base = os.path.split(path)
    try:
        fd, temporary = tempfile.mkstemp(dir=directory or ".", prefix="." + base + ".tmp.")
    except OSError as err:
        raise UserError("cannot write %s: %s" % (path, err.strerror or err))
    try:
        with os.fdopen(fd, "w", encoding=TEXT_ENCODING, errors=TEXT_ERRORS) as handle:
            write(handle)
            handle.flush()
            os.fsync(handle.fileno())
        os.chmod(temporary, 0o666 & ~current_umask())
        os.replace(temporary, path)
    except BaseException as err:
        try:
            os.remove(temporary)
        except OSError:
            pass
        if isinstance(err, OSError):
            raise UserError("cannot write %s: %s" % (path, err.strerror or err))
        raise


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_rows(handle, rows, sep="\t"):
    """Rows of numbers as the program reads them: one line each, NUMBER_FORMAT."""
    for row in rows:
        handle.write(sep.join(map(NUMBER_FORMAT.__mod__, np.asarray(row).tolist())) + "\n")


def write_lines(handle, lines):
    handle.write("".join(line + "\n" for line in lines))


def read_names(path, expected, what):
    """One name per line, exactly EXPECTED of them (trailing empty lines ignored)."""
    try:
        with open(path, encoding=TEXT_ENCODING, errors=TEXT_ERRORS) as handle:
            names = [line.rstrip("\n").rstrip("\r") for line in handle]
    except OSError as err:
        raise UserError("cannot read %s: %s" % (path, err.strerror or err))
    while names and not names[-1]:
        names.pop()
    if len(names) != expected:
        raise UserError("%s holds %d names, but the results have %d %s"
                        % (path, len(names), expected, what))
    return names


# ---------------------------------------------------------------- scaling


def scale_rows(values):
    """Each row (gene) to mean 0 and population variance 1; a constant row becomes zeros.

    Returns (scaled, constant): constant marks rows whose values are all
    equal, so rounding cannot fake a variance."""
    values = np.atleast_2d(np.asarray(values, dtype=float))
    if values.shape[1] == 0:
        return values.copy(), np.ones(values.shape[0], bool)
    centred = values - values.mean(axis=1, keepdims=True)
    sd = np.sqrt(np.mean(centred ** 2, axis=1))
    # a spread so small that its square underflows has no variance to scale either
    constant = (np.ptp(values, axis=1) == 0) | (sd == 0)
    centred /= np.where(constant, 1.0, sd)[:, None]
    centred[constant] = 0.0
    return centred, constant


# ---------------------------------------------------------------- fields


def field_kind(text):
    """'number', 'missing', 'infinite' or 'text' for one unquoted field."""
    text = text.strip()
    if text.lower() in MISSING_WORDS:
        return "missing"
    if "_" in text:
        return "text"  # Python reads 1_000 as a number; a table never means one
    try:
        value = float(text)
    except ValueError:
        return "text"
    return "number" if np.isfinite(value) else "infinite"


def split_quoted(line, sep):
    """Fields of a line holding quotes, and which of them were quoted.

    Quotes are doubled ("") or escaped (\\") inside a quoted field, as R and
    pandas write them; a quoted field may hold the separator."""
    if sep is None:
        fields, quoted = [], []
        for match in QUOTED_OR_BARE.finditer(line):
            is_quoted = match.group(2) is None
            fields.append(unescape(match.group(1)) if is_quoted else match.group(2))
            quoted.append(is_quoted)
        return fields, quoted
    fields, quoted, i, n = [], [], 0, len(line)
    while True:
        if i < n and line[i] == '"':
            j, parts = i + 1, []
            while j < n:
                if line[j] == "\\" and j + 1 < n and line[j + 1] == '"':
                    parts.append('"')
                    j += 2
                elif line[j] == '"' and j + 1 < n and line[j + 1] == '"':
                    parts.append('"')
                    j += 2
                elif line[j] == '"':
                    break
                else:
                    parts.append(line[j])
                    j += 1
            if j >= n:
                return None, None  # the closing quote is missing
            end = line.find(sep, j + 1)
            end = n if end < 0 else end
            fields.append("".join(parts) + line[j + 1:end].strip())
            quoted.append(True)
        else:
            end = line.find(sep, i)
            end = n if end < 0 else end
            fields.append(line[i:end])
            quoted.append(False)
        if end >= n:
            return fields, quoted
        i = end + 1


def unescape(text):
    return text.replace('""', '"').replace('\\"', '"')


def detect_separator(line):
    if "\t" in line:
        return "\t"
    if "," in line:
        return ","
    return None  # runs of blanks, as R's read.table reads them


# ---------------------------------------------------------------- user tables


Table = collections.namedtuple(
    "Table", "path gzip sep header names_column samples sample_names first_data_line rows blank_lines")


def name_like(text, quoted):
    """A header field that names a sample: quoted, not a number, or a zero-padded number such as 01005."""
    return quoted or field_kind(text) == "text" or ZERO_PADDED_INTEGER.fullmatch(text.strip()) is not None


def looks_like_ids(first_fields, other_fields):
    """A first column of distinct whole numbers beside values that are not all whole (gene ids)."""
    try:
        ids = np.array(first_fields, dtype=float)
        others = np.array(other_fields, dtype=float)
    except ValueError:
        return False
    whole = np.all(ids == np.round(ids)) and len(set(ids.tolist())) == ids.size
    return bool(whole and others.size and not np.all(others == np.round(others)))


def counts_up(fields):
    """Fields 0, 1, 2, ... or 1, 2, 3, ...: the column labels pandas gives a frame made from an array."""
    try:
        numbers = [int(f) for f in fields]
    except ValueError:
        return False
    return len(numbers) >= INDEX_LABELS_MIN and numbers == list(range(numbers[0], numbers[0] + len(numbers))) \
        and numbers[0] in (0, 1)


def recognise(lines):
    """(header, names_column, width of the data lines) from the first lines of a table."""
    _, first, first_quoted = lines[0]
    data = lines[1:]
    if not data:
        return False, field_kind(first[0]) == "text", len(first)
    widths = collections.Counter(len(fields) for _, fields, _ in data)
    width = widths.most_common(1)[0][0]
    starts = [fields[0] for _, fields, _ in data if fields]
    text_share = sum(field_kind(f) == "text" for f in starts) / max(len(starts), 1)
    names_by_text = text_share >= NAME_COLUMN_SHARE
    one_short = len(first) == width - 1
    same_width = len(first) == width
    corner = first[0].strip() if first else ""
    labels = first[1:] if same_width else first
    label_quoted = first_quoted[1:] if same_width else first_quoted
    share = sum(name_like(f, q) for f, q in zip(labels, label_quoted)) / max(len(labels), 1)
    header = one_short or (same_width and share > HEADER_NAME_SHARE) or (
        same_width and corner == "" and (names_by_text or counts_up(labels))) or (
        same_width and first[0] == "0" and counts_up(first)) or (
        same_width and names_by_text and NAME_LABEL.fullmatch(corner) is not None)
    if not header:
        return False, names_by_text, width
    if one_short or names_by_text or corner == "" or NAME_LABEL.fullmatch(corner):
        return True, True, width
    others = [f for _, fields, _ in data[:SNIFF_LINES] for f in fields[1:]]
    return True, looks_like_ids(starts, others), width


def read_table(path, sep=None):
    """Recognise the structure of a user's table and return a Table whose .rows yields
    (line number, gene name or None, values with NaN for missing values), one per gene."""
    handle, compressed = open_text(path)
    lines = numbered_lines(handle, path)
    sniffed, blank = [], 0
    for number, line in lines:
        if not line.strip():
            blank += 1
            continue
        if not sniffed and sep is None:
            sep = detect_separator(line)
        fields, quoted = split_fields(path, number, line, sep)
        sniffed.append((number, fields, quoted))
        if len(sniffed) >= SNIFF_LINES:
            break
    if not sniffed:
        raise UserError("%s holds no table (it is empty)" % display_name(path))
    header, names_column, width = recognise(sniffed)
    if header:
        labels = sniffed[0][1]
        named_corner = names_column and len(labels) == width
        sample_names = [s.strip() for s in (labels[1:] if named_corner else labels)]
        body = sniffed[1:]
    else:
        sample_names = None
        body = sniffed
    first_data_line = body[0][0] if body else None
    header = sniffed[0][0] if header else None  # its line number
    blank_lines = [blank]
    rows = table_rows(path, sep, width, names_column, body, lines, blank_lines)
    samples = width - (1 if names_column else 0)
    return Table(display_name(path), compressed, sep, header, names_column, samples, sample_names,
                 first_data_line, rows, blank_lines)


def split_fields(path, number, line, sep):
    """(fields, quoted flags) of one line of a user's table."""
    if '"' not in line:
        fields = line.split(sep)
        return fields, [False] * len(fields)
    fields, quoted = split_quoted(line, sep)
    if fields is None:
        raise UserError("%s line %d: a quoted field has no closing quote" % (display_name(path), number))
    return fields, quoted


def table_rows(path, sep, width, names_column, body, rest, blank_lines):
    """The genes of a table: the lines already split while recognising it, then the rest of the file,
    parsed a block of lines at a time."""
    for number, fields, _ in body:
        yield parse_row(path, number, fields, width, names_column)
    block = []
    for number, line in rest:
        if not line.strip():
            blank_lines[0] += 1
            continue
        block.append((number, line))
        if len(block) == BLOCK_LINES:
            yield from block_rows(path, sep, width, names_column, block)
            block = []
    yield from block_rows(path, sep, width, names_column, block)


def block_rows(path, sep, width, names_column, block):
    """Lines of plain numbers (and a name) go through numpy's parser at once; a block that holds
    anything else (missing values, quotes among the numbers, an error) goes line by line."""
    first = 1 if names_column else 0
    values = None
    if sep is not None and block and all(line.count(sep) == width - 1 for _, line in block):
        try:
            values = np.loadtxt([line for _, line in block], delimiter=sep, quotechar='"', comments=None,
                                usecols=range(first, width), dtype=float, ndmin=2)
        except ValueError:
            values = None
    if values is None or np.isinf(values).any():
        for number, line in block:
            yield parse_row(path, number, split_fields(path, number, line, sep)[0], width, names_column)
        return
    for (number, line), row in zip(block, values):
        yield number, (first_field(line, sep) if names_column else None), row.copy()


def first_field(line, sep):
    """The first field of a line, without its quotes."""
    if not line.startswith('"'):
        return line[:line.find(sep)].strip()
    return split_quoted(line[:line.index(sep, line.find('"', 1))] if line.count('"') == 2 else line, sep)[0][0]


def parse_row(path, number, fields, width, names_column):
    if len(fields) != width:
        raise UserError("%s line %d has %d fields, but the table's lines have %d"
                        % (display_name(path), number, len(fields), width))
    first = 1 if names_column else 0
    values = fields[first:]
    try:
        row = np.array(values, dtype=float)  # every field a number or nan
    except ValueError:
        try:  # missing-value words, then numbers
            row = np.array([v if v.strip().lower() not in MISSING_WORDS else "nan" for v in values], dtype=float)
        except ValueError:
            row = None
    if row is None or "_" in "".join(values):
        row = np.empty(len(values))
        for i, text in enumerate(values):
            kind = field_kind(text)
            if kind == "missing":
                row[i] = np.nan
            elif kind == "text":
                raise UserError("%s line %d, field %d: %r is not a number"
                                % (display_name(path), number, first + i + 1, text.strip()))
            else:
                row[i] = float(text)
    infinite = np.flatnonzero(np.isinf(row))
    if infinite.size:
        i = infinite[0]
        raise UserError("%s line %d, field %d: %r is not a finite number"
                        % (display_name(path), number, first + i + 1, values[i].strip()))
    return number, (fields[0].strip() if names_column else None), row


# ---------------------------------------------------------------- the program's input


def read_matrix_rows(path, sep):
    """The rows of a bare matrix as the program reads it: an empty field is 0, a short
    line is padded with 0, a line longer than the first is an error.

    Yields (line number, values, number of fields on the line)."""
    handle, _ = open_text(path)
    width = None
    with handle:
        for number, line in numbered_lines(handle, path):
            fields = line.split(sep) if line else []
            if fields and fields[-1] == "":
                fields.pop()  # a separator at the end of a line opens no field
            if width is None:
                width = len(fields)
            elif len(fields) > width:
                raise UserError("%s line %d has %d fields, more than the %d of line 1"
                                % (display_name(path), number, len(fields), width))
            values = np.zeros(width)
            try:
                values[:len(fields)] = np.array(fields, dtype=float)
            except ValueError:
                for i, field in enumerate(fields):
                    if field.strip():
                        try:
                            values[i] = float(field)
                        except ValueError:
                            raise UserError("%s line %d: field %d is not a number: %r"
                                            % (display_name(path), number, i + 1, field))
            yield number, values, len(fields)


def centred_sum_of_squares(path, sep):
    """(G, N, ||Y_centred||_F^2) of the program's input, streamed one gene at a time."""
    total, genes, width = 0.0, 0, 0
    for _, values, _ in read_matrix_rows(path, sep):
        width = values.size
        total += float(np.sum((values - values.mean()) ** 2)) if width else 0.0
        genes += 1
    return genes, width, total
