// Times DuckDB writing the query-data bench batch as gzip-compressed Parquet
// on one thread, beside this library's Parquet+gzip time for the same rows,
// and prints the ratio.
//
// Usage: node bench/querydata_bench_duckdb.js <querydata_bench binary>
// The binary runs BM_ParquetGzip/5000 and leaves the batch's Parquet file
// behind (QUORB_QUERYDATA_BENCH_FILE); DuckDB loads those rows into a table
// and times COPY ... (FORMAT parquet, COMPRESSION gzip).
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { DuckDBInstance } = require(path.join(__dirname, '..', 'tests', 'node_modules', '@duckdb', 'node-api'));

async function main() {
  const bench = process.argv[2];
  if (!bench) {
    console.error('usage: node querydata_bench_duckdb.js <querydata_bench binary>');
    process.exit(2);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qdbench-'));
  const input = path.join(dir, 'batch.parquet');
  const out = execFileSync(bench, ['--benchmark_filter=BM_ParquetGzip/5000$', '--benchmark_format=json'], {
    env: { ...process.env, QUORB_QUERYDATA_BENCH_FILE: input },
    maxBuffer: 1 << 24,
  });
  const ours = JSON.parse(out).benchmarks[0].real_time;  // ms

  const db = await DuckDBInstance.create(':memory:', { threads: '1' });
  const conn = await db.connect();
  await conn.run(`CREATE TABLE batch AS SELECT * FROM read_parquet('${input}')`);
  const target = path.join(dir, 'duckdb.parquet');
  const copy = `COPY batch TO '${target}' (FORMAT parquet, COMPRESSION gzip)`;
  await conn.run(copy);  // warm-up
  const runs = 5;
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    await conn.run(copy);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  const duck = times[Math.floor(runs / 2)];
  console.log(`libquorb Parquet+gzip, 5000 records: ${ours.toFixed(1)} ms`);
  console.log(`DuckDB COPY (parquet, gzip), 1 thread: ${duck.toFixed(1)} ms (median of ${runs})`);
  console.log(`ratio libquorb / DuckDB: ${(ours / duck).toFixed(2)}`);
  console.log(`sizes: libquorb ${fs.statSync(input).size} bytes uncompressed, DuckDB ${fs.statSync(target).size} bytes`);
  fs.rmSync(dir, { recursive: true, force: true });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
