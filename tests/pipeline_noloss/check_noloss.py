"""Decodes every object that the no-loss run flushed with the peer readers
and checks that each trace id written is in exactly one flush: the reference
S2 reader and clickhouse-driver for Native blocks, gunzip and DuckDB for
Parquet files. Each object's row count must equal the count stated with it.
Run with Debian's /usr/bin/python3.

Usage: check_noloss.py <s2 decoder> <objects dir>"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from read_objects import rows  # noqa: E402


def native_ids(decoder, path):
    return [row["trace_id"] for row in rows(decoder, path)]


def parquet_ids(files):
    if not files:
        return {}
    got = subprocess.run(["node", os.path.join(HERE, "parquet_ids.js")] + files, capture_output=True,
                         cwd=os.path.join(HERE, ".."))
    if got.returncode != 0:
        raise RuntimeError("duckdb: " + got.stderr.decode().strip())
    return json.loads(got.stdout)


def check(decoder, folder):
    errors = []
    with open(os.path.join(folder, "ids.txt")) as f:
        written = [line.strip() for line in f if line.strip()]
    flushes = []
    with open(os.path.join(folder, "flushes.txt")) as f:
        for line in f:
            name, count, outcome, copies = line.split()
            flushes.append((os.path.join(folder, name), int(count), outcome, int(copies)))
    pq = parquet_ids([p for p, _, _, _ in flushes if p.endswith(".parquet.gzip")])
    seen = {}
    stored = 0
    for path, count, outcome, copies in flushes:
        ids = pq[path] if path.endswith(".parquet.gzip") else native_ids(decoder, path)
        if len(ids) != count:
            errors.append("%s: %d rows, stated %d" % (path, len(ids), count))
        for i in ids:
            if i in seen:
                errors.append("%s: trace id %s also in %s" % (path, i, seen[i]))
            seen[i] = path
        if copies:
            stored += len(ids)
    missing = [i for i in written if i not in seen]
    extra = [i for i in seen if i not in set(written)]
    if missing:
        errors.append("%d trace ids in no flush, e.g. %s" % (len(missing), missing[0]))
    if extra:
        errors.append("%d unknown trace ids, e.g. %s" % (len(extra), extra[0]))
    ok = sum(1 for f in flushes if f[2] == "ok")
    print("%s: %d flushes (%d confirmed), %d records, %d in storage" %
          (os.path.basename(folder), len(flushes), ok, len(seen), stored))
    return errors


def main():
    decoder, root = sys.argv[1], sys.argv[2]
    errors = []
    scenarios = sorted(d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d)))
    if not scenarios:
        errors.append("no scenarios under " + root)
    for s in scenarios:
        errors += check(decoder, os.path.join(root, s))
    for e in errors:
        print("FAIL " + e)
    sys.exit(1 if errors else 0)


main()
