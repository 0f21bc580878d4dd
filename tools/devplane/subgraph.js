'use strict';
// A federated subgraph: POST /subgraph (route "subgraph").
//
// The schema is buildSubgraphSchema of the type definitions set by admin
// (POST /_admin/state/subgraph {"typeDefs": "...", "data": {...}}), run by
// graphql-js; it answers the service-definition query `_service { sdl }` as
// the subgraph package prints it. Fields resolve from `data`, the root
// value (each field reads the member of its name; functions are not
// needed), except the default schema's `me`. No headers are checked.
//
// Every query is parsed and validated against the schema before it runs;
// each one that fails is recorded in `invalid` ({query, errors}) and
// answered with the errors. State also shows `sdl`, the text that
// `_service { sdl }` answers for the current schema, and `served`, the
// number of queries that were valid.

const { parse, validate, execute, graphqlSync, GraphQLError } = require('graphql');
const { buildSubgraphSchema } = require('@apollo/subgraph');

const defaultTypeDefs = `
  type Query {
    me: User
  }

  type User @key(fields: "id") {
    id: ID!
    name: String
  }
`;
const defaultData = { me: { id: '1', name: 'Ada' } };

function build(typeDefs) {
  return buildSubgraphSchema([{ typeDefs: parse(typeDefs) }]);
}

let st;
let schema;
function reset() {
  st = { typeDefs: defaultTypeDefs, data: defaultData, sdl: '', invalid: [], served: 0 };
  schema = build(st.typeDefs);
}
reset();

function currentState() {
  const r = graphqlSync({ schema, source: '{ _service { sdl } }' });
  st.sdl = r.data ? r.data._service.sdl : '';
  return st;
}

function run(request) {
  const source = String(request.query || '');
  let document;
  try {
    document = parse(source);
  } catch (e) {
    const errors = [e instanceof GraphQLError ? e.toJSON() : { message: String(e.message) }];
    st.invalid.push({ query: source, errors });
    return { errors };
  }
  const problems = validate(schema, document);
  if (problems.length > 0) {
    const errors = problems.map((p) => p.toJSON());
    st.invalid.push({ query: source, errors });
    return { errors };
  }
  st.served++;
  return execute({
    schema,
    document,
    rootValue: st.data,
    variableValues: request.variables,
    operationName: request.operationName,
  });
}

function register(plane) {
  plane.route('POST', '/subgraph', 'subgraph', (req, body, res, ctx) => {
    let request;
    try {
      request = JSON.parse(body.toString('utf8'));
    } catch (e) {
      ctx.json(400, { errors: [{ message: `body is not JSON: ${e.message}` }] });
      return;
    }
    ctx.setOperation(typeof request.operationName === 'string' ? request.operationName : '');
    Promise.resolve(run(request))
      .then((result) => ctx.json(200, JSON.parse(JSON.stringify(result))))
      .catch((e) => ctx.json(500, { errors: [{ message: String(e.message) }] }));
  });
}

module.exports = {
  name: 'subgraph',
  register,
  reset,
  state: currentState,
  set: (_plane, value) => {
    if (value.typeDefs !== undefined) {
      schema = build(value.typeDefs);
      st.typeDefs = value.typeDefs;
    }
    if (value.data !== undefined) st.data = value.data;
  },
};
