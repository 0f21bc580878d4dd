"""Prints a few query-data rows of uploaded objects, read by the tests'
readers: the reference S2 reader (a built s2dec) and clickhouse-driver.

Usage: /usr/bin/python3 demo_rows.py <s2dec> <object file>...
Object files are named <anything>.<type>.<compression> ("native.s2");
other encodings are listed but not decoded here."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "querydata_peers"))
from check_native import read_block  # noqa: E402

SHOWN = ["trace_id", "operation_type", "operation_name", "profile", "status", "request_size", "response_size"]
MAX_ROWS = 12


def text(v):
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    return str(v)


def main():
    decoder, files = sys.argv[1], sys.argv[2:]
    rows = []
    for f in files:
        if not f.endswith(".native.s2"):
            print("%s: not a native S2 object, not decoded" % os.path.basename(f))
            continue
        with open(f, "rb") as fh:
            stream = fh.read()
        plain = subprocess.run([decoder], input=stream, capture_output=True)
        if plain.returncode != 0:
            sys.exit("S2 reader refused %s: %s" % (f, plain.stderr.decode().strip()))
        block, consumed = read_block(plain.stdout)
        if not consumed:
            sys.exit("%s: bytes left after the block" % f)
        cols = [c for c, _ in block.columns_with_types]
        for row in block.get_rows():
            rows.append(dict(zip(cols, row)))
    rows.sort(key=lambda r: text(r.get("trace_id", "")))
    widths = [max(len(c), *(len(text(r.get(c, ""))) for r in rows[:MAX_ROWS])) if rows else len(c) for c in SHOWN]
    print("  ".join(c.ljust(w) for c, w in zip(SHOWN, widths)).rstrip())
    for r in rows[:MAX_ROWS]:
        print("  ".join(text(r.get(c, "")).ljust(w) for c, w in zip(SHOWN, widths)).rstrip())
    if len(rows) > MAX_ROWS:
        print("... %d more" % (len(rows) - MAX_ROWS))


main()
