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

const [schemaFile, queryFile] = process.argv.slice(2);
const schema = graphql.buildSchema(fs.readFileSync(schemaFile, 'utf8'));
const query = fs.readFileSync(queryFile, 'utf8');

// The security limits as validation rules: each walks the document once.
function limitRules() {
  const depthRule = (context) => {
    let depth = 0;
    let max = 0;
    return {
      Field: {
        enter() { depth++; if (depth > max) max = depth; },
        leave() { depth--; },
      },
      Document: { leave() { if (max > 1000) context.reportError(new graphql.GraphQLError('too deep')); } },
    };
  };
  const aliasRule = (context) => {
    let aliases = 0;
    return {
      Field(node) { if (node.alias) aliases++; },
      Document: { leave() { if (aliases > 1000) context.reportError(new graphql.GraphQLError('too many aliases')); } },
    };
  };
  const directiveRule = (context) => {
    let directives = 0;
    return {
      Directive() { directives++; },
      Document: { leave() { if (directives > 1000) context.reportError(new graphql.GraphQLError('too many directives')); } },
    };
  };
  const costRule = (context) => {
    let cost = 0;
    return {
      Field() { cost += 1; },
      Document: { leave() { if (cost > 100000) context.reportError(new graphql.GraphQLError('too costly')); } },
    };
  };
  return [depthRule, aliasRule, directiveRule, costRule];
}
const rules = limitRules();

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
