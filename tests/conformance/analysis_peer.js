// Measures operations with the reference implementation (npm `graphql`,
// pinned in tests/package.json) and a TypeInfo visitor, to compare with the
// request analysis.
//
// Usage: node analysis_peer.js <cases.json>
// The file holds {"schema": <SDL>, "cases": [{"name", "query"}]}; each query
// holds one operation without fragment spreads. Prints one line per case:
//   <name>\t<measures as JSON, keys sorted>
'use strict';

const fs = require('fs');
const { buildSchema, parse, visit, visitWithTypeInfo, TypeInfo, getNamedType } = require('graphql');

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const schema = buildSchema(input.schema);

const sorted = (obj) => Object.fromEntries(Object.keys(obj).sort().map((k) => [k, obj[k]]));
const inc = (map, key) => { map[key] = (map[key] || 0) + 1; };

const out = [];
for (const c of input.cases) {
  const doc = parse(c.query);
  const typeInfo = new TypeInfo(schema);
  const m = {
    Depth: 0, Height: 0, AliasesCount: 0, DirectiveCount: 0, RootLevelQueries: 0, RootLevelMutations: 0,
    PathCounts: {}, TypeCounts: {}, PathTypes: {},
  };
  const names = [];
  const aliases = ['data'];
  let level = 0;
  visit(doc, visitWithTypeInfo(typeInfo, {
    OperationDefinition(node) {
      names.push(node.operation);
      inc(m.PathCounts, node.operation);
      m.PathTypes.data = schema.getRootType(node.operation).name;
      if (node.operation === 'query') m.RootLevelQueries = node.selectionSet.selections.length;
      if (node.operation === 'mutation') m.RootLevelMutations = node.selectionSet.selections.length;
      level = 1;
      m.Depth = Math.max(m.Depth, 1);
    },
    InlineFragment(node) {
      if (node.typeCondition) inc(m.TypeCounts, node.typeCondition.name.value);
    },
    Field: {
      enter(node) {
        names.push(node.name.value);
        aliases.push(node.alias ? node.alias.value : node.name.value);
        inc(m.PathCounts, names.join('.'));
        m.Height += 1;
        m.DirectiveCount += (node.directives || []).length;
        if (node.alias) m.AliasesCount += 1;
        const def = typeInfo.getFieldDef();
        if (def && node.name.value !== '__typename') {
          m.PathTypes[aliases.join('.')] = getNamedType(def.type).name;
          if (node.selectionSet) inc(m.TypeCounts, getNamedType(def.type).name);
        }
        if (node.selectionSet) {
          level += 1;
          m.Depth = Math.max(m.Depth, level);
        }
      },
      leave(node) {
        names.pop();
        aliases.pop();
        if (node.selectionSet) level -= 1;
      },
    },
  }));
  m.PathCounts = sorted(m.PathCounts);
  m.TypeCounts = sorted(m.TypeCounts);
  m.PathTypes = sorted(m.PathTypes);
  out.push(`${c.name}\t${JSON.stringify(sorted(m))}`);
}
process.stdout.write(out.join('\n') + '\n');
