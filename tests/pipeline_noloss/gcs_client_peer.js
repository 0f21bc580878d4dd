// Holds the devplane's cloud storage to the public resumable-upload
// protocol: the pinned npm @google-cloud/storage client uploads 1 MiB + 17
// bytes in 256 KiB chunks into a session this script opened through a
// signed URL of the storage service, under each fault script. The stored
// object must equal the bytes written, with no protocol violation, and the
// client's own request forms ("bytes */*" status queries, "bytes a-b/*"
// chunks, "bytes a-b/total" for the last) must have been taken.
//
// The client talks to the stand-in's endpoint (apiEndpoint), so it uses no
// credentials; everything stays on 127.0.0.1.
//
// Usage: node gcs_client_peer.js
'use strict';

const crypto = require('crypto');
const http = require('http');
const path = require('path');
const { spawn } = require('child_process');
const { IdempotencyStrategy, Storage } = require('@google-cloud/storage');

const devplaneDir = path.join(__dirname, '..', '..', 'tools', 'devplane');
const { documents } = require(path.join(devplaneDir, 'storage.js'));

function request(port, method, urlPath, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? Buffer.alloc(0) : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, headers: { ...headers, 'Content-Length': data.length } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

function startDevplane() {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(devplaneDir, 'server.js')], { stdio: ['pipe', 'pipe', 'inherit'] });
    let line = '';
    child.stdout.on('data', (c) => {
      line += c.toString();
      const nl = line.indexOf('\n');
      if (nl >= 0) resolve({ child, port: JSON.parse(line.slice(0, nl)).port });
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`devplane exited with ${code}`)));
  });
}

async function openSession(port) {
  const gql = await request(port, 'POST', '/query', {
    operationName: 'QueryDataURL',
    query: documents.QueryDataURL,
    variables: { instance_id: 1, stat: { count: 1, queryDataSchemaHash: '1', type: 'native', compression: 's2' } },
  }, { Authorization: 'Bearer storage-token', 'Quorb-Client-Version': 'peer', 'Content-Type': 'application/json' });
  const signed = new URL(JSON.parse(gql.body).data.queryData.Url);
  const start = await request(port, 'POST', signed.pathname + signed.search, '', { 'X-Goog-Resumable': 'start', 'x-goog-meta-count': '1' });
  if (start.status !== 201 || !start.headers.location) throw new Error(`start answered ${start.status}`);
  return start.headers.location;
}

function upload(port, uri, data) {
  const storage = new Storage({
    apiEndpoint: `http://127.0.0.1:${port}`,
    projectId: 'peer',
    retryOptions: {
      autoRetry: true,
      maxRetries: 10,
      retryDelayMultiplier: 1.1,
      maxRetryDelay: 0.05,
      totalTimeout: 60,
      // Uploads without preconditions are retried only under this strategy.
      idempotencyStrategy: IdempotencyStrategy.RetryAlways,
    },
  });
  const file = storage.bucket('peer').file('object');
  return new Promise((resolve, reject) => {
    const ws = file.createWriteStream({ uri, chunkSize: 256 * 1024, resumable: true, validation: false });
    ws.on('error', reject);
    ws.on('finish', resolve);
    ws.end(data);
  });
}

const scripts = {
  clean: [],
  status503: [{ on: 'data', kind: 'status', status: 503 }, { on: 'data', kind: 'status', status: 500 }],
  dropAfter: [{ on: 'data', kind: 'dropAfter', bytes: 100000 }],
  short: [{ on: 'data', kind: 'short', keep: 70000 }, { on: 'data', kind: 'short' }],
  slow: [{ on: 'data', kind: 'slow', ms: 200 }, { on: 'query', kind: 'slow', ms: 100 }],
  status503Query: [{ on: 'data', kind: 'status', status: 503 }, { on: 'query', kind: 'slow', ms: 10 }],
  final201: [],
};

async function main() {
  const { child, port } = await startDevplane();
  let failed = false;
  try {
    for (const [name, script] of Object.entries(scripts)) {
      await request(port, 'POST', '/_admin/reset');
      await request(port, 'POST', '/_admin/state/cloudstorage', { script, finalStatus: name === 'final201' ? 201 : 200 });
      const data = crypto.randomBytes(1024 * 1024 + 17);
      const uri = await openSession(port);
      let err = null;
      try {
        await upload(port, uri, data);
      } catch (e) {
        err = e;
      }
      const st = JSON.parse((await request(port, 'GET', '/_admin/state')).body).modules.cloudstorage;
      const complete = st.objects.filter((o) => o.complete);
      const forms = new Set(st.uploads.map((u) => u.contentRange.replace(/\d+/g, 'n')));
      const problems = [];
      if (err) problems.push(`client failed: ${err.message}`);
      if (complete.length !== 1) problems.push(`${complete.length} complete objects`);
      else if (!Buffer.from(complete[0].data, 'base64').equals(data)) problems.push('stored bytes differ');
      if (st.violations.length) problems.push(`violations: ${st.violations.join('; ')}`);
      if (!forms.has('bytes n-n/*') || !forms.has('bytes n-n/n')) problems.push(`forms seen: ${[...forms].join(', ')}`);
      if (script.length && !forms.has('bytes */*')) problems.push('no status query after a fault');
      if (st.script.length) problems.push(`${st.script.length} faults unused`);
      console.log(`${name}: ${problems.length ? 'FAIL ' + problems.join('; ') : 'ok'} (${st.uploads.length} requests: ${[...forms].join(', ')})`);
      if (problems.length) failed = true;
    }
  } finally {
    child.kill('SIGTERM');
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e && e.stack);
  process.exit(1);
});
