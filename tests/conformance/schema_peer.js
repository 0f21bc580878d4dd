// Checks the schema builder against the reference GraphQL implementation
// (npm `graphql`) and the federated subgraph library (npm
// `@apollo/subgraph`), both pinned in tests/package.json.
//
// Usage: node schema_peer.js <manifest.json>
// The manifest is a list of cases written by the C++ side:
//   {name, kind: "sources" | "sdl", text, ours: "ok" | <error text>, str}
// For each case one JSON line is printed:
//   {name, theirs: "ok" | "error: <message>", roundtrip: "ok" | "skip" |
//    <difference>, strParses: true | <message>, apollo: ...}
// For "sdl" cases `apollo` holds Apollo's answer to `{ _service { sdl } }`
// and the comparison of the federation elements with our canonical text.
'use strict';

const fs = require('fs');
const {
  buildSchema,
  validateSchema,
  parse,
  print,
  visit,
  printSchema,
  lexicographicSortSchema,
  isObjectType,
  isInterfaceType,
  isInputObjectType,
  isEnumType,
  isUnionType,
  graphqlSync,
} = require('graphql');

const oneLine = (s) => String(s).replace(/\s+/g, ' ').trim();

// Descriptions as the schema model keeps them: tabs trimmed at both ends of
// each line, blanks at the end; a blank description is none.
function trimDescriptions(text) {
  return visit(parse(text), {
    enter(node) {
      if (!node.description) return undefined;
      const value = node.description.value;
      if (!/\S/.test(value)) return { ...node, description: undefined };
      const lines = value.split('\n').map((l) => l.replace(/^\t+|\t+$/g, '').replace(/ +$/, ''));
      return { ...node, description: { ...node.description, value: lines.join('\n') } };
    },
  });
}

function build(docOrText) {
  const doc = typeof docOrText === 'string' ? parse(docOrText) : docOrText;
  const schema = buildSchema(print(doc));
  const errors = validateSchema(schema);
  if (errors.length) throw new Error(errors.map((e) => e.message).join('; '));
  return schema;
}

// Applied directives of every element, from the AST nodes (extensions
// included), printed and sorted per element.
function appliedDirectives(schema) {
  const out = {};
  const add = (key, nodes) => {
    const list = [];
    for (const n of nodes) for (const d of (n && n.directives) || []) list.push(print(d));
    if (list.length) out[key] = list.sort();
  };
  add('schema', [schema.astNode, ...schema.extensionASTNodes]);
  for (const type of Object.values(schema.getTypeMap())) {
    if (type.name.startsWith('__')) continue;
    add(type.name, [type.astNode, ...(type.extensionASTNodes || [])]);
    if (isObjectType(type) || isInterfaceType(type) || isInputObjectType(type)) {
      for (const f of Object.values(type.getFields())) {
        add(`${type.name}.${f.name}`, [f.astNode]);
        for (const a of f.args || []) add(`${type.name}.${f.name}(${a.name})`, [a.astNode]);
      }
    }
    if (isEnumType(type)) for (const v of type.getValues()) add(`${type.name}.${v.name}`, [v.astNode]);
  }
  return JSON.stringify(out, Object.keys(out).sort());
}

const sorted = (schema) => printSchema(lexicographicSortSchema(schema));

function checkRoundTrip(c) {
  const original = build(trimDescriptions(c.text));
  const canonical = build(c.str);
  const a = sorted(original);
  const b = sorted(canonical);
  if (a !== b) return `printSchema differs:\n${a}\n----\n${b}`;
  const da = appliedDirectives(original);
  const db = appliedDirectives(canonical);
  if (da !== db) return `applied directives differ: ${da} vs ${db}`;
  return 'ok';
}

function apolloCheck(c) {
  const { buildSubgraphSchema } = require('@apollo/subgraph');
  const schema = buildSubgraphSchema([{ typeDefs: parse(c.text) }]);
  const res = graphqlSync({ schema, source: '{ _service { sdl } }' });
  if (res.errors) return { error: oneLine(res.errors.map((e) => e.message).join('; ')) };
  // Our key directive is not repeatable (by design), so an entity with two
  // keys is valid only to the subgraph rules: build without SDL checks.
  const ours = buildSchema(c.str, { assumeValidSDL: true });
  const differences = [];
  const same = (what, x, y) => {
    if (x !== y) differences.push(`${what}: apollo ${x}, ours ${y}`);
  };
  const members = (s) => {
    const u = s.getType('_Entity');
    return u && isUnionType(u) ? u.getTypes().map((t) => t.name).sort().join(' | ') : '(none)';
  };
  same('_Entity', members(schema), members(ours));
  const field = (s, name) => {
    const f = s.getQueryType() && s.getQueryType().getFields()[name];
    if (!f) return '(none)';
    return `${name}(${f.args.map((a) => `${a.name}: ${a.type}`).join(', ')}): ${f.type}`;
  };
  same('_entities', field(schema, '_entities'), field(ours, '_entities'));
  same('_service', field(schema, '_service'), field(ours, '_service'));
  const sdlField = (s) => {
    const t = s.getType('_Service');
    return t ? String(t.getFields().sdl.type) : '(none)';
  };
  same('_Service.sdl', sdlField(schema), sdlField(ours));
  for (const scalar of ['_Any', '_FieldSet']) {
    same(scalar, String(!!schema.getType(scalar)), String(!!ours.getType(scalar)));
  }
  return { sdl: res.data._service.sdl, differences };
}

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
for (const c of cases) {
  const r = { name: c.name };
  if (c.kind === 'sources') {
    try {
      build(c.text);
      r.theirs = 'ok';
    } catch (e) {
      r.theirs = `error: ${oneLine(e.message)}`;
    }
  }
  if (c.ours === 'ok') {
    try {
      parse(c.str);
      r.strParses = true;
    } catch (e) {
      r.strParses = oneLine(e.message);
    }
    r.roundtrip = 'skip';
    if (c.kind === 'sources' && r.theirs === 'ok') {
      try {
        r.roundtrip = checkRoundTrip(c);
      } catch (e) {
        r.roundtrip = `error: ${oneLine(e.message)}`;
      }
    }
    if (c.kind === 'sdl') {
      try {
        r.apollo = apolloCheck(c);
      } catch (e) {
        r.apollo = { error: oneLine(e.stack) };
      }
    }
  }
  process.stdout.write(`${JSON.stringify(r)}\n`);
}
