'use strict';
// Recording, scripted faults and the /_admin endpoint of the devplane.
//
//   POST /_admin/reset            every module back to its start state; no
//                                 recordings, no faults, hung answers closed
//   GET  /_admin/state            {"modules":{name: state},"thiefHits":[...]}
//   POST /_admin/state/<module>   merges the JSON body into that module's
//                                 settable state (see each module)
//   GET  /_admin/requests         recorded requests, oldest first; filters
//                                 ?route=<route>&operation=<operationName>
//   POST /_admin/faults           {"route","operation"?,"count"?,"kind",...}:
//                                 the next `count` (default 1) answers of that
//                                 route (and operation) misbehave; faults are
//                                 used in the order they were added
//   POST /_admin/release          answers every request held by a "held"
//                                 fault now; {"released": n}
//
// A recorded request: {"route","operation","connection" (id of the TCP
// connection),"method","path","query","headers" ([[name,value],...] as
// received, in order),"body" (UTF-8 text)}.
//
// Fault kinds (applied where the module would answer):
//   drop            close the connection without an answer
//   reset           reset the connection without an answer
//   resetMidBody    send the head and half the body, then reset
//   hang            never answer (closed by /_admin/reset)
//   held            answer normally once POST /_admin/release (closed by
//                   /_admin/reset)
//   delay {ms}      answer normally after ms milliseconds
//   drip {ms,size}  send the answer in pieces of size bytes, ms apart
//   status {status, body?}  that status with the given text or the normal body
//   garbage {variant}  "html", "cutJson", "emptyArray", "wrongKinds" (every
//                   number as a string, every string as a number), "deep"
//                   (10^5 nested arrays under "data")
//   html            the normal body as "text/html"
//   short           a "Content-Length" 10 more than the body, then close
//   chunked         the normal body in chunks
//   upperKeys       every object key in upper case
//   dataNull        {"data":null}
//   fieldNull       the operation's field null inside "data"
//   errors {variant}  "empty" ([] beside the data), "null" ([null]),
//                   "pathExt" (data null; one error with path ["a",1] and
//                   extensions operationName "Op"), "besideData" (the data
//                   and one error "partial")
//   body {status?, contentType?, body}  exactly this answer
//   redirect {status?}  3xx (307 by default) to the same path on another
//                   loopback port, whose hits are listed as thiefHits

const http = require('http');

function state(plane) {
  if (!plane.adminState) plane.adminState = { requests: [], faults: [], hung: new Set(), held: [], thiefHits: [] };
  return plane.adminState;
}

function record(plane, route, req, body) {
  const url = new URL(req.url, plane.baseURL());
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  const entry = {
    route,
    operation: '',
    connection: req.socket.devplaneId,
    method: req.method,
    path: url.pathname,
    query: url.search,
    headers,
    body: body.toString('utf8'),
  };
  state(plane).requests.push(entry);
  return entry;
}

function takeFault(plane, route, operation) {
  const faults = state(plane).faults;
  for (let i = 0; i < faults.length; i++) {
    const f = faults[i];
    if (f.route !== route) continue;
    if (f.operation && f.operation !== operation) continue;
    f.count--;
    if (f.count <= 0) faults.splice(i, 1);
    return f;
  }
  return null;
}

function mapKeys(v, fn) {
  if (Array.isArray(v)) return v.map((x) => mapKeys(x, fn));
  if (v && typeof v === 'object') {
    const out = {};
    for (const [k, x] of Object.entries(v)) out[fn(k)] = mapKeys(x, fn);
    return out;
  }
  return v;
}

function wrongKinds(v) {
  if (Array.isArray(v)) return v.map(wrongKinds);
  if (v && typeof v === 'object') {
    const out = {};
    for (const [k, x] of Object.entries(v)) out[k] = wrongKinds(x);
    return out;
  }
  if (typeof v === 'number') return String(v);
  if (typeof v === 'string') return 1;
  return v;
}

function writeRaw(res, status, headers, bytes) {
  res.writeHead(status, { ...headers, 'Content-Length': Buffer.byteLength(bytes) });
  res.end(bytes);
}

// Answers with `value` (a JSON-able value) under the fault, if any.
// `extra` may carry more answer headers and `raw` bytes sent in place of
// the JSON text of `value` when no fault applies.
function answer(plane, route, ctx, res, status, value, extra = {}) {
  const fault = takeFault(plane, route, ctx.operation);
  const json = { 'Content-Type': 'application/json' };
  const text = () => JSON.stringify(value);
  if (!fault) {
    if (extra.raw !== undefined) writeRaw(res, status, extra.headers || {}, extra.raw);
    else writeRaw(res, status, { ...json, ...(extra.headers || {}) }, text());
    return;
  }
  const socket = res.socket;
  const data = value && typeof value === 'object' ? value.data : undefined;
  switch (fault.kind) {
    case 'drop':
      socket.destroy();
      return;
    case 'reset':
      socket.resetAndDestroy();
      return;
    case 'resetMidBody': {
      const b = Buffer.from(text());
      res.writeHead(status, { ...json, 'Content-Length': b.length });
      res.write(b.subarray(0, b.length >> 1), () => setTimeout(() => socket.resetAndDestroy(), 20));
      return;
    }
    case 'hang':
      state(plane).hung.add(socket);
      return;
    case 'held':
      state(plane).held.push({ socket, release: () => writeRaw(res, status, json, text()) });
      return;
    case 'delay':
      setTimeout(() => writeRaw(res, status, json, text()), fault.ms || 0);
      return;
    case 'drip': {
      const b = Buffer.from(text());
      const size = fault.size || 1;
      res.writeHead(status, { ...json, 'Content-Length': b.length });
      let at = 0;
      const step = () => {
        if (socket.destroyed) return;
        if (at >= b.length) {
          res.end();
          return;
        }
        res.write(b.subarray(at, at + size));
        at += size;
        setTimeout(step, fault.ms || 10);
      };
      step();
      return;
    }
    case 'status':
      writeRaw(res, fault.status, json, fault.body !== undefined ? fault.body : text());
      return;
    case 'garbage': {
      const variants = {
        html: () => '<html><body><h1>502 Bad Gateway</h1></body></html>',
        cutJson: () => text().slice(0, text().length >> 1),
        emptyArray: () => '[]',
        wrongKinds: () => JSON.stringify(wrongKinds(value)),
        deep: () => '{"data":' + '['.repeat(100000) + ']'.repeat(100000) + '}',
      };
      const make = variants[fault.variant] || variants.html;
      writeRaw(res, status, fault.variant === 'html' ? { 'Content-Type': 'text/html' } : json, make());
      return;
    }
    case 'html':
      writeRaw(res, status, { 'Content-Type': 'text/html' }, text());
      return;
    case 'short': {
      const b = Buffer.from(text());
      res.writeHead(status, { ...json, 'Content-Length': b.length + 10 });
      res.write(b, () => socket.end());
      return;
    }
    case 'chunked': {
      const t = text();
      res.writeHead(status, json);
      const third = Math.max(1, Math.floor(t.length / 3));
      res.write(t.slice(0, third));
      res.write(t.slice(third, 2 * third));
      res.end(t.slice(2 * third));
      return;
    }
    case 'upperKeys':
      writeRaw(res, status, json, JSON.stringify(mapKeys(value, (k) => k.toUpperCase())));
      return;
    case 'dataNull':
      writeRaw(res, status, json, '{"data":null}');
      return;
    case 'fieldNull': {
      const out = {};
      for (const k of Object.keys(data || {})) out[k] = null;
      writeRaw(res, status, json, JSON.stringify({ data: out }));
      return;
    }
    case 'errors': {
      const variants = {
        empty: () => ({ data, errors: [] }),
        null: () => ({ data, errors: [null] }),
        pathExt: () => ({ data: null, errors: [{ message: 'denied', path: ['a', 1], extensions: { operationName: 'Op' } }] }),
        besideData: () => ({ data, errors: [{ message: 'partial' }] }),
      };
      writeRaw(res, status, json, JSON.stringify((variants[fault.variant] || variants.besideData)()));
      return;
    }
    case 'body':
      writeRaw(res, fault.status || 200, { 'Content-Type': fault.contentType || 'application/json' },
        typeof fault.body === 'string' ? fault.body : JSON.stringify(fault.body));
      return;
    case 'redirect': {
      const url = new URL(ctx.record.path + ctx.record.query, `http://127.0.0.1:${plane.thiefPort}`);
      writeRaw(res, fault.status || 307, { Location: url.toString(), 'Content-Type': 'text/plain' }, 'moved');
      return;
    }
    default:
      writeRaw(res, 500, json, JSON.stringify({ errors: [{ message: `unknown fault ${fault.kind}` }] }));
  }
}

function context(plane, route, req, res, rec) {
  const ctx = {
    record: rec,
    operation: '',
    setOperation(name) {
      ctx.operation = name || '';
      rec.operation = ctx.operation;
    },
    json(status, value) {
      answer(plane, route, ctx, res, status, value);
    },
    // An answer that is not JSON: these headers and bytes, unless a fault
    // of the route applies (faults then see `value` as the normal body).
    raw(status, headers, bytes, value = null) {
      answer(plane, route, ctx, res, status, value, { headers, raw: bytes });
    },
  };
  return ctx;
}

function readJson(body) {
  if (body.length === 0) return {};
  return JSON.parse(body.toString('utf8'));
}

function handle(plane, req, url, body, res) {
  const st = state(plane);
  const send = (status, value) => writeRaw(res, status, { 'Content-Type': 'application/json' }, JSON.stringify(value));
  try {
    const path = url.pathname;
    if (req.method === 'POST' && path === '/_admin/reset') {
      st.requests = [];
      st.faults = [];
      st.thiefHits = [];
      for (const s of st.hung) s.destroy();
      st.hung.clear();
      for (const h of st.held) h.socket.destroy();
      st.held = [];
      for (const m of plane.modules.values()) m.reset(plane);
      send(200, { ok: true });
    } else if (req.method === 'GET' && path === '/_admin/state') {
      const modules = {};
      for (const [name, m] of plane.modules) modules[name] = m.state(plane);
      send(200, { modules, thiefHits: st.thiefHits });
    } else if (req.method === 'POST' && path.startsWith('/_admin/state/')) {
      const m = plane.modules.get(path.slice('/_admin/state/'.length));
      if (!m) {
        send(404, { error: 'no such module' });
        return;
      }
      m.set(plane, readJson(body));
      send(200, m.state(plane));
    } else if (req.method === 'GET' && path === '/_admin/requests') {
      const route = url.searchParams.get('route');
      const operation = url.searchParams.get('operation');
      send(200, st.requests.filter((r) => (!route || r.route === route) && (!operation || r.operation === operation)));
    } else if (req.method === 'POST' && path === '/_admin/release') {
      const held = st.held;
      st.held = [];
      for (const h of held) if (!h.socket.destroyed) h.release();
      send(200, { released: held.length });
    } else if (req.method === 'POST' && path === '/_admin/faults') {
      const f = readJson(body);
      f.count = f.count || 1;
      st.faults.push(f);
      send(200, { ok: true });
    } else {
      send(404, { error: 'no such admin route' });
    }
  } catch (e) {
    send(400, { error: String(e && e.message) });
  }
}

// A second loopback server that only records what reaches it: the target
// of scripted redirects.
function startThief(plane) {
  return new Promise((resolve) => {
    const s = http.createServer((req, res) => {
      const headers = [];
      for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
      state(plane).thiefHits.push({ method: req.method, path: req.url, headers });
      req.resume();
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"data":null}');
    });
    s.listen(0, '127.0.0.1', () => resolve(s.address().port));
  });
}

module.exports = { record, context, handle, startThief };
