// Prints the trace ids of gzip-compressed Parquet files as read by DuckDB
// (npm @duckdb/node-api): one JSON object {file: [trace_id, ...]} in row
// order.
//
// Usage: node parquet_ids.js <file>...
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { DuckDBInstance } = require('@duckdb/node-api');

async function main() {
  const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
  const conn = await instance.connect();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'noloss-'));
  const out = {};
  try {
    for (const file of process.argv.slice(2)) {
      const plain = path.join(tmp, 'object.parquet');
      fs.writeFileSync(plain, zlib.gunzipSync(fs.readFileSync(file)));
      const reader = await conn.runAndReadAll(
        `SELECT trace_id FROM read_parquet('${plain}', file_row_number = true) ORDER BY file_row_number`);
      out[file] = reader.getRows().map((r) => r[0]);
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack) + '\n');
  process.exit(1);
});
