// graphql-js on the inputs of bench/access_bench.cc, which runs this script
// in the same run: parse + canonical access text + MD5 of a query (what the
// allow-list hash does), and introspectionFromSchema of two schemas.
//
// Usage: node access_bench_graphqljs.js <query> <wide schema> <dense schema>
// Prints one line per measure: <name>\t<ns per call>
'use strict';

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const graphql = require(path.join(__dirname, '..', 'tests', 'node_modules', 'graphql'));
const { nsPerCall } = require('./measure');

function shapeText(doc) {
  const merge = (a, b) => {
    if (b === null) return a;
    if (a === null) return b.size > 0 ? b : null;
    for (const [k, v] of b) a.set(k, a.has(k) ? merge(a.get(k), v) : v);
    return a;
  };
  const map = (sels) => {
    if (!sels || sels.length === 0) return null;
    const set = new Map();
    for (const s of sels) {
      if (s.kind !== 'Field') continue;
      const child = map(s.selectionSet ? s.selectionSet.selections : null);
      set.set(s.name.value, set.has(s.name.value) ? merge(set.get(s.name.value), child) : child);
    }
    return set;
  };
  const text = (set) => {
    if (set === null || set.size === 0) return '';
    const rules = [];
    for (const name of [...set.keys()].sort()) {
      const below = text(set.get(name));
      if (set.get(name) !== null && below === '') continue;
      rules.push(name + below);
    }
    return rules.length ? ' { ' + rules.join(' ') + ' }' : '';
  };
  const blocks = new Map();
  for (const d of doc.definitions) {
    if (d.kind === 'OperationDefinition') blocks.set(d.operation, merge(blocks.get(d.operation) || null, map(d.selectionSet.selections)));
  }
  return ['query', 'subscription', 'mutation'].filter((k) => blocks.has(k)).map((k) => k + text(blocks.get(k))).join('\n');
}

const measure = (fn) => nsPerCall(fn, { warmup: 200, batch: 10 });

const [queryFile, wideFile, denseFile] = process.argv.slice(2);
const query = fs.readFileSync(queryFile, 'utf8');
const hash = () => crypto.createHash('md5').update(shapeText(graphql.parse(query))).digest('hex');
process.stdout.write(`parse+canonical+md5\t${measure(hash).toFixed(0)}\n`);
for (const [name, file] of [['introspectionFromSchema 300 types', wideFile], ['introspectionFromSchema 30 dense', denseFile]]) {
  const schema = graphql.buildSchema(fs.readFileSync(file, 'utf8'));
  process.stdout.write(`${name}\t${measure(() => graphql.introspectionFromSchema(schema)).toFixed(0)}\n`);
}
