// graphql-js (npm `graphql`, pinned in tests/package.json) doing the work of
// the C++ normalization benchmark, in the same run: parse + print of a
// client query, and, for a large schema, build + introspect + stringify and
// parse + build client schema + print.
//
// Usage: node normalization_bench_graphqljs.js <query file> <schema file>
'use strict';

const fs = require('fs');
const path = require('path');
const {
  parse,
  print,
  buildSchema,
  introspectionFromSchema,
  buildClientSchema,
  printSchema,
} = require(path.join(__dirname, '..', 'tests', 'node_modules', 'graphql'));
const { nsPerCall } = require('./measure');

function time(name, fn, minSeconds = 1) {
  const ns = nsPerCall(fn, { warmup: 3, minSeconds });
  process.stdout.write(`${name}\t${ns >= 1e6 ? (ns / 1e6).toFixed(2) + ' ms' : ns.toFixed(0) + ' ns'}\n`);
}

const query = fs.readFileSync(process.argv[2], 'utf8');
const sdl = fs.readFileSync(process.argv[3], 'utf8');
time('client query parse+print', () => print(parse(query)));
time('2k types: build+introspect+stringify', () => JSON.stringify({ __schema: introspectionFromSchema(buildSchema(sdl)).__schema }), 3);
const json = JSON.stringify(introspectionFromSchema(buildSchema(sdl)));
time('2k types: parse JSON+client schema+print', () => printSchema(buildClientSchema(JSON.parse(json))), 3);
