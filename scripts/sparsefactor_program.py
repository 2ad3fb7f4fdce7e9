"""The sparsefactor program as the scripts find it, and the cores it says this process may use.

The lowest of the scripts' modules: it imports none of the others, so any of them can ask it."""
import functools
import os
import re
import shutil
import subprocess

HERE = os.path.dirname(os.path.realpath(__file__))
PROGRAM = "sparsefactor"
PROGRAM_ANSWER_SECONDS = 30  # --print-cores reads no input; this only bounds a program that hangs


def find_program(given=None):
    """The sparsefactor program: GIVEN, else the one installed with these modules (they are in
    PREFIX/share/sparsefactor, the program in PREFIX/bin), else build/sparsefactor of the source
    folder, else the one on PATH; None when there is none."""
    installed = os.path.basename(HERE) == "sparsefactor" and os.path.basename(os.path.dirname(HERE)) == "share"
    candidates = [given] if given else [
        os.path.join(HERE, PROGRAM),
        os.path.join(HERE, os.pardir, os.pardir, "bin", PROGRAM) if installed else "",
        os.path.join(HERE, os.pardir, "build", PROGRAM),
        shutil.which(PROGRAM) or ""]
    for path in candidates:
        if path and os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    return None


@functools.lru_cache(maxsize=None)
def usable_cores(program=None):
    """The cores this process may use, as the program decides them for its own runs
    (`sparsefactor --print-cores`: the CPU affinity, lowered to the tightest CPU quota of the
    process's cgroups). The program is PROGRAM, or the one find_program finds. Only when no
    program can answer, the CPU affinity alone."""
    program = find_program(program)
    if program is not None:
        try:
            done = subprocess.run([program, "--print-cores"], stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=PROGRAM_ANSWER_SECONDS)
            if done.returncode == 0 and re.fullmatch(r"[1-9][0-9]*\n", done.stdout):
                return int(done.stdout)
        except (OSError, subprocess.SubprocessError):
            pass
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1
