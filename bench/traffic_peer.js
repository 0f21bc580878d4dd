// graphql-js on the traffic of bench/traffic_bench.cc, which runs this
// script in the same run: for each measure, the work a server built on
// graphql-js does per request on the same texts, in the same order.
//
// Usage: node traffic_peer.js <measures.json>
// The file holds {"schemas": {name: SDL}, "measures": [{"name", "schema",
// "kind", "queries": [text], "sequence": [index into queries]}]}; "kind" is
// "parse" (graphql-js `parse` alone), "parse+rules" (`parse`, then
// `validate` with the security limits of bench/security_rules.js only) or
// "parse+validate+rules" (`validate` with every specified rule and those).
// A request takes the next query of the sequence (all queries in turn when
// there is none). Every query must be valid for its schema (the specified
// rules; the security rules' limits are not meant to reject).
// Prints one line per measure: <name>\t<ns of CPU time per request>
'use strict';

const fs = require('fs');
const path = require('path');
const graphql = require(path.join(__dirname, '..', 'tests', 'node_modules', 'graphql'));
const { nsPerCall } = require('./measure');
const { limitRules } = require('./security_rules');

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const schemas = {};
for (const [name, sdl] of Object.entries(input.schemas)) schemas[name] = graphql.buildSchema(sdl);
const rules = limitRules(graphql);
const allRules = [...graphql.specifiedRules, ...rules];
// graphql-js's default token limit is off; the engine's own limits are far
// above these documents.
const parseOptions = { maxTokens: 10000000 };

for (const m of input.measures) {
  const schema = schemas[m.schema];
  for (const q of m.queries) {
    const errors = graphql.validate(schema, graphql.parse(q, parseOptions));
    if (errors.length !== 0) throw new Error(`${m.name}: a query is not valid: ${errors[0].message}\n${q}`);
  }
  const sequence = m.sequence && m.sequence.length ? m.sequence : m.queries.map((_, i) => i);
  let next = 0;
  const take = () => {
    const q = m.queries[sequence[next]];
    next = next + 1 === sequence.length ? 0 : next + 1;
    return q;
  };
  let fn;
  if (m.kind === 'parse') {
    fn = () => graphql.parse(take(), parseOptions);
  } else if (m.kind === 'parse+rules') {
    fn = () => graphql.validate(schema, graphql.parse(take(), parseOptions), rules);
  } else if (m.kind === 'parse+validate+rules') {
    fn = () => graphql.validate(schema, graphql.parse(take(), parseOptions), allRules);
  } else {
    throw new Error(`unknown kind ${m.kind}`);
  }
  // Large documents: fewer warm-up calls, the same second of measuring.
  const bytes = Math.max(...m.queries.map((q) => q.length));
  const warmup = Math.max(5, Math.min(2000, Math.floor(5e6 / bytes)));
  process.stdout.write(`${m.name}\t${nsPerCall(fn, { warmup, minCalls: 10, cpu: true }).toFixed(0)}\n`);
}
