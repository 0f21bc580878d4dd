'use strict';
// The storage service: POST /query (route "storage").
//
// Same header and document checks as the agent service. `config` hands out
// the signed URL of the settings document, `queryData` one per upload;
// every URL carries X-Goog-Signature=<random hex> and points at this
// process under /storage/.
//
// Settable state (POST /_admin/state/storage, merged): token, configLabel
// (the settings object's label, or "missing": then config answers
// {"data":{"config":null},"errors":[{"message":"storage: object doesn't exist"}]}).
// Recorded: signed ({kind, instanceID, stat, url, label}).

const crypto = require('crypto');
const { buildSchema } = require('graphql');
const { serve, withScalars } = require('./gqlhttp');

const lines = (...l) => l.map(([tabs, text]) => '\n' + '\t'.repeat(tabs) + text).join('');
const documents = {
  ConfigURL: lines([1, 'query ConfigURL {'], [2, 'config {'], [3, 'Url'], [3, 'Label'], [2, '}'], [1, '}']),
  QueryDataURL: lines(
    [1, 'query QueryDataURL($instance_id : Int64!, $stat : QueryDataStat!) {'],
    [2, 'queryData(instanceID: $instance_id, stat: $stat) {'],
    [3, 'Url'],
    [3, 'Label'],
    [2, '}'],
    [1, '}'],
  ),
};

const schema = withScalars(buildSchema(`
  scalar Int64
  input QueryDataStat { count: Int! queryDataSchemaHash: String type: String compression: String }
  type SignedURL { Url: String! Label: String! }
  type Query {
    config: SignedURL
    queryData(instanceID: Int64!, stat: QueryDataStat!): SignedURL
  }
`));

function fresh() {
  return { token: 'storage-token', configLabel: 'settings.json', signed: [] };
}
let st = fresh();

function sign(plane, label) {
  const sig = crypto.randomBytes(16).toString('hex');
  return `${plane.baseURL()}/storage/${encodeURIComponent(label)}?X-Goog-Signature=${sig}`;
}

function register(plane) {
  const rootValue = {
    config: () => {
      const url = sign(plane, st.configLabel);
      st.signed.push({ kind: 'config', url, label: st.configLabel });
      return { Url: url, Label: st.configLabel };
    },
    queryData: (args) => {
      const stat = { ...args.stat };
      const label = `${args.instanceID}/${crypto.randomUUID()}.${stat.type || 'bin'}`;
      const url = sign(plane, label);
      st.signed.push({ kind: 'queryData', instanceID: args.instanceID, stat, url, label });
      return { Url: url, Label: label };
    },
  };
  // A missing settings object is reported as the storage service does.
  const special = (request, ctx) => {
    if (request.operationName !== 'ConfigURL' || st.configLabel !== 'missing') return false;
    ctx.json(200, { data: { config: null }, errors: [{ message: "storage: object doesn't exist" }] });
    return true;
  };
  serve(plane, '/query', 'storage', { token: () => st.token, documents, schema, rootValue, special });
}

module.exports = {
  name: 'storage',
  documents,
  register,
  reset: () => {
    st = fresh();
  },
  state: () => st,
  set: (_plane, value) => {
    Object.assign(st, value);
  },
};
