// Parses GraphQL documents with the reference implementation (npm
// `graphql`, pinned in tests/package.json) so that the C++ parser's verdicts
// can be compared with it.
//
// Usage: node graphql_parse.js <file>...
// Prints one line per file, in argument order:
//   <file>\tok
//   <file>\terror\t<message on one line>\t<line>:<column>
'use strict';

const fs = require('fs');
const path = require('path');
const { parse } = require('graphql');

const out = [];
for (const file of process.argv.slice(2)) {
  const text = fs.readFileSync(file, 'utf8');
  const name = path.basename(file);
  try {
    parse(text);
    out.push(`${name}\tok`);
  } catch (err) {
    const at = err.locations && err.locations.length ? `${err.locations[0].line}:${err.locations[0].column}` : '';
    out.push(`${name}\terror\t${String(err.message).replace(/\s+/g, ' ')}\t${at}`);
  }
}
process.stdout.write(out.join('\n') + '\n');
