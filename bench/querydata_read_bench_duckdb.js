// DuckDB's side of bench/querydata_read_bench.cc, which runs it twice in
// one run:
//   write <dir>  rewrites the pipeline's file (<dir>/pipeline.parquet) with
//                DuckDB as duckdb.parquet and, cut to the 44 fields of the
//                older record version, duckdb44.parquet (snappy, DuckDB's
//                dictionaries);
//   time <dir>   times DuckDB loading each file of <dir> into a table
//                (read_parquet, one thread; median of 5 after a warm-up) and
//                prints "<file>\t<ms>" per file.
'use strict';

const fs = require('fs');
const path = require('path');
const { DuckDBInstance } = require(path.join(__dirname, '..', 'tests', 'node_modules', '@duckdb', 'node-api'));

const { FIELDS_44 } = require(path.join(__dirname, '..', 'tests', 'querydata_peers', 'write_duckdb_files.js'));

async function write(conn, dir) {
  // observed_at as the 64-bit milliseconds the records hold.
  await conn.run(`CREATE TABLE t AS SELECT * REPLACE (epoch_ms(observed_at) AS observed_at)
    FROM read_parquet('${path.join(dir, 'pipeline.parquet')}')`);
  await conn.run(`COPY t TO '${path.join(dir, 'duckdb.parquet')}' (FORMAT parquet, COMPRESSION 'snappy')`);
  await conn.run(`COPY (SELECT ${FIELDS_44.join(', ')} FROM t) TO '${path.join(dir, 'duckdb44.parquet')}'
    (FORMAT parquet, COMPRESSION 'snappy')`);
}

async function time(conn, dir) {
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.parquet')).sort()) {
    const load = `CREATE OR REPLACE TABLE loaded AS SELECT * FROM read_parquet('${path.join(dir, file)}')`;
    await conn.run(load);  // warm-up
    const times = [];
    for (let i = 0; i < 5; i++) {
      const t0 = process.hrtime.bigint();
      await conn.run(load);
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    times.sort((a, b) => a - b);
    console.log(`${file}\t${times[2].toFixed(3)}`);
  }
}

async function main() {
  const [mode, dir] = process.argv.slice(2);
  if (!['write', 'time'].includes(mode) || !dir) {
    console.error('usage: node querydata_read_bench_duckdb.js write|time <dir>');
    process.exit(2);
  }
  const db = await DuckDBInstance.create(':memory:', { threads: '1' });
  const conn = await db.connect();
  await (mode === 'write' ? write(conn, dir) : time(conn, dir));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
