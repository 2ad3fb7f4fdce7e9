"""The one reader of expression tables, the one gene scaling and the one safe writer of the sparsefactor scripts.

Three kinds of files are handled here:
- a user's table (read_table): tab-, comma- or blank-separated, with or
  without a header line and a column of gene names, quoted or not, with
  missing values. Whether there is a header and a name column is recognised
  from the first lines; the parsing itself is pandas' (read_csv, in chunks);
- the program's own input (read_matrix): a bare matrix with a given
  separator, read by exactly the rules of the program's reader, refusals and
  warnings included;
- the outputs of prepare as one set (write_prepared_set, read_prepared): the
  record in prepare.txt, written last, names every member with its size and
  CRC-32, so that a consumer tells a complete set from a broken or mixed one.
Input may be gzip-compressed (recognised by the first two bytes), a pipe or
a FIFO; "-" stands for standard input. Every file the scripts write goes
through write_atomically or stage_file: an exclusively created temporary
file, renamed into place when complete, never written through a symlink.
"""
import collections
import csv
import gzip
import io
import itertools
import os
import re
import select
import signal
import stat
import sys
import tempfile
import zlib

import numpy as np

GZIP_MAGIC = b"\x1f\x8b"
TEXT_ENCODING = "utf-8"
TEXT_ERRORS = "surrogateescape"  # names in another encoding pass through unchanged
BYTE_ORDER_MARK = "\ufeff".encode(TEXT_ENCODING)
NUMBER_FORMAT = "%.9g"
SEPARATOR_NAMES = {"\t": "tab", ",": "comma", None: "blanks"}
MISSING_WORDS = frozenset({"", "na", "n/a", "nan", "null", "none", "#n/a"})  # in any letter case
# The structure of a table is recognised from its first lines.
SNIFF_LINES = 200
READ_BLOCK = 1 << 20  # bytes handed to the parser at a time
CHUNK_VALUES = 1 << 19  # values per parsed chunk (4 MB of doubles; pandas needs about 6 times that to parse it)
WRITE_VALUES = 1 << 16  # values formatted at a time
POLL_SECONDS = 0.25  # the longest a signal waits while a pipe is read
# A first column is a column of names when (nearly) every line starts with one.
NAME_COLUMN_SHARE = 0.9
# A first line is a header when most of its fields are names.
HEADER_NAME_SHARE = 0.5
INDEX_LABELS_MIN = 3  # a first line 0, 1, 2 (or longer) is pandas' column labels, not a gene
# Labels that users put above a column of gene names ("gene", "probe_id", ...).
NAME_LABEL = re.compile(r"(gene|probe|probeset|feature|transcript|symbol|id|name|ensembl|entrez|row)s?"
                        r"([ _.-]?(id|name|symbol)s?)?", re.IGNORECASE)
# Labels that R and pandas give a column of row names they had no label for:
# R's read.csv makes "X" of an empty corner (write.csv then writes it back),
# pandas writes "Unnamed: 0", readr "...1".
UNLABELLED_INDEX = re.compile(r"X(\.\d+)?|Unnamed: \d+|\.\.\.\d+")
ZERO_PADDED_INTEGER = re.compile(r"0\d+")
INTERRUPT_STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129}


class UserError(Exception):
    """A problem the user can fix; reported as one line, exit status 1."""


# The temporary files being written, so that a signal can remove them before the process ends.
STAGING = set()


def stop_on_signals(last_words):
    """SIGINT, SIGTERM and SIGHUP end the script at once with 128 + the signal number, after removing every
    temporary file it is writing and writing the line last_words(signal name) on standard error.

    Ending from the handler, rather than raising into whatever code runs, holds also when the signal
    comes during a clean-up or inside the parser, where an exception could be lost. The files of an
    output set are put into place with these signals blocked (write_prepared_set)."""
    def handler(signum, _frame):
        for temporary in list(STAGING):
            try:
                os.remove(temporary)
            except OSError:
                pass
        try:
            line = last_words(signal.Signals(signum).name)
            os.write(2, (line + "\n").encode(TEXT_ENCODING, TEXT_ERRORS))
        finally:
            os._exit(INTERRUPT_STATUS.get(signum, 128 + signum))

    for signum in INTERRUPT_STATUS:
        signal.signal(signum, handler)


# ---------------------------------------------------------------- reading files


def display_name(path):
    return "standard input" if path == "-" else path


def os_reason(err):
    return err.strerror or str(err)


class Replay(io.RawIOBase):
    """The bytes HEAD, then the rest of RAW: a stream read once, with its first bytes looked at before."""

    def __init__(self, head, raw):
        super().__init__()
        self.head, self.raw = head, raw

    def readable(self):
        return True

    def readinto(self, buffer):
        if self.head:
            n = min(len(buffer), len(self.head))
            buffer[:n] = self.head[:n]
            self.head = self.head[n:]
            return n
        data = self.raw.read(len(buffer))
        if not data:
            return 0
        buffer[:len(data)] = data
        return len(data)


class PipeReader(io.RawIOBase):
    """A pipe, FIFO or terminal read so that a signal is acted on within POLL_SECONDS.

    A signal that comes just before a blocking read is noted by Python but
    acted on only when the read returns, which a pipe whose writer waits may
    never do; waiting in select with a timeout bounds that delay."""

    def __init__(self, file):
        super().__init__()
        self.file, self.fd = file, file.fileno()  # the file object stays referenced, so its descriptor stays open

    def readable(self):
        return True

    def readinto(self, buffer):
        while not select.select([self.fd], [], [], POLL_SECONDS)[0]:
            pass
        data = os.read(self.fd, len(buffer))
        buffer[:len(data)] = data
        return len(data)


class Spool:
    """A copy of the raw bytes of a pipe as they are read, for a second pass; stop() when none is needed."""

    def __init__(self):
        self.file = tempfile.TemporaryFile()  # unlinked at once: nothing is left behind, whatever happens

    def stop(self):
        if self.file is not None:
            self.file.close()
            self.file = None


class Tee(io.RawIOBase):
    """RAW as it is read, copied into the Spool SPOOL while it runs."""

    def __init__(self, raw, spool):
        super().__init__()
        self.raw, self.spool = raw, spool

    def readable(self):
        return True

    def readinto(self, buffer):
        data = self.raw.read(len(buffer))
        if not data:
            return 0
        if self.spool.file is not None:
            self.spool.file.write(data)
        buffer[:len(data)] = data
        return len(data)


def file_identity(path):
    """What tells whether a file changed between two passes."""
    info = os.stat(path)
    return info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns


def open_source(path, spool=None, replay=None):
    """(binary stream of the text of PATH, gzip-compressed?, regular file?).

    "-" is standard input. A pipe or FIFO is read once, as it comes; with
    SPOOL (a Spool), its raw bytes are copied there as they are read, so that
    a second pass can read the copy, given as REPLAY (a binary file)."""
    if replay is not None:
        replay.seek(0)
        raw, regular = replay, False
    elif path == "-":
        if sys.stdin is None:
            raise UserError("standard input is closed: give the table as a file name, or feed it with < TABLE")
        raw, regular = io.BufferedReader(PipeReader(sys.stdin.buffer), READ_BLOCK), False
    else:
        try:
            raw = open(path, "rb")
            mode = os.fstat(raw.fileno()).st_mode
        except OSError as err:
            raise UserError("cannot open %s: %s" % (path, os_reason(err)))
        if stat.S_ISDIR(mode):
            raise UserError("cannot read %s: it is a directory" % path)
        regular = stat.S_ISREG(mode)
        if not regular:
            raw = io.BufferedReader(PipeReader(raw), READ_BLOCK)
    if spool is not None and not regular and replay is None:
        raw = io.BufferedReader(Tee(raw, spool), READ_BLOCK)
    try:
        magic = raw.read(len(GZIP_MAGIC))
    except OSError as err:
        raise UserError("cannot read %s: %s" % (display_name(path), os_reason(err)))
    stream = io.BufferedReader(Replay(magic, raw), READ_BLOCK)
    compressed = magic == GZIP_MAGIC
    if compressed:
        stream = io.BufferedReader(gzip.GzipFile(fileobj=stream, mode="rb"), READ_BLOCK)
    return stream, compressed, regular


def open_text(path):
    """(text stream of PATH, gzip-compressed?): open_source's bytes decoded as UTF-8 (other bytes pass through)."""
    stream, compressed, _ = open_source(path)
    return io.TextIOWrapper(stream, encoding=TEXT_ENCODING, errors=TEXT_ERRORS), compressed


def numbered_lines(handle, path):
    """(line number, line without its line end) for every line of a text stream; a byte-order mark before
    the first line is dropped; decompression and read errors are UserErrors."""
    number = 0
    try:
        for number, line in enumerate(handle, start=1):
            if number == 1 and line.startswith("\ufeff"):
                line = line[1:]
            yield number, line.rstrip("\n").rstrip("\r")
    except (OSError, EOFError, UnicodeError, zlib.error) as err:
        raise UserError("cannot read %s after line %d: %s" % (display_name(path), number, err))


def read_guarded(path, read, *args):
    """read(*args), with decompression and read errors as UserErrors naming PATH."""
    try:
        return read(*args)
    except (OSError, EOFError, zlib.error) as err:
        raise UserError("cannot read %s: %s" % (display_name(path), os_reason(err) if isinstance(err, OSError)
                                                 else err or "the gzip data end early"))


# ---------------------------------------------------------------- writing files


Staged = collections.namedtuple("Staged", "path temporary size crc32")


class ChecksumWriter:
    """A text handle that counts the bytes written and their CRC-32 (zlib's, as gzip and cksum-like tools use)."""

    def __init__(self, raw):
        self.raw, self.size, self.crc32 = raw, 0, 0

    def write(self, text):
        data = text.encode(TEXT_ENCODING, TEXT_ERRORS) if isinstance(text, str) else bytes(text)
        self.raw.write(data)
        self.size += len(data)
        self.crc32 = zlib.crc32(data, self.crc32)
        return len(text)

    def flush(self):
        self.raw.flush()

    @property
    def buffer(self):
        """The same handle for bytes, as a text file's .buffer is."""
        return self


def refuse_symlink(path):
    """A symlink standing at an output name is refused: writing there would replace what it points to
    in the eyes of whoever reads through it."""
    if os.path.islink(path):
        raise UserError("refusing to write %s: it is a symbolic link (remove it, or write elsewhere)" % path)


def stage_file(path, write):
    """Call write(handle) on a new hidden temporary file beside PATH and return it as a Staged file.

    The temporary file is created exclusively (O_EXCL: never an existing file
    or a symlink), written, flushed to disk and given the permissions a new
    file gets. commit_staged renames it to PATH. After an error or a signal
    nothing is left behind."""
    refuse_symlink(path)
    directory, base = os.path.split(path)
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, set(INTERRUPT_STATUS))  # created and registered as one
    try:
        fd, temporary = tempfile.mkstemp(dir=directory or ".", prefix="." + base + ".tmp.")
        STAGING.add(temporary)
    except OSError as err:
        raise UserError("cannot write %s: %s" % (path, os_reason(err)))
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
    try:
        with os.fdopen(fd, "wb", buffering=READ_BLOCK) as raw:
            handle = ChecksumWriter(raw)
            write(handle)
            raw.flush()
            os.fsync(raw.fileno())
            os.fchmod(raw.fileno(), 0o666 & ~current_umask())
        return Staged(path, temporary, handle.size, handle.crc32)
    except BaseException as err:
        discard_staged([Staged(path, temporary, 0, 0)])
        if isinstance(err, OSError):
            raise UserError("cannot write %s: %s" % (path, os_reason(err)))
        raise


def commit_staged(staged):
    refuse_symlink(staged.path)
    try:
        os.replace(staged.temporary, staged.path)  # rename never follows a symlink at the target
        STAGING.discard(staged.temporary)
    except OSError as err:
        raise UserError("cannot write %s: %s" % (staged.path, os_reason(err)))


def discard_staged(staged_files):
    for staged in staged_files:
        try:
            os.remove(staged.temporary)
        except OSError:
            pass
        STAGING.discard(staged.temporary)


def sync_directory(directory):
    try:
        fd = os.open(directory or ".", os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def write_atomically(path, write, binary=False):
    """Call write(handle) on an exclusively created temporary file beside PATH, then rename it to PATH.

    After an error no file of that name is left half written (an earlier
    complete file stays as it was), and a symlink at PATH is refused rather
    than followed. The handle takes str (UTF-8), or bytes with BINARY (for
    example matplotlib's savefig(handle, format="png"))."""
    staged = stage_file(path, (lambda h: write(h.raw)) if binary else write)
    try:
        commit_staged(staged)
    except BaseException:
        discard_staged([staged])
        raise
    return staged


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_rows(handle, rows, sep="\t"):
    """Rows of numbers as the program reads them: one line each, NUMBER_FORMAT."""
    rows = np.atleast_2d(np.asarray(rows, dtype=float))
    if rows.size == 0:
        handle.write("\n" * rows.shape[0])
        return
    line = sep.join([NUMBER_FORMAT] * rows.shape[1]) + "\n"
    block = max(1, WRITE_VALUES // rows.shape[1])  # rows formatted at a time: the text of a block stays small
    for start in range(0, rows.shape[0], block):
        handle.write("".join(line % tuple(row) for row in rows[start:start + block].tolist()))


def write_lines(handle, lines):
    handle.write("".join(line + "\n" for line in lines))


def read_names(path, expected, what):
    """One name per line, exactly EXPECTED of them (trailing empty lines ignored)."""
    try:
        with open(path, encoding=TEXT_ENCODING, errors=TEXT_ERRORS) as handle:
            names = [line.rstrip("\n").rstrip("\r") for line in handle]
    except OSError as err:
        raise UserError("cannot read %s: %s" % (path, os_reason(err)))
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


# ---------------------------------------------------------------- user tables: recognition


def field_kind(text):
    """'number', 'missing', 'infinite' or 'text' for one field."""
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


def detect_separator(line):
    if "\t" in line:
        return "\t"
    if "," in line:
        return ","
    return None  # runs of blanks, as R's read.table reads them


def csv_fields(line, sep, quoting=csv.QUOTE_MINIMAL, strict=False):
    """The fields of one line by the quoting rules R and pandas write ("" or \\" inside quotes)."""
    if sep is None:
        rows = list(csv.reader([line.strip()], delimiter=" ", skipinitialspace=True, quoting=quoting,
                               escapechar="\\", doublequote=True, strict=strict))
        return [f for f in rows[0] if f != ""] if rows and quoting == csv.QUOTE_NONE else (rows[0] if rows else [])
    rows = list(csv.reader([line], delimiter=sep, quoting=quoting, escapechar="\\", doublequote=True,
                           strict=strict))
    return rows[0] if rows else [""]


def split_line(path, number, line, sep):
    """(fields, quoted flags) of one line of a table."""
    if '"' not in line:
        fields = line.split() if sep is None else line.split(sep)
        return fields, [False] * len(fields)
    try:
        fields = csv_fields(line, sep, strict=True)
    except csv.Error as err:
        if "end of data" in str(err):
            raise UserError("%s line %d: a quoted field has no closing quote" % (display_name(path), number))
        fields = csv_fields(line, sep)  # text after a closing quote, such as "a"b: kept, as R reads it
    bare = csv_fields(line, sep, csv.QUOTE_NONE)
    if len(bare) == len(fields):
        quoted = [b.startswith('"') for b in bare]
    else:  # a quoted field holds the separator: the writer quoted the names of this line
        quoted = [True] * len(fields)
    return fields, quoted


def name_like(text, quoted):
    """A header field that names a sample: quoted, not a number, or a zero-padded number such as 01005."""
    return quoted or field_kind(text) == "text" or ZERO_PADDED_INTEGER.fullmatch(text.strip()) is not None


def whole_numbers(fields):
    """The fields as floats when every one is a whole number, else None."""
    try:
        values = np.array(fields, dtype=float)
    except ValueError:
        return None
    return values if values.size and np.all(np.isfinite(values)) and np.all(values == np.round(values)) else None


def counts_up(fields):
    """Fields 0, 1, 2, ... or 1, 2, 3, ...: the column labels pandas gives a frame made from an array."""
    try:
        numbers = [int(f) for f in fields]
    except ValueError:
        return False
    return len(numbers) >= INDEX_LABELS_MIN and numbers == list(range(numbers[0], numbers[0] + len(numbers))) \
        and numbers[0] in (0, 1)


def id_column_reason(corner, starts, others):
    """Why a first column of numbers under the label CORNER is a column of gene ids, or None for a sample."""
    ids = whole_numbers(starts)
    if ids is None or len(set(ids.tolist())) != ids.size:
        return None
    if UNLABELLED_INDEX.fullmatch(corner):
        return "labelled %r as R or pandas label a column of row names, and its values are distinct whole " \
               "numbers" % corner
    if counts_up(starts):
        return "its values count up from %s as a row index does" % starts[0]
    try:
        values = np.array(others, dtype=float)
    except ValueError:
        return None
    if values.size and not np.all(values == np.round(values)):
        return "its values are distinct whole numbers beside values that are not"
    return None


Shape = collections.namedtuple("Shape", "header names_column width decision")


def recognise(lines):
    """The Shape of a table (header?, name column?, fields per data line, what was decided about an
    ambiguous first column) from its first lines: (line number, fields, quoted flags)."""
    _, first, first_quoted = lines[0]
    data = lines[1:]
    if not data:
        return Shape(False, field_kind(first[0]) == "text", len(first), None)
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
        return Shape(False, names_by_text, width, None)
    if one_short or names_by_text or corner == "" or NAME_LABEL.fullmatch(corner):
        return Shape(True, True, width, None)
    others = [f for _, fields, _ in data for f in fields[1:]]
    reason = id_column_reason(corner, starts, others)
    if reason is not None:
        return Shape(True, True, width, "field 1 (%s) is read as gene names, not as a sample: it is %s"
                     % (repr(corner), reason))
    if whole_numbers(starts) is not None and len(set(starts)) == len(starts):
        return Shape(True, False, width, "field 1 (%r) holds distinct whole numbers; it is read as a sample, "
                                         "as its label is not one of gene names or ids" % corner)
    return Shape(True, False, width, None)


# ---------------------------------------------------------------- user tables: the data lines


class DataLines(io.RawIOBase):
    """The data lines of a table as the parser reads them, checked on the way.

    pandas pads a short line with missing values without a word; every line
    here must have the table's width. Empty lines are left out (and counted),
    and the line number of every line handed on is kept, so that an error
    found by the parser can name its line of the file."""

    def __init__(self, path, source, head, first_number, sep, width):
        super().__init__()
        self.path, self.source, self.sep, self.width = path, source, sep, width
        self.pending = head  # bytes not yet split into lines
        self.out, self.offset = memoryview(b""), 0
        self.number = first_number - 1  # of the last line split off
        self.numbers = []  # the file line number of every data line handed on, in order
        self.blank_lines = 0
        self.done = False
        self.sep_bytes = None if sep is None else sep.encode()

    def readable(self):
        return True

    def readinto(self, buffer):
        while self.offset >= len(self.out) and not self.done:
            self.fill()
        n = min(len(buffer), len(self.out) - self.offset)
        buffer[:n] = self.out[self.offset:self.offset + n]
        self.offset += n
        return n

    def fill(self):
        block = read_guarded(self.path, self.source.read, READ_BLOCK)
        if block:
            data = self.pending + block
            cut = data.rfind(b"\n") + 1
            self.pending = data[cut:]
            data = data[:cut]
        else:
            data, self.pending, self.done = self.pending, b"", True
            if data and not data.endswith(b"\n"):
                data += b"\n"
        if data:
            self.out, self.offset = memoryview(self.check(data)), 0

    def quoted_field_count(self, line):
        """Fields of a line holding quotes; R and pandas quote only the name in front, which is quick to skip."""
        if self.sep_bytes is not None and line.startswith(b'"') and line.count(b'"') == 2:
            close = line.index(b'"', 1)
            if line[close - 1:close] != b"\\" and line[close + 1:close + 2] in (self.sep_bytes, b"", b"\r"):
                return 1 + line.count(self.sep_bytes, close + 1)
        return len(split_line(self.path, self.number, line.decode(TEXT_ENCODING, TEXT_ERRORS), self.sep)[0])

    def check(self, data):
        kept = []
        for line in data.split(b"\n")[:-1]:
            self.number += 1
            if not line.strip():
                self.blank_lines += 1
                continue
            if b'"' in line:
                fields = self.quoted_field_count(line)
            elif self.sep_bytes is None:
                fields = len(line.split())
            else:
                fields = line.count(self.sep_bytes) + 1
            if fields != self.width:
                raise UserError("%s line %d has %d fields, but the table's lines have %d"
                                % (display_name(self.path), self.number, fields, self.width))
            kept.append(line)
            self.numbers.append(self.number)
        return b"\n".join(kept) + b"\n" if kept else b""


def missing_variants():
    """Every letter case of the missing-value words, as pandas matches them exactly."""
    variants = set()
    for word in MISSING_WORDS:
        for letters in itertools.product(*[(c.lower(), c.upper()) for c in word]):
            variants.add("".join(letters))
    return sorted(variants)


Table = collections.namedtuple(
    "Table", "path gzip regular sep header names_column samples sample_names first_data_line decision chunks lines")


def read_table(path, spool=None, replay=None):
    """Recognise the structure of a user's table and return a Table whose .chunks() yields
    (file line numbers, gene names or None, values as a float array with NaN for missing values),
    a block of genes at a time. .lines is the DataLines stream (its blank_lines are counted as it goes).
    SPOOL and REPLAY: see open_source. .regular says whether PATH is a regular file."""
    source, compressed, regular = open_source(path, spool, replay)
    sniffed, head, number, sep = [], [], 0, None
    while len(sniffed) < SNIFF_LINES:
        raw = read_guarded(path, source.readline)
        if not raw:
            break
        head.append(raw)
        number += 1
        if number == 1 and raw.startswith(BYTE_ORDER_MARK):
            raw = raw[len(BYTE_ORDER_MARK):]  # the byte order mark that spreadsheet programs write
        line = raw.decode(TEXT_ENCODING, TEXT_ERRORS).rstrip("\n").rstrip("\r")
        if not line.strip():
            continue
        if sep is None and not sniffed:
            sep = detect_separator(line)
        fields, quoted = split_line(path, number, line, sep)
        sniffed.append((number, fields, quoted))
    if not sniffed:
        raise UserError("%s holds no table (it is empty)" % display_name(path))
    shape = recognise(sniffed)
    header_number = sniffed[0][0] if shape.header else None
    if shape.header:
        labels = [s.strip() for s in sniffed[0][1]]
        sample_names = labels[1:] if shape.names_column and len(labels) == shape.width else labels
        skip = header_number
    else:
        sample_names, skip = None, 0
    body = sniffed[1:] if shape.header else sniffed
    first_data_line = body[0][0] if body else None
    lines = DataLines(path, source, b"".join(head[skip:]), skip + 1, sep, shape.width)
    samples = shape.width - (1 if shape.names_column else 0)

    def chunks():
        import pandas  # only the table reader needs it; the rest of the module does not
        width = shape.width
        first = 1 if shape.names_column else 0
        columns = list(range(width))
        missing = missing_variants()
        options = dict(header=None, names=columns, index_col=0 if first else None,
                       dtype={0: str} if first else None, keep_default_na=False,
                       na_values={j: missing for j in columns[first:]}, quotechar='"', escapechar="\\",
                       doublequote=True, skip_blank_lines=True, encoding=TEXT_ENCODING,
                       encoding_errors=TEXT_ERRORS, chunksize=max(1, CHUNK_VALUES // max(width, 1)),
                       engine="c")
        if sep is None:
            options["delim_whitespace"] = True
        else:
            options["sep"] = sep
        done = 0
        try:
            with pandas.read_csv(io.BufferedReader(lines, READ_BLOCK), **options) as reader:
                for frame in reader:
                    numbers = np.asarray(lines.numbers[done:done + len(frame)])
                    done += len(frame)
                    values = numeric_values(path, frame, numbers, first)
                    names = [str(n).strip() for n in frame.index] if first else None
                    yield numbers, names, values
        except pandas.errors.ParserError as err:  # what the line check lets through, in pandas' words
            raise UserError("%s: %s" % (display_name(path), str(err).strip()))
        except pandas.errors.EmptyDataError:
            return

    return Table(display_name(path), compressed, regular, sep, header_number, shape.names_column, samples, sample_names,
                 first_data_line, shape.decision, chunks, lines)


def numeric_values(path, frame, numbers, first):
    """The values of a parsed chunk as floats (NaN: missing); a field that is not a finite number is an
    error naming its line and field."""
    columns = []
    for j, column in frame.items():
        if column.dtype.kind in "fiu":
            columns.append(column.to_numpy(dtype=float))
            continue
        converted = np.empty(len(column))
        for i, text in enumerate(column.tolist()):
            kind = "missing" if isinstance(text, float) else field_kind(text)
            if kind == "text":
                raise UserError("%s line %d, field %d: %r is not a number"
                                % (display_name(path), numbers[i], j + 1, text.strip()))
            converted[i] = np.nan if kind == "missing" else float(text)
        columns.append(converted)
    values = np.column_stack(columns) if columns else np.empty((len(frame), 0))
    infinite = np.argwhere(np.isinf(values))
    if infinite.size:
        i, j = infinite[0]
        raise UserError("%s line %d, field %d: %s is not a finite number"
                        % (display_name(path), numbers[i], j + first + 1,
                           repr(frame.iat[i, j]) if frame.iat[i, j] is not None else "the value"))
    return values


# ---------------------------------------------------------------- prepared directories


PREPARED_MEMBERS = ("expression.tsv", "genes.txt", "samples.txt")
PREPARED_RECORD = "prepare.txt"
RECORD_HEADING = ("files of this set (prepare.txt is written after them, so a directory in which they "
                  "differ from these sizes and CRC-32s, or without prepare.txt, holds no complete output):")
RECORD_LINE = re.compile(r"file: (\S+)\tsize (\d+)\tcrc32 ([0-9a-f]{8})")
SET_LINE = re.compile(r"set: (\d+) genes x (\d+) samples")

Prepared = collections.namedtuple("Prepared", "directory expression genes samples record n_genes n_samples")


def record_lines(staged, genes, samples):
    lines = ["", RECORD_HEADING, "set: %d genes x %d samples" % (genes, samples)]
    lines += ["file: %s\tsize %d\tcrc32 %08x" % (os.path.basename(s.path), s.size, s.crc32) for s in staged]
    return lines


def write_prepared_set(directory, staged, report, genes, samples, done=lambda: None):
    """Put the staged members of one prepare output into place, as a set, then its record.

    The old record goes first and the new one last, so at every moment the
    directory holds either one complete set with its record or no record at
    all; signals wait until the renames are done and done() has been called."""
    record = os.path.join(directory, PREPARED_RECORD)
    text = report + record_lines(staged, genes, samples)
    staged_record = stage_file(record, lambda handle: write_lines(handle, text))
    blocked = set(INTERRUPT_STATUS)
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
    try:
        refuse_symlink(record)
        try:
            if os.path.lexists(record):
                os.remove(record)
        except OSError as err:
            raise UserError("cannot replace %s: %s" % (record, os_reason(err)))
        for member in staged:
            commit_staged(member)
        sync_directory(directory)
        commit_staged(staged_record)
        sync_directory(directory)
        done()
    except BaseException:
        discard_staged(list(staged) + [staged_record])
        raise
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def file_crc32(path):
    crc, size = 0, 0
    with open(path, "rb") as handle:
        while True:
            block = handle.read(READ_BLOCK)
            if not block:
                return size, crc
            crc = zlib.crc32(block, crc)
            size += len(block)


def read_prepared(directory, verify=True):
    """The verified paths of a prepare output: a Prepared record (expression, genes, samples, record,
    n_genes, n_samples). Refuses, with one line saying why, a directory whose prepare.txt is missing,
    predates the record, or does not match its members (an interrupted or mixed output).
    verify=False checks the sizes only, not the CRC-32s."""
    record = os.path.join(directory, PREPARED_RECORD)
    if not os.path.isdir(directory):
        raise UserError("no such directory: %s" % directory)
    try:
        with open(record, encoding=TEXT_ENCODING, errors=TEXT_ERRORS) as handle:
            text = handle.read().splitlines()
    except FileNotFoundError:
        raise UserError("%s holds no complete output of sparsefactor-prepare (no %s: prepare did not finish "
                        "there); run prepare again" % (directory, PREPARED_RECORD))
    except OSError as err:
        raise UserError("cannot read %s: %s" % (record, os_reason(err)))
    members = {}
    shape = None
    for line in text:
        match = RECORD_LINE.fullmatch(line)
        if match:
            members[match.group(1)] = (int(match.group(2)), int(match.group(3), 16))
        match = SET_LINE.fullmatch(line)
        if match:
            shape = int(match.group(1)), int(match.group(2))
    if shape is None or set(members) != set(PREPARED_MEMBERS):
        raise UserError("%s was written by an earlier version of sparsefactor-prepare and names no checksums of "
                        "its files, so they cannot be told to belong together; run prepare again" % record)
    for name in PREPARED_MEMBERS:
        path = os.path.join(directory, name)
        size, crc = members[name]
        try:
            actual = file_crc32(path) if verify else (os.path.getsize(path), crc)
        except OSError as err:
            raise UserError("%s is named in %s but cannot be read (%s): the output is incomplete; "
                            "run prepare again" % (path, record, os_reason(err)))
        if actual != (size, crc):
            raise UserError("%s differs from what %s records (%d bytes, CRC-32 %08x; found %d bytes, %08x): "
                            "the directory mixes outputs of different prepare runs or a file was changed; "
                            "run prepare again" % (path, record, size, crc, actual[0], actual[1]))
    return Prepared(directory, *[os.path.join(directory, n) for n in PREPARED_MEMBERS], record, *shape)


# ---------------------------------------------------------------- the program's input


def read_matrix_rows(path, sep):
    """The rows of a bare matrix as the program reads it: an empty field is 0, a short
    line is padded with 0, a line longer than the first is an error.

    Yields (line number, values, number of fields on the line)."""
    source, _, _ = open_source(path)
    width = None
    number = 0
    for raw in iter(lambda: read_guarded(path, source.readline), b""):
        number += 1
        line = raw.decode(TEXT_ENCODING, TEXT_ERRORS).rstrip("\n").rstrip("\r")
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
