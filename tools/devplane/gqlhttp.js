'use strict';
// GraphQL over HTTP for the control-plane stand-ins: header checks, the
// fixed documents each operation must send, and execution by graphql-js.

const { graphql, GraphQLScalarType, Kind, GraphQLError } = require('graphql');

// Int64 travels as a JSON number that is an integer; anything else
// (strings, fractions) is refused.
const Int64 = new GraphQLScalarType({
  name: 'Int64',
  serialize: (v) => v,
  parseValue(v) {
    if (typeof v !== 'number' || !Number.isInteger(v)) throw new GraphQLError(`Int64 cannot represent ${JSON.stringify(v)}`);
    return v;
  },
  parseLiteral(ast) {
    if (ast.kind !== Kind.INT) throw new GraphQLError('Int64 must be an integer');
    return Number(ast.value);
  },
});

// UUID: 36 characters, lower-case hexadecimal digits in 8-4-4-4-12 groups.
const uuidPattern = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const UUID = new GraphQLScalarType({
  name: 'UUID',
  serialize: (v) => v,
  parseValue(v) {
    if (typeof v !== 'string' || !uuidPattern.test(v)) throw new GraphQLError(`UUID cannot represent ${JSON.stringify(v)}`);
    return v;
  },
  parseLiteral(ast) {
    if (ast.kind !== Kind.STRING || !uuidPattern.test(ast.value)) throw new GraphQLError('bad UUID literal');
    return ast.value;
  },
});

// Checks the headers every control-plane request carries; answers and
// returns false when one is missing or wrong.
function checkHeaders(req, ctx, token) {
  if (req.headers.authorization !== `Bearer ${token}` || req.headersDistinct.authorization.length !== 1) {
    ctx.json(401, { errors: [{ message: 'unauthorized' }] });
    return false;
  }
  if (!req.headers['quorb-client-version']) {
    ctx.json(400, { errors: [{ message: 'missing client version' }] });
    return false;
  }
  return true;
}

// Parses the request body and checks that its "query" is exactly the
// document of its "operationName" (documents: name -> text). Answers and
// returns null on a mismatch.
function readOperation(body, ctx, documents) {
  let request;
  try {
    request = JSON.parse(body.toString('utf8'));
  } catch (e) {
    ctx.json(400, { errors: [{ message: `body is not JSON: ${e.message}` }] });
    return null;
  }
  ctx.setOperation(typeof request.operationName === 'string' ? request.operationName : '');
  const want = documents[request.operationName];
  if (want === undefined || request.query !== want) {
    ctx.json(400, { errors: [{ message: `unexpected document for operation ${JSON.stringify(request.operationName)}` }] });
    return null;
  }
  return request;
}

// Executes the request on the schema and answers with graphql-js's result.
async function execute(schema, request, rootValue, ctx) {
  const result = await graphql({
    schema,
    source: request.query,
    rootValue,
    variableValues: request.variables,
    operationName: request.operationName,
  });
  ctx.json(200, JSON.parse(JSON.stringify(result)));
}

// Adds a control-plane GraphQL route: header checks with the token that
// `token()` gives, the fixed documents, then `special(request, ctx)` (which
// may answer itself and return true) or graphql-js on `schema`.
function serve(plane, path, route, { token, documents, schema, rootValue, special }) {
  plane.route('POST', path, route, (req, body, res, ctx) => {
    if (!checkHeaders(req, ctx, token())) return;
    const request = readOperation(body, ctx, documents);
    if (!request) return;
    if (special && special(request, ctx)) return;
    execute(schema, request, rootValue, ctx).catch((e) => ctx.json(500, { errors: [{ message: String(e.message) }] }));
  });
}

// Gives a schema's custom scalars the checks of Int64 and UUID.
function withScalars(schema) {
  for (const scalar of [Int64, UUID]) {
    const t = schema.getType(scalar.name);
    if (t) Object.assign(t, { serialize: scalar.serialize, parseValue: scalar.parseValue, parseLiteral: scalar.parseLiteral });
  }
  return schema;
}

module.exports = { Int64, UUID, checkHeaders, readOperation, execute, serve, withScalars };
