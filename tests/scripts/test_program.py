"""sparsefactor_program: finding the program and the cores it says this process may use."""
import ast
import glob
import os
import shutil
import subprocess
import sys
import unittest

from result_files import SOURCE_DIR, TempDirTest, wrapper

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
import sparsefactor_program as program_module  # noqa: E402

BINARY = os.environ.get("SPARSEFACTOR_BINARY", os.path.join(SOURCE_DIR, "build", "sparsefactor"))
HAVE_BINARY = os.path.isfile(BINARY) and os.access(BINARY, os.X_OK)
# Generous bound for a Python start and one --print-cores on a loaded machine; only a hang hits it.
RUN_TIMEOUT = 300

# The scripts' modules from the lowest up; a module imports only modules of lower layers, so that
# the program and its cores have one owner every other module can ask.
LAYERS = [
    {"sparsefactor_program"},
    {"sparsefactor_tables"},
    {"sparsefactor_results", "sparsefactor_annotations"},
    {"sparsefactor_consensus", "sparsefactor_report"},
]


def imported_modules(path):
    """The sparsefactor modules the module at PATH imports, at its head or inside a function."""
    with open(path) as handle:
        tree = ast.parse(handle.read())
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module:
            names.add(node.module)
    return {name for name in names if name.startswith("sparsefactor_")}


class LayersTest(unittest.TestCase):
    def test_a_module_imports_only_lower_modules(self):
        layer_of = {name: level for level, names in enumerate(LAYERS) for name in names}
        paths = sorted(glob.glob(os.path.join(SOURCE_DIR, "scripts", "sparsefactor_*.py")))
        self.assertTrue(paths)
        for path in paths:
            module = os.path.basename(path)[:-3]
            with self.subTest(module):
                self.assertIn(module, layer_of, "a new module: give it its layer in LAYERS")
                above = {name for name in imported_modules(path) if layer_of.get(name, len(LAYERS)) >= layer_of[module]}
                self.assertEqual(above, set())


class UsableCoresTest(TempDirTest):
    """The cores are the program's decision (sparsefactor --print-cores), asked, not worked out again."""

    def test_the_program_is_asked(self):
        cases = [  # (what the stand-in does, the cores expected)
            ("echo 3", 3),
            ("echo 12", 12),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                program = wrapper(os.path.join(self.dir, "program-%d" % expected),
                                  '[ "$1" = --print-cores ] || exit 2\n' + body + "\n")
                self.assertEqual(program_module.usable_cores(program), expected)

    def test_without_an_answer_the_affinity_counts(self):
        affinity = len(os.sched_getaffinity(0))
        for name, body in [("fails", "exit 1"), ("says nonsense", "echo many"), ("says zero", "echo 0")]:
            with self.subTest(name):
                program = wrapper(os.path.join(self.dir, name.replace(" ", "-")), body + "\n")
                self.assertEqual(program_module.usable_cores(program), affinity)

    def test_installed_modules_ask_the_program_installed_with_them(self):
        # PREFIX/share/sparsefactor holds the modules, PREFIX/bin the program (as the install does)
        share = os.path.join(self.dir, "prefix", "share", "sparsefactor")
        os.makedirs(share)
        os.makedirs(os.path.join(self.dir, "prefix", "bin"))
        shutil.copy(os.path.join(SOURCE_DIR, "scripts", "sparsefactor_program.py"), share)
        wrapper(os.path.join(self.dir, "prefix", "bin", "sparsefactor"), 'echo 7\n')
        code = "import sys; sys.path.insert(0, %r); import sparsefactor_program as p; print(p.usable_cores())" % share
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=RUN_TIMEOUT,
                              env=dict(os.environ, PATH="/usr/bin:/bin"), cwd=self.dir)
        self.assertEqual((done.returncode, done.stdout), (0, "7\n"), done.stderr)

    @unittest.skipUnless(HAVE_BINARY, "the sparsefactor program is not built")
    def test_a_process_held_to_one_cpu_gets_one_core(self):
        first = min(os.sched_getaffinity(0))
        code = "import sys; sys.path.insert(0, %r); import sparsefactor_program as p; print(p.usable_cores(%r))" % (
            os.path.join(SOURCE_DIR, "scripts"), BINARY)
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=RUN_TIMEOUT,
                              preexec_fn=lambda: os.sched_setaffinity(0, {first}))
        self.assertEqual((done.returncode, done.stdout), (0, "1\n"), done.stderr)


