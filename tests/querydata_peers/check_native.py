"""Reads each Native block with clickhouse-driver and compares it with the
expected rows: names, type texts, row count, every value, and that the
block's bytes were all consumed. Run with Debian's /usr/bin/python3."""
import calendar
import io
import json
import math
import struct
import sys

from clickhouse_driver.bufferedreader import CompressedBufferedReader
from clickhouse_driver.context import Context
from clickhouse_driver.streams.native import BlockInputStream

TYPES = {
    "id": "Int64", "service_id": "Int64", "observed_at": "DateTime64(3)",
    "roles": "Array(String)", "tags": "Array(String)",
    "duration": "Float64", "sidecar_process_time": "Float64", "server_process_time": "Float64",
    "type_counts": "Map(String, Int32)", "field_counts": "Map(String, Int32)",
    "path_counts": "Map(String, Int32)", "field_time": "Map(String, Int64)",
    "path_time": "Map(String, Int64)", "has_errors": "Bool",
    "errors": "Array(Map(String, Array(String)))",
    "error_reasons_map": "Map(String, Array(Int32))",
    "tikmer": "Array(Map(String, Int64))",
}
INT32 = {"depth", "height", "directives", "request_size", "response_size", "count_total",
         "credit_left", "credit_left_per_minute", "credit_left_per_hour",
         "calls_left_per_minute", "calls_left_per_hour"}
for c in INT32:
    TYPES[c] = "Int32"


class ServerInfo:
    # A raw block has no block-information header; the driver reads one
    # only from revision 51903 on.
    revision = 51902
    timezone = "UTC"


def read_block(data):
    ctx = Context()
    ctx.server_info = ServerInfo()
    ctx.settings = {"use_client_time_zone": False}
    ctx.client_settings = {"strings_as_bytes": True, "strings_encoding": "utf-8", "use_numpy": False}
    chunks = [data]

    def next_chunk():
        return chunks.pop() if chunks else b""

    reader = CompressedBufferedReader(next_chunk, 1 << 20)
    block = BlockInputStream(reader, ctx).read()
    consumed = reader.position == reader.current_buffer_size and not chunks
    return block, consumed


def hexb(s):
    return bytes.fromhex(s)


def as_double(s):
    return float(s)


def same_double(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return struct.pack("<d", a) == struct.pack("<d", b)


def pairs(m, conv):
    return sorted((hexb(k), conv(v)) for k, v in m)


def to_ms(dt):
    # The driver divides ticks by 1000 in floating point: round to the
    # nearest millisecond.
    return (calendar.timegm(dt.timetuple()) * 1000000 + dt.microsecond + 500) // 1000


def check(name, block, expected):
    errors = []
    cols = [c for c, _ in block.columns_with_types]
    types = [t for _, t in block.columns_with_types]
    want_cols = list(expected[0].keys()) if expected else None
    if want_cols is not None and cols != want_cols:
        errors.append("column names %r" % cols)
    if len(cols) != 46:
        errors.append("%d columns" % len(cols))
    for c, t in zip(cols, types):
        if t != TYPES.get(c, "String"):
            errors.append("column %s has type %s" % (c, t))
    if block.num_rows != len(expected):
        errors.append("%d rows, want %d" % (block.num_rows, len(expected)))
        return errors
    rows = block.get_rows() if expected else []
    for i, (row, want) in enumerate(zip(rows, expected)):
        for c, got in zip(cols, row):
            w = want[c]
            t = TYPES.get(c, "String")
            if t == "String":
                ok = got == hexb(w)
            elif t == "Int64":
                ok = got == int(w)
            elif t == "Int32":
                ok = got == w
            elif t == "Float64":
                ok = same_double(got, as_double(w))
            elif t == "Bool":
                ok = got is w
            elif t == "DateTime64(3)":
                ok = to_ms(got) == int(w)
            elif t == "Array(String)":
                ok = list(got) == [hexb(x) for x in w]
            elif t == "Map(String, Int32)":
                ok = len(got) == len(w) and sorted(got.items()) == pairs(w, int)
            elif t == "Map(String, Int64)":
                ok = len(got) == len(w) and sorted(got.items()) == pairs(w, int)
            elif t == "Map(String, Array(Int32))":
                ok = len(got) == len(w) and sorted((k, list(v)) for k, v in got.items()) == pairs(w, list)
            elif c == "errors":
                ok = [sorted((k, list(v)) for k, v in m.items()) for m in got] == \
                     [pairs(m, lambda v: [hexb(x) for x in v]) for m in w]
            elif c == "tikmer":
                ok = [sorted(m.items()) for m in got] == [pairs(m, int) for m in w]
            else:
                ok = False
            if not ok:
                errors.append("row %d column %s: got %r, want %r" % (i, c, str(got)[:200], str(w)[:200]))
    return errors


def main():
    folder = sys.argv[1]
    failed = False
    for name in sys.argv[2:]:
        with open("%s/%s.native" % (folder, name), "rb") as f:
            data = f.read()
        with open("%s/%s.json" % (folder, name)) as f:
            expected = json.load(f)
        block, consumed = read_block(data)
        errors = check(name, block, expected)
        if not consumed:
            errors.append("bytes left after the block")
        for e in errors[:20]:
            print("%s: %s" % (name, e))
        failed = failed or bool(errors)
        print("%s: %d rows %s" % (name, block.num_rows, "FAILED" if errors else "ok"))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
