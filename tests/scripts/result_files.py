"""Shared helpers for the script tests: the program's matrix text format and a script runner."""
import os
import select
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
import types
import unittest
import zlib

import numpy as np

SOURCE_DIR = os.environ.get(
    "SPARSEFACTOR_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir)))
RESULT_NAMES = ("LAM", "Z", "EX", "EXX", "O", "PSI")


def format_number(value):
    """A value as the result files hold it: 6 significant digits, like C's %g."""
    return "%g" % value


def matrix_text(matrix):
    """The aligned layout of the result files: width from every column but the first, right-aligned."""
    matrix = np.atleast_2d(np.asarray(matrix, dtype=float))
    rows, cols = matrix.shape
    if rows * cols == 0:
        return ""
    width = max((len(format_number(v)) for v in matrix[:, 1:].ravel()), default=0)
    return "\n".join(" ".join(format_number(v).rjust(width) for v in row) for row in matrix)


def write_matrix(path, matrix):
    with open(path, "w") as handle:
        handle.write(matrix_text(matrix) + "\n")


def write_set_record(outdir, suffix, state="whole"):
    """The record the program writes after a set: the size and CRC-32 of each of its files and of the
    run's files (mu, seed, command.txt) that are there."""
    seed = os.path.join(outdir, "seed")
    if os.path.exists(seed):  # the program's own form of the line
        with open(seed) as handle:
            run = "pid 0, seed %s" % handle.read().strip()
    else:
        run = "pid 0, a test fixture"
    lines = ["sparsefactor result set", "state\t" + state, "run\t" + run]
    for name in [n + suffix for n in RESULT_NAMES] + ["mu", "seed", "command.txt"]:
        path = os.path.join(outdir, name)
        if os.path.exists(path):
            with open(path, "rb") as handle:
                data = handle.read()
            member = name[:-len(suffix)] if suffix and name.endswith(suffix) else name
            lines.append("%s\t%d\t%d" % (member, len(data), zlib.crc32(data)))
    with open(os.path.join(outdir, "result_set" + suffix), "w") as handle:
        handle.write("\n".join(lines) + "\n")


def write_result_set(outdir, suffix, lam, z, ex, o, psi, record=True):
    """The six files of one result set and, unless RECORD is false (a directory written before the
    program wrote records), its record; K = 0 matrices give files holding only a line end."""
    lam, ex = np.asarray(lam, dtype=float), np.asarray(ex, dtype=float)
    exx = ex @ ex.T if ex.size else np.zeros((0, 0))
    for name, matrix in zip(RESULT_NAMES, (lam, z, ex, exx, o, np.reshape(psi, (-1, 1)))):
        write_matrix(os.path.join(outdir, name + suffix), matrix)
    if record:
        write_set_record(outdir, suffix)


def progress_block(it, genes, samples):
    """One progress report as the program prints it every 10 iterations."""
    return ("Iteration" + "." * 63 + " %d\n" % it
            + "Number of components" + "." * 49 + " %d\n" % len(genes)
            + "Number of genes in each loading \n" + matrix_text([genes] if genes else []) + "\n"
            + "Number of samples in each factor \n" + matrix_text([samples] if samples else []) + "\n")


def run_script(name, *args):
    """Run scripts/NAME with this interpreter (so it finds the same numpy and matplotlib)."""
    script = os.path.join(SOURCE_DIR, "scripts", name)
    return subprocess.run([sys.executable, script, *map(str, args)],
                          capture_output=True, text=True, timeout=120)


class TempDirTest(unittest.TestCase):
    """A test case with a fresh temporary directory, self.dir, removed afterwards."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()


def load_script(name):
    """The script as a module, to test its functions directly."""
    path = os.path.join(SOURCE_DIR, "scripts", name)
    module = types.ModuleType(name.replace("-", "_"))
    module.__file__ = path
    with open(path) as handle:
        exec(compile(handle.read(), path, "exec"), module.__dict__)
    return module


def wrapper(path, body):
    """An executable shell script standing in for the program."""
    with open(path, "w") as handle:
        handle.write("#!/bin/sh\n" + textwrap.dedent(body))
    os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)
    return path


def is_running(pid):
    """Whether PID is a process that has not ended (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as handle:
            state = handle.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


def read_until(fd, enough, timeout):
    """Read FD as it becomes readable until ENOUGH(what was read) or its end: (bytes, ended).
    Nothing waits on a clock: TIMEOUT bounds only how long a failing test waits."""
    data = b""
    deadline = time.monotonic() + timeout
    while not enough(data):
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            return data, False
        chunk = os.read(fd, 65536)
        if not chunk:
            return data, True
        data += chunk
    return data, False


class Fifo:
    """A named pipe that stand-ins write lines to. The test holds a writer of its own until
    writers_gone(), so that the pipe ends only once every other writer is gone."""

    def __init__(self, path):
        os.mkfifo(path)
        self.path = path
        self.reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.writer = os.open(path, os.O_WRONLY)
        self.data = b""

    def lines(self, count, timeout):
        """The first COUNT lines written (fewer only when TIMEOUT passed first)."""
        more, _ = read_until(self.reader, lambda d: (self.data + d).count(b"\n") >= count, timeout)
        self.data += more
        return self.data.decode().splitlines()[:count]

    def writers_gone(self, timeout):
        """Whether every writer but the test's own closed the pipe (a process ending closes it)."""
        os.close(self.writer)
        self.writer = None
        more, ended = read_until(self.reader, lambda d: False, timeout)
        self.data += more
        return ended

    def close(self):
        for fd in (self.reader, self.writer):
            if fd is not None:
                os.close(fd)
        self.reader = self.writer = None
