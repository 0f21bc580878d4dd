'use strict';
// A federated subgraph: POST /subgraph (route "subgraph").
//
// The schema is buildSubgraphSchema of the type definitions set by admin
// (POST /_admin/state/subgraph {"typeDefs": "..."}), run by graphql-js;
// it answers the service-definition query `_service { sdl }` as the
// subgraph package prints it. No headers are checked. State also shows
// `sdl`, the text that `_service { sdl }` answers for the current schema.

const { parse, graphql, graphqlSync } = require('graphql');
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

function build(typeDefs) {
  return buildSubgraphSchema([{ typeDefs: parse(typeDefs), resolvers: { Query: { me: () => ({ id: '1', name: 'Ada' }) } } }]);
}

let st;
let schema;
function reset() {
  st = { typeDefs: defaultTypeDefs, sdl: '' };
  schema = build(st.typeDefs);
}
reset();

function currentState() {
  const r = graphqlSync({ schema, source: '{ _service { sdl } }' });
  st.sdl = r.data ? r.data._service.sdl : '';
  return st;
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
    graphql({
      schema,
      source: String(request.query || ''),
      variableValues: request.variables,
      operationName: request.operationName,
    })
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
  },
};
