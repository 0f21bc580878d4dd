'use strict';
// Cloud storage behind the storage service's signed URLs (route
// "cloudstorage"): the settings document and resumable uploads.
//
//   GET  /storage/<label>?X-Goog-Signature=..   operation "settings": the
//        settings document (state `settings`) for the settings label; 404
//        when none is set or for any other label
//   POST /storage/<label>?X-Goog-Signature=..   operation "start", with
//        "X-Goog-Resumable: start": opens a resumable upload and answers
//        201 with "Location: <base>/upload/<id>?upload_id=<secret>"
//   PUT  /upload/<id>?upload_id=..               operation "chunk": one chunk
//        with "Content-Range: bytes a-b/total"; 308 with "Range: bytes=0-n"
//        (none while nothing is stored) until the object is whole, then 200
//   PUT  /storage/<label>?X-Goog-Signature=..   operation "put": the whole
//        object in one request (storage emulator form), 200
//
// A signature that the storage service did not hand out gets 403, an
// unknown upload session 404. Chunks must start where the stored bytes end;
// others get 308 with the stored range, as cloud storage answers.
//
// Settable state (POST /_admin/state/cloudstorage, merged): settings (the
// settings document, an object, or null). Recorded: reads ({label,
// headers}), objects ({label, session, meta (x-goog-meta-* headers),
// total, stored, complete, data (base64 of the whole object once
// complete)}) in the order their uploads started.

const crypto = require('crypto');

function fresh() {
  return { settings: null, reads: [], objects: [] };
}
let st = fresh();
let sessions = new Map(); // id -> {object, secret}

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

function register(plane) {
  const forbidden = (ctx) => ctx.raw(403, { 'Content-Type': 'text/plain' }, 'signature does not match');

  plane.route('GET', '/storage/*', 'cloudstorage', (req, _body, _res, ctx) => {
    ctx.setOperation('settings');
    const label = signedLabel(plane, req);
    if (label === null) return forbidden(ctx);
    st.reads.push({ label, headers: headerList(req) });
    const configLabel = plane.modules.get('storage').state(plane).configLabel;
    if (label !== configLabel || st.settings === null) {
      ctx.raw(404, { 'Content-Type': 'text/plain' }, 'no such object');
      return;
    }
    ctx.json(200, st.settings);
  });

  plane.route('POST', '/storage/*', 'cloudstorage', (req, _body, _res, ctx) => {
    ctx.setOperation('start');
    const label = signedLabel(plane, req);
    if (label === null) return forbidden(ctx);
    if (req.headers['x-goog-resumable'] !== 'start') {
      ctx.raw(400, { 'Content-Type': 'text/plain' }, 'not a resumable start');
      return;
    }
    const id = crypto.randomBytes(8).toString('hex');
    const secret = crypto.randomBytes(16).toString('hex');
    const object = { label, session: id, meta: meta(req), total: null, stored: 0, complete: false, data: null };
    st.objects.push(object);
    sessions.set(id, { object, secret, chunks: [] });
    ctx.raw(201, { Location: `${plane.baseURL()}/upload/${id}?upload_id=${secret}`, 'Content-Type': 'text/plain' }, '');
  });

  plane.route('PUT', '/upload/*', 'cloudstorage', (req, body, _res, ctx) => {
    ctx.setOperation('chunk');
    const url = new URL(req.url, plane.baseURL());
    const session = sessions.get(url.pathname.slice('/upload/'.length));
    if (!session || url.searchParams.get('upload_id') !== session.secret) {
      ctx.raw(404, { 'Content-Type': 'text/plain' }, 'no such upload');
      return;
    }
    const { object } = session;
    const stored = () => (object.stored > 0 ? { Range: `bytes=0-${object.stored - 1}` } : {});
    const m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(req.headers['content-range'] || '');
    if (!m || Number(m[2]) - Number(m[1]) + 1 !== body.length) {
      ctx.raw(400, { 'Content-Type': 'text/plain' }, 'bad Content-Range');
      return;
    }
    const [from, total] = [Number(m[1]), Number(m[3])];
    if (object.complete) {
      ctx.raw(200, { 'Content-Type': 'text/plain' }, '');
      return;
    }
    if (from !== object.stored) {
      ctx.raw(308, { ...stored(), 'Content-Type': 'text/plain' }, '');
      return;
    }
    object.total = total;
    session.chunks.push(Buffer.from(body));
    object.stored += body.length;
    if (object.stored === total) {
      object.complete = true;
      object.data = Buffer.concat(session.chunks).toString('base64');
      ctx.raw(200, { 'Content-Type': 'application/json' }, '{}');
      return;
    }
    ctx.raw(308, { ...stored(), 'Content-Type': 'text/plain' }, '');
  });

  plane.route('PUT', '/storage/*', 'cloudstorage', (req, body, _res, ctx) => {
    ctx.setOperation('put');
    const label = signedLabel(plane, req);
    if (label === null) return forbidden(ctx);
    st.objects.push({
      label,
      session: null,
      meta: meta(req),
      total: body.length,
      stored: body.length,
      complete: true,
      data: Buffer.from(body).toString('base64'),
    });
    ctx.raw(200, { 'Content-Type': 'text/plain' }, '');
  });
}

module.exports = {
  name: 'cloudstorage',
  register,
  reset: () => {
    st = fresh();
    sessions = new Map();
  },
  state: () => st,
  set: (_plane, value) => {
    if ('settings' in value) st.settings = value.settings;
  },
};
