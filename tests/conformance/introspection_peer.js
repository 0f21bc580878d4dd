// Checks introspection data and normalized operations of the C++ library
// against the reference GraphQL implementation (npm `graphql`, pinned in
// tests/package.json).
//
// Usage: node introspection_peer.js <command> <cases.json>
// The cases file is a JSON array; every command prints one line per case:
//   <name>\tok
//   <name>\tfail\t<what differs, on one line>
// except `introspect`, which prints one JSON object mapping each case name
// to the introspection data of its schema.
//
// Commands and the members of their cases:
//   generate   name, sdl, json: the library's introspection JSON of the
//              schema text. It must build a valid client schema, which
//              prints like the schema text built directly ("" descriptions
//              read as none).
//   introspect name, sdl.
//   convert    name, sdl, printed: the schema text that the library made from
//              the reference's introspection data. Built (without "__"
//              types), it must print like the schema text, less what the
//              conversion drops: "repeatable" and the interfaces of
//              interfaces.
//   execute    name, schema, query, variables, rewritten, rewrittenVariables,
//              invalid: both operations must validate (or, with `invalid`,
//              both fail validation) and execute, with resolvers that echo
//              path and arguments, to the same JSON text.
'use strict';

const fs = require('fs');
const {
  buildASTSchema,
  buildClientSchema,
  buildSchema,
  execute,
  getNamedType,
  getNullableType,
  introspectionFromSchema,
  isEnumType,
  isListType,
  isObjectType,
  isScalarType,
  lexicographicSortSchema,
  parse,
  printSchema,
  responsePathAsArray,
  validate,
  validateSchema,
  visit,
} = require('graphql');

const oneLine = (s) => String(s).replace(/\s+/g, ' ');
const sorted = (schema) => printSchema(lexicographicSortSchema(schema));

// Where two texts part, with some context, as JSON strings.
function firstDifference(want, got) {
  let i = 0;
  while (i < want.length && want[i] === got[i]) i++;
  const from = Math.max(0, i - 40);
  return `want ${JSON.stringify(want.slice(from, i + 80))} got ${JSON.stringify(got.slice(from, i + 80))}`;
}

function noEmptyDescriptions(value) {
  if (Array.isArray(value)) return value.map(noEmptyDescriptions);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      out[k] = k === 'description' && v === '' ? null : noEmptyDescriptions(v);
    }
    return out;
  }
  return value;
}

function generate(c) {
  const data = noEmptyDescriptions(JSON.parse(c.json));
  const client = buildClientSchema(data);
  const errors = validateSchema(client);
  if (errors.length > 0) return `invalid client schema: ${errors.map((e) => e.message).join('; ')}`;
  const want = sorted(buildSchema(c.sdl));
  const got = sorted(client);
  return want === got ? null : firstDifference(want, got);
}

function dropConversionLosses(doc) {
  return visit(doc, {
    DirectiveDefinition(node) {
      return { ...node, repeatable: false };
    },
    InterfaceTypeDefinition(node) {
      return { ...node, interfaces: [] };
    },
  });
}

function convert(c) {
  const want = sorted(buildASTSchema(dropConversionLosses(parse(c.sdl))));
  const doc = parse(c.printed);
  const kept = {
    ...doc,
    definitions: doc.definitions.filter((d) => !(d.name && d.name.value.startsWith('__'))),
  };
  const got = sorted(buildASTSchema(kept));
  return want === got ? null : firstDifference(want, got);
}

// Resolvers that answer every field with what identifies it: its response
// path and its arguments.
function echoResolver(source, args, context, info) {
  const echo = JSON.stringify({ path: responsePathAsArray(info.path), args });
  const value = (type) => {
    const named = getNamedType(type);
    if (isListType(getNullableType(type))) {
      const inner = getNullableType(type).ofType;
      return [value(inner), value(inner)];
    }
    if (isScalarType(named)) {
      if (named.name === 'Int') return echo.length;
      if (named.name === 'Float') return echo.length / 2;
      if (named.name === 'Boolean') return echo.length % 2 === 0;
      return echo;
    }
    if (isEnumType(named)) return named.getValues()[echo.length % named.getValues().length].value;
    if (isObjectType(named)) return {};
    return { __echo: echo };
  };
  return value(info.returnType);
}

function typeResolver(value, context, info, abstractType) {
  const types = info.schema.getPossibleTypes(abstractType);
  const echo = JSON.stringify(responsePathAsArray(info.path));
  return types[echo.length % types.length].name;
}

function run(schema, text, variables) {
  const document = parse(text);
  const errors = validate(schema, document);
  if (errors.length > 0) return { errors: errors.map((e) => e.message) };
  const result = execute({
    schema,
    document,
    variableValues: variables ? JSON.parse(variables) : undefined,
    fieldResolver: echoResolver,
    typeResolver,
  });
  return { result: JSON.stringify(result) };
}

function executeCase(c) {
  const schema = buildSchema(c.schema);
  const a = run(schema, c.query, c.variables);
  const b = run(schema, c.rewritten, c.rewrittenVariables);
  if (c.invalid) {
    if (!a.errors) return 'the original validates';
    if (!b.errors) return `the rewritten operation validates: ${oneLine(c.rewritten)}`;
    return null;
  }
  if (a.errors) return `the original does not validate: ${a.errors.join('; ')}`;
  if (b.errors) return `the rewritten operation does not validate: ${b.errors.join('; ')}`;
  return a.result === b.result ? null : `want ${a.result} got ${b.result}`;
}

function main() {
  const [command, file] = process.argv.slice(2);
  const cases = JSON.parse(fs.readFileSync(file, 'utf8'));
  if (command === 'introspect') {
    const out = {};
    for (const c of cases) out[c.name] = introspectionFromSchema(buildSchema(c.sdl));
    process.stdout.write(JSON.stringify(out));
    return;
  }
  const check = { generate, convert, execute: executeCase }[command];
  if (!check) throw new Error(`unknown command ${command}`);
  const lines = [];
  for (const c of cases) {
    let problem;
    try {
      problem = check(c);
    } catch (e) {
      problem = `error: ${e.message}`;
    }
    lines.push(problem === null ? `${c.name}\tok` : `${c.name}\tfail\t${oneLine(problem)}`);
  }
  process.stdout.write(lines.join('\n') + '\n');
}

main();
