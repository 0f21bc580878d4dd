// Judges the query pipeline's output with the reference implementation (npm
// `graphql`, pinned in tests/package.json).
//
// Usage: node query_peer.js <cases.json>
// The file holds {"schema": <SDL>, "cases": [{"name", "query", "output"}]},
// where "output" is the pipeline's printed operation or null when it refused
// the query. Prints one line per case, in order:
//   <name>\t<accepted>\t<fragmentsRefused>\t<output verdict>
// <accepted>: "yes" when the query validates under every rule except the
// one on fields undefined on their type; <fragmentsRefused>: "yes" when the
// rules on unknown fragments, fragment cycles or impossible spreads refuse
// it; <output verdict>: "none", "ok" or "error: <messages>" for the output
// parsed and validated under every rule.
'use strict';

const fs = require('fs');
const {
  buildSchema, parse, validate, specifiedRules, FieldsOnCorrectTypeRule, KnownFragmentNamesRule,
  NoFragmentCyclesRule, PossibleFragmentSpreadsRule,
} = require('graphql');

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const schema = buildSchema(input.schema);
const lenient = specifiedRules.filter((r) => r !== FieldsOnCorrectTypeRule);
const fragmentRules = [KnownFragmentNamesRule, NoFragmentCyclesRule, PossibleFragmentSpreadsRule];
const oneLine = (errors) => errors.map((e) => String(e.message).replace(/\s+/g, ' ')).join(' | ');

const out = [];
for (const c of input.cases) {
  let accepted = 'no';
  let fragmentsRefused = 'no';
  try {
    const doc = parse(c.query);
    accepted = validate(schema, doc, lenient).length === 0 ? 'yes' : 'no';
    fragmentsRefused = validate(schema, doc, fragmentRules).length > 0 ? 'yes' : 'no';
  } catch (err) {
    accepted = 'no';
  }
  let verdict = 'none';
  if (c.output !== null) {
    try {
      const errors = validate(schema, parse(c.output));
      verdict = errors.length === 0 ? 'ok' : `error: ${oneLine(errors)}`;
    } catch (err) {
      verdict = `error: ${String(err.message).replace(/\s+/g, ' ')}`;
    }
  }
  out.push(`${c.name}\t${accepted}\t${fragmentsRefused}\t${verdict}`);
}
process.stdout.write(out.join('\n') + '\n');
