"""Prints a few query-data rows of uploaded objects as a table, read by the
tests' readers (tests/e2e/read_objects.py: the reference S2 reader and
clickhouse-driver).

Usage: /usr/bin/python3 demo_rows.py <s2dec> <object file>..."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from read_objects import rows  # noqa: E402

SHOWN = ["trace_id", "operation_type", "operation_name", "profile", "status", "request_size", "response_size"]
MAX_ROWS = 12


def main():
    decoder, files = sys.argv[1], sys.argv[2:]
    got = []
    try:
        for f in files:
            got.extend(rows(decoder, f))
    except ValueError as e:
        sys.exit(str(e))
    got.sort(key=lambda r: str(r.get("trace_id", "")))
    shown = [[str(r.get(c, "")) for c in SHOWN] for r in got[:MAX_ROWS]]
    widths = [max([len(c)] + [len(r[i]) for r in shown]) for i, c in enumerate(SHOWN)]
    print("  ".join(c.ljust(w) for c, w in zip(SHOWN, widths)).rstrip())
    for r in shown:
        print("  ".join(v.ljust(w) for v, w in zip(r, widths)).rstrip())
    if len(got) > MAX_ROWS:
        print("... %d more" % (len(got) - MAX_ROWS))


main()
