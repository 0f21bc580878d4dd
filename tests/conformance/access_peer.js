// Judges the access rules' outputs with the reference implementation (npm
// `graphql`, pinned in tests/package.json).
//
// Usage:
//   node access_peer.js hash <file>...
//     One line per file: "<name>\tok\t<hash or ->" when the text parses as
//     an executable document (the hash is that of the query's shape when it
//     uses no fragments, else "-"), "<name>\terror\t<message>" otherwise.
//     The shape hash: operation blocks of the field names and their nesting
//     (names, never aliases; a field selected again merges), printed as
//     compact canonical access text and digested by MD5.
//   node access_peer.js validate <schema.graphql> <cases.jsonl>
//     Each line {"query": ..., "variables": {...}}: "ok", or the errors of
//     `validate` and of `getVariableValues` joined by " | ".
//   node access_peer.js introspection <schema.graphql>
//     Prints introspectionFromSchema of the schema as JSON.
//   node access_peer.js client <schema.graphql> <answers.jsonl>
//     Each line an introspection answer ({"__schema": ...}): "ok" when
//     buildClientSchema accepts it and every type, field, argument and input
//     field it lists exists in the source schema with the same type; else
//     the first problem.
'use strict';

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const graphql = require('graphql');

function shapeHash(doc) {
  let fragments = false;
  const merge = (a, b) => {
    if (b === null) return a;
    if (a === null) return b.size > 0 ? b : null;
    for (const [k, v] of b) a.set(k, a.has(k) ? merge(a.get(k), v) : v);
    return a;
  };
  const map = (selections) => {
    if (!selections || selections.length === 0) return null;
    const set = new Map();
    for (const s of selections) {
      if (s.kind !== 'Field') {
        fragments = true;
        continue;
      }
      const child = map(s.selectionSet ? s.selectionSet.selections : null);
      const name = s.name.value;
      set.set(name, set.has(name) ? merge(set.get(name), child) : child);
    }
    return set;
  };
  const blocks = new Map();
  for (const def of doc.definitions) {
    if (def.kind !== 'OperationDefinition') continue;
    const set = map(def.selectionSet.selections);
    blocks.set(def.operation, blocks.has(def.operation) ? merge(blocks.get(def.operation), set) : set);
  }
  if (fragments) return '-';
  const text = (set) => {
    if (set === null || set.size === 0) return '';
    const rules = [];
    for (const name of [...set.keys()].sort()) {
      const child = set.get(name);
      const below = text(child);
      if (child !== null && below === '') continue;
      rules.push(name + below);
    }
    return rules.length ? ' { ' + rules.join(' ') + ' }' : '';
  };
  const order = ['query', 'subscription', 'mutation'].filter((k) => blocks.has(k));
  let out = '';
  order.forEach((k, i) => {
    const body = text(blocks.get(k));
    if (body === '') return;
    out += k + body;
    if (i < order.length - 1) out += '\n';
  });
  return crypto.createHash('md5').update(out, 'utf8').digest('hex');
}

function hash(files) {
  const out = [];
  for (const file of files) {
    const name = path.basename(file);
    try {
      const doc = graphql.parse(fs.readFileSync(file, 'utf8'));
      const executable = doc.definitions.every(
          (d) => d.kind === 'OperationDefinition' || d.kind === 'FragmentDefinition');
      out.push(executable ? `${name}\tok\t${shapeHash(doc)}` : `${name}\terror\ttype-system definitions`);
    } catch (err) {
      out.push(`${name}\terror\t${String(err.message).replace(/\s+/g, ' ')}`);
    }
  }
  return out;
}

function validate(schemaFile, casesFile) {
  const schema = graphql.buildSchema(fs.readFileSync(schemaFile, 'utf8'));
  const out = [];
  for (const line of fs.readFileSync(casesFile, 'utf8').split('\n')) {
    if (line.trim() === '') continue;
    const c = JSON.parse(line);
    let problems = [];
    try {
      const doc = graphql.parse(c.query);
      problems = graphql.validate(schema, doc).map((e) => e.message);
      if (problems.length === 0) {
        for (const def of doc.definitions) {
          if (def.kind !== 'OperationDefinition') continue;
          const r = graphql.getVariableValues(schema, def.variableDefinitions || [], c.variables || {});
          if (r.errors) problems.push(...r.errors.map((e) => e.message));
        }
      }
    } catch (err) {
      problems.push(String(err.message));
    }
    out.push(problems.length ? problems.join(' | ').replace(/\s+/g, ' ') : 'ok');
  }
  return out;
}

function typeString(ref) {
  return String(ref);
}

function client(schemaFile, answersFile) {
  const source = graphql.buildSchema(fs.readFileSync(schemaFile, 'utf8'));
  const out = [];
  for (const line of fs.readFileSync(answersFile, 'utf8').split('\n')) {
    if (line.trim() === '') continue;
    let problem = null;
    try {
      const built = graphql.buildClientSchema(JSON.parse(line));
      for (const type of Object.values(built.getTypeMap())) {
        if (type.name.startsWith('__') || problem) continue;
        const orig = source.getType(type.name);
        if (!orig || orig.constructor !== type.constructor) {
          problem = `type ${type.name} is not in the source`;
          break;
        }
        if (typeof type.getFields !== 'function') continue;
        const origFields = orig.getFields();
        for (const f of Object.values(type.getFields())) {
          const o = origFields[f.name];
          if (!o || typeString(o.type) !== typeString(f.type)) {
            problem = `field ${type.name}.${f.name} differs from the source`;
            break;
          }
          for (const a of f.args || []) {
            const oa = (o.args || []).find((x) => x.name === a.name);
            if (!oa || typeString(oa.type) !== typeString(a.type)) {
              problem = `argument ${type.name}.${f.name}(${a.name}) differs from the source`;
              break;
            }
          }
          if (problem) break;
        }
      }
    } catch (err) {
      problem = String(err.message).replace(/\s+/g, ' ');
    }
    out.push(problem || 'ok');
  }
  return out;
}

const [mode, ...args] = process.argv.slice(2);
let lines;
if (mode === 'hash') {
  lines = hash(args);
} else if (mode === 'validate') {
  lines = validate(args[0], args[1]);
} else if (mode === 'introspection') {
  const schema = graphql.buildSchema(fs.readFileSync(args[0], 'utf8'));
  lines = [JSON.stringify(graphql.introspectionFromSchema(schema))];
} else if (mode === 'client') {
  lines = client(args[0], args[1]);
} else {
  process.stderr.write(`unknown mode ${mode}\n`);
  process.exit(2);
}
process.stdout.write(lines.join('\n') + '\n');
