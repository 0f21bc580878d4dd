// Times graphql-js's `parse` (npm `graphql`, pinned in tests/package.json)
// on GraphQL documents, for comparison with the C++ parser benchmark, which
// runs this script on the same documents in the same run.
//
// Usage: node parser_bench_graphqljs.js <name>=<file>...
// Prints one line per document: <name>\t<MB/s>
'use strict';

const fs = require('fs');
const path = require('path');
const { parse } = require(path.join(__dirname, '..', 'tests', 'node_modules', 'graphql'));
const { nsPerCall } = require('./measure');

// MB/s.
function measure(text) {
  const ns = nsPerCall(() => parse(text), { warmup: 200, batch: 20 });
  return Buffer.byteLength(text, 'utf8') / (ns / 1e9) / 1e6;
}

for (const arg of process.argv.slice(2)) {
  const eq = arg.indexOf('=');
  const name = arg.slice(0, eq);
  const text = fs.readFileSync(arg.slice(eq + 1), 'utf8');
  process.stdout.write(`${name}\t${measure(text).toFixed(1)}\n`);
}
