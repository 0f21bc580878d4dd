// Times graphql-js (npm `graphql`, pinned in tests/package.json) on a schema
// text, for comparison with the C++ schema benchmark, which runs this
// script on the same text in the same run.
//
// Usage: node schema_bench_graphqljs.js <file>
// Prints: "parse\t<ms>" (parse) and "build\t<ms>" (buildSchema,
// validateSchema, printSchema, introspectionFromSchema and JSON.stringify).
'use strict';

const fs = require('fs');
const path = require('path');
const { parse, buildSchema, validateSchema, printSchema, introspectionFromSchema } = require(
  path.join(__dirname, '..', 'tests', 'node_modules', 'graphql'),
);
const { nsPerCall } = require('./measure');

// Milliseconds per call.
const measure = (fn) => nsPerCall(fn, { warmup: 3, minSeconds: 2, minCalls: 3 }) / 1e6;

const text = fs.readFileSync(process.argv[2], 'utf8');
process.stdout.write(`parse\t${measure(() => parse(text)).toFixed(3)}\n`);
process.stdout.write(
  `build\t${measure(() => {
    const schema = buildSchema(text);
    if (validateSchema(schema).length) throw new Error('invalid');
    printSchema(schema);
    JSON.stringify({ data: introspectionFromSchema(schema) });
  }).toFixed(3)}\n`,
);
