'use strict';
// The devplane: loopback stand-ins for libquorb's tests and demo.
//
// One process, listening on 127.0.0.1 only, on a port chosen by the OS. Its
// first line on stdout is {"port":N,"closedPort":M}: N serves every route,
// M is a loopback port on which nothing listens (connections are refused).
//
// Modules plug in through `register(plane)` (see README.md): each adds its
// HTTP routes (and, later, websocket endpoints on an HTTP path) to the
// shared server, keeps its own state, and reports it to /_admin/state.
// The admin endpoint (admin.js) resets everything, records requests and
// scripts faults for the next requests of a route or operation.

const http = require('http');
const net = require('net');
const admin = require('./admin');

const modules = [
  require('./agent'),
  require('./storage'),
  require('./cloudstorage'),
  require('./subgraph'),
  require('./subscriptions'),
];

function createPlane() {
  const routes = new Map(); // "METHOD /path" -> {route, handler}
  const upgrades = new Map(); // "/path" -> handler(req, socket, head)
  const plane = {
    port: 0,
    closedPort: 0,
    thiefPort: 0,
    modules: new Map(),
    // Adds an HTTP route. A path ending in "/*" takes every path under
    // it (the longest such prefix wins over shorter ones; exact paths win
    // over prefixes). `route` names it for recordings and faults;
    // handler(req, body, res, ctx) answers (ctx.json(status, value) and
    // ctx.raw(status, headers, bytes) write the answer, ctx.operation is
    // set by GraphQL handlers before faults are looked up).
    route(method, path, route, handler) {
      routes.set(`${method} ${path}`, { route, handler });
    },
    // Adds a websocket (or other upgrade) endpoint on an HTTP path.
    upgrade(path, handler) {
      upgrades.set(path, handler);
    },
    baseURL() {
      return `http://127.0.0.1:${plane.port}`;
    },
  };

  const prefixRoute = (method, pathname) => {
    let best = null;
    for (const [key, entry] of routes) {
      if (!key.endsWith('/*') || !key.startsWith(`${method} `)) continue;
      const prefix = key.slice(method.length + 1, -1);
      if (pathname.startsWith(prefix) && (!best || prefix.length > best.prefix.length)) best = { prefix, entry };
    }
    return best && best.entry;
  };

  let connectionId = 0;
  const sockets = new Set();
  const server = http.createServer();
  server.on('connection', (socket) => {
    socket.devplaneId = ++connectionId;
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  server.on('request', (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, plane.baseURL());
      if (url.pathname.startsWith('/_admin/')) {
        admin.handle(plane, req, url, body, res);
        return;
      }
      const entry = routes.get(`${req.method} ${url.pathname}`) || prefixRoute(req.method, url.pathname);
      if (!entry) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('not found');
        return;
      }
      const record = admin.record(plane, entry.route, req, body);
      const ctx = admin.context(plane, entry.route, req, res, record);
      try {
        entry.handler(req, body, res, ctx);
      } catch (e) {
        ctx.json(500, { errors: [{ message: String(e && e.message) }] });
      }
    });
  });
  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, plane.baseURL());
    const handler = upgrades.get(url.pathname);
    if (!handler) {
      socket.destroy();
      return;
    }
    handler(req, socket, head);
  });
  plane.server = server;
  plane.sockets = sockets;
  for (const m of modules) {
    m.register(plane);
    plane.modules.set(m.name, m);
  }
  return plane;
}

// A loopback port that refuses: bound once, then closed.
function closedPort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function main() {
  const plane = createPlane();
  await new Promise((resolve) => plane.server.listen(0, '127.0.0.1', resolve));
  plane.port = plane.server.address().port;
  plane.closedPort = await closedPort();
  plane.thiefPort = await admin.startThief(plane);
  process.stdout.write(JSON.stringify({ port: plane.port, closedPort: plane.closedPort }) + '\n');
  // The launcher stops the process by signal or by closing stdin.
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
  process.on('SIGTERM', () => process.exit(0));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack) + '\n');
  process.exit(1);
});
