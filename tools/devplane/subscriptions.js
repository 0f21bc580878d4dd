'use strict';
// The agent service's pushed updates: the legacy "graphql-ws" sub-protocol
// on the agent service's path (an upgrade of GET /agent/query), served by a
// real subscriptions-transport-ws SubscriptionServer (keep-alive on) over
// agent.graphql's `onSidecarUpdate`.
//
// "connection_init" must carry "Authorization": "Bearer <agent token>" and
// "Quorb-Client-Version"; otherwise `onConnect` throws and the server
// answers "connection_error" and closes with 1011.
//
// State (GET /_admin/state, module "subscriptions"): connections, oldest
// first, each {id, protocol, headers ([[name,value],...]), frames (the
// text frames received, in order), closed (null while open, else
// {code, reason} as seen by the server)}; subscribers (active
// `onSidecarUpdate` subscriptions).
//
// Settable (POST /_admin/state/subscriptions), each an action on every open
// connection: publish {version, serviceID, instanceId} (one update to every
// subscriber); raw "<text>" (a frame sent as is); rawBinary "<text>" (the
// same as a binary message); rawSize n (a "ka" frame of exactly n bytes);
// close {code?, reason?} (no code: a close frame
// without one); drop true (destroy the TCP connection); refuseInit bool;
// refuseUpgrade bool (later upgrades are answered 503 and closed, so no
// connection is made); keepAlive ms (for later connections; 0 turns
// keep-alives off).

const fs = require('fs');
const path = require('path');
const { buildSchema, execute, subscribe } = require('graphql');
const WebSocket = require('ws');
const { SubscriptionServer } = require('subscriptions-transport-ws');
const { withScalars } = require('./gqlhttp');

const schema = withScalars(buildSchema(fs.readFileSync(path.join(__dirname, 'agent.graphql'), 'utf8')));

let st;
let sockets = new Map(); // id -> ws
let subscribers = new Set();
let nextId = 1;

function fresh() {
  return { connections: [], refuseInit: false, refuseUpgrade: false, keepAlive: 200 };
}

// An async iterator fed by `publish`.
function updates() {
  const queue = [];
  let wake = null;
  let done = false;
  const it = {
    push(v) {
      if (done) return;
      if (wake) {
        const w = wake;
        wake = null;
        w({ value: v, done: false });
      } else queue.push(v);
    },
    next() {
      if (queue.length) return Promise.resolve({ value: queue.shift(), done: false });
      if (done) return Promise.resolve({ value: undefined, done: true });
      return new Promise((r) => (wake = r));
    },
    return() {
      done = true;
      subscribers.delete(it);
      if (wake) wake({ value: undefined, done: true });
      return Promise.resolve({ value: undefined, done: true });
    },
    [Symbol.asyncIterator]() {
      return it;
    },
  };
  subscribers.add(it);
  return it;
}

const rootValue = { onSidecarUpdate: () => updates() };

let server = null;
let wss = null;

function start(plane) {
  wss = new WebSocket.Server({ noServer: true, maxPayload: 64 * 1024 * 1024 });
  server = SubscriptionServer.create(
    {
      schema,
      execute,
      subscribe,
      rootValue,
      keepAlive: st.keepAlive || undefined,
      onConnect: (params) => {
        const token = plane.modules.get('agent').state(plane).token;
        if (st.refuseInit) throw new Error('refused');
        if (!params || params.Authorization !== `Bearer ${token}` || !params['Quorb-Client-Version']) {
          throw new Error('unauthorized');
        }
        return true;
      },
    },
    wss,
  );
}

function register(plane) {
  st = fresh();
  start(plane);
  plane.upgrade('/agent/query', (req, socket, head) => {
    if (st.refuseUpgrade) {
      socket.end('HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (client) => {
      const id = nextId++;
      const headers = [];
      for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
      const conn = { id, protocol: client.protocol, headers, frames: [], closed: null };
      st.connections.push(conn);
      sockets.set(id, client);
      client.on('message', (m) => conn.frames.push(String(m)));
      client.on('close', (code, reason) => {
        conn.closed = { code, reason: String(reason) };
        sockets.delete(id);
      });
      wss.emit('connection', client, req);
    });
  });
}

// A "ka" frame of exactly n bytes.
function padded(n) {
  const head = '{"type":"ka","pad":"';
  return head + 'x'.repeat(Math.max(0, n - head.length - 2)) + '"}';
}

function set(plane, value) {
  if ('refuseInit' in value) st.refuseInit = !!value.refuseInit;
  if ('refuseUpgrade' in value) st.refuseUpgrade = !!value.refuseUpgrade;
  if ('keepAlive' in value && value.keepAlive !== st.keepAlive) {
    st.keepAlive = value.keepAlive;
    server.close();
    start(plane);
  }
  if (value.publish) for (const s of [...subscribers]) s.push({ onSidecarUpdate: value.publish });
  for (const ws of sockets.values()) {
    if (typeof value.raw === 'string') ws.send(value.raw);
    if (typeof value.rawBinary === 'string') ws.send(Buffer.from(value.rawBinary), { binary: true });
    if (typeof value.rawSize === 'number') ws.send(padded(value.rawSize));
    if (value.close) {
      if (value.close.code === undefined) ws.close();
      else ws.close(value.close.code, value.close.reason || '');
    }
    if (value.drop) ws._socket.destroy();
  }
}

module.exports = {
  name: 'subscriptions',
  register,
  reset: (plane) => {
    for (const ws of sockets.values()) ws.terminate();
    sockets = new Map();
    for (const s of [...subscribers]) s.return();
    const keepAlive = st.keepAlive;
    st = fresh();
    if (keepAlive !== st.keepAlive) {
      server.close();
      start(plane);
    }
  },
  state: () => ({ ...st, subscribers: subscribers.size }),
  set,
};
