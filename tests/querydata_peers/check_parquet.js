// Reads the gzip-compressed Parquet files of the query-data peer check with
// DuckDB (npm @duckdb/node-api, pinned in tests/package.json) and compares
// them with the expected rows: the schema's 83 nodes, the metadata (one row
// group, 54 uncompressed chunks in leaf order), every value, and a few
// filtered counts. The dictionary variant's file must read the same.
//
// Usage: node check_parquet.js <objects dir> <set>...
'use strict';

const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { DuckDBInstance } = require('@duckdb/node-api');

// The schema in pre-order: [name, physical type or null, repetition,
// converted type or null].
function expectedSchema() {
  const R = 'REQUIRED';
  const nodes = [['QueryData', null, R, null]];
  const str = (n) => [n, 'BYTE_ARRAY', R, 'UTF8'];
  const i64 = (n) => [n, 'INT64', R, 'INT_64'];
  const i32 = (n) => [n, 'INT32', R, 'INT_32'];
  const list = (n, el) => [[n, null, R, 'LIST'], ['list', null, 'REPEATED', null], ...el('element')];
  const map = (n, val) => [[n, null, R, 'MAP'], ['key_value', null, 'REPEATED', null], str('key'), ...val('value')];
  const bytes = (n) => [[n, 'BYTE_ARRAY', R, null]];
  const one = (f) => (n) => [f(n)];
  nodes.push(i64('id'), str('org_name'), str('trace_id'), i64('service_id'), str('service_name'),
    str('service_label'), ['observed_at', 'INT64', R, 'TIMESTAMP_MILLIS'], str('client_addr'),
    str('client_version'), ['user_id', 'BYTE_ARRAY', R, null], str('profile'), ...list('roles', bytes),
    str('operation_type'), str('operation_name'), str('query_hash'), str('query_input'), str('query_output'));
  for (const n of ['depth', 'height', 'directives', 'request_size', 'response_size', 'count_total', 'credit_left',
    'credit_left_per_minute', 'credit_left_per_hour', 'calls_left_per_minute', 'calls_left_per_hour']) {
    nodes.push(i32(n));
  }
  for (const n of ['duration', 'sidecar_process_time', 'server_process_time']) nodes.push([n, 'DOUBLE', R, null]);
  nodes.push(str('status'), str('internal_reason'));
  for (const n of ['type_counts', 'field_counts', 'path_counts']) nodes.push(...map(n, one(i32)));
  for (const n of ['field_time', 'path_time']) nodes.push(...map(n, one(i64)));
  nodes.push(['has_errors', 'BOOLEAN', R, null]);
  nodes.push(...list('errors', (e) => map(e, (v) => list(v, bytes))));
  nodes.push(...map('error_reasons_map', (v) => list(v, one(i32))));
  nodes.push(str('internal_error'), str('internal_stack'));
  nodes.push(...list('tikmer', (e) => map(e, one(i64))));
  nodes.push(...list('tags', bytes), str('query_variables'));
  return nodes;
}

const UTF8 = new Set(['org_name', 'trace_id', 'service_name', 'service_label', 'client_addr', 'client_version',
  'profile', 'operation_type', 'operation_name', 'query_hash', 'query_input', 'query_output', 'status',
  'internal_reason', 'internal_error', 'internal_stack', 'query_variables']);
const INT64 = ['id', 'service_id'];
const INT32 = ['depth', 'height', 'directives', 'request_size', 'response_size', 'count_total', 'credit_left',
  'credit_left_per_minute', 'credit_left_per_hour', 'calls_left_per_minute', 'calls_left_per_hour'];
const DOUBLES = ['duration', 'sidecar_process_time', 'server_process_time'];

// Bytes (hex) as a reader of a UTF-8 column must see them: each invalid
// sequence replaced by U+FFFD, as the WHATWG decoder does.
const decoder = new TextDecoder('utf-8', { fatal: false, ignoreBOM: true });
const utf8Hex = (h) => Buffer.from(decoder.decode(Buffer.from(h, 'hex')), 'utf8').toString('hex');
const keyHex = utf8Hex;
const sortPairs = (ps) => ps.map((p) => JSON.stringify(p)).sort();

function parseDouble(s) {
  return { nan: NaN, inf: Infinity, '-inf': -Infinity, '-0': -0 }[s] ?? Number(s);
}

const SELECT = `
  SELECT ${INT64.map((c) => `CAST(${c} AS VARCHAR) AS ${c}`).join(', ')},
    CAST(epoch_ms(observed_at) AS VARCHAR) AS observed_at,
    ${[...UTF8, 'user_id'].map((c) => `hex(${c}) AS ${c}`).join(', ')},
    ${INT32.join(', ')}, ${DOUBLES.join(', ')}, has_errors,
    list_transform(roles, x -> hex(x)) AS roles, list_transform(tags, x -> hex(x)) AS tags,
    ${['type_counts', 'field_counts', 'path_counts'].map((c) =>
      `list_transform(map_entries(${c}), e -> [hex(e.key), CAST(e.value AS VARCHAR)]) AS ${c}`).join(', ')},
    ${['field_time', 'path_time'].map((c) =>
      `list_transform(map_entries(${c}), e -> [hex(e.key), CAST(e.value AS VARCHAR)]) AS ${c}`).join(', ')},
    list_transform(errors, m -> list_transform(map_entries(m),
      e -> {'k': hex(e.key), 'v': list_transform(e.value, x -> hex(x))})) AS errors,
    list_transform(map_entries(error_reasons_map), e -> {'k': hex(e.key), 'v': e.value}) AS error_reasons_map,
    list_transform(tikmer, m -> list_transform(map_entries(m), e -> [hex(e.key), CAST(e.value AS VARCHAR)])) AS tikmer
  FROM read_parquet('FILE', file_row_number = true) ORDER BY file_row_number`;

function compareRow(got, want, i, errors) {
  const bad = (c, g, w) => errors.push(`row ${i} ${c}: got ${JSON.stringify(g)?.slice(0, 200)}, want ${JSON.stringify(w)?.slice(0, 200)}`);
  for (const c of INT64) if (got[c] !== want[c]) bad(c, got[c], want[c]);
  if (got.observed_at !== want.observed_at) bad('observed_at', got.observed_at, want.observed_at);
  for (const c of UTF8) if (got[c] !== utf8Hex(want[c]).toUpperCase()) bad(c, got[c], want[c]);
  if (got.user_id !== want.user_id.toUpperCase()) bad('user_id', got.user_id, want.user_id);
  for (const c of INT32) if (got[c] !== want[c]) bad(c, got[c], want[c]);
  for (const c of DOUBLES) {
    const w = parseDouble(want[c]);
    if (!(Number.isNaN(w) ? Number.isNaN(got[c]) : Object.is(got[c], w))) bad(c, got[c], want[c]);
  }
  if (got.has_errors !== want.has_errors) bad('has_errors', got.has_errors, want.has_errors);
  for (const c of ['roles', 'tags']) {
    const w = want[c].map((x) => x.toUpperCase());
    if (JSON.stringify(got[c]) !== JSON.stringify(w)) bad(c, got[c], w);
  }
  for (const c of ['type_counts', 'field_counts', 'path_counts', 'field_time', 'path_time']) {
    const w = sortPairs(want[c].map(([k, v]) => [keyHex(k).toUpperCase(), String(v)]));
    if (JSON.stringify(sortPairs(got[c])) !== JSON.stringify(w)) bad(c, got[c], want[c]);
  }
  const errs = got.errors.map((m) => sortPairs(m.map((e) => [e.k, e.v])));
  const wantErrs = want.errors.map((m) => sortPairs(m.map(([k, v]) => [keyHex(k).toUpperCase(), v.map((x) => x.toUpperCase())])));
  if (JSON.stringify(errs) !== JSON.stringify(wantErrs)) bad('errors', got.errors, want.errors);
  const reasons = sortPairs(got.error_reasons_map.map((e) => [e.k, e.v]));
  const wantReasons = sortPairs(want.error_reasons_map.map(([k, v]) => [keyHex(k).toUpperCase(), v]));
  if (JSON.stringify(reasons) !== JSON.stringify(wantReasons)) bad('error_reasons_map', got.error_reasons_map, want.error_reasons_map);
  const tik = got.tikmer.map((m) => sortPairs(m));
  const wantTik = want.tikmer.map((m) => sortPairs(m.map(([k, v]) => [keyHex(k).toUpperCase(), v])));
  if (JSON.stringify(tik) !== JSON.stringify(wantTik)) bad('tikmer', got.tikmer, want.tikmer);
}

async function checkFile(conn, file, want, errors, dictionary) {
  const q = (sql) => conn.runAndReadAll(sql.replaceAll('FILE', file)).then((r) => r.getRowObjectsJS());
  const schema = await q(`SELECT name, type, repetition_type, converted_type FROM parquet_schema('FILE')`);
  const wantSchema = expectedSchema();
  const gotSchema = schema.map((r) => [r.name, r.type, r.repetition_type, r.converted_type]);
  if (gotSchema.length !== 83) errors.push(`${gotSchema.length} schema nodes`);
  if (JSON.stringify(gotSchema) !== JSON.stringify(wantSchema)) {
    errors.push(`schema: ${JSON.stringify(gotSchema)}`);
  }
  const meta = await q(`SELECT row_group_id, row_group_num_rows, column_id, path_in_schema, compression,
      dictionary_page_offset, encodings FROM parquet_metadata('FILE') ORDER BY column_id`);
  // Leaves in pre-order of the primitive nodes.
  const leaves = wantSchema.slice(1).filter(([, type]) => type).map(([name]) => name);
  if (meta.length !== 54) errors.push(`${meta.length} column chunks`);
  const dictColumns = new Set(['service_name', 'service_label', 'client_version', 'user_id', 'profile',
    'operation_type', 'operation_name', 'status', 'internal_reason']);
  meta.forEach((m, i) => {
    if (Number(m.row_group_id) !== 0) errors.push(`chunk ${i} in row group ${m.row_group_id}`);
    if (Number(m.row_group_num_rows) !== want.length) errors.push(`row group has ${m.row_group_num_rows} rows`);
    if (Number(m.column_id) !== i) errors.push(`chunk ${i} has column id ${m.column_id}`);
    const leafName = String(m.path_in_schema).split(/[.,]/).pop().trim();
    if (leafName !== leaves[i]) errors.push(`chunk ${i} is ${m.path_in_schema}, want leaf ${leaves[i]}`);
    if (m.compression !== 'UNCOMPRESSED') errors.push(`chunk ${i} compression ${m.compression}`);
    const hasDict = m.dictionary_page_offset !== null;
    const wantDict = dictionary && dictColumns.has(String(m.path_in_schema));
    if (hasDict !== wantDict) errors.push(`chunk ${i} (${m.path_in_schema}) dictionary page ${hasDict}`);
  });
  const rows = await q(SELECT);
  if (rows.length !== want.length) errors.push(`${rows.length} rows, want ${want.length}`);
  rows.forEach((r, i) => compareRow(r, want[i], i, errors));
  // Filtered reads: a reader that trusts wrong statistics or pages would
  // skip matching rows here.
  if (want.length > 0) {
    const probe = want[Math.floor(want.length / 2)];
    const filters = [
      [`depth = ${probe.depth}`, (w) => w.depth === probe.depth],
      [`id = ${probe.id}`, (w) => w.id === probe.id],
      [`hex(operation_name) = '${utf8Hex(probe.operation_name).toUpperCase()}'`,
        (w) => utf8Hex(w.operation_name) === utf8Hex(probe.operation_name)],
      [`epoch_ms(observed_at) >= ${probe.observed_at}`, (w) => BigInt(w.observed_at) >= BigInt(probe.observed_at)],
    ];
    for (const [where, pred] of filters) {
      const got = await q(`SELECT count(*)::INTEGER AS n FROM read_parquet('FILE') WHERE ${where}`);
      const n = want.filter(pred).length;
      if (got[0].n !== n) errors.push(`WHERE ${where}: ${got[0].n} rows, want ${n}`);
    }
  }
}

async function main() {
  const [dir, ...sets] = process.argv.slice(2);
  const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
  const conn = await instance.connect();
  let failed = false;
  for (const set of sets) {
    const want = JSON.parse(fs.readFileSync(path.join(dir, `${set}.json`), 'utf8'));
    for (const [suffix, dictionary] of [['parquet.gz', false], ['dict.parquet.gz', true]]) {
      const errors = [];
      const gz = fs.readFileSync(path.join(dir, `${set}.${suffix}`));
      const plain = zlib.gunzipSync(gz);
      if (!dictionary && !plain.equals(fs.readFileSync(path.join(dir, `${set}.parquet`)))) {
        errors.push('gunzip does not give the file back');
      }
      const file = path.join(dir, `${set}.${suffix}.unzipped.parquet`);
      fs.writeFileSync(file, plain);
      try {
        await checkFile(conn, file, want, errors, dictionary);
      } catch (e) {
        errors.push(`duckdb: ${e.message}`);
      }
      for (const e of errors.slice(0, 20)) console.log(`${set}.${suffix}: ${e}`);
      console.log(`${set}.${suffix}: ${want.length} rows ${errors.length ? 'FAILED' : 'ok'}`);
      failed = failed || errors.length > 0;
    }
  }
  process.exit(failed ? 1 : 0);
}

module.exports = { SELECT, compareRow };

if (require.main === module) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
