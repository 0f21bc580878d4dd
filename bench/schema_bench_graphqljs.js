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

function measure(fn) {
  for (let i = 0; i < 3; i++) fn();
  let iterations = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < 2_000_000_000n || iterations < 3) {
    fn();
    iterations += 1;
    elapsed = process.hrtime.bigint() - start;
  }
  return Number(elapsed) / 1e6 / iterations;
}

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
