// Checks the C++ printer against the reference GraphQL implementation (npm
// `graphql`, pinned in tests/package.json): a printed text must parse to the
// same document as its original, compared as the reference's own `print` of
// both. The locations of a directive definition are a set, which the C++
// printer writes in a fixed order: both sides list them sorted before the
// comparison.
//
// Usage: node printer_roundtrip.js <original> <printed> [<printed>...] -- ...
// Arguments come in groups separated by "--": an original file, then the
// files printed from it. Prints one line per printed file, in order:
//   <printed>\tok
//   <printed>\tmismatch\t<reference print of the original>\t<of the printed>
//   <printed>\terror\t<message on one line>
'use strict';

const fs = require('fs');
const path = require('path');
const { parse, print, visit } = require('graphql');

const canonical = (text) =>
  print(
    visit(parse(text), {
      DirectiveDefinition(node) {
        const locations = [...node.locations].sort((a, b) => a.value.localeCompare(b.value));
        return { ...node, locations };
      },
    }),
  );

const oneLine = (s) => String(s).replace(/\s+/g, ' ');

const groups = [];
let current = [];
for (const arg of process.argv.slice(2)) {
  if (arg === '--') {
    if (current.length) groups.push(current);
    current = [];
  } else {
    current.push(arg);
  }
}
if (current.length) groups.push(current);

const out = [];
for (const [original, ...printed] of groups) {
  let want;
  try {
    want = canonical(fs.readFileSync(original, 'utf8'));
  } catch (err) {
    for (const p of printed) out.push(`${path.basename(p)}\terror\toriginal: ${oneLine(err.message)}`);
    continue;
  }
  for (const p of printed) {
    try {
      const got = canonical(fs.readFileSync(p, 'utf8'));
      out.push(got === want ? `${path.basename(p)}\tok` : `${path.basename(p)}\tmismatch\t${oneLine(want)}\t${oneLine(got)}`);
    } catch (err) {
      out.push(`${path.basename(p)}\terror\t${oneLine(err.message)}`);
    }
  }
}
process.stdout.write(out.join('\n') + '\n');
