// Judges the stored query texts with the reference implementation (npm
// `graphql`, pinned in tests/package.json).
//
// Usage: node stored_query_peer.js <cases.json>
// The file holds {"schema": <SDL>, "cases": [{"name", "query", "text",
// "variables"}]}: the client's query, the text the library stores for it
// and the variables that go with that text. Prints one line per case:
//   <name>\t<verdict>
// where the verdict is "ok" when the text parses and validates under every
// rule, the variables coerce to the text's variable definitions, and the
// text with every generated variable replaced by its value prints as the
// client's query does (with the argument defaults the schema supplies
// written out and the variables' own defaults left out, since those values
// travel in the variables); otherwise "error: <what differs>".
'use strict';

const fs = require('fs');
const {
  buildSchema, parse, print, validate, visit, visitWithTypeInfo, TypeInfo, typeFromAST, astFromValue,
  getVariableValues, Kind,
} = require('graphql');

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const schema = buildSchema(input.schema);
const oneLine = (s) => String(s).replace(/\s+/g, ' ');

// The client's query as the stored text carries it: the defaults of
// arguments it left out written at the end of each field's arguments, in
// the schema's order, and the defaults of its variables moved into the
// variables.
function withDefaultsMoved(doc, variables) {
  const typeInfo = new TypeInfo(schema);
  return visit(doc, visitWithTypeInfo(typeInfo, {
    VariableDefinition(node) {
      if (!node.defaultValue || !(node.variable.name.value in variables)) return undefined;
      return { ...node, defaultValue: undefined };
    },
    Field(node) {
      const def = typeInfo.getFieldDef();
      if (!def) return undefined;
      const present = new Set((node.arguments || []).map((a) => a.name.value));
      const extra = def.args
        .filter((a) => a.defaultValue !== undefined && !present.has(a.name))
        .map((a) => ({ kind: Kind.ARGUMENT, name: { kind: Kind.NAME, value: a.name },
          value: astFromValue(a.defaultValue, a.type) }));
      if (extra.length === 0) return undefined;
      return { ...node, arguments: [...(node.arguments || []), ...extra] };
    },
  }));
}

// The stored text with the generated variables (those the client's
// operation did not define) replaced by their values.
function restore(doc, variables, clientVariables) {
  const restored = { ...doc, definitions: doc.definitions.map((def) => {
    if (def.kind !== Kind.OPERATION_DEFINITION) return def;
    const own = clientVariables.get(def.name ? def.name.value : '') || new Set();
    const generated = new Map();
    for (const v of def.variableDefinitions || []) {
      if (!own.has(v.variable.name.value)) generated.set(v.variable.name.value, typeFromAST(schema, v.type));
    }
    const inner = visit(def, {
      VariableDefinition(node) { return generated.has(node.variable.name.value) ? null : undefined; },
      Variable(node) {
        const type = generated.get(node.name.value);
        if (!type) return undefined;
        return astFromValue(variables[node.name.value], type);
      },
    });
    return inner;
  }) };
  return restored;
}

const out = [];
for (const c of input.cases) {
  try {
    const client = parse(c.query);
    const clientVariables = new Map();
    for (const def of client.definitions) {
      if (def.kind === Kind.OPERATION_DEFINITION) {
        clientVariables.set(def.name ? def.name.value : '',
          new Set((def.variableDefinitions || []).map((v) => v.variable.name.value)));
      }
    }
    const stored = parse(c.text);
    const errors = validate(schema, stored);
    if (errors.length > 0) throw new Error(`invalid: ${errors.map((e) => e.message).join(' | ')}`);
    for (const def of stored.definitions) {
      if (def.kind !== Kind.OPERATION_DEFINITION) continue;
      const coerced = getVariableValues(schema, def.variableDefinitions || [], c.variables || {});
      if (coerced.errors) throw new Error(`variables: ${coerced.errors.map((e) => e.message).join(' | ')}`);
    }
    const want = print(withDefaultsMoved(client, c.variables || {}));
    const got = print(restore(stored, c.variables || {}, clientVariables));
    if (got !== want) throw new Error(`restored ${oneLine(got)} wanted ${oneLine(want)}`);
    out.push(`${c.name}\tok`);
  } catch (err) {
    out.push(`${c.name}\terror: ${oneLine(err.message)}`);
  }
}
process.stdout.write(out.join('\n') + '\n');
