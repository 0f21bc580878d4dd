"""Renders the report from figures.json and checks the page and the
Markdown: one chart per comparison, each row's bars and ratio as expected,
nothing fetched or run by the page.

Usage: check_report.py <bench_report.py> <figures.json>"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

SCRIPT, FIGURES = sys.argv[1], sys.argv[2]

# The ratio printed for each row of figures.json, in order: how many times
# faster the library is (throughput: ours / peer; time: peer / ours).
EXPECTED_RATIOS = [
    ["3.0× faster", "4.0× slower"],
    ["5.0× faster", "250× faster", "2.0× slower"],
    ["1.3× faster"],
]


class ReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="quorb-report-test-")
        run = subprocess.run([sys.executable, SCRIPT, "render", FIGURES, cls.dir.name], capture_output=True,
                             text=True, env=dict(os.environ, QUORB_REPORT_PNG="0"))
        if run.returncode != 0:
            raise AssertionError("render failed: " + run.stderr)
        with open(os.path.join(cls.dir.name, "report.html")) as f:
            cls.page = f.read()
        with open(os.path.join(cls.dir.name, "report.md")) as f:
            cls.markdown = f.read()
        with open(FIGURES) as f:
            cls.figures = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def charts(self):
        return re.findall(r"<section class=\"comparison\">\s*<h2>(.*?)</h2>.*?(<svg .*?</svg>)", self.page, re.S)

    def test_one_chart_per_comparison_in_order(self):
        self.assertEqual([t for t, _ in self.charts()], ["GraphQL parse", "A request through the engine",
                                                          "Parquet files read back"])
        self.assertEqual(self.page.count("<svg "), 3)

    def test_ratios_on_the_bars(self):
        for (_, svg), want in zip(self.charts(), EXPECTED_RATIOS):
            self.assertEqual(re.findall(r'<text [^>]*class="ratio"[^>]*>([^<]*)</text>', svg), want)

    def test_two_bars_per_row_on_one_scale(self):
        for (_, svg), c in zip(self.charts(), self.figures["comparisons"]):
            ours = [float(w) for w in re.findall(r'<rect class="ours" [^>]*width="([\d.]+)"', svg)]
            peer = [float(w) for w in re.findall(r'<rect class="peer" [^>]*width="([\d.]+)"', svg)]
            self.assertEqual(len(ours), len(c["rows"]))
            self.assertEqual(len(peer), len(c["rows"]))
            # The longest bar is the largest figure of the chart.
            top = max(max(r["ours"], r["peer"]) for r in c["rows"])
            for row, o, p in zip(c["rows"], ours, peer):
                self.assertAlmostEqual(o / max(ours + peer), row["ours"] / top, places=2)
                self.assertAlmostEqual(p / max(ours + peer), row["peer"] / top, places=2)

    def test_texts_escaped_and_nothing_fetched_or_run(self):
        self.assertIn("big &lt;&amp;&gt; &quot;doc&quot;", self.page)
        self.assertNotIn("<script", self.page)
        self.assertIsNone(re.search(r"\b(src|href)=", self.page))
        self.assertEqual(re.findall(r"https?://[^\"' ]+", self.page),
                         ["http://www.w3.org/2000/svg"] * 3)

    def test_markdown_holds_the_same_figures(self):
        self.assertIn("| | libquorb (MB/s) | graphql-js (MB/s) | ratio |", self.markdown)
        self.assertIn("| kitchen sink | 300 | 100 | 3.0× faster |", self.markdown)
        self.assertIn("| whole request vs parse+validate | 0.50 | 125 | 250× faster |", self.markdown)
        self.assertIn("| default reader, 1 thread | 3.30 | 4.40 | 1.3× faster |", self.markdown)
        self.assertEqual(self.markdown.count("\n## "), 3)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
