"""Reads uploaded query-data objects with the tests' readers and prints one
JSON object per row: the reference S2 reader (a built s2dec) for the
stream, clickhouse-driver for the Native block. Text columns are decoded
as UTF-8, numbers kept, other columns left out.

Usage: /usr/bin/python3 read_objects.py <s2dec> <object file>...
       /usr/bin/python3 read_objects.py <s2dec> --state <file>
Object files are named <anything>.<type>.<compression>; only "native.s2"
objects are read, others fail the run. With --state the objects are the
complete ones of the devplane's cloud-storage state (a JSON file holding
{"objects": [...]}, each object's bytes in base64 under "data").
"""
import base64
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "querydata_peers"))
from check_native import read_block  # noqa: E402


def plain(v):
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    if isinstance(v, (bool, int, float, str)) or v is None:
        return v
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    return None


def rows(decoder, path):
    if not path.endswith(".native.s2"):
        raise ValueError("%s: not a native S2 object" % os.path.basename(path))
    with open(path, "rb") as f:
        stream = f.read()
    return stream_rows(decoder, stream, path)


def stream_rows(decoder, stream, name):
    got = subprocess.run([decoder], input=stream, capture_output=True)
    if got.returncode != 0:
        raise ValueError("S2 reader refused %s: %s" % (name, got.stderr.decode().strip()))
    block, consumed = read_block(got.stdout)
    if not consumed:
        raise ValueError("%s: bytes left after the block" % name)
    cols = [c for c, _ in block.columns_with_types]
    for row in block.get_rows():
        yield {c: plain(v) for c, v in zip(cols, row) if plain(v) is not None or v is None}


def state_rows(decoder, state_file):
    with open(state_file) as f:
        state = json.load(f)
    for o in state["objects"]:
        if not o["complete"]:
            continue
        meta = o["meta"]
        if (meta.get("type"), meta.get("compression")) != ("native", "s2"):
            raise ValueError("%s: a %s/%s object" % (o["label"], meta.get("type"), meta.get("compression")))
        yield from stream_rows(decoder, base64.b64decode(o["data"]), o["label"])


def main():
    decoder, args = sys.argv[1], sys.argv[2:]
    try:
        if args[:1] == ["--state"]:
            found = state_rows(decoder, args[1])
        else:
            found = (r for f in args for r in rows(decoder, f))
        for r in found:
            print(json.dumps(r, sort_keys=True))
    except ValueError as e:
        sys.exit(str(e))


if __name__ == "__main__":
    main()
