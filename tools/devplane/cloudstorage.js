'use strict';
// Cloud storage behind the storage service's signed URLs (route
// "cloudstorage"): the settings document and resumable uploads.
//
//   GET  /storage/<label>?X-Goog-Signature=..   operation "settings": the
//        settings document (state `settings`) for the settings label; 404
//        when none is set or for any other label
//   POST /storage/<label>?X-Goog-Signature=..   operation "start", with
//        "X-Goog-Resumable: start": opens a resumable upload and answers
//        201 with "Location: <base>/upload/<id>?upload_id=<secret>"; the
//        "x-goog-meta-*" headers become the object's metadata
//   PUT  /upload/<id>?upload_id=..               operation "chunk", with
//        "Content-Range": "bytes a-b/total" or "bytes a-b/*" (b-a+1 body
//        bytes at offset a), "bytes */total" or "bytes */*" (no body: a
//        status query, or the total announced). Bytes before the stored end
//        must equal the stored ones (overlaps match); a chunk that starts
//        past the stored end stores nothing (a gap). While the object is not
//        whole: 308 with "Range: bytes=0-n" (none while nothing is stored);
//        once the stored bytes reach the total: 200 (201 when finalStatus
//        is 201) and the object is complete; a finished session answers 200
//        again and never makes a second object
//   PUT  /storage/<label>?X-Goog-Signature=..   operation "put": the whole
//        object in one request (storage emulator form), 200
//
// A signature that the storage service did not hand out gets 403, an
// unknown upload session 404. Requests that break the protocol (a bad
// Content-Range, a body length that does not match it, an overlap that
// differs, a total that changes, a range beyond the total, a gap) are
// listed under `violations`; all but the gap get 400.
//
// Settable state (POST /_admin/state/cloudstorage, merged):
//   settings     the settings document (an object) or null
//   finalStatus  200 (default) or 201
//   discard      true: completed objects keep their size and SHA-256 only
//   script       appended: faults for the next upload requests, in order,
//                each {"kind", "on"?: "start"|"chunk"|"data"|"query"|"put",
//                ...}; "data" takes chunks with bytes, "query" those
//                without, "chunk" both
//   random       {"seed", "rate" (0..1), "kinds": [...]}: each start or
//                chunk request draws a fault with that rate (repeatable)
// Upload faults (the admin faults of route "cloudstorage" work too):
//   status {status, body?}  that answer; nothing stored
//   noLocation              a start answered 201 without "Location"
//   dropAfter {bytes?}      keep the chunk's first bytes (default: a
//                           seeded part), close without an answer
//   short {keep?}           keep part of the chunk, 308 with that range
//   noRange                 forget what the session stored, 308 without
//                           "Range"
//   badRange                store the chunk, 308 with an unreadable Range
//   slow {ms?}              answer after ms (default 50)
//   stall                   store the chunk, never answer (until reset)
//
// Recorded: reads ({label, headers}); uploads ({kind, session, headers
// [[name,value],...] as received, contentRange, bodyLength, status,
// fault}); objects ({label, session, meta, total, stored, complete, size,
// sha256, data (base64 of the whole object once complete; absent when
// discarding)}) in the order their uploads started; violations ([text]).
// Request bodies of this route are not kept in /_admin/requests.

const crypto = require('crypto');

function fresh() {
  return {
    settings: null,
    finalStatus: 200,
    discard: false,
    script: [],
    random: null,
    reads: [],
    uploads: [],
    objects: [],
    violations: [],
  };
}
let st = fresh();
let sessions = new Map(); // id -> {object, secret, data}
let hung = new Set();
let rng = null;

// A small seeded generator (mulberry32), so that random runs repeat.
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
function rand() {
  if (!rng) rng = seeded((st.random && st.random.seed) || 1);
  return rng();
}

function headerList(req) {
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  return headers;
}

// The label of a signed URL, or null when its signature was not handed out
// by the storage service.
function signedLabel(plane, req) {
  const url = new URL(req.url, plane.baseURL());
  const storage = plane.modules.get('storage').state(plane);
  const known = storage.signed.some((s) => new URL(s.url).searchParams.get('X-Goog-Signature') === url.searchParams.get('X-Goog-Signature'));
  if (!url.searchParams.get('X-Goog-Signature') || !known) return null;
  return decodeURIComponent(url.pathname.slice('/storage/'.length));
}

function meta(req) {
  const out = {};
  for (const [k, v] of Object.entries(req.headers)) if (k.startsWith('x-goog-meta-')) out[k.slice(12)] = v;
  return out;
}

// The next scripted fault for a request of kind `on` ("start", "data" or
// "query" (chunk requests with or without bytes), "put"), or a random one.
const RANDOM_AT_START = new Set(['status', 'noLocation', 'slow']);
function takeFault(on) {
  for (let i = 0; i < st.script.length; i++) {
    const f = st.script[i];
    if (f.on && f.on !== on && !(f.on === 'chunk' && (on === 'data' || on === 'query'))) continue;
    st.script.splice(i, 1);
    return f;
  }
  if (st.random && on !== 'put' && rand() < (st.random.rate || 0)) {
    const kinds = (st.random.kinds || []).filter((k) => on === 'data' || on === 'query' || RANDOM_AT_START.has(k));
    if (kinds.length > 0) return { kind: kinds[Math.floor(rand() * kinds.length)] };
  }
  return null;
}

function complete(object, data) {
  object.complete = true;
  object.size = data.length;
  object.sha256 = crypto.createHash('sha256').update(data).digest('hex');
  if (!st.discard) object.data = data.toString('base64');
}

function register(plane) {
  const text = { 'Content-Type': 'text/plain' };
  const forbidden = (ctx) => ctx.raw(403, text, 'signature does not match');
  const violation = (ctx, rec, what) => {
    st.violations.push(what);
    rec.status = 400;
    ctx.raw(400, text, what);
  };
  // Answers unless the fault delays or withholds the answer.
  const answer = (ctx, res, rec, fault, status, headers, body) => {
    rec.status = status;
    if (fault && fault.kind === 'stall') {
      hung.add(res.socket);
      return;
    }
    if (fault && fault.kind === 'slow') {
      setTimeout(() => ctx.raw(status, headers, body), fault.ms || 50);
      return;
    }
    ctx.raw(status, headers, body);
  };
  const upload = (ctx, req, body, kind) => {
    ctx.record.body = '';
    const rec = { kind, session: null, headers: headerList(req), contentRange: req.headers['content-range'] || '', bodyLength: body.length, status: 0, fault: null };
    st.uploads.push(rec);
    return rec;
  };

  plane.route('GET', '/storage/*', 'cloudstorage', (req, _body, _res, ctx) => {
    ctx.setOperation('settings');
    const label = signedLabel(plane, req);
    if (label === null) return forbidden(ctx);
    st.reads.push({ label, headers: headerList(req) });
    const configLabel = plane.modules.get('storage').state(plane).configLabel;
    if (label !== configLabel || st.settings === null) {
      ctx.raw(404, text, 'no such object');
      return;
    }
    ctx.json(200, st.settings);
  });

  plane.route('POST', '/storage/*', 'cloudstorage', (req, body, res, ctx) => {
    ctx.setOperation('start');
    const rec = upload(ctx, req, body, 'start');
    const label = signedLabel(plane, req);
    if (label === null) return forbidden(ctx);
    if (req.headers['x-goog-resumable'] !== 'start') return violation(ctx, rec, 'start without "X-Goog-Resumable: start"');
    const fault = takeFault('start');
    rec.fault = fault && fault.kind;
    if (fault && fault.kind === 'status') return answer(ctx, res, rec, null, fault.status, text, fault.body || 'backend error');
    if (fault && fault.kind === 'dropAfter') return res.socket.destroy();
    const id = crypto.randomBytes(8).toString('hex');
    const secret = crypto.randomBytes(16).toString('hex');
    const object = { label, session: id, meta: meta(req), total: null, stored: 0, complete: false, data: null };
    st.objects.push(object);
    sessions.set(id, { object, secret, data: Buffer.alloc(0) });
    rec.session = id;
    const headers = { ...text };
    if (!(fault && fault.kind === 'noLocation')) headers.Location = `${plane.baseURL()}/upload/${id}?upload_id=${secret}`;
    answer(ctx, res, rec, fault, 201, headers, '');
  });

  plane.route('PUT', '/upload/*', 'cloudstorage', (req, body, res, ctx) => {
    ctx.setOperation('chunk');
    const rec = upload(ctx, req, body, 'chunk');
    const url = new URL(req.url, plane.baseURL());
    const id = url.pathname.slice('/upload/'.length);
    const session = sessions.get(id);
    if (!session || url.searchParams.get('upload_id') !== session.secret) {
      rec.status = 404;
      ctx.raw(404, text, 'no such upload');
      return;
    }
    rec.session = id;
    const { object } = session;
    if (object.complete) return answer(ctx, res, rec, null, 200, { 'Content-Type': 'application/json' }, '{}');
    const m = /^bytes (?:(\d+)-(\d+)|\*)\/(?:(\d+)|\*)$/.exec(rec.contentRange);
    if (!m) return violation(ctx, rec, `${id}: bad Content-Range ${JSON.stringify(rec.contentRange)}`);
    const withBytes = m[1] !== undefined;
    const total = m[3] !== undefined ? Number(m[3]) : null;
    const from = withBytes ? Number(m[1]) : 0;
    if (withBytes && Number(m[2]) - from + 1 !== body.length) {
      return violation(ctx, rec, `${id}: ${rec.contentRange} with ${body.length} body bytes`);
    }
    if (!withBytes && body.length > 0) return violation(ctx, rec, `${id}: ${rec.contentRange} with a body`);
    if (total !== null && object.total !== null && total !== object.total) {
      return violation(ctx, rec, `${id}: total ${total} after ${object.total}`);
    }
    if (total !== null && withBytes && Number(m[2]) + 1 > total) {
      return violation(ctx, rec, `${id}: ${rec.contentRange} beyond the total`);
    }
    const fault = takeFault(withBytes ? 'data' : 'query');
    rec.fault = fault && fault.kind;
    if (fault && fault.kind === 'status') return answer(ctx, res, rec, null, fault.status, text, fault.body || 'backend error');
    let piece = body;
    if (fault && (fault.kind === 'dropAfter' || fault.kind === 'short')) {
      const n = fault.kind === 'dropAfter' ? fault.bytes : fault.keep;
      piece = body.subarray(0, n !== undefined ? Math.min(n, body.length) : Math.floor(rand() * body.length));
    }
    if (withBytes && from > session.data.length) {
      st.violations.push(`${id}: gap, a chunk at ${from} after ${session.data.length} stored bytes`);
    } else if (withBytes) {
      const overlap = Math.min(session.data.length - from, piece.length);
      if (overlap > 0 && !piece.subarray(0, overlap).equals(session.data.subarray(from, from + overlap))) {
        return violation(ctx, rec, `${id}: bytes at ${from} differ from the stored ones`);
      }
      if (piece.length > overlap) session.data = Buffer.concat([session.data, piece.subarray(overlap)]);
    }
    if (total !== null) object.total = total;
    object.stored = session.data.length;
    if (fault && fault.kind === 'dropAfter') return res.socket.destroy();
    if (fault && fault.kind === 'noRange') {
      session.data = Buffer.alloc(0);
      object.stored = 0;
      return answer(ctx, res, rec, null, 308, text, '');
    }
    const whole = object.total !== null && object.stored === object.total;
    if (whole && !(fault && fault.kind === 'short')) {
      complete(object, session.data);
      session.data = Buffer.alloc(0);
      return answer(ctx, res, rec, fault, st.finalStatus, { 'Content-Type': 'application/json' }, '{}');
    }
    const range = object.stored > 0 ? { Range: `bytes=0-${object.stored - 1}` } : {};
    if (fault && fault.kind === 'badRange') range.Range = `bytes=0-${object.stored}x`;
    answer(ctx, res, rec, fault, 308, { ...range, ...text }, '');
  });

  plane.route('PUT', '/storage/*', 'cloudstorage', (req, body, res, ctx) => {
    ctx.setOperation('put');
    const rec = upload(ctx, req, body, 'put');
    const label = signedLabel(plane, req);
    if (label === null) return forbidden(ctx);
    const fault = takeFault('put');
    rec.fault = fault && fault.kind;
    if (fault && fault.kind === 'status') return answer(ctx, res, rec, null, fault.status, text, fault.body || 'backend error');
    const object = { label, session: null, meta: meta(req), total: body.length, stored: body.length, complete: false, data: null };
    complete(object, Buffer.from(body));
    st.objects.push(object);
    answer(ctx, res, rec, fault, 200, text, '');
  });
}

module.exports = {
  name: 'cloudstorage',
  register,
  reset: () => {
    for (const s of hung) s.destroy();
    hung = new Set();
    st = fresh();
    sessions = new Map();
    rng = null;
  },
  state: () => st,
  set: (_plane, value) => {
    for (const key of ['settings', 'finalStatus', 'discard', 'random']) if (key in value) st[key] = value[key];
    if ('random' in value) rng = null;
    if (Array.isArray(value.script)) st.script.push(...value.script);
  },
};
