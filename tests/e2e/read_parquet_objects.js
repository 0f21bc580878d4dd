// Reads the uploaded query-data objects of the devplane's cloud-storage
// state as gzip-compressed Parquet files with DuckDB (npm @duckdb/node-api)
// and prints one JSON object per row, the counterpart of read_objects.py
// for the Native format: text columns as text, numbers as numbers, the
// byte columns decoded as UTF-8 and the lists of them as lists; maps are
// left out. An object of another type or compression fails the run.
//
// Usage: node read_parquet_objects.js <state file>
//   the state file is a JSON object {"objects": [...]}, each object's bytes
//   in base64 under "data"; only complete objects are read.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { DuckDBInstance } = require('@duckdb/node-api');

const TEXT = ['org_name', 'trace_id', 'service_name', 'service_label', 'client_addr', 'client_version', 'profile',
  'operation_type', 'operation_name', 'query_hash', 'query_input', 'query_output', 'status', 'internal_reason',
  'internal_error', 'internal_stack', 'query_variables'];
const NUMBERS = ['depth', 'height', 'directives', 'request_size', 'response_size', 'count_total', 'credit_left',
  'credit_left_per_minute', 'credit_left_per_hour', 'calls_left_per_minute', 'calls_left_per_hour', 'duration',
  'sidecar_process_time', 'server_process_time'];

const SELECT = `SELECT CAST(id AS DOUBLE) AS id, CAST(service_id AS DOUBLE) AS service_id,
  CAST(epoch_ms(observed_at) AS DOUBLE) AS observed_at, ${TEXT.join(', ')}, ${NUMBERS.join(', ')}, has_errors,
  decode(user_id) AS user_id, list_transform(roles, x -> decode(x)) AS roles,
  list_transform(tags, x -> decode(x)) AS tags`;

async function main() {
  const state = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
  const conn = await instance.connect();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'e2e-parquet-'));
  try {
    for (const o of state.objects) {
      if (!o.complete) continue;
      if (o.meta.type !== 'parquet' || o.meta.compression !== 'gzip') {
        throw new Error(`${o.label}: a ${o.meta.type}/${o.meta.compression} object`);
      }
      const file = path.join(tmp, 'object.parquet');
      fs.writeFileSync(file, zlib.gunzipSync(Buffer.from(o.data, 'base64')));
      const reader = await conn.runAndReadAll(
        `${SELECT} FROM read_parquet('${file}', file_row_number = true) ORDER BY file_row_number`);
      const rows = reader.getRowObjectsJson();
      if (rows.length !== Number(o.meta.count)) {
        throw new Error(`${o.label}: ${rows.length} rows, the upload's count says ${o.meta.count}`);
      }
      for (const row of rows) process.stdout.write(JSON.stringify(row) + '\n');
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack) + '\n');
  process.exit(1);
});
