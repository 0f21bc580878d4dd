// Rewrites the project's query-data Parquet files with DuckDB (npm
// @duckdb/node-api, pinned in tests/package.json), in the shapes that the
// readers must take or refuse: codecs, format versions, dictionaries,
// several row groups, optional nodes, NULLs, a UUID column, ZSTD pages, and
// the observed time in each of DuckDB's time units.
//
// Usage: node write_duckdb_files.js <objects dir> <set>...
// For each set: <set>.duckdb.<variant>.parquet.
'use strict';

const path = require('path');
const { DuckDBInstance } = require('@duckdb/node-api');

// The fields of the two archived record versions.
const FIELDS_44 = ['id', 'org_name', 'trace_id', 'service_id', 'service_name', 'service_label', 'observed_at',
  'client_addr', 'client_version', 'user_id', 'profile', 'roles', 'operation_type', 'operation_name', 'query_hash',
  'query_input', 'query_output', 'depth', 'height', 'directives', 'request_size', 'response_size', 'count_total',
  'credit_left', 'credit_left_per_minute', 'credit_left_per_hour', 'calls_left_per_minute', 'calls_left_per_hour',
  'duration', 'sidecar_process_time', 'server_process_time', 'status', 'internal_reason', 'type_counts',
  'field_counts', 'path_counts', 'field_time', 'path_time', 'has_errors', 'errors', 'error_reasons_map',
  'internal_error', 'internal_stack', 'tikmer'];

// [variant, select list, COPY options]
const VARIANTS = [
  ['plain', '*', "COMPRESSION 'uncompressed'"],
  ['snappy', '*', "COMPRESSION 'snappy'"],
  ['gzip', '*', "COMPRESSION 'gzip'"],
  ['v2', '*', "COMPRESSION 'snappy', PARQUET_VERSION 'V2'"],
  ['groups', '*', "COMPRESSION 'snappy', ROW_GROUP_SIZE 2048"],
  ['v44', FIELDS_44.join(', '), "COMPRESSION 'snappy'"],
  ['v45', [...FIELDS_44, 'tags'].join(', '), "COMPRESSION 'gzip'"],
  ['nullscalar', '* REPLACE (NULLIF(profile, profile) AS profile)', "COMPRESSION 'snappy'"],
  ['nulllist', '* REPLACE (NULL::VARCHAR[] AS roles)', "COMPRESSION 'snappy'"],
  ['uuid', '* REPLACE (gen_random_uuid() AS user_id)', "COMPRESSION 'snappy'"],
  ['uuid44', [...FIELDS_44.slice(0, 2), 'gen_random_uuid() AS trace_id', ...FIELDS_44.slice(3)].join(', '),
    "COMPRESSION 'snappy'"],
  ['zstd', '*', "COMPRESSION 'zstd'"],
  // observed_at in DuckDB's timestamp types, each unit with a part below
  // the millisecond that the readers must drop; then types that hold no
  // instants, which the readers must refuse.
  ['ms', '* REPLACE (make_timestamp(observed_at * 1000)::TIMESTAMP_MS AS observed_at)', "COMPRESSION 'snappy'"],
  ['us', '* REPLACE (make_timestamp(observed_at * 1000 + 999) AS observed_at)', "COMPRESSION 'snappy'"],
  ['ustz', '* REPLACE (make_timestamptz(observed_at * 1000 + 1) AS observed_at)', "COMPRESSION 'snappy'"],
  ['us44', FIELDS_44.map((f) => (f === 'observed_at' ? 'make_timestamp(observed_at * 1000 + 500) AS observed_at' : f))
    .join(', '), "COMPRESSION 'snappy'"],
  ['ns', '* REPLACE (make_timestamp_ns(observed_at * 1000000 + 999999) AS observed_at)', "COMPRESSION 'snappy'"],
  ['time', '* REPLACE (make_timestamp(observed_at * 1000)::TIME AS observed_at)', "COMPRESSION 'snappy'"],
  ['decimal', '* REPLACE (observed_at::DECIMAL(18, 3) AS observed_at)', "COMPRESSION 'snappy'"],
];

// Nanoseconds since 1970 in 64 bits end in 2262: a set holding a later
// instant has no "ns" file (check_readers checks that it holds one).
const NS_LIMIT_MS = 9223372036854n;

async function main() {
  const [dir, ...sets] = process.argv.slice(2);
  const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
  const conn = await instance.connect();
  for (const set of sets) {
    const src = path.join(dir, `${set}.parquet`);
    // observed_at as the 64-bit milliseconds the records hold (DuckDB would
    // write its timestamp in microseconds).
    await conn.run(`CREATE OR REPLACE TABLE t AS SELECT * REPLACE (epoch_ms(observed_at) AS observed_at)
      FROM read_parquet('${src}')`);
    const latest = (await conn.runAndReadAll('SELECT coalesce(max(observed_at), 0) FROM t')).getRows()[0][0];
    for (const [variant, select, options] of VARIANTS) {
      if (variant === 'ns' && latest > NS_LIMIT_MS) continue;
      const out = path.join(dir, `${set}.duckdb.${variant}.parquet`);
      await conn.run(`COPY (SELECT ${select} FROM t) TO '${out}' (FORMAT parquet, ${options})`);
    }
  }
}

module.exports = { FIELDS_44 };

if (require.main === module) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
