// DuckDB (npm @duckdb/node-api, pinned in tests/package.json) judges what
// the project's readers make of the project's own Parquet files: for each
// set, the file of the current record (<set>.parquet) and those of the two
// archived versions (<set>.v44.parquet, <set>.v45.parquet), every reader
// that must take the file has written its records
// (<set>.<file>.read.<reader>.json, by check_readers --dump); they must be
// the rows DuckDB reads, except for the fields that reader leaves empty.
//
// Usage: node check_read_back.js <objects dir> <set>...
'use strict';

const fs = require('fs');
const path = require('path');
const { DuckDBInstance } = require('@duckdb/node-api');
const { SELECT, compareRow } = require('./check_parquet.js');

// [file, columns the file lacks (as DuckDB should see them), readers that
// must take it]
const FILES = [
  ['parquet', [], ['default']],
  ['v44', ["[]::BLOB[] AS tags", "'' AS query_variables"], ['default', '9271134204116522373', '12159332674717070267']],
  ['v45', ["'' AS query_variables"], ['default', '12159332674717070267']],
];

// The fields each reader leaves empty whatever the file holds.
const LEFT_EMPTY = {
  default: ['tags', 'query_variables'],
  '9271134204116522373': ['tags', 'query_variables'],
  '12159332674717070267': ['query_variables'],
};

async function main() {
  const [dir, ...sets] = process.argv.slice(2);
  const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
  const conn = await instance.connect();
  let failed = false;
  for (const set of sets) {
    for (const [file, missing, readers] of FILES) {
      const parquet = path.join(dir, file === 'parquet' ? `${set}.parquet` : `${set}.${file}.parquet`);
      const from = missing.length === 0 ? "read_parquet('FILE', file_row_number = true)"
        : `(SELECT *, ${missing.join(', ')} FROM read_parquet('FILE', file_row_number = true))`;
      const sql = SELECT.replace("read_parquet('FILE', file_row_number = true)", from).replaceAll('FILE', parquet);
      let rows;
      try {
        rows = (await conn.runAndReadAll(sql)).getRowObjectsJS();
      } catch (e) {
        console.log(`${set}.${file}: duckdb: ${e.message}`);
        failed = true;
        continue;
      }
      for (const reader of readers) {
        const errors = [];
        const dump = path.join(dir, `${set}.${file}.read.${reader}.json`);
        if (!fs.existsSync(dump)) {
          errors.push('the reader wrote no records');
        } else {
          const got = JSON.parse(fs.readFileSync(dump, 'utf8'));
          if (got.length !== rows.length) errors.push(`${got.length} records, DuckDB reads ${rows.length} rows`);
          rows.slice(0, got.length).forEach((row, i) => {
            const duck = { ...row };
            for (const c of LEFT_EMPTY[reader]) duck[c] = c === 'tags' ? [] : '';
            compareRow(duck, got[i], i, errors);
          });
        }
        for (const e of errors.slice(0, 20)) console.log(`${set}.${file} (${reader}): ${e}`);
        console.log(`${set}.${file} (${reader}): ${rows.length} rows ${errors.length ? 'FAILED' : 'ok'}`);
        failed = failed || errors.length > 0;
      }
    }
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
