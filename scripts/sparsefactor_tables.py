"""The one reader of expression tables, the one gene scaling and the one safe writer of the sparsefactor scripts.

Three kinds of files are handled here:
- a user's table (read_table): tab-, comma-, semicolon- or blank-separated
  (semicolons with decimal commas as R's write.csv2 writes them), with or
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
import argparse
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

import sparsefactor_program

GZIP_MAGIC = b"\x1f\x8b"
TEXT_ENCODING = "utf-8"
TEXT_ERRORS = "surrogateescape"  # names in another encoding pass through unchanged
BYTE_ORDER_MARK = "\ufeff".encode(TEXT_ENCODING)
NUMBER_FORMAT = "%.9g"
SEPARATOR_NAMES = {"\t": "tab", ",": "comma", ";": "semicolon", None: "blanks"}
OTHER_SEPARATORS = "|:"  # what some programs separate fields with instead; not read, but named
# A number written with a decimal comma, as R's write.csv2 and spreadsheets in many locales write it
# (their separator is then a semicolon).
DECIMAL_COMMA_NUMBER = re.compile(r"[+-]?(\d+,\d*|,\d+)([eE][+-]?\d+)?")
QUOTED_TEXT = re.compile(r'"[^"]*"')  # a name in quotes: what it holds separates nothing
MISSING_WORDS = frozenset({"", "na", "n/a", "nan", "null", "none", "#n/a"})  # in any letter case
# The structure of a table is recognised from its first lines.
SNIFF_LINES = 200
# A line that starts with this is not part of the table: the metadata of a GEO series matrix file
# (!Series_title, !Sample_geo_accession, ..., !series_matrix_table_begin and _end around the table).
METADATA_MARK = "!"
# A GCT file (the Broad Institute's expression format) starts with its version, then a line of its
# dimensions; its header starts with Name and Description, and the Description column is no sample.
GCT_VERSION = "#1.2"
GCT_WITH_METADATA = "#1.3"  # row and column metadata inside the table: not read
GCT_LABELS = ("name", "description")
METADATA_BYTES = METADATA_MARK.encode()
READ_BLOCK = 1 << 20  # bytes handed to the parser at a time
CHUNK_VALUES = 1 << 19  # values per parsed chunk (4 MB of doubles; pandas needs about 6 times that to parse it)
WRITE_VALUES = 1 << 16  # values formatted at a time
# A large table in a regular file is parsed by worker processes, a piece of whole lines each, and the
# pieces put back in order. A piece holds about the lines of one chunk: each call of pandas' parser costs
# about 25 us per column besides its text (on 2000 samples, pieces of 1 MB take 4 times the time of
# reading in order, pieces of 4 MB 1.5 times), and a worker holds a few times its piece's text.
PIECE_BYTES_MIN = 1 << 20
PARALLEL_MIN_PIECES = 4  # fewer pieces than this are parsed in this process: forking would not pay
# Workers at most: on a 1 GB table of 2000 samples 3 take half the time of reading in order, and more
# gain little time for their memory (bench/prepare-large).
PARSE_WORKERS_MAX = 3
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


def reader_gone():
    """Whether standard output is a pipe whose reader has closed it (`| head`): what a script
    printed was read as far as its reader wanted, no failure. Later writes (the interpreter's
    last flush) then go to /dev/null instead of raising again."""
    try:
        poll = select.poll()
        poll.register(sys.stdout.fileno(), select.POLLOUT)
        gone = any(events & select.POLLERR for _, events in poll.poll(0))
        if gone:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return gone
    except (OSError, ValueError):
        return False


def one_line_errors(parser):
    """PARSER, made to report a mistake on the command line as one line on standard error that
    names the option, with status 2 (the usage stays with --help)."""
    def error(message):
        parser.exit(2, "%s: error: %s\n" % (parser.prog, message))
    parser.error = error
    shown = parser.print_help

    def print_help(file=None):  # --help into `| head -1` is no failure either
        try:
            shown(file)
        except BrokenPipeError:
            if reader_gone():
                parser.exit(0)
            raise
    parser.print_help = print_help
    return parser


def count_option(option, word=None):
    """An argparse type for OPTION: a whole number of at least 1, or, when WORD is given, that word
    (read as None)."""
    def parse(text):
        if word is not None and text == word:
            return None
        try:
            value = int(text)
        except ValueError:
            value = 0
        if value < 1:
            takes = "a whole number of at least 1" + (" or %r" % word if word is not None else "")
            raise argparse.ArgumentTypeError("%s takes %s, not %r" % (option, takes, text))
        return value
    return parse


# The temporary files being written, so that a signal can remove them before the process ends.
STAGING = set()
# Process descriptors (pidfd) of the table's parse workers, ended with the script on a signal. A descriptor,
# unlike a process id, can never name another process once the worker is gone.
WORKERS = set()


def stop_on_signals(last_words):
    """SIGINT, SIGTERM and SIGHUP end the script at once with 128 + the signal number, after removing every
    temporary file it is writing and writing the line last_words(signal name) on standard error.

    Ending from the handler, rather than raising into whatever code runs, holds also when the signal
    comes during a clean-up or inside the parser, where an exception could be lost. The files of an
    output set are put into place with these signals blocked (write_prepared_set)."""
    def handler(signum, _frame):
        for worker in list(WORKERS):
            try:
                signal.pidfd_send_signal(worker, signal.SIGKILL)
            except OSError:
                pass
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

    def close(self):
        super().close()
        self.raw.close()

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
    """(binary stream of the text of PATH, gzip-compressed?, regular file?, descriptor of a regular file or None).

    "-" is standard input. A pipe or FIFO is read once, as it comes; with
    SPOOL (a Spool), its raw bytes are copied there as they are read, so that
    a second pass can read the copy, given as REPLAY (a binary file)."""
    descriptor = None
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
        if regular:
            descriptor = raw.fileno()
        else:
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
    return stream, compressed, regular, descriptor


def open_text(path):
    """(text stream of PATH, gzip-compressed?): open_source's bytes decoded as UTF-8 (other bytes pass through)."""
    stream, compressed, _, _ = open_source(path)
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


def same_file(a, b):
    """Whether the paths A and B name one file (False when either is not there)."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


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


TSV_SPECIAL = re.compile(r'[\t\n\r"]')


def tsv_field(text):
    """TEXT as a field of the scripts' tables (components.tsv, genes.tsv, ...): in quotes, its quotes
    doubled, when it holds a tab, a line end or a quote (a gene name may), so that R's read.delim and
    pandas' read_csv(sep="\t") read it back whole; any other text as it is."""
    return '"%s"' % text.replace('"', '""') if TSV_SPECIAL.search(text) else text


def tsv_line(fields):
    return "\t".join(map(tsv_field, fields))


def read_tsv(path):
    """The rows of one of the scripts' tables, as dicts by its header (tsv_field's quotes undone)."""
    try:
        with open(path, newline="", encoding=TEXT_ENCODING, errors=TEXT_ERRORS) as handle:
            return list(csv.DictReader(handle, delimiter="\t"))
    except OSError as err:
        raise UserError("cannot read %s: %s" % (path, err.strerror or err))


def write_lines(handle, lines):
    handle.write("".join(line + "\n" for line in lines))


def read_names(path, expected=None, what=None):
    """One name per line (trailing empty lines ignored): exactly EXPECTED of them, the results' count of WHAT
    (genes or samples), or, when EXPECTED is None, as many as there are."""
    try:
        with open(path, encoding=TEXT_ENCODING, errors=TEXT_ERRORS) as handle:
            names = [line.rstrip("\n").rstrip("\r") for line in handle]
    except OSError as err:
        raise UserError("cannot read %s: %s" % (path, os_reason(err)))
    while names and not names[-1]:
        names.pop()
    if expected is not None and len(names) != expected:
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
    with np.errstate(over="ignore"):
        sd = np.sqrt(np.mean(centred ** 2, axis=1))
    huge = np.flatnonzero(np.isinf(sd))  # values beyond ~1e154 square to infinity: their spread, taken apart
    if huge.size:
        peak = np.max(np.abs(centred[huge]), axis=1)
        sd[huge] = peak * np.sqrt(np.mean((centred[huge] / peak[:, None]) ** 2, axis=1))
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
    """The separator of a table from its first line: a tab, a semicolon, a comma or None (runs of blanks,
    as R's read.table reads them). Semicolons separate the fields of a line where commas are decimal
    marks (R's write.csv2): they win when no comma is outside quotes, or when every field between them
    that holds a comma is a number with a decimal comma. Text in quotes (a name) separates nothing."""
    bare = QUOTED_TEXT.sub("", line)
    if "\t" in bare:
        return "\t"
    if ";" in bare:
        with_commas = [f.strip() for f in bare.split(";") if "," in f]
        if all(DECIMAL_COMMA_NUMBER.fullmatch(f) for f in with_commas):
            return ";"
    if "," in bare:
        return ","
    return None


def other_separator(fields):
    """The separator a line of one field seems to have instead (| or :, outside quotes), or None."""
    bare = QUOTED_TEXT.sub("", fields[0])
    return next((c for c in OTHER_SEPARATORS if c in bare), None)


def decimal_mark(sep, texts):
    """',' when the fields of a semicolon-separated table (TEXTS, some of its lines) write numbers with a
    decimal comma, else '.'."""
    if sep != ";":
        return "."
    return "," if any(DECIMAL_COMMA_NUMBER.fullmatch(f.strip()) for t in texts
                      for f in QUOTED_TEXT.sub("", t).split(";")) else "."


def with_decimal_point(field, decimal):
    """FIELD with its decimal comma made a point when it is a number written so; any other field as it is."""
    if decimal == "," and "," in field and DECIMAL_COMMA_NUMBER.fullmatch(field.strip()):
        return field.replace(",", ".")
    return field


# R's write.table writes a quote inside a quoted field as \", write.csv and pandas double it; a
# backslash before anything else is a backslash (R writes "a\b" for a\b, pandas a\b). The one
# escape made a doubled quote, which keeps the bytes' length: both readers then read quotes doubled.
QUOTE_FORMS = {str: ('\\"', '""'), bytes: (b'\\"', b'""')}  # R's escaped quote, and as doubled


def doubled_quotes(text):
    """TEXT (str or bytes) with R's escaped quotes written as doubled ones, as csv and pandas read them."""
    escaped, doubled = QUOTE_FORMS[str if isinstance(text, str) else bytes]
    return text.replace(escaped, doubled) if escaped in text else text


def csv_fields(line, sep, quoting=csv.QUOTE_MINIMAL, strict=False):
    """The fields of one line by the quoting rules R and pandas write ("" or \\" inside quotes)."""
    line = doubled_quotes(line)
    if sep is None:
        rows = list(csv.reader([line.strip()], delimiter=" ", skipinitialspace=True, quoting=quoting,
                               doublequote=True, strict=strict))
        return [f for f in rows[0] if f != ""] if rows and quoting == csv.QUOTE_NONE else (rows[0] if rows else [])
    rows = list(csv.reader([line], delimiter=sep, quoting=quoting, doublequote=True, strict=strict))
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
            raise UserError("%s line %d: a quoted field has no closing quote on its line (a name holding a line "
                            "end, or a quote left open)" % (display_name(path), number))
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
    """Why a first column of numbers under the label CORNER is a column of gene ids, or None for a sample.
    OTHERS gives the other fields of the lines, a list per line."""
    ids = whole_numbers(starts)
    if ids is None or len(set(ids.tolist())) != ids.size:
        return None
    if UNLABELLED_INDEX.fullmatch(corner):
        return "it is labelled %r as R or pandas label a column of row names, and its values are distinct " \
               "whole numbers" % corner
    if counts_up(starts):
        return "its values count up from %s as a row index does" % starts[0]
    fractions = False
    for fields in others:  # every field a number, some of them not whole
        try:
            values = np.array(fields, dtype=float)
        except ValueError:
            return None
        fractions = fractions or not np.all(values == np.round(values))
    if fractions:
        return "its values are distinct whole numbers beside values that are not"
    return None


# ROW_NUMBERS: field 1 counts up as the row numbers R's write.csv (or pandas' to_csv) adds to a frame read
# without its names as row names; the names stand in field 2.
Shape = collections.namedtuple("Shape", "header names_column width decision row_numbers", defaults=(False,))
# A line looked at to recognise a table: its NUMBER in the file, its WIDTH in fields, its FIRST field (None
# when it has none), and for the first line only its FIELDS and their QUOTED flags. (The fields of 200
# lines of thousands of samples, kept as strings, would cost more memory than the parse itself.)
Sniffed = collections.namedtuple("Sniffed", "number width first fields quoted")


def recognise(lines, fields_of):
    """The Shape of a table (header?, name column?, fields per data line, what was decided about an
    ambiguous first column) from its first lines (Sniffed); FIELDS_OF(line) splits a line into its fields."""
    first, first_quoted = lines[0].fields, lines[0].quoted
    data = lines[1:]
    if not data:
        return Shape(False, field_kind(first[0]) == "text", len(first), None)
    widths = collections.Counter(entry.width for entry in data)
    width = widths.most_common(1)[0][0]
    starts = [entry.first for entry in data if entry.first is not None]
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
        if not names_by_text and len(first) > 1:  # gene ids without a header line: as below, with no label
            column = [first[0]] + starts
            reason = id_column_reason("", column, [first[1:]] + [fields_of(e)[1:] for e in data])
            if reason is not None:
                return Shape(False, True, width, "field 1 is read as gene names, not as a sample: %s" % reason)
            if whole_numbers(column) is not None and len(set(column)) == len(column):
                return Shape(False, False, width, "field 1 holds distinct whole numbers; it is read as a sample, "
                                                  "as no header line labels it a column of gene names or ids")
        return Shape(False, names_by_text, width, None)
    if width >= 3 and counts_up(starts) and (one_short or (
            same_width and (corner == "" or UNLABELLED_INDEX.fullmatch(corner)))):
        label = first[0 if one_short else 1].strip()  # of field 2
        names = [fields_of(entry)[1] for entry in data]
        ids = whole_numbers(names)
        named = UNLABELLED_INDEX.fullmatch(label) or NAME_LABEL.fullmatch(label)
        if (label == "" or named) and (sum(field_kind(f) == "text" for f in names) >= NAME_COLUMN_SHARE * len(names)
                                       or (named and ids is not None and len(set(ids.tolist())) == ids.size)):
            return Shape(True, True, width, "field 1 counts up from %s as the row numbers R and pandas add to a "
                                            "table read without its row names; field 2 (%r) holds the gene names"
                         % (starts[0], label), row_numbers=True)
    if one_short or names_by_text or corner == "" or NAME_LABEL.fullmatch(corner):
        return Shape(True, True, width, None)
    reason = id_column_reason(corner, starts, (fields_of(entry)[1:] for entry in data))
    if reason is not None:
        return Shape(True, True, width, "field 1 (%s) is read as gene names, not as a sample: %s"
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
        self.metadata_lines = 0  # lines that start with METADATA_MARK, among the data lines
        self.metadata_ahead = 0  # and before them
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
        if data:  # whole lines: an escaped quote is never cut in two
            self.out, self.offset = memoryview(self.check(doubled_quotes(data))), 0

    def quoted_field_count(self, line):
        """Fields of a line holding quotes; R and pandas quote only the name in front, which is quick to skip."""
        if self.sep_bytes is not None and line.startswith(b'"') and line.count(b'"') == 2:
            close = line.index(b'"', 1)
            if line[close - 1:close] != b"\\" and line[close + 1:close + 2] in (self.sep_bytes, b"", b"\r"):
                return 1 + line.count(self.sep_bytes, close + 1)
        return len(split_line(self.path, self.number, line.decode(TEXT_ENCODING, TEXT_ERRORS), self.sep)[0])

    def check(self, data):
        """The lines of DATA (whole lines, each ending with a line feed) without the empty ones, every line
        checked for the table's width. The separators and quotes of a block are counted at once; only lines
        that hold other quotes than a quoted name in front, or do not have the width (an empty line, an
        error), are looked at one by one."""
        text = np.frombuffer(data, np.uint8)
        ends = np.flatnonzero(text == 10)
        returns = np.flatnonzero(text == 13)
        if returns.size:  # a carriage return is only the first half of a Windows line end
            lone = returns[text[np.minimum(returns + 1, text.size - 1)] != 10]
            if lone.size:
                raise UserError(CARRIAGE_RETURN_WORDS % (display_name(self.path),
                                                         self.number + 1 + np.searchsorted(ends, lone[0])))
        nul = np.flatnonzero(text == 0)
        if nul.size:
            raise UserError(NUL_WORDS % (display_name(self.path), self.number + 1 + np.searchsorted(ends, nul[0])))
        if self.sep_bytes is None:
            return self.check_lines(data.split(b"\n")[:-1])
        starts = np.concatenate([[0], ends[:-1] + 1])
        seps = np.flatnonzero(text == self.sep_bytes[0])
        quotes = np.flatnonzero(text == 34)
        fields = np.searchsorted(seps, ends) - np.searchsorted(seps, starts) + 1
        first_quote = np.searchsorted(quotes, starts)
        quote_count = np.searchsorted(quotes, ends) - first_quote
        simple = quote_count == 0
        named = quote_count == 2
        if np.any(named & ~simple):
            q1 = quotes[np.minimum(first_quote, quotes.size - 1)]
            q2 = quotes[np.minimum(first_quote + 1, quotes.size - 1)]
            after = np.minimum(q2 + 1, text.size - 1)
            name_in_front = named & (q1 == starts) & ((text[after] == self.sep_bytes[0]) | (after == ends)) & \
                (text[np.maximum(q2 - 1, 0)] != 92)
            fields = fields - np.where(name_in_front, np.searchsorted(seps, q2) - np.searchsorted(seps, q1), 0)
            simple |= name_in_front
        good = simple & (fields == self.width) & (text[np.minimum(starts, text.size - 1)] != METADATA_BYTES[0])
        if good.all():
            self.numbers.append(np.arange(self.number + 1, self.number + 1 + ends.size))
            self.number += ends.size
            return data
        return self.check_lines(data.split(b"\n")[:-1], good)

    def check_lines(self, lines, good=None):
        kept, numbers = [], []
        for i, line in enumerate(lines):
            self.number += 1
            if good is None or not good[i]:
                if not line.strip():
                    self.blank_lines += 1
                    continue
                if line.startswith(METADATA_BYTES):
                    self.metadata_lines += 1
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
            numbers.append(self.number)
        self.numbers.append(np.array(numbers, dtype=np.int64))
        return b"\n".join(kept) + b"\n" if kept else b""

    def take_numbers(self, count):
        """The file line numbers of the next COUNT data lines the parser has read."""
        taken, need = [], count
        while need:
            head = self.numbers[0]
            taken.append(head[:need])
            if head.size <= need:
                self.numbers.pop(0)
            else:
                self.numbers[0] = head[need:]
            need -= taken[-1].size
        return np.concatenate(taken) if taken else np.empty(0, dtype=np.int64)

    def drain(self):
        """Read and check what is left, so that .number and .blank_lines count every line."""
        while not self.done:
            self.fill()


class FileRange(io.RawIOBase):
    """LENGTH bytes (None: up to the end) of the open regular file FD from the offset START.

    Read with pread, which leaves the descriptor's offset alone, so processes
    sharing the descriptor read their own ranges of the same open file."""

    def __init__(self, fd, start, length):
        super().__init__()
        self.fd, self.offset, self.left = fd, start, length

    def readable(self):
        return True

    def readinto(self, buffer):
        want = len(buffer) if self.left is None else min(len(buffer), self.left)
        if want <= 0:
            return 0
        n = os.preadv(self.fd, [memoryview(buffer)[:want]], self.offset)
        self.offset += n
        if self.left is not None:
            self.left -= n
        return n


def missing_variants():
    """Every letter case of the missing-value words, as pandas matches them exactly."""
    variants = set()
    for word in MISSING_WORDS:
        for letters in itertools.product(*[(c.lower(), c.upper()) for c in word]):
            variants.add("".join(letters))
    return sorted(variants)


# LEAD: the fields of a line before its first sample (names, row numbers, a GCT Description); NAMES_AT
# the field of the names (0 for field 1).
Table = collections.namedtuple(
    "Table", "path gzip regular sep decimal header names_column samples sample_names first_data_line decision "
    "chunks lines lead names_at")

# What a parse of the data lines needs, in this process or in a worker: OPTIONS for read_csv, FIRST (the
# fields before the values: 0 without names), ROWS data lines per chunk, NAMES_AT the field of the names.
Parse = collections.namedtuple("Parse", "path sep width first options rows names_at")


def read_table(path, spool=None, replay=None, piece_bytes=None, workers=None):
    """Recognise the structure of a user's table and return a Table whose .chunks() yields
    (file line numbers, gene names or None, values as a float array with NaN for missing values),
    a block of genes at a time. .lines is the DataLines stream (its blank_lines count the empty lines
    once the chunks are read). SPOOL and REPLAY: see open_source. .regular says whether PATH is a
    regular file.

    A plain regular file of at least PARALLEL_MIN_PIECES pieces (of PIECE_BYTES; by default about the
    lines of a chunk, piece_size) is parsed by worker processes (WORKERS of them, 0 for none; by default
    one per usable core but this process's own, at most PARSE_WORKERS_MAX); the chunks, the numbers, the
    values and every error are those of reading it in order in this process."""
    source, compressed, regular, descriptor = open_source(path, spool, replay)
    sniffed, head, number, sep, metadata, gct = [], [], 0, None, [], False
    while len(sniffed) < SNIFF_LINES:
        raw = read_guarded(path, source.readline)
        if not raw:
            break
        head.append(raw)
        number += 1
        check_table_bytes(path, number, raw)
        if number == 1 and raw.startswith(BYTE_ORDER_MARK):
            raw = raw[len(BYTE_ORDER_MARK):]  # the byte order mark that spreadsheet programs write
        line = raw.decode(TEXT_ENCODING, TEXT_ERRORS).rstrip("\n").rstrip("\r")
        if number == 1 and line.strip() in (GCT_VERSION, GCT_WITH_METADATA):
            if line.strip() == GCT_WITH_METADATA:
                raise UserError("%s is a GCT %s file, whose rows and columns hold metadata beside the values: "
                                "save it as GCT %s or as a table of genes x samples"
                                % (display_name(path), GCT_WITH_METADATA[1:], GCT_VERSION[1:]))
            gct = True
            continue
        if gct and number == 2:
            continue  # the GCT file's dimensions
        if not line.strip():
            continue
        if line.startswith(METADATA_MARK):
            metadata.append(number)
            continue
        if sep is None and not sniffed:
            sep = detect_separator(line)
        fields, quoted = split_line(path, number, line, sep)
        if sniffed:  # a line after the first is kept as its width and name; the rest is split again if asked for
            sniffed.append(Sniffed(number, len(fields), fields[0] if fields else None, None, None))
        else:
            sniffed.append(Sniffed(number, len(fields), fields[0] if fields else None, fields, quoted))
    if not sniffed:
        raise UserError("%s holds no table (it is empty)" % display_name(path))
    other = other_separator(sniffed[0].fields) if sep is None and len(sniffed[0].fields) == 1 else None
    if other is not None:
        raise UserError("%s line %d holds no tab, comma, semicolon or blank between its fields; they seem separated "
                        "by %r: write the table with tabs or commas (R's write.csv, pandas' to_csv)"
                        % (display_name(path), sniffed[0].number, other))
    if len(sniffed) == 1 and len(sniffed[0].fields) > 1 and sum(
            name_like(f, q) for f, q in zip(sniffed[0].fields[1:], sniffed[0].quoted[1:])) > \
            HEADER_NAME_SHARE * (len(sniffed[0].fields) - 1):
        raise UserError("%s holds a header line (line %d) and no lines of values below it"
                        % (display_name(path), sniffed[0].number))

    decimal = decimal_mark(sep, (line.decode(TEXT_ENCODING, TEXT_ERRORS) for line in head))
    if decimal == ",":  # the shape is judged on the numbers as numbers
        sniffed = [entry._replace(first=None if entry.first is None else with_decimal_point(entry.first, decimal),
                                  fields=entry.fields and [with_decimal_point(f, decimal) for f in entry.fields])
                   for entry in sniffed]

    def fields_of(entry):  # a line after the first is not the first line: it holds no byte order mark
        return [with_decimal_point(f, decimal) for f in
                split_line(path, entry.number, head[entry.number - 1].decode(TEXT_ENCODING, TEXT_ERRORS)
                           .rstrip("\n").rstrip("\r"), sep)[0]]

    shape = recognise(sniffed, fields_of)
    trailing = ends_with_separator(sniffed, fields_of, sep, shape)
    if trailing:  # the empty field after a separator that ends every line is no sample
        shape = decided(shape, TRAILING_WORDS % SEPARATOR_NAMES[sep])
    extra = 0  # name columns after the names
    before = 1 if shape.row_numbers else 0  # columns before the names
    if gct:
        labels = tuple(f.strip().lower() for f in sniffed[0].fields[:len(GCT_LABELS)])
        if labels != GCT_LABELS or len(sniffed[0].fields) != shape.width:
            raise UserError("%s line %d: a GCT file's header starts with Name and Description, one label above "
                            "each column; this one holds %s" % (display_name(path), sniffed[0].number,
                                                                ", ".join(sniffed[0].fields[:3])))
        extra = 1
        shape = decided(shape._replace(header=True, names_column=True),
                        "a GCT file: its version and dimensions lines and its Description column are not data")
    header_number = sniffed[0].number if shape.header else None
    lead = before + (1 if shape.names_column else 0) + extra
    if shape.header:
        labels = [s.strip() for s in sniffed[0].fields]
        # a header one field short has no corner above the names
        sample_names = labels[lead if len(labels) == shape.width else max(lead - 1, 0):]
        if trailing:
            sample_names = sample_names[:-1]
        skip = header_number
    else:
        sample_names, skip = None, 0
    body = sniffed[1:] if shape.header else sniffed
    first_data_line = body[0].number if body else None
    data_start = sum(len(line) for line in head[:skip])  # the file offset of the first data line
    sample_bytes = sum(len(line) for line in head[skip:]) / max(len(head) - skip, 1)
    lines = DataLines(path, source, b"".join(head[skip:]), skip + 1, sep, shape.width)
    lines.metadata_ahead = sum(n <= skip for n in metadata)  # those after the header are the data lines' own
    head.clear()  # its bytes are in LINES now
    samples = shape.width - lead - (1 if trailing else 0)
    parse = Parse(path, sep, shape.width, lead, parse_options(sep, shape, decimal),
                  max(1, CHUNK_VALUES // max(shape.width, 1)), before)

    def parsed():
        import pandas  # noqa: F401  (loaded before any worker is forked, so that they share it)
        if descriptor is not None and not compressed:
            bounds = piece_bounds(descriptor, data_start, os.fstat(descriptor).st_size,
                                  piece_bytes or piece_size(parse.rows, sample_bytes))
            count = parse_workers(len(bounds), workers)
            if count:
                yield from parallel_chunks(parse, lines, descriptor, bounds, count)
                return
        yield from parsed_chunks(parse, lines)

    def chunks():
        for numbers, names, values in parsed():
            if trailing:
                filled = np.flatnonzero(~np.isnan(values[:, -1]))
                if filled.size:
                    raise UserError("%s line %d has a value in field %d, which the lines before it leave empty "
                                    "after a %s that ends each of them" % (display_name(path), numbers[filled[0]],
                                                                           shape.width, SEPARATOR_NAMES[sep]))
                values = values[:, :-1]
            yield numbers, names, values

    return Table(display_name(path), compressed, regular, sep, decimal, header_number, shape.names_column, samples,
                 sample_names, first_data_line, shape.decision, chunks, lines, lead, before)


TRAILING_WORDS = "every line ends with a %s: the empty field after it is not a sample"


def decided(shape, words):
    """SHAPE with WORDS added to what was decided about the table."""
    return shape._replace(decision="; ".join(d for d in (shape.decision, words) if d))


def ends_with_separator(sniffed, fields_of, sep, shape):
    """Whether every one of the first lines (SNIFFED; the header too) ends with a separator, so that
    its last field is empty: a separator after the last field (some programs write one), not a
    sample without values. Runs of blanks have no such field."""
    least = 2 if shape.names_column else 1  # a table of one sample and the empty field
    if sep is None or shape.width <= least:
        return False
    for entry in sniffed:
        fields = entry.fields if entry.fields is not None else fields_of(entry)
        if len(fields) < 2 or fields[-1].strip() != "":
            return False
    return True


def parse_options(sep, shape, decimal="."):
    """The options of pandas' read_csv for the data lines of a table of this Shape, its numbers written with
    the DECIMAL mark."""
    first = 1 if shape.names_column else 0
    at = 1 if shape.row_numbers else 0
    # The names are read by a converter, which pandas applies to the text as it is: no missing-value
    # words, no numbers (a gene "NA" or "01005" keeps its name). The missing-value words, one list for
    # every column, cost pandas per column and chunk several times less than a list per column.
    # low_memory=False reads a chunk in one go; with True pandas would read a chunk of ROWS lines in one
    # go anyway (its internal batch is at least 2^19 / width lines), so the types are judged alike.
    options = dict(header=None, names=list(range(shape.width)), converters={at: str} if first else None,
                   keep_default_na=False, na_values=missing_variants(), quotechar='"',
                   doublequote=True, skip_blank_lines=True, encoding=TEXT_ENCODING, encoding_errors=TEXT_ERRORS,
                   engine="c", low_memory=False, decimal=decimal)
    if sep is None:
        options["delim_whitespace"] = True
    else:
        options["sep"] = sep
    return options


def parsed_chunks(parse, lines):
    """(file line numbers, gene names or None, values) of the data lines LINES (a DataLines) hands on,
    PARSE.rows lines at a time."""
    import pandas  # only the table reader needs it; the rest of the module does not
    path, first = parse.path, parse.first
    try:
        with pandas.read_csv(io.BufferedReader(lines, READ_BLOCK), chunksize=parse.rows, **parse.options) as reader:
            for frame in reader:
                numbers = lines.take_numbers(len(frame))
                names = [str(n).strip() for n in frame[parse.names_at].tolist()] if first else None
                values = numeric_values(path, frame.iloc[:, first:] if first else frame, numbers, first,
                                        parse.options["decimal"])
                yield numbers, names, values
    except pandas.errors.ParserError as err:  # what the line check lets through, in pandas' words
        raise UserError("%s: %s" % (display_name(path), str(err).strip()))
    except pandas.errors.EmptyDataError:
        return


def piece_size(rows, line_bytes):
    """Bytes of a piece of about ROWS lines of LINE_BYTES each (PIECE_BYTES_MIN at least)."""
    return max(PIECE_BYTES_MIN, int(rows * line_bytes))


def piece_bounds(fd, start, end, piece_bytes):
    """Offsets that cut the bytes START to END of the file FD into pieces of whole lines of about
    PIECE_BYTES each: START, then each just after the first line feed at or after the next PIECE_BYTES."""
    bounds = [start]
    while bounds[-1] + piece_bytes < end:
        at = bounds[-1] + piece_bytes - 1
        while at < end:
            block = os.pread(fd, READ_BLOCK, at)
            feed = block.find(b"\n")
            if feed >= 0 or not block:
                break
            at += len(block)
        if at >= end or feed < 0 or at + feed + 1 >= end:
            break
        bounds.append(at + feed + 1)
    return bounds


def parse_workers(pieces, workers=None):
    """How many worker processes parse a table of PIECES pieces: none (this process reads it) when there are
    few pieces, else one per usable core beside this process's own (which puts the pieces together), at
    most PARSE_WORKERS_MAX and no more than the pieces."""
    if pieces < PARALLEL_MIN_PIECES:
        return 0
    if workers is None:
        workers = min(sparsefactor_program.usable_cores() - 1, PARSE_WORKERS_MAX)
    return max(0, min(workers, pieces))


def parse_piece(parse, fd, start, length):
    """In a worker: (the chunks of one piece, its empty lines, its lines), line numbers counted from the
    piece's first line; None when anything in the piece is wrong: the table is then read in order, which
    finds the first fault and says what it says when reading in order."""
    try:
        lines = DataLines(parse.path, FileRange(fd, start, length), b"", 1, parse.sep, parse.width)
        chunks = list(parsed_chunks(parse, lines))
        lines.drain()
        return chunks, (lines.blank_lines, lines.metadata_lines), lines.number
    except Exception:  # noqa: BLE001  (any fault is found again, and reported, by the reading in order)
        return None


def parse_worker(connection, parse, fd, parent_ends):
    """The loop of a worker: a piece (START, LENGTH) in, its parse_piece out, until None or the end of the pipe.

    It is forked with the signals blocked: it takes the default action of SIGINT, SIGTERM and SIGHUP (to
    end at once, saying nothing and touching no file) before it lets them in. It closes the script's ends
    of the pipes it inherited, its own among them, so that the end of the script ends its pipe."""
    for signum in INTERRUPT_STATUS:
        signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, set(INTERRUPT_STATUS))
    for end in parent_ends:
        end.close()
    try:
        while True:
            task = connection.recv()
            if task is None:
                return
            connection.send(parse_piece(parse, fd, *task))
    except (EOFError, OSError):
        return  # the script has ended


PIECES_AHEAD = 2  # pieces handed to each worker before the first is taken back: one parsing, one waiting
# Reading in order has checked the lines at most this far past the chunk it gives: a block in the buffered
# reader, a block in DataLines, and pandas' own read ahead (a quarter of a block).
CHECKED_AHEAD = 3 * READ_BLOCK


def start_workers(context, parse, fd, count):
    """COUNT parse workers as (process, its pipe, its pidfd), each registered in WORKERS as it starts."""
    workers = []
    try:
        for _ in range(count):
            mine, theirs = context.Pipe()
            process = context.Process(target=parse_worker, daemon=True,
                                      args=(theirs, parse, fd, [end for _, end, _ in workers] + [mine]))
            blocked = signal.pthread_sigmask(signal.SIG_BLOCK, set(INTERRUPT_STATUS))  # started and registered as one
            try:
                process.start()
                try:
                    descriptor = os.pidfd_open(process.pid)
                except OSError:  # a kernel without pidfds: the worker is not waited for yet, so its id is its own
                    process.kill()
                    process.join()
                    theirs.close()
                    mine.close()
                    raise
                WORKERS.add(descriptor)
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
            theirs.close()
            workers.append((process, mine, descriptor))
    except BaseException:
        stop_workers(workers)
        raise
    return workers


def stop_workers(workers):
    for process, connection, descriptor in workers:
        connection.close()
        process.kill()
        WORKERS.discard(descriptor)  # before the descriptor is closed, so that a signal never uses a closed one
        process.join()
        os.close(descriptor)


def parallel_chunks(parse, lines, fd, bounds, count):
    """The chunks of the pieces BOUNDS cut the file FD into, parsed by COUNT worker processes and put back
    in order, exactly as parsed_chunks(PARSE, LINES) yields them: the same chunks of PARSE.rows lines, the
    same line numbers, values and errors.

    Piece k goes to worker k mod COUNT; a worker holds at most PIECES_AHEAD pieces, so the text and values
    in flight stay a few pieces. When a piece holds a fault (or a worker is lost) the table is read again
    in order from its first data line in this process: the chunks already given are skipped, and the fault
    is reported as reading in order reports it. Reading in order checks the lines up to CHECKED_AHEAD
    past the chunk it gives, so a chunk is given here only once the pieces that far past its last line are
    parsed too: a fault found that far ahead stops both readings before the chunk is given."""
    import multiprocessing
    pieces = [(start, end - start) for start, end in zip(bounds, bounds[1:])] + [(bounds[-1], None)]
    for stream in (sys.stdout, sys.stderr):  # a worker flushes them as it ends: nothing of ours in them twice
        if stream is not None:
            stream.flush()
    try:
        workers = start_workers(multiprocessing.get_context("fork"), parse, fd, count)
    except OSError:
        workers = None
    given = 0  # chunks yielded
    if workers is not None:
        try:
            def hand_out(k):
                if k < len(pieces):
                    workers[k % count][1].send(pieces[k])

            for k in range(min(len(pieces), PIECES_AHEAD * count)):
                hand_out(k)
            ready, ready_rows = [], 0  # parsed lines that may be yielded, as (numbers, names, values) blocks
            held = collections.deque()  # the last pieces parsed, as (bytes, their blocks), CHECKED_AHEAD at most
            first_line, skipped = lines.number + 1, np.zeros(2, dtype=int)  # the next piece's first line; lines skipped
            for k in range(len(pieces)):
                try:
                    result = workers[k % count][1].recv()
                    hand_out(k + PIECES_AHEAD * count)
                except (EOFError, OSError):
                    result = None
                if result is None:
                    break
                chunks, piece_skipped, piece_lines = result
                skipped += piece_skipped
                held.append((pieces[k][1], [(numbers + (first_line - 1), names, values)
                                            for numbers, names, values in chunks]))
                first_line += piece_lines
                last = k == len(pieces) - 1
                # a piece's lines are ready once the pieces after it hold CHECKED_AHEAD bytes
                while held and (last or sum(size for size, _ in held) - held[0][0] >= CHECKED_AHEAD):
                    blocks = held.popleft()[1]
                    ready += blocks
                    ready_rows += sum(len(numbers) for numbers, _, _ in blocks)
                while ready_rows >= parse.rows or (last and ready_rows):
                    chunk, ready, ready_rows = split_rows(ready, ready_rows, parse.rows)
                    given += 1
                    yield chunk
            else:
                lines.blank_lines, lines.metadata_lines = (int(n) for n in skipped)
                return
        finally:
            stop_workers(workers)
    for index, chunk in enumerate(parsed_chunks(parse, lines)):
        if index >= given:
            yield chunk


def split_rows(blocks, total, rows):
    """(the first ROWS lines of BLOCKS, a list of (numbers, names, values) holding TOTAL lines, as one block;
    the blocks left; their lines)."""
    take, taken, left = [], 0, []
    for i, (numbers, names, values) in enumerate(blocks):
        if taken == rows:
            left = blocks[i:]
            break
        n = min(rows - taken, len(numbers))
        take.append((numbers[:n], None if names is None else names[:n], values[:n]))
        if n < len(numbers):
            left = [(numbers[n:], None if names is None else names[n:], values[n:])] + blocks[i + 1:]
            taken += n
            break
        taken += n
    if len(take) == 1:
        numbers, names, values = take[0]
    else:
        numbers = np.concatenate([t[0] for t in take])
        names = None if take[0][1] is None else [name for t in take for name in t[1]]
        values = np.concatenate([t[2] for t in take])
    return (numbers, names, values), left, total - taken


def names_column_hint(cells, numbers, decimal):
    """What to do about a column of text among the values, when no field of it (CELLS, of the chunk's lines
    NUMBERS) is a number."""
    texts = [t for t in cells if isinstance(t, str)]
    if len(texts) < 2 or any(field_kind(with_decimal_point(t, decimal)) != "text" for t in texts):
        return ""
    return ("; lines %d-%d hold no number in this field: a second column of names (gene symbols, descriptions) "
            "beside the first? keep one column of names and drop this one" % (numbers[0], numbers[-1]))


def numeric_values(path, frame, numbers, first, decimal="."):
    """The values of a parsed chunk as floats (NaN: missing); a field that is not a finite number is an
    error naming its line and field. DECIMAL is the table's decimal mark.

    A number in a column that pandas could not read as numbers (one of its fields is text, say) is read
    as pandas reads it in a column of numbers, so that a value never depends on the other lines of its
    chunk; Python reads the forms pandas does not (such as ' 1.5' padded)."""
    # one conversion for the whole chunk; a column pandas could not read as numbers is looked at alone
    textual = [c for c, dtype in enumerate(frame.dtypes) if dtype.kind not in "fiu"]
    if not textual:
        values = frame.to_numpy(dtype=float)
    else:
        import pandas
        values = np.empty(frame.shape)
        numeric = np.setdiff1d(np.arange(frame.shape[1]), textual)
        values[:, numeric] = frame.iloc[:, numeric].to_numpy(dtype=float)
        for c in textual:
            cells = frame.iloc[:, c].tolist()
            places, texts = [], []
            for i, text in enumerate(cells):
                if isinstance(text, float):
                    values[i, c] = np.nan  # what pandas found missing
                    continue
                if not isinstance(text, str):  # pandas reads a column of TRUE and FALSE as truth values
                    raise UserError("%s line %d, field %d: %r is a truth value, not a number"
                                    % (display_name(path), numbers[i], c + first + 1, str(text).upper()))
                text = with_decimal_point(text, decimal)
                kind = field_kind(text)
                if kind == "text":
                    raise UserError("%s line %d, field %d: %r is not a number%s"
                                    % (display_name(path), numbers[i], c + first + 1, text.strip(),
                                       names_column_hint(cells, numbers, decimal)))
                values[i, c] = np.nan
                if kind != "missing":
                    places.append(i)
                    texts.append(text)
            if places:
                read = pandas.to_numeric(pandas.Series(texts, dtype=object), errors="coerce").to_numpy(dtype=float)
                read = [r if not np.isnan(r) else float(t) for r, t in zip(read.tolist(), texts)]
                values[places, c] = read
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
#
# The program's reader of its expression file (src/io/reader_rules.hpp lists its rules, and
# tests/cases/matrix_reader holds one case of each, which this reader runs too). Its refusals and
# warnings are worded here as the program words them, so a user sees one message for one fault.

MATRIX_SEPARATORS = {"tab": b"\t", "space": b" "}
MAX_LINE_BYTES = 1 << 30  # the program's longest line
TEXT_START_BYTES = 16
SHAPE_LINES = 100  # lines inspected field by field for the table-shape rules
SHAPE_FIELDS = 1000  # fields inspected per line
MAX_COUNT = 2 ** 31 - 1  # genes or samples the program can hold
MIN_NAMED_LINES = 2
NAMED_LINE_SHARE = 0.9
ONE_MORE_FIELD_SHARE = 0.9
OTHER_SEPARATOR_SHARE = 0.5
# Labels that count up by one from 0 or 1 (the columns or rows pandas and R number): at least this many in
# the first line, or in the first fields of the inspected lines.
MIN_COUNTING_LABELS = 5
MAX_LABEL_DIGITS = 15
SHOWN_FIELD_BYTES = 40
PREPARE_COMMAND = "sparsefactor-prepare"
MATRIX_MISSING_WORDS = (b"na", b"n/a", b"null", b"#n/a")
REFUSED_STARTS = (
    (b"\x1f\x8b", "holds gzip data inside its gzip data (it was compressed twice)",
     "decompress it once (gunzip) and give that file"),
    (b"\xfd7zXZ\x00", "is xz-compressed", "decompress it (xz -d) or compress it with gzip"),
    (b"\x28\xb5\x2f\xfd", "is zstd-compressed", "decompress it (zstd -d) or compress it with gzip"),
    (b"PK\x03\x04", "is a zip archive", "extract the table from it (unzip)"),
    (b"\xff\xfe", "is UTF-16 text", "save it as UTF-8 or plain ASCII text"),
    (b"\xfe\xff", "is UTF-16 text", "save it as UTF-8 or plain ASCII text"),
)
BZIP2 = re.compile(rb"BZh[1-9]1AY&SY")
UTF8_BOM = b"\xef\xbb\xbf"
# strtod's longest numeric prefix: C white space, a sign, then a hexadecimal or decimal number,
# an infinity or a NaN.
STRTOD = re.compile(rb"[ \t\n\v\f\r]*([+-]?)(?:(0[xX](?:[0-9a-fA-F]+(?:\.[0-9a-fA-F]*)?|\.[0-9a-fA-F]+)"
                    rb"(?:[pP][+-]?[0-9]+)?)|((?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)"
                    rb"|([iI][nN][fF](?:[iI][nN][iI][tT][yY])?)|([nN][aA][nN](?:\([0-9A-Za-z_]*\))?))")
# Lines made only of these bytes and separators go through float() at once: there float() and
# strtod read the same fields, and float() refuses every field strtod would not read whole.
PLAIN_BYTES = b"0123456789.eE+- \r"


def printable(data, max_bytes):
    """Bytes of the input for a message: what a terminal would act on (control bytes, DEL, C1 controls,
    bytes that are not UTF-8) written as \\xNN, cut to MAX_BYTES bytes of the input."""
    out, i, used = [], 0, 0
    while i < len(data) and used < max_bytes:
        c = data[i]
        if 0x20 <= c < 0x7f:
            out.append(chr(c))
            i += 1
            used += 1
            continue
        n = utf8_length(data, i) if c >= 0x80 else 0
        if n:
            out.append(data[i:i + n].decode("utf-8"))
            i += n
            used += n
            continue
        out.append("\\x%02x" % c)
        i += 1
        used += 1
    return "".join(out)


def utf8_length(data, i):
    c = data[i]
    n = 2 if 0xc2 <= c <= 0xdf else 3 if 0xe0 <= c <= 0xef else 4 if 0xf0 <= c <= 0xf4 else 0
    if n == 0 or i + n > len(data) or any((data[j] & 0xc0) != 0x80 for j in range(i + 1, i + n)):
        return 0
    if c == 0xc2 and data[i + 1] < 0xa0:
        return 0  # U+0080..U+009F, the C1 controls
    return n


def shown(field):
    return printable(field, SHOWN_FIELD_BYTES)


def shown_path(path):
    data = os.fsencode(path)
    return printable(data, len(data))


def field_number(field):
    """(value, plain) of one field as strtod reads it: the value of its longest numeric prefix (0 without
    one), and whether only blanks and carriage returns follow that prefix."""
    match = STRTOD.match(field)
    if match is None:
        return 0.0, False
    sign, hexadecimal, decimal, infinity, _ = match.groups()
    if hexadecimal is not None:
        try:
            value = float.fromhex((sign + hexadecimal).decode())
        except OverflowError:
            value = -np.inf if sign == b"-" else np.inf
    elif decimal is not None:
        value = float(sign + decimal)
    elif infinity is not None:
        value = -np.inf if sign == b"-" else np.inf
    else:
        value = np.nan
    return value, not field[match.end():].strip(b" \r")


def matrix_fields(line, sep):
    """The fields of a line by the program's splitting rule: a separator at the very end opens no field."""
    if not line:
        return []
    fields = line.split(sep)
    if line.endswith(sep):
        fields.pop()
    return fields


def is_matrix_missing_word(field):
    return field.strip(b" \r").lower() in MATRIX_MISSING_WORDS


def where(name, line, field=None):
    return "expression file '%s', line %d%s" % (name, line, "" if field is None else ", field %d" % field)


def prepare_hint(name):
    return "%s %s OUTDIR" % (PREPARE_COMMAND, name)


class TextBlocks:
    """The text of an expression file in blocks, as the program reads it: plain bytes, or, when the first
    two bytes are the gzip magic, the decompressed bytes of every gzip member in turn."""

    def __init__(self, raw, name):
        self.raw, self.name = raw, name
        head = self.read_raw(len(GZIP_MAGIC))
        self.gzip = head == GZIP_MAGIC
        self.pending = head
        self.inflater = zlib.decompressobj(31) if self.gzip else None
        self.members = 0
        self.at_eof = False

    def read_raw(self, size):
        try:
            return self.raw.read(size)
        except OSError as err:
            raise UserError("cannot read expression file '%s': %s" % (self.name, os_reason(err)))

    def blocks(self):
        if not self.gzip:
            if self.pending:
                yield self.pending
            while True:
                block = self.read_raw(READ_BLOCK)
                if not block:
                    return
                yield block
        data = self.pending
        while True:
            if not data and not self.at_eof:
                data = self.read_raw(READ_BLOCK)
                self.at_eof = not data
            if self.inflater.eof:
                if not data:
                    return  # the end of the last member is the end of the text
                self.inflater = zlib.decompressobj(31)  # concatenated gzip members form one text
            if not data:
                raise UserError("expression file '%s' ends in the middle of its gzip data (a truncated or "
                                "unfinished file)" % self.name)
            try:
                out = self.inflater.decompress(data)
            except zlib.error as err:
                if self.members > 0:
                    raise UserError("expression file '%s' holds bytes after the end of its gzip data that are "
                                    "not gzip data" % self.name)
                reason = str(err).split(": ", 1)[-1]
                raise UserError("expression file '%s' starts like gzip data but is corrupt (%s)"
                                % (self.name, reason))
            data = b""
            if self.inflater.eof:
                self.members += 1
                data = self.inflater.unused_data
            if out:
                yield out


def text_lines(raw, name, max_bytes, counted):
    """(line number, line) of the text of an expression file, with (at the end) its size in bytes in
    .text_bytes of the returned list's owner: yields lines, then the number of text bytes as the last
    item. A carriage return before a line feed, or at the very end, is not part of the line."""
    text = TextBlocks(raw, name).blocks()
    start = b""
    for block in text:
        start += block
        if len(start) >= TEXT_START_BYTES:
            break
    skip = check_text_start(start, name)
    pending = start[skip:]
    total = len(pending)
    number = 0

    def too_long(line_number):
        if counted:
            raise UserError("%s: the file changed while it was being read (a line longer than any counted)"
                            % where(name, line_number))
        raise UserError("%s is longer than %d bytes, the longest line this program reads (an expression "
                        "table's lines are far shorter): is this an expression table?"
                        % (where(name, line_number), max_bytes))

    def lines_of(data):
        nonlocal number
        parts = data.split(b"\n")
        for line in parts[:-1]:
            number += 1
            if line.endswith(b"\r"):
                line = line[:-1]
            if len(line) > max_bytes:
                too_long(number)
            yield number, line
        return parts[-1]

    while True:
        rest = yield from lines_of(pending)
        if len(rest) > max_bytes:
            too_long(number + 1)
        block = next(text, None)
        if block is None:
            break
        total += len(block)
        pending = rest + block
    if rest:
        number += 1
        if rest.endswith(b"\r"):
            rest = rest[:-1]
        if len(rest) > max_bytes:
            too_long(number)
        yield number, rest
    yield None, total


def refused_start(start):
    """(what it is, how to mend it) when text starting with the bytes START is not text these readers
    take (compressed once more, an archive, UTF-16), else None."""
    for magic, what, fix in REFUSED_STARTS:
        if start.startswith(magic):
            return what, fix
    if BZIP2.match(start):
        return "is bzip2-compressed", "decompress it (bunzip2) or compress it with gzip"
    return None


def check_text_start(start, name):
    refused = refused_start(start)
    if refused:
        raise UserError("expression file '%s' %s; this program reads plain or gzip-compressed text: %s"
                        % ((name,) + refused))
    return len(UTF8_BOM) if start.startswith(UTF8_BOM) else 0


def check_table_bytes(path, number, raw):
    """Refuse a line of a user's table (RAW, its bytes with the line feed) that no text table holds."""
    if number == 1:
        refused = refused_start(raw)
        if refused:
            raise UserError("%s %s; tables are read as plain or gzip-compressed text: %s"
                            % ((display_name(path),) + refused))
    if b"\0" in raw:
        raise UserError(NUL_WORDS % (display_name(path), number))
    if b"\r" in raw.rstrip(b"\n").rstrip(b"\r"):
        raise UserError(CARRIAGE_RETURN_WORDS % (display_name(path), number))


NUL_WORDS = ("%s line %d holds NUL bytes: it is not a text table (a binary file, or text in an encoding such as "
             "UTF-16: save it as UTF-8)")
CARRIAGE_RETURN_WORDS = ("%s line %d holds a carriage return that ends no line (lines ended by a carriage return "
                         "alone, as classic Mac programs write them, or one inside a field): replace them by line "
                         "feeds, e.g. tr '\\r' '\\n' < TABLE > NEW")


LineShape = collections.namedtuple(
    "LineShape", "line fields names first_name_field first_name first_field_empty first_field_is_name "
                 "other_separator first_label counts_up")


def whole_label(field):
    """The field as a whole number in plain digits (blanks and carriage returns around it aside), else -1."""
    text = field.strip(b" \r")
    return int(text) if text and len(text) <= MAX_LABEL_DIGITS and text.isdigit() else -1


def counts_on(label, following):
    """Whether LABEL goes on counting up by one to FOLLOWING (below 0: the count starts, at 0 or 1)."""
    return label >= 0 and (label <= 1 if following < 0 else label == following)


def first_fields_count_up(lines, skip_first):
    """(whether the first fields of the lines with values beside them count up by one from 0 or 1, as a
    row index does, the first of those lines)."""
    counted, following, start = 0, -1, None
    for l in lines:
        if (skip_first and l is lines[0]) or l.fields < 2:
            continue
        if not counts_on(l.first_label, following):
            return False, None
        if following < 0:
            start = l
        following = l.first_label + 1
        counted += 1
    return counted >= MIN_COUNTING_LABELS, start


def splits_on(text, c):
    """Whether the byte C splits TEXT into at least two pieces that hold something."""
    pieces, in_piece = 0, False
    for ch in text:
        boundary = ch == c or (c == 32 and ch == 13)
        blank = ch in (32, 13)
        if not boundary and not in_piece and not blank:
            pieces += 1
        if boundary:
            in_piece = False
        elif not blank:
            in_piece = True
    return pieces >= 2


def other_separator_in(line, sep):
    for c in (b",", b";", b" ") if sep == b"\t" else (b"\t", b",", b";"):
        if c in line and splits_on(line, c[0]):
            return c
    return None


def sample_line(line, sep, number, first):
    """The LineShape of one inspected line; FIRST: the first line, the only one whose labels count."""
    fields = matrix_fields(line, sep)
    names, first_name_field, first_name = 0, 0, ""
    first_empty = first_is_name = False
    first_label, counting, following, counted = -1, first, -1, 0
    for field_no, field in enumerate(fields[:SHAPE_FIELDS], start=1):
        empty = not field.strip(b" \r")
        name = not empty and not is_matrix_missing_word(field) and not field_number(field)[1]
        if field_no == 1:
            first_empty, first_is_name, first_label = empty, name, whole_label(field)
        if counting and not (field_no == 1 and empty):  # pandas leaves the corner above its index empty
            label = first_label if field_no == 1 else whole_label(field)
            counting = counts_on(label, following)
            following = label + 1
            counted += counting
        if name:
            if names == 0:
                first_name_field, first_name = field_no, shown(field)
            names += 1
    other = other_separator_in(line, sep) if len(fields) == 1 else None
    return LineShape(number, len(fields), names, first_name_field, first_name, first_empty, first_is_name, other,
                     first_label, counting and counted >= MIN_COUNTING_LABELS)


SEPARATOR_WORDS = {b",": "commas", b";": "semicolons", b"\t": "tabs", b" ": "blanks"}


def check_table_shape(lines, name):
    """The program's refusal of a table that is not a bare matrix, judged on its first lines."""
    if not lines or lines[0].fields == 0:
        return
    first = lines[0]
    if first.fields == 1 and first.other_separator is not None:
        with_fields = sum(1 for l in lines if l.fields > 0)
        holding = sum(1 for l in lines if l.fields > 0 and l.other_separator == first.other_separator)
        if holding >= OTHER_SEPARATOR_SHARE * with_fields:
            c = first.other_separator
            fix = ("run with --sep tab (the default)" if c == b"\t" else "run with --sep space" if c == b" " else
                   "this program reads tab- or blank-separated numbers: %s writes them from this table"
                   % prepare_hint(name))
            raise UserError("%s: one field per line, but the lines hold %s between their values: %s"
                            % (where(name, first.line, 1), SEPARATOR_WORDS[c], fix))
    inspected = min(first.fields, SHAPE_FIELDS)
    later = eligible = named = one_more = 0
    first_named = None
    for l in lines:
        if l.fields == 0:
            continue
        if l.first_field_is_name and first_named is None:
            first_named = l
        if l is first:
            continue
        later += 1
        one_more += l.fields == first.fields + 1
        if l.fields < 2:
            continue
        eligible += 1
        named += l.first_field_is_name
    first_eligible = first.fields >= 2
    named_all = named + (first_eligible and first.first_field_is_name)
    name_column = (named >= MIN_NAMED_LINES and named >= NAMED_LINE_SHARE * eligible) or (
        named_all >= MIN_NAMED_LINES and named_all == eligible + first_eligible)
    names_in_first_line = 2 * first.names > inspected
    if names_in_first_line and later == 0:
        raise UserError("%s: '%s' is not a number: the file holds a header line alone (names, not numbers) and no "
                        "gene below it" % (where(name, first.line, first.first_name_field), first.first_name))
    empty_corner = first.first_field_empty and name_column
    one_field_short = later >= MIN_NAMED_LINES and one_more >= ONE_MORE_FIELD_SHARE * later
    index_labels = first.counts_up and later > 0
    index_column, first_indexed = (False, None) if name_column else first_fields_count_up(lines, index_labels)
    header = names_in_first_line or empty_corner or one_field_short or index_labels
    if not header and not name_column and not index_column:
        return
    if names_in_first_line:
        at = "%s: '%s' is not a number" % (where(name, first.line, first.first_name_field), first.first_name)
        kind = "the first line holds names, not numbers"
    elif name_column:
        at = "%s: '%s' is not a number" % (where(name, first_named.line, 1), first_named.first_name)
    elif index_column:
        at = "%s: %d and the first fields below it count up" % (where(name, first_indexed.line, 1),
                                                                first_indexed.first_label)
    elif index_labels:
        at = "expression file '%s', line 1: its fields count up by one" % name
    else:
        at = "expression file '%s', line 1: %d fields, one fewer than the lines after it" % (name, first.fields)
    if not names_in_first_line:
        kind = ("the first line starts with an empty field above the names" if empty_corner else
                "the first line has one field fewer than the lines after it" if one_field_short else
                "the first line counts up by one, as pandas labels the columns of a frame made from an array"
                if index_labels else None)
    column = ("the first field of every line counts up by one, as a row index does" if index_column else
              "the first field of nearly every line is a name")
    if header and (name_column or index_column):
        described = "a header line (%s) and a name column (%s)" % (kind, column)
    elif header:
        described = "a header line (%s)" % kind
    else:
        described = "a name column (%s)" % column
    raise UserError("%s: the table has %s. This program reads a bare numeric matrix (one gene per line, one sample "
                    "per field, no header line, no names): %s writes it as OUTDIR/expression.tsv, with the names "
                    "in OUTDIR/genes.txt and OUTDIR/samples.txt" % (at, described, prepare_hint(name)))


def check_matrix_missing_words(line, sep, number, name):
    for field_no, field in enumerate(matrix_fields(line, sep), start=1):
        if is_matrix_missing_word(field):
            raise UserError("%s: '%s' is a missing value, and every field must hold a number: %s fills missing "
                            "values with the gene's mean and writes the matrix this program reads"
                            % (where(name, number, field_no), shown(field), prepare_hint(name)))


def checked_dimension(count, counted, unit, name):
    if count > MAX_COUNT:
        raise UserError("expression file '%s' has %d %s, more than the %d %s this program can hold"
                        % (name, count, counted, MAX_COUNT, unit))
    return count


MatrixShape = collections.namedtuple("MatrixShape", "genes samples short_lines first_short_line text_bytes "
                                                    "longest_line")


def no_fields(name, empty_file):
    return UserError("expression file '%s' has no fields in its first line%s; it must hold one gene per line, one "
                     "sample per field" % (name, " (the file is empty)" if empty_file else ""))


def count_matrix(raw, sep, name):
    """The counting pass: every refusal of the program's first pass, and the shape."""
    first_fields = genes = blank_short = first_blank_short = short_lines = first_short = 0
    longest, lines, sample, deferred = 0, 0, [], None
    total = 0

    def judge():
        check_table_shape(sample, name)
        if deferred is not None:
            raise deferred

    for number, line in text_lines(raw, name, MAX_LINE_BYTES, False):
        if number is None:
            total = line
            break
        lines = number
        longest = max(longest, len(line))
        if number == 2 and first_fields == 0:
            raise no_fields(name, False)
        if b"\r" in line:
            raise UserError("%s holds a carriage return inside the line: its lines seem to end with a carriage "
                            "return alone (old Mac text); this program reads lines ended by a line feed, or a "
                            "carriage return and a line feed: tr '\\r' '\\n' < FILE > NEW converts the file"
                            % where(name, number))
        inspected = number <= SHAPE_LINES
        if inspected:
            sample.append(sample_line(line, sep, number, first=not sample))
        if b"n" in line or b"N" in line:
            try:
                check_matrix_missing_words(line, sep, number, name)
            except UserError as err:
                if not inspected:
                    raise
                deferred = deferred or err
        separators = line.count(sep)
        fields = 0 if not line else separators if line.endswith(sep) else separators + 1
        if number == 1:
            first_fields, genes = fields, 1
            checked_dimension(fields, "fields in its first line", "samples", name)
        else:
            if fields > first_fields:
                fault = UserError("%s has %d fields, more than the %d of the first line"
                                  % (where(name, number), fields, first_fields))
                if not inspected:
                    raise fault
                deferred = deferred or fault
            is_short = fields < first_fields
            if not line.strip(b" \r"):
                if is_short:
                    if blank_short == 0:
                        first_blank_short = number
                    blank_short += 1
            else:
                if blank_short > 0 and short_lines == 0:
                    first_short = first_blank_short
                short_lines += blank_short
                blank_short = 0
                genes = number
                if is_short:
                    if short_lines == 0:
                        first_short = number
                    short_lines += 1
        if number == SHAPE_LINES:
            judge()
    if first_fields == 0:
        raise no_fields(name, lines == 0)
    if lines < SHAPE_LINES:
        judge()
    return MatrixShape(checked_dimension(genes, "lines", "genes", name),
                       checked_dimension(first_fields, "fields in its first line", "samples", name),
                       short_lines, first_short, total, longest)


class MatrixReading:
    """An expression file read by the program's rules: .shape after the counting pass (every refusal of
    that pass raised), .rows() the parsing pass, one row of N values per gene, and .warnings() (the
    program's warning lines, without its prefix) once the rows are read."""

    def __init__(self, path, sep):
        self.path, self.name = path, shown_path(display_name(path))
        self.sep = MATRIX_SEPARATORS.get(sep, sep)
        self.odd_fields, self.first_odd = 0, None
        self.spool = None
        raw = self.open()
        try:
            self.shape = count_matrix(raw, self.sep, self.name)
        finally:
            if self.spool is None:
                raw.close()

    def open(self):
        """The raw bytes of the file: opened anew for each pass, or, for a pipe, copied in the first."""
        if self.spool is not None:
            self.spool.seek(0)
            return self.spool
        if self.path == "-":
            if sys.stdin is None:
                raise UserError("standard input is closed: give the expression file as a file name")
            raw = sys.stdin.buffer
        else:
            try:
                raw = open(self.path, "rb")
            except OSError as err:
                raise UserError("cannot open expression file '%s': %s" % (self.name, os_reason(err)))
            if stat.S_ISREG(os.fstat(raw.fileno()).st_mode):
                return raw
        self.spool = tempfile.TemporaryFile()
        while True:
            block = raw.read(READ_BLOCK)
            if not block:
                break
            self.spool.write(block)
        self.spool.seek(0)
        return self.spool

    def rows(self):
        genes, samples = self.shape.genes, self.shape.samples
        raw = self.open()
        next_row = 0
        try:
            for number, line in text_lines(raw, self.name, self.shape.longest_line, True):
                if number is None:
                    if line != self.shape.text_bytes:
                        raise UserError("expression file '%s' changed while it was being read (%d bytes of text "
                                        "when its lines were counted, %d when they were read)"
                                        % (self.name, self.shape.text_bytes, line))
                    break
                r = number - 1
                if r >= genes:
                    if not line.strip(b" \r"):
                        continue  # a blank line after the last gene
                    raise UserError("%s: the file grew while it was being read" % where(self.name, number))
                values = self.parse_line(line, number, samples)
                while next_row < r:  # an empty line is a gene of zeros
                    yield np.zeros(samples)
                    next_row += 1
                yield values
                next_row += 1
            while next_row < genes:
                yield np.zeros(samples)
                next_row += 1
        finally:
            raw.close()

    def parse_line(self, line, number, samples):
        values = np.zeros(samples)
        if not line:
            return values
        fields = matrix_fields(line, self.sep)
        if len(fields) > samples:
            raise UserError("%s: the file changed while it was being read" % where(self.name, number))
        if not line.translate(None, PLAIN_BYTES + self.sep):
            try:
                parsed = np.array([f.decode("ascii") for f in fields], dtype=float)
                if np.all(np.isfinite(parsed)):
                    values[:parsed.size] = parsed
                    return values
            except ValueError:
                pass
        for c, field in enumerate(fields):
            value, plain = field_number(field)
            if not np.isfinite(value):
                raise UserError("%s: '%s' is not a finite number" % (where(self.name, number, c + 1), shown(field)))
            if not plain:
                if self.odd_fields == 0:
                    self.first_odd = (number, c + 1)
                self.odd_fields += 1
            values[c] = value
        return values

    def warnings(self):
        said = []
        if self.odd_fields:
            said.append("%d field(s) of expression file '%s' are not plain numbers and were read by their leading "
                        "number (0 when there is none); the first is line %d, field %d"
                        % ((self.odd_fields, self.name) + self.first_odd))
        if self.shape.short_lines:
            said.append("%d line(s) of expression file '%s' have fewer than the %d fields of the first line and "
                        "were filled with 0; the first is line %d"
                        % (self.shape.short_lines, self.name, self.shape.samples, self.shape.first_short_line))
        return said

    def close(self):
        if self.spool is not None:
            self.spool.close()


def read_matrix(path, sep="tab"):
    """(G x N values, the program's warnings) of an expression file read by the program's rules."""
    reading = MatrixReading(path, sep)
    try:
        values = np.zeros((reading.shape.genes, reading.shape.samples))
        for r, row in enumerate(reading.rows()):
            values[r] = row
        return values, reading.warnings()
    finally:
        reading.close()


def centred_sum_of_squares(path, sep):
    """(G, N, ||Y_centred||_F^2) of the program's input, streamed one gene at a time; each gene is centred on
    its mean as the program computes it (the sum times 1/N)."""
    reading = MatrixReading(path, {"\t": "tab", " ": "space"}.get(sep, sep))
    try:
        total = centred_square_total(reading.rows())
        return reading.shape.genes, reading.shape.samples, total
    finally:
        reading.close()


def centred_square_total(rows):
    """||Y_centred||_F^2 of ROWS (one gene each, read from a file or held in memory), in one pass: each gene
    centred on its mean as the program computes it (the sum times 1/N), the genes added in order, so that
    a matrix in memory and the same matrix streamed from its file give the same bits."""
    total = 0.0
    for row in rows:
        total += float(np.sum((row - row.sum() * (1.0 / row.size)) ** 2))
    return total

