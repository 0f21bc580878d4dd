// graphql-js on the query and schema of bench/engine_bench.cc, which runs
// this script in the same run: `parse`; `parse` + the security checks
// written as graphql-js validation rules (tokens, depth, aliases,
// directives, field cost; limits high enough not to reject); `parse` +
// `validate` (every specified rule) + those rules.
//
// Usage: node engine_peer.js <schema.graphql> <query.graphql>
// Prints one line per measure: <name>\t<ns per call>
'use strict';

const fs = require('fs');
const path = require('path');
const graphql = require(path.join(__dirname, '..', 'tests', 'node_modules', 'graphql'));
const { nsPerCall } = require('./measure');
const { limitRules } = require('./security_rules');

const [schemaFile, queryFile] = process.argv.slice(2);
const schema = graphql.buildSchema(fs.readFileSync(schemaFile, 'utf8'));
const query = fs.readFileSync(queryFile, 'utf8');

const rules = limitRules(graphql);

const measure = (fn) => nsPerCall(fn, { warmup: 500, batch: 10 });

const parseOnly = () => graphql.parse(query, { maxTokens: 100000 });
const parseRules = () => graphql.validate(schema, graphql.parse(query, { maxTokens: 100000 }), rules);
const parseValidateRules = () =>
  graphql.validate(schema, graphql.parse(query, { maxTokens: 100000 }), [...graphql.specifiedRules, ...rules]);
if (graphql.validate(schema, graphql.parse(query), [...graphql.specifiedRules, ...rules]).length !== 0) {
  throw new Error('the benchmark query must be valid');
}
process.stdout.write(`parse\t${measure(parseOnly).toFixed(0)}\n`);
process.stdout.write(`parse+security rules\t${measure(parseRules).toFixed(0)}\n`);
process.stdout.write(`parse+validate+security rules\t${measure(parseValidateRules).toFixed(0)}\n`);
