// The timing loop of the graphql-js comparison scripts in bench/.
'use strict';

// Calls `fn` `warmup` times, so that the JIT has compiled what it runs,
// then in batches of `batch` calls until at least `minSeconds` have passed
// and at least `minCalls` calls were timed. Returns nanoseconds per call.
// With `cpu`, the time is the process's CPU time (user and system, the
// collector's threads included) instead of the wall clock, for figures set
// beside the CPU time of a benchmark on a loaded machine.
function nsPerCall(fn, { warmup, batch = 1, minSeconds = 1, minCalls = 0, cpu = false }) {
  for (let i = 0; i < warmup; i++) fn();
  const clock = cpu
    ? () => { const u = process.cpuUsage(); return BigInt(u.user + u.system) * 1000n; }
    : () => process.hrtime.bigint();
  const least = BigInt(minSeconds * 1e9);
  let calls = 0;
  const start = clock();
  let elapsed = 0n;
  while (elapsed < least || calls < minCalls) {
    for (let i = 0; i < batch; i++) fn();
    calls += batch;
    elapsed = clock() - start;
  }
  return Number(elapsed) / calls;
}

module.exports = { nsPerCall };
