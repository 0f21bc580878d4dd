"""Reads a comparison's figures from its benchmark program's output as the
program prints it: a stand-in program in a stand-in bench tree prints a
recorded output and writes the figures file it is asked for, and the report
script's comparison turns that into rows.

Usage: check_reading.py <bench_report.py>"""
import importlib.util
import json
import os
import stat
import sys
import tempfile
import unittest

SCRIPT = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))

spec = importlib.util.spec_from_file_location("bench_report", SCRIPT)
bench_report = importlib.util.module_from_spec(spec)
spec.loader.exec_module(bench_report)

# What the stand-in program writes for --benchmark_out: one figure per
# benchmark it stands for (the report takes the rows from the printed text).
STAND_IN = """#!%s
import json, sys
out = [a.split("=", 1)[1] for a in sys.argv if a.startswith("--benchmark_out=")][0]
with open(out, "w") as f:
    json.dump({"benchmarks": [{"name": n, "run_type": "iteration", "real_time": 1.0, "time_unit": "ms"}
                              for n in %r]}, f)
with open(%r, "rb") as f:
    sys.stdout.buffer.write(f.read())
"""


def rows_from(make, program, recorded, benchmarks):
    with tempfile.TemporaryDirectory(prefix="quorb-report-reading-") as tree:
        path = os.path.join(tree, program)
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write(STAND_IN % (sys.executable, benchmarks, os.path.join(HERE, recorded)))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return make(tree)["rows"]


class ReadingTest(unittest.TestCase):
    def test_rows_from_the_printed_ratios(self):
        # (comparison, program in the bench tree, its recorded output,
        # benchmarks in its figures file, the rows expected)
        cases = [
            # The console reporter colours its rows whatever the output is,
            # and the code ending the last coloured row opens the next line:
            # the first ratio line starts with it.
            (bench_report.schema_comparison, "src/gql/schema/schema_builder/schema_bench", "schema_bench.out",
             ["BM_SchemaParse/min_time:2.000", "BM_BuildSchemaFromSDL/min_time:3.000"],
             [{"name": "BM_SchemaParse vs parse", "ours": 197.71, "peer": 3558.0},
              {"name": "BM_BuildSchemaFromSDL vs build", "ours": 966.64, "peer": 6772.52}]),
        ]
        for make, program, recorded, benchmarks, want in cases:
            with self.subTest(program=program):
                self.assertEqual(rows_from(make, program, recorded, benchmarks), want)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
