// Judges what the request engine handed back for a corpus of requests with
// the reference implementation (npm `graphql`, pinned in
// tests/package.json).
//
// Usage: node engine_peer.js <cases.json>
// The file holds {"schema": <SDL>, "cases": [{"name", "valid", "incoming",
// "forwarded"?, "expected"?, "bodies": [...], "partial"?, "hidden"?}]}.
// Prints one line per case: <name>\t<verdict>, the verdict "ok" when
//   - a forwarded query parses, validates against the schema (when the
//     incoming query was valid but for fields the schema does not define),
//     and prints as the expected text does;
//   - every body parses as JSON;
//   - a partial introspection answer's "data" builds a client schema in
//     which none of the hidden fields ("Type.field") exists;
//   - an introspection answer, full ("introspection") or partial, builds a
//     client schema against which a query that uses @include and @skip on
//     a field, a fragment spread and an inline fragment validates;
// otherwise "error: <what failed>".
'use strict';

const fs = require('fs');
const { buildSchema, buildClientSchema, parse, print, validate, printSchema, specifiedRules, NoUnusedFragmentsRule } =
  require('graphql');

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const schema = buildSchema(input.schema);

// A query that every answer given to the corpus's callers must take: the
// conditional directives in each of their places.
const conditional = parse(`query Conditional($on: Boolean!) {
  me @include(if: $on) { id ...Named @skip(if: $on) ... on User @include(if: true) { name } }
}
fragment Named on User { name }`);

// Why a client schema built from an introspection answer's "data" does not
// take the conditional query, or null.
function conditionalRefused(answer) {
  const client = buildClientSchema(JSON.parse(answer).data);
  const errors = validate(client, conditional);
  return errors.length ? `the conditional query does not validate: ${errors.map((e) => e.message).join('; ')}` : null;
}

function judge(c) {
  if (c.forwarded !== undefined) {
    let doc;
    try {
      doc = parse(c.forwarded);
    } catch (e) {
      return `forwarded query does not parse: ${e.message}`;
    }
    if (c.valid) {
      const errors = validate(schema, doc, specifiedRules.filter((r) => r !== NoUnusedFragmentsRule));
      if (errors.length) return `forwarded query does not validate: ${errors.map((e) => e.message).join('; ')}`;
    }
    const want = print(parse(c.expected));
    if (print(doc) !== want) return `forwarded ${JSON.stringify(print(doc))} wanted ${JSON.stringify(want)}`;
  }
  for (const body of c.bodies || []) {
    try {
      JSON.parse(body);
    } catch (e) {
      return `body is not JSON: ${e.message}: ${body}`;
    }
  }
  if (c.introspection !== undefined) {
    let refused;
    try {
      refused = conditionalRefused(c.introspection);
    } catch (e) {
      return `introspection does not build: ${e.message}`;
    }
    if (refused) return refused;
  }
  if (c.partial !== undefined) {
    let client;
    try {
      client = buildClientSchema(JSON.parse(c.partial).data);
    } catch (e) {
      return `partial introspection does not build: ${e.message}`;
    }
    const text = printSchema(client);
    for (const hidden of c.hidden) {
      const [type, field] = hidden.split('.');
      const t = client.getType(type);
      if (t && typeof t.getFields === 'function' && t.getFields()[field]) return `${hidden} is still there`;
    }
    if (!text.includes('type Query')) return 'no query type';
    const refused = conditionalRefused(c.partial);
    if (refused) return refused;
  }
  return 'ok';
}

for (const c of input.cases) {
  let verdict;
  try {
    verdict = judge(c);
  } catch (e) {
    verdict = `exception: ${e.message}`;
  }
  process.stdout.write(`${c.name}\t${verdict === 'ok' ? 'ok' : `error: ${verdict}`}\n`);
}
