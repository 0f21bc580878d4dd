#!/usr/bin/env python3
"""The main benchmarks beside their peers, as a page and as Markdown.

  bench_report.py run <bench tree> [<out dir>] [--only parser,engine,...]
      runs the benchmark programs of a `make bench` tree that compare the
      library with graphql-js or DuckDB (each only on the benchmarks it
      compares), keeps their figures in <out dir>/bench-figures.json and
      renders them (below). <out dir> defaults to the tree. --only runs the
      comparisons named (parser, schema, normalization, access, engine,
      querydata_write, querydata_read) and keeps the others' saved figures.
  bench_report.py render <figures.json> <out dir>
      writes <out dir>/report.html (one bar chart per comparison, drawn
      here as inline SVG: no network, no scripts) and report.md (the same
      figures as tables); with Debian's chromium installed, also
      report.png, the page as headless Chromium shows it.

Figures (JSON): {"title": ..., "notes": [texts], "comparisons": [{"title",
"note", "peer", "unit", "better": "lower"|"higher", "rows": [{"name",
"ours", "peer"}]}]}. The ratio of a row is how many times faster the
library is: peer / ours for times, ours / peer for throughputs.
"""
import datetime
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = "libquorb"


def ratio(c, row):
    ours, peer = float(row["ours"]), float(row["peer"])
    if ours <= 0 or peer <= 0:
        return None
    return peer / ours if c["better"] == "lower" else ours / peer


def ratio_text(r):
    if r is None:
        return "n/a"
    if r >= 1:
        return "%s× faster" % (("%.0f" if r >= 100 else "%.1f") % r)
    return "%.1f× slower" % (1 / r)


def number(v):
    v = float(v)
    if v >= 100:
        return "{:,.0f}".format(v)
    if v >= 10:
        return "%.1f" % v
    return "%.2f" % v


# ---------------------------------------------------------------------------
# Rendering.

LABEL_W, BAR_W, RIGHT_W = 320, 390, 110
LABEL_CHARS = 46  # longer row names are cut (the whole name is the label's tooltip)
BAR_H, GAP, GROUP_GAP, TOP = 18, 4, 16, 30
OURS_COLOUR, PEER_COLOUR = "#2b6cb0", "#a0aec0"


def svg_chart(c):
    """One horizontal bar chart: per row the library's bar and the peer's,
    on one scale, each with its value; the ratio is printed on the
    library's bar."""
    rows = c["rows"]
    top = max([float(r["ours"]) for r in rows] + [float(r["peer"]) for r in rows] + [1e-12])
    width = LABEL_W + BAR_W + RIGHT_W
    height = TOP + len(rows) * (2 * BAR_H + GAP + GROUP_GAP) + 10
    direction = "shorter is better" if c["better"] == "lower" else "longer is better"
    out = ['<svg xmlns="http://www.w3.org/2000/svg" class="chart" width="%d" height="%d" viewBox="0 0 %d %d" '
           'role="img" aria-label="%s">' % (width, height, width, height, html.escape(c["title"]))]
    out.append('<text x="%d" y="16" class="axis">%s (%s)</text>' % (LABEL_W, html.escape(c["unit"]), direction))
    out.append('<rect x="%d" y="6" width="12" height="12" fill="%s"/><text x="%d" y="16" class="legend">%s</text>'
               % (width - 210, OURS_COLOUR, width - 194, LIBRARY))
    out.append('<rect x="%d" y="6" width="12" height="12" fill="%s"/><text x="%d" y="16" class="legend">%s</text>'
               % (width - 110, PEER_COLOUR, width - 94, html.escape(c["peer"])))
    y = TOP
    for row in rows:
        r = ratio(c, row)
        ours_w = max(1.0, BAR_W * float(row["ours"]) / top)
        peer_w = max(1.0, BAR_W * float(row["peer"]) / top)
        name = row["name"] if len(row["name"]) <= LABEL_CHARS else row["name"][:LABEL_CHARS - 1] + "…"
        out.append('<text x="%d" y="%d" class="label" text-anchor="end"><title>%s</title>%s</text>'
                   % (LABEL_W - 8, y + BAR_H + GAP // 2 + 4, html.escape(row["name"]), html.escape(name)))
        out.append('<rect class="ours" x="%d" y="%d" width="%.1f" height="%d" fill="%s"/>'
                   % (LABEL_W, y, ours_w, BAR_H, OURS_COLOUR))
        out.append('<text x="%.1f" y="%d" class="value">%s</text>' % (LABEL_W + ours_w + 4, y + 13, number(row["ours"])))
        # The ratio on the library's bar: inside it when it fits, else
        # just past its value.
        text = ratio_text(r)
        if ours_w >= 8 * len(text) + 10:
            out.append('<text x="%.1f" y="%d" class="ratio" text-anchor="end" fill="#fff">%s</text>'
                       % (LABEL_W + ours_w - 5, y + 13, text))
        else:
            out.append('<text x="%.1f" y="%d" class="ratio">%s</text>'
                       % (LABEL_W + ours_w + 8 + 7 * len(number(row["ours"])), y + 13, text))
        y2 = y + BAR_H + GAP
        out.append('<rect class="peer" x="%d" y="%d" width="%.1f" height="%d" fill="%s"/>'
                   % (LABEL_W, y2, peer_w, BAR_H, PEER_COLOUR))
        out.append('<text x="%.1f" y="%d" class="value">%s</text>' % (LABEL_W + peer_w + 4, y2 + 13, number(row["peer"])))
        y = y2 + BAR_H + GROUP_GAP
    out.append("</svg>")
    return "\n".join(out)


STYLE = """body { font-family: "DejaVu Sans", sans-serif; margin: 24px; color: #1a202c; max-width: 860px; }
h1 { font-size: 22px; } h2 { font-size: 17px; margin: 28px 0 4px; }
p { margin: 4px 0; font-size: 13px; } p.note { color: #4a5568; }
svg.chart { display: block; margin-top: 6px; }
svg text { font-family: "DejaVu Sans", sans-serif; font-size: 12px; fill: #1a202c; }
svg text.ratio { font-weight: bold; } svg text.ratio[fill="#fff"] { fill: #fff; }
svg text.axis, svg text.legend { fill: #4a5568; }"""


def render_html(figures):
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             "<title>%s</title>" % html.escape(figures.get("title", "Benchmarks")),
             "<style>%s</style></head><body>" % STYLE,
             "<h1>%s</h1>" % html.escape(figures.get("title", "Benchmarks"))]
    for n in figures.get("notes", []):
        parts.append("<p>%s</p>" % html.escape(n))
    for c in figures["comparisons"]:
        parts.append('<section class="comparison">')
        parts.append("<h2>%s</h2>" % html.escape(c["title"]))
        if c.get("note"):
            parts.append('<p class="note">%s</p>' % html.escape(c["note"]))
        parts.append(svg_chart(c))
        parts.append("</section>")
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"


def render_markdown(figures):
    lines = ["# %s" % figures.get("title", "Benchmarks"), ""]
    for n in figures.get("notes", []):
        lines += [n, ""]
    for c in figures["comparisons"]:
        lines += ["## %s" % c["title"], ""]
        if c.get("note"):
            lines += [c["note"], ""]
        direction = "lower is better" if c["better"] == "lower" else "higher is better"
        lines.append("| | %s (%s) | %s (%s) | ratio |" % (LIBRARY, c["unit"], c["peer"], c["unit"]))
        lines.append("|---|---:|---:|---:|")
        for row in c["rows"]:
            lines.append("| %s | %s | %s | %s |" % (row["name"], number(row["ours"]), number(row["peer"]),
                                                  ratio_text(ratio(c, row))))
        lines += ["", "(%s, %s)" % (c["unit"], direction), ""]
    return "\n".join(lines)


CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"]


def screenshot(page, png, comparisons):
    chromium = shutil.which("chromium")
    if chromium is None:
        print("bench_report: chromium not installed, no PNG (apt-get install chromium)")
        return False
    profile = tempfile.mkdtemp(prefix="quorb-chromium-")
    try:
        height = 140 + sum(110 + len(c["rows"]) * 56 for c in comparisons)
        run = subprocess.run([chromium] + CHROMIUM_FLAGS + ["--user-data-dir=" + profile, "--hide-scrollbars",
                                                          "--window-size=900,%d" % height, "--screenshot=" + png,
                                                          "file://" + os.path.abspath(page)],
                             capture_output=True, text=True, timeout=120)
        if run.returncode != 0 or not os.path.exists(png):
            print("bench_report: chromium failed: %s" % run.stderr.strip()[-500:])
            return False
        return True
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def render(figures, out_dir, png=True):
    os.makedirs(out_dir, exist_ok=True)
    page = os.path.join(out_dir, "report.html")
    with open(page, "w") as f:
        f.write(render_html(figures))
    with open(os.path.join(out_dir, "report.md"), "w") as f:
        f.write(render_markdown(figures))
    written = [page, os.path.join(out_dir, "report.md")]
    if png and screenshot(page, os.path.join(out_dir, "report.png"), figures["comparisons"]):
        written.append(os.path.join(out_dir, "report.png"))
    return written


# ---------------------------------------------------------------------------
# Running the benchmarks.

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

# Terminal colour codes. A program with a console reporter of its own
# colours the reporter's rows whatever its output is, and the code that ends
# the last coloured row opens the line printed after it.
COLOUR = re.compile(r"\x1b\[[0-9;]*m")


def run_program(tree, program, args, env=None):
    """Runs a benchmark program with its figures also written as JSON;
    returns (stdout without colour codes, {benchmark name: real time in ns})."""
    path = os.path.join(tree, program)
    if not os.access(path, os.X_OK):
        raise RuntimeError("%s not built (make bench)" % path)
    with tempfile.TemporaryDirectory(prefix="quorb-bench-report-") as tmp:
        out = os.path.join(tmp, "figures.json")
        print("bench_report: %s %s" % (program, " ".join(args)), flush=True)
        run = subprocess.run([path] + args + ["--benchmark_out=" + out, "--benchmark_out_format=json"],
                             capture_output=True, text=True, env=dict(os.environ, **(env or {})), timeout=1800)
        if run.returncode != 0:
            raise RuntimeError("%s failed: %s" % (program, run.stderr[-2000:]))
        times = {}
        try:
            with open(out) as f:
                for b in json.load(f).get("benchmarks", []):
                    if b.get("run_type", "iteration") == "iteration":
                        times[b["name"]] = float(b["real_time"]) * TO_NS[b.get("time_unit", "ns")]
        except (OSError, ValueError):
            pass
        if not times:
            raise RuntimeError("%s ran no benchmark for %s" % (program, " ".join(args)))
    return COLOUR.sub("", run.stdout), times


def tab_lines(text):
    """name -> ns of the peers' "name<TAB>value[ ms| ns]" lines."""
    out = {}
    for line in text.splitlines():
        m = re.match(r"^([^\t]+)\t([\d.]+)(?: (ms|ns))?$", line)
        if m:
            out[m.group(1)] = float(m.group(2)) * TO_NS[m.group(3) or "ns"]
    return out


def ours(times, prefix):
    for name, ns in times.items():
        if name == prefix or name.startswith(prefix + "/"):
            return ns
    raise RuntimeError("no figure for %s" % prefix)


def parser_comparison(tree):
    text, _ = run_program(tree, "src/pkg/astparser/parser_bench", ["--benchmark_filter=^BM_Parse/"])
    rows = [{"name": m.group(1), "ours": float(m.group(2)), "peer": float(m.group(3))}
            for m in re.finditer(r"^(\S+)\s+([\d.]+)\s+([\d.]+)\s+[\d.]+x$", text, re.M)]
    return {"title": "GraphQL parse", "peer": "graphql-js", "unit": "MB/s", "better": "higher", "rows": rows,
            "note": "graphql-js parse against the library's parser on the same documents (parser_bench)."}


def schema_comparison(tree):
    text, _ = run_program(tree, "src/gql/schema/schema_builder/schema_bench",
                          ["--benchmark_filter=^BM_(SchemaParse|BuildSchemaFromSDL)"])
    rows = [{"name": "%s vs %s" % (m.group(1), m.group(3)), "ours": float(m.group(2)), "peer": float(m.group(4))}
            for m in re.finditer(r"^(BM_\w+)\s+([\d.]+) ms\s+graphql-js (\w+)\s+([\d.]+) ms", text, re.M)]
    return {"title": "Schema parse and build", "peer": "graphql-js", "unit": "ms", "better": "lower", "rows": rows,
            "note": "A large schema text parsed, and built into a schema, by each (schema_bench)."}


def engine_comparison(tree):
    text, times = run_program(tree, "src/main/engine_bench", ["--benchmark_filter=^BM_EngineAllChecksDrained/real_time/threads:1$"])
    request = ours(times, "BM_EngineAllChecksDrained") / 1e3
    rows = [{"name": "whole request vs %s" % name, "ours": request, "peer": ns / 1e3}
            for name, ns in tab_lines(text).items()]
    return {"title": "A request through the engine", "peer": "graphql-js", "unit": "µs per request", "better": "lower",
            "rows": rows,
            "note": "The library: process_request, process_response and disposeHandle of a ~1 KB query with every "
                    "check on, one host thread (BM_EngineAllChecksDrained); graphql-js: parse, parse with the security "
                    "limits as validation rules, parse + validate + those rules, on the same query and schema "
                    "(engine_bench)."}


def access_comparison(tree):
    text, times = run_program(tree, "src/gql/access/access_filter/access_bench",
                              ["--benchmark_filter=^BM_(HashQueryString|FilterSchema300Types|FilterSchema30Dense)$"])
    peer = tab_lines(text)
    pairs = [("query hash (parse + canonical text + hash)", "BM_HashQueryString", "parse+canonical+md5"),
             ("introspection, 300 types", "BM_FilterSchema300Types", "introspectionFromSchema 300 types"),
             ("introspection, 30 dense types", "BM_FilterSchema30Dense", "introspectionFromSchema 30 dense")]
    rows = [{"name": name, "ours": ours(times, bm) / 1e3, "peer": peer[p] / 1e3} for name, bm, p in pairs if p in peer]
    return {"title": "Access rules and introspection", "peer": "graphql-js", "unit": "µs", "better": "lower",
            "rows": rows, "note": "The allow-list hash of a ~1 KB query, and the introspection answer filtered by "
                                  "access rules against graphql-js's introspectionFromSchema (access_bench)."}


def normalization_comparison(tree):
    text, times = run_program(tree, "src/pkg/astnormalization/normalization_bench",
                              ["--benchmark_filter=^BM_(ClientQuery_ParseNormalizePrint|Introspection_GenerateWrite"
                               "|Introspection_ReadConvertPrint)$"])
    peer = tab_lines(text)
    pairs = [("client query: parse, normalize, print", "BM_ClientQuery_ParseNormalizePrint", "client query parse+print"),
             ("2k types: introspection JSON written", "BM_Introspection_GenerateWrite",
              "2k types: build+introspect+stringify"),
             ("2k types: introspection JSON read, printed", "BM_Introspection_ReadConvertPrint",
              "2k types: parse JSON+client schema+print")]
    rows = [{"name": name, "ours": ours(times, bm) / 1e6, "peer": peer[p] / 1e6} for name, bm, p in pairs if p in peer]
    return {"title": "Normalization and introspection data", "peer": "graphql-js", "unit": "ms", "better": "lower",
            "rows": rows, "note": "normalization_bench against graphql-js doing the same work."}


def querydata_write_comparison(tree):
    program = os.path.join(tree, "src/querydata/querydata_bench")
    print("bench_report: querydata_bench_duckdb.js", flush=True)
    run = subprocess.run(["node", os.path.join(ROOT, "bench/querydata_bench_duckdb.js"), program],
                         capture_output=True, text=True, timeout=900)
    if run.returncode != 0:
        raise RuntimeError("querydata_bench_duckdb.js failed: %s" % run.stderr[-2000:])
    ours_ms = re.search(r"^libquorb Parquet\+gzip, 5000 records: ([\d.]+) ms", run.stdout, re.M)
    duck_ms = re.search(r"^DuckDB COPY \(parquet, gzip\), 1 thread: ([\d.]+) ms", run.stdout, re.M)
    rows = [{"name": "5,000 records as Parquet + gzip", "ours": float(ours_ms.group(1)), "peer": float(duck_ms.group(1))}]
    return {"title": "Query-data batch written as Parquet", "peer": "DuckDB", "unit": "ms", "better": "lower",
            "rows": rows, "note": "The same rows written as gzip-compressed Parquet, one thread each "
                                  "(querydata_bench, bench/querydata_bench_duckdb.js)."}


def querydata_read_comparison(tree):
    text, _ = run_program(tree, "src/querydata/querydata_read_bench",
                          ["--benchmark_filter=^BM_(DefaultReader|ArchivedReader)/"])
    rows = [{"name": "%s, %s" % (m.group(1).strip(), m.group(2)), "ours": float(m.group(3)), "peer": float(m.group(4))}
            for m in re.finditer(r"^  (.+?)\s{2,}(\S+)\s+([\d.]+) ms\s+DuckDB\s+([\d.]+) ms", text, re.M)]
    return {"title": "Parquet files read back", "peer": "DuckDB", "unit": "ms", "better": "lower", "rows": rows,
            "note": "The library's readers against DuckDB loading each file into a table on one thread "
                    "(querydata_read_bench)."}


COMPARISONS = [parser_comparison, schema_comparison, normalization_comparison, access_comparison,
               engine_comparison, querydata_write_comparison, querydata_read_comparison]


def machine_note():
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short=12", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return "%s, commit %s, %d cores, load %s when the run started (Release build of `make bench`)." % (
        datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), commit or "?", os.cpu_count(), load)


def comparison_name(make):
    return make.__name__[:-len("_comparison")]


def run(tree, out_dir, only=None):
    """Runs the comparisons (`only`: those named, keeping the other
    comparisons' figures saved by an earlier run) and renders them."""
    saved = os.path.join(out_dir, "bench-figures.json")
    kept = {}
    if only and os.path.exists(saved):
        with open(saved) as f:
            kept = {c["title"]: c for c in json.load(f)["comparisons"]}
    figures = {"title": "libquorb beside graphql-js and DuckDB", "notes": [machine_note()], "comparisons": []}
    failed = []
    for make in COMPARISONS:
        if only and comparison_name(make) not in only:
            previous = [c for c in kept.values() if c.get("source") == comparison_name(make)]
            figures["comparisons"].extend(previous)
            continue
        try:
            c = make(tree)
            c["source"] = comparison_name(make)
        except (RuntimeError, subprocess.TimeoutExpired, AttributeError, KeyError, ValueError) as e:
            failed.append("%s: %s" % (make.__name__, e))
            continue
        if c["rows"]:
            figures["comparisons"].append(c)
        else:
            failed.append("%s: no figures (peer not run?)" % make.__name__)
    if failed:
        figures["notes"].append("Not measured: " + "; ".join(failed))
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "bench-figures.json"), "w") as f:
        json.dump(figures, f, indent=1)
    for path in render(figures, out_dir):
        print("bench_report: wrote %s" % path)
    for line in failed:
        print("bench_report: not measured: %s" % line, file=sys.stderr)
    return 1 if not figures["comparisons"] else 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "run":
        only = None
        if "--only" in argv:
            i = argv.index("--only")
            only = set(argv[i + 1].split(","))
            argv = argv[:i] + argv[i + 2:]
        return run(argv[1], argv[2] if len(argv) > 2 else argv[1], only)
    if len(argv) == 3 and argv[0] == "render":
        with open(argv[1]) as f:
            figures = json.load(f)
        for path in render(figures, argv[2], png=os.environ.get("QUORB_REPORT_PNG", "1") != "0"):
            print("bench_report: wrote %s" % path)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
