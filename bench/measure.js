// The timing loop of the graphql-js comparison scripts in bench/.
'use strict';

// Calls `fn` `warmup` times, so that the JIT has compiled what it runs,
// then in batches of `batch` calls until at least `minSeconds` have passed
// and at least `minCalls` calls were timed. Returns nanoseconds per call.
function nsPerCall(fn, { warmup, batch = 1, minSeconds = 1, minCalls = 0 }) {
  for (let i = 0; i < warmup; i++) fn();
  const least = BigInt(minSeconds * 1e9);
  let calls = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < least || calls < minCalls) {
    for (let i = 0; i < batch; i++) fn();
    calls += batch;
    elapsed = process.hrtime.bigint() - start;
  }
  return Number(elapsed) / calls;
}

module.exports = { nsPerCall };
