'use strict';
// The agent service: POST /agent/query (route "agent").
//
// Requests need "Authorization: Bearer <token>" (exactly one) and
// "Quorb-Client-Version"; the "query" must be the instance's fixed document
// for its "operationName"; graphql-js then runs it on agent.graphql.
//
// Settable state (POST /_admin/state/agent, merged): token, version,
// instanceId, gatewayInfo ({composedSchema, services: [{name,label,url,token}]}
// or null), schemaInfo ({id, hash, version} or null), reportResult (bool).
// Recorded: heartbeats (the variables of each SidecarUpdate), schemas (each
// schemaStr received) and reports ({instanceUUID, error}).

const fs = require('fs');
const path = require('path');
const { buildSchema } = require('graphql');
const { serve, withScalars } = require('./gqlhttp');

const documents = {
  SidecarUpdate:
    '\n\tmutation SidecarUpdate($version : Int64!, $instance_uuid : UUID!, $stats : ServiceInstanceRequestsStats) {\n\t\tsidecarUpdate(version: $version, instanceUUID: $instance_uuid, stats: $stats) {\n\t\t\tversion\n\t\t\tinstanceId\n\t\t}\n\t}',
  GatewayInfo:
    '\n\tquery GatewayInfo {\n\t\tgatewayInfo {\n\t\t\tcomposedSchema\n\t\t\tservices {\n\t\t\t\tname\n\t\t\t\tlabel\n\t\t\t\turl\n\t\t\t\ttoken\n\t\t\t}\n\t\t}\n\t}',
  SidecarAddSchema:
    '\n\tmutation SidecarAddSchema($schemaStr : String!) {\n\t\tsidecarAddSchema(schemaStr: $schemaStr) {\n\t\t\tid\n\t\t\thash\n\t\t\tversion\n\t\t}\n\t}',
  SidecarInstanceReportError:
    '\n\tmutation SidecarInstanceReportError($instance_uuid : UUID!, $instance_report : ServiceInstanceReport!) {\n\t\tsidecarInstanceReportError(instanceUUID: $instance_uuid, report: $instance_report)\n\t}',
};

const schema = withScalars(buildSchema(fs.readFileSync(path.join(__dirname, 'agent.graphql'), 'utf8')));

function fresh() {
  return {
    token: 'agent-token',
    version: 1,
    instanceId: 7,
    gatewayInfo: { composedSchema: 'type Query { a: Int }', services: [] },
    schemaInfo: { id: 1, hash: 'h', version: 1 },
    reportResult: true,
    heartbeats: [],
    schemas: [],
    reports: [],
  };
}

let st = fresh();

const rootValue = {
  sidecarUpdate: (args) => {
    st.heartbeats.push({ version: args.version, instanceUUID: args.instanceUUID, stats: args.stats === undefined ? null : { ...args.stats } });
    return { version: st.version, instanceId: st.instanceId };
  },
  gatewayInfo: () => st.gatewayInfo,
  sidecarAddSchema: (args) => {
    st.schemas.push(args.schemaStr);
    return st.schemaInfo;
  },
  sidecarInstanceReportError: (args) => {
    st.reports.push({ instanceUUID: args.instanceUUID, error: args.report.error });
    return st.reportResult;
  },
};

function register(plane) {
  serve(plane, '/agent/query', 'agent', { token: () => st.token, documents, schema, rootValue });
}

module.exports = {
  name: 'agent',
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
