'use strict';
// The demo: libquorb's main job end to end, on loopback only.
//
//   node scripts/demo.js --host <quorb_host> --log <file> [--s2dec <path>]
//
// Starts the devplane (agent service, storage service, cloud storage and the
// shop subgraph on one 127.0.0.1 port), gives it the scenario of
// tools/host/demo/scenario.json, points every endpoint of the library at it,
// then drives libquorb.so through the stand-in gateway (quorb_host script):
// create, wait for the settings, the scenario's requests, gateway_info and
// the uploaded query-data rows. Prints a readable summary; the library's and
// the stand-ins' own output goes to the log file. Everything it starts is
// stopped by pid before it exits; the whole run is bounded in time.

const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const readline = require('readline');

const root = path.resolve(__dirname, '..');
const scenario = JSON.parse(fs.readFileSync(path.join(root, 'tools/host/demo/scenario.json'), 'utf8'));

function args() {
  const out = { host: null, log: path.join(root, 'build/demo.log'), s2dec: null, budget: 50000 };
  const a = process.argv.slice(2);
  for (let i = 0; i < a.length; i += 2) {
    const key = a[i].replace(/^--/, '');
    if (!(key in out) || a[i + 1] === undefined) throw new Error(`unknown flag ${a[i]}`);
    out[key] = key === 'budget' ? Number(a[i + 1]) : a[i + 1];
  }
  if (!out.host) throw new Error('--host is required');
  return out;
}

const opts = args();
fs.mkdirSync(path.dirname(opts.log), { recursive: true });
const log = fs.createWriteStream(opts.log, { flags: 'w' });
const started = [];
const deadline = Date.now() + opts.budget;

function note(line) {
  log.write(`[demo ${new Date().toISOString()}] ${line}\n`);
}

function stopAll() {
  for (const child of started.reverse()) {
    if (child.exitCode === null && child.signalCode === null) {
      try {
        process.kill(child.pid, 'SIGTERM');
      } catch (_) {
        // already gone
      }
    }
  }
}

// The whole demo is bounded: past the budget everything is stopped.
const watchdog = setTimeout(() => {
  console.error(`demo: still running after ${opts.budget / 1000} s; stopping (see ${opts.log})`);
  stopAll();
  process.exit(1);
}, opts.budget);
watchdog.unref();

function startDevplane() {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(root, 'tools/devplane/server.js')], {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    started.push(child);
    child.stderr.on('data', (d) => log.write(`[devplane] ${d}`));
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      try {
        resolve(JSON.parse(line));
      } catch (e) {
        reject(new Error(`devplane said ${line}`));
      }
    });
    child.once('exit', (code) => reject(new Error(`devplane exited with ${code}`)));
  });
}

function admin(port, method, urlPath, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? '' : JSON.stringify(body);
    const req = http.request(
      { host: '127.0.0.1', port, method, path: urlPath, headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          if (res.statusCode !== 200) reject(new Error(`admin ${urlPath}: ${res.statusCode} ${text}`));
          else resolve(JSON.parse(text));
        });
      },
    );
    req.on('error', reject);
    req.end(data);
  });
}

// The stand-in gateway in script mode: one JSON line per command.
function startHost(env) {
  const child = spawn(opts.host, ['script'], { stdio: ['pipe', 'pipe', 'pipe'], env });
  started.push(child);
  child.stderr.on('data', (d) => log.write(d));
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => {
    const w = waiting.shift();
    if (w) w.resolve(JSON.parse(line));
  });
  child.once('exit', (code, signal) => {
    for (const w of waiting.splice(0)) w.reject(new Error(`quorb_host exited (${code ?? signal})`));
  });
  return {
    call(cmd) {
      return new Promise((resolve, reject) => {
        waiting.push({ resolve, reject });
        child.stdin.write(JSON.stringify(cmd) + '\n');
      });
    },
    close() {
      child.stdin.end();
      return new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    },
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls until `test` gives a truthy value or `ms` pass; returns the value
// (undefined on time-out).
async function until(ms, test) {
  const end = Math.min(Date.now() + ms, deadline - 3000);
  for (;;) {
    const v = await test();
    if (v) return v;
    if (Date.now() >= end) return undefined;
    await sleep(100);
  }
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch (_) {
    return null;
  }
}

// The scenario's schema, to tell a field the schema does not define from
// one that the caller's access rules hide (graphql-js of the devplane).
const graphql = require(path.join(root, 'tools/devplane/node_modules/graphql'));
const schema = graphql.buildSchema(scenario.schema);

// Whether the field at `errorPath` (response keys, list indexes skipped) is
// defined by the schema; undefined when the path cannot be followed.
function definedInSchema(errorPath) {
  let type = schema.getQueryType();
  const names = errorPath.filter((p) => typeof p === 'string');
  for (const [i, name] of names.entries()) {
    const field = type && type.getFields ? type.getFields()[name] : undefined;
    if (!field) return i === names.length - 1 ? false : undefined;
    type = graphql.getNamedType(field.type);
  }
  return true;
}

// Personal data that the answer still shows: the fields whose text looks
// like a social security or card number.
const personalPatterns = [/^\d{3}-\d{2}-\d{4}$/, /^\d{4}([ -]?\d{4}){3}$/];
function personalFields(value, out = new Set(), key = '') {
  if (typeof value === 'string' && personalPatterns.some((p) => p.test(value))) out.add(key);
  else if (value && typeof value === 'object') for (const [k, v] of Object.entries(value)) personalFields(v, out, Array.isArray(value) ? key : k);
  return out;
}

// What a message of the library means in this row, in words: "invalid
// access" is also what the library reports for a field that the schema does
// not define (and so removed from the query), and "pii violation" reports
// personal data without removing it from the answer.
function explain(error, answer) {
  const message = error && error.message;
  if (message === 'invalid access' && Array.isArray(error.path)) {
    const at = error.path.join('.');
    const defined = definedInSchema(error.path);
    if (defined === false) return `${at} is not in the schema: pruned from the query before forwarding ("invalid access")`;
    if (defined === true) return `${at} hidden by the caller's access rules: removed from the query, null in the answer ("invalid access")`;
  }
  if (message === 'pii violation') {
    const fields = [...personalFields(answer.data)];
    const still = fields.length ? `: the answer still holds ${fields.join(', ')}` : '';
    return `personal data reported ("pii violation"), not removed${still}`;
  }
  return message;
}

// One row of the table from what the host saw. The outcome is what the
// gateway did (with the status document of a bare query); the status is
// the one the library recorded.
function describe(ex) {
  const answer = parseJson(ex.client) || {};
  const quorb = (answer.extensions && answer.extensions.quorb) || {};
  // A status document comes back in the second pair for a bare query.
  const statusDoc = [ex.out2 || ''].map(parseJson).find((d) => d && d.status);
  let outcome;
  if (ex.error) outcome = 'host error';
  else if (!ex.forwarded) outcome = answer.data && !(answer.errors && answer.errors.length) ? 'answered' : 'blocked';
  else if (ex.out1 || ex.out2) outcome = 'forwarded, rewritten';
  else outcome = 'forwarded';
  if (statusDoc && ex.forwarded) outcome += ` (${statusDoc.status})`;
  const errors = (answer.errors || []).filter((e) => e && e.message);
  if (statusDoc && statusDoc.errors) {
    for (const e of statusDoc.errors) if (e && e.message && !errors.some((m) => m.message === e.message)) errors.push(e);
  }
  let happened = errors.map((e) => explain(e, answer)).join('; ');
  if (!happened && answer.data) happened = `data: ${JSON.stringify(answer.data)}`;
  if (ex.error) happened = ex.error;
  return { outcome, status: quorb.status || (statusDoc && statusDoc.status) || '-', happened: happened || '-' };
}

// Whether the outcome and the client's answer are what the scenario says.
function checkExpect(r, ex, d, rowStatus) {
  const e = r.expect;
  if (!e) return [];
  const off = [];
  if (e.outcome && d.outcome !== e.outcome) off.push(`outcome ${d.outcome}, expected ${e.outcome}`);
  if (e.status && rowStatus && rowStatus !== e.status) off.push(`status ${rowStatus}, expected ${e.status}`);
  if (e.clientHas && !ex.client.includes(e.clientHas)) off.push(`answer lacks ${e.clientHas}`);
  if (e.clientLacks && ex.client.includes(e.clientLacks)) off.push(`answer shows ${e.clientLacks}`);
  if (e.sentLacks && (ex.sent || '').includes(e.sentLacks)) off.push(`upstream got ${e.sentLacks}`);
  return off;
}

// Columns are cut at 60 characters, the last one ("what happened") at 110.
function table(headers, rows) {
  const width = headers.map((h, i) =>
    Math.min(i === headers.length - 1 ? 110 : 60, Math.max(h.length, ...rows.map((r) => String(r[i]).length))));
  const cell = (v, i) => {
    const s = String(v);
    return (s.length > width[i] ? s.slice(0, width[i] - 1) + '…' : s).padEnd(width[i]);
  };
  const line = (r) => '  ' + r.map(cell).join('  ').trimEnd();
  console.log(line(headers));
  console.log('  ' + width.map((w) => '-'.repeat(w)).join('  '));
  for (const r of rows) console.log(line(r));
}

// Decodes uploaded objects with the tests' readers (reference S2 reader,
// clickhouse-driver); returns printed lines. `decoded` tells whether the
// lines are rows.
function decodeRows(objects) {
  if (!opts.s2dec || !fs.existsSync(opts.s2dec)) return { decoded: false, lines: ['(reference S2 reader not built: rows not decoded)'] };
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorb-demo-'));
  const files = [];
  for (const [i, o] of objects.entries()) {
    const f = path.join(dir, `object${i}.${o.meta.type || 'bin'}.${o.meta.compression || 'raw'}`);
    fs.writeFileSync(f, Buffer.from(o.data, 'base64'));
    files.push(f);
  }
  const run = spawnSync('/usr/bin/python3', [path.join(root, 'scripts/demo_rows.py'), opts.s2dec, ...files], { encoding: 'utf8' });
  fs.rmSync(dir, { recursive: true, force: true });
  if (run.status !== 0) {
    note(`demo_rows.py: ${run.stderr}`);
    return { decoded: false, lines: [`(rows could not be decoded: ${run.stderr.trim().split('\n').pop()})`] };
  }
  return { decoded: true, lines: run.stdout.trimEnd().split('\n') };
}

// Where the rows shown were read back from, and by which readers.
function readBackLine(objects, base) {
  const kinds = { native: 'a ClickHouse Native block', parquet: 'a Parquet file' };
  const names = objects.map((o) => {
    const kind = kinds[o.meta.type] || `a ${o.meta.type || '?'} object`;
    const packed = o.meta.compression === 's2' ? ' in an S2 stream' : o.meta.compression ? ` (${o.meta.compression})` : '';
    return `"${o.label}" (${kind}${packed}, ${o.size} bytes)`;
  });
  const s2dec = path.relative(process.cwd(), opts.s2dec) || opts.s2dec;
  return [
    `the rows above were read back from the stand-in cloud storage at ${base}/storage/:`,
    ...names.map((n) => `  ${n}`),
    `  by the reference S2 reader (${s2dec}) and clickhouse-driver (tests/e2e/read_objects.py)`,
  ].join('\n');
}

async function main() {
  note('starting the devplane');
  const plane = await startDevplane();
  const port = plane.port;
  const base = `http://127.0.0.1:${port}`;
  await admin(port, 'POST', '/_admin/state/agent', { token: scenario.serviceToken, version: 1, gatewayInfo: scenario.gatewayInfo });
  await admin(port, 'POST', '/_admin/state/storage', { token: scenario.serviceToken });
  await admin(port, 'POST', '/_admin/state/cloudstorage', { settings: scenario.settings });
  await admin(port, 'POST', '/_admin/state/subgraph', scenario.subgraph);

  const env = {
    ...process.env,
    QUORB_SERVICE_URL: `${base}/agent/query`,
    QUORB_STORAGE_URL: `${base}/query`,
    QUORB_SIDECAR_JWT_SECRET: scenario.callerSecret,
  };
  const host = startHost(env);
  console.log(`libquorb demo: stand-ins on ${base} (agent ${base}/agent/query, storage ${base}/query, subgraph ${base}/subgraph)`);
  const version = await host.call({ op: 'version' });
  console.log(`library: ${version.version}`);

  const created = await host.call({ op: 'create', token: scenario.serviceToken, schema: scenario.schema });
  const instance = created.handle;
  if (!instance) {
    console.log(`create failed: ${created.error || created.last_error}`);
  } else {
    console.log(`instance ${instance} created${created.last_error ? ` (${created.last_error})` : ''}`);
  }

  let settled = false;
  if (instance) {
    // Settings arrive after create returns: the heartbeat reports the
    // control plane's version once they are applied.
    settled = !!(await until(15000, async () => {
      const st = await admin(port, 'GET', '/_admin/state');
      return st.modules.agent.heartbeats.some((h) => h.version === st.modules.agent.version);
    }));
    console.log(settled ? 'settings applied (heartbeat reports the control plane\'s version)' : 'settings did not arrive in time; requests run without them');
  }
  console.log('');

  const exchanges = [];
  for (const [i, r] of scenario.requests.entries()) {
    const token = scenario.callers[r.caller];
    const headers = { 'X-Trace-Id': `demo-${String(i + 1).padStart(2, '0')}` };
    if (token) headers.Authorization = `Bearer ${token}`;
    const ex = await host.call({ op: 'request', instance, headers, request: r.request, upstream: `${base}/subgraph` });
    exchanges.push(ex);
    note(`request ${i + 1} (${r.what}): ${JSON.stringify(ex)}`);
  }

  // The uploaded rows: one per request that reached the engine.
  let rowLines = [];
  const statusByTrace = new Map();
  let uploads = '';
  let readBack = '';
  if (instance) {
    const objects = await until(10000, async () => {
      const st = (await admin(port, 'GET', '/_admin/state')).modules.cloudstorage;
      const done = st.objects.filter((o) => o.complete);
      const rowsUp = done.reduce((n, o) => n + Number(o.meta.count || 0), 0);
      return rowsUp >= scenario.requests.length ? done : undefined;
    });
    const st = (await admin(port, 'GET', '/_admin/state')).modules.cloudstorage;
    const done = objects || st.objects.filter((o) => o.complete);
    uploads = `uploads: ${done.length} object(s) in cloud storage, ${done.reduce((n, o) => n + Number(o.meta.count || 0), 0)} query-data row(s)`;
    if (done.length) {
      const read = decodeRows(done);
      rowLines = read.lines;
      if (read.decoded) readBack = readBackLine(done, base);
      const head = rowLines[0] || '';
      const at = (name) => head.indexOf(name);
      for (const line of rowLines.slice(1)) {
        const trace = line.slice(0, at('operation_type')).trim();
        const status = line.slice(at('status'), at('request_size')).trim();
        if (trace) statusByTrace.set(trace, status);
      }
    }
  }

  const rows = [];
  const mismatches = [];
  for (const [i, r] of scenario.requests.entries()) {
    const ex = exchanges[i];
    const d = describe(ex);
    const trace = `demo-${String(i + 1).padStart(2, '0')}`;
    const rowStatus = statusByTrace.get(trace);
    const shown = r.request.startsWith('{"') ? JSON.parse(r.request).query : r.request;
    rows.push([i + 1, `${r.what}: ${shown}`, r.caller, d.outcome, rowStatus || d.status, d.happened]);
    for (const off of checkExpect(r, ex, d, rowStatus)) mismatches.push(`#${i + 1} ${r.what}: ${off}`);
  }
  table(['#', 'request', 'caller', 'outcome', 'status', 'what happened'], rows);
  console.log('');

  const info = await host.call({ op: 'gateway_info', instance });
  console.log(`gateway_info: ${info.out === null || info.out === undefined ? '(nothing written)' : info.out}`);

  const sub = (await admin(port, 'GET', '/_admin/state')).modules.subgraph;
  console.log(`subgraph: ${sub.served} valid queries served, ${sub.invalid.length} refused by validation`);
  if (uploads) console.log(uploads);
  for (const l of rowLines) console.log(`  ${l}`);
  if (readBack) console.log(readBack);
  if (mismatches.length) {
    console.log(`\n${mismatches.length} request(s) did not go as the scenario expects:`);
    for (const m of mismatches) console.log(`  ${m}`);
  }

  await host.close();
  console.log(`\nlog: ${opts.log}`);
  stopAll();
  return 0;
}

main()
  .then((code) => {
    log.end();
    process.exitCode = code;
  })
  .catch((e) => {
    console.error(`demo failed: ${e.stack || e}`);
    stopAll();
    log.end();
    process.exitCode = 1;
  });
