"""The benchmark scripts of bench/ still start: their imports (the shared modules of scripts/) and options load."""
import os
import subprocess
import sys
import unittest

from result_files import SOURCE_DIR

BENCH = os.path.join(SOURCE_DIR, "bench")


def bench_scripts():
    """The executable Python scripts of bench/ (the C++ benchmarks are compiled by the build)."""
    names = []
    for name in sorted(os.listdir(BENCH)):
        path = os.path.join(BENCH, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            with open(path, "rb") as handle:
                if b"python" in handle.readline():
                    names.append(name)
    return names


class BenchScriptsTest(unittest.TestCase):
    def test_every_script_shows_its_usage(self):
        names = bench_scripts()
        self.assertIn("threads-under-load", names)
        for name in names:
            with self.subTest(name):
                done = subprocess.run([sys.executable, os.path.join(BENCH, name), "--help"],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("usage:", done.stdout)


if __name__ == "__main__":
    unittest.main()
