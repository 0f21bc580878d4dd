// The security limits of the engine's settings written as graphql-js
// validation rules (depth, aliases, directives, field cost; limits high
// enough not to reject), for the comparison scripts of bench/: what a
// server built on graphql-js runs to enforce what the engine checks.
'use strict';

// The rules, each walking the document once.
function limitRules(graphql) {
  const depthRule = (context) => {
    let depth = 0;
    let max = 0;
    return {
      Field: {
        enter() { depth++; if (depth > max) max = depth; },
        leave() { depth--; },
      },
      Document: { leave() { if (max > 1000) context.reportError(new graphql.GraphQLError('too deep')); } },
    };
  };
  const aliasRule = (context) => {
    let aliases = 0;
    return {
      Field(node) { if (node.alias) aliases++; },
      Document: { leave() { if (aliases > 1000) context.reportError(new graphql.GraphQLError('too many aliases')); } },
    };
  };
  const directiveRule = (context) => {
    let directives = 0;
    return {
      Directive() { directives++; },
      Document: { leave() { if (directives > 1000) context.reportError(new graphql.GraphQLError('too many directives')); } },
    };
  };
  const costRule = (context) => {
    let cost = 0;
    return {
      Field() { cost += 1; },
      Document: { leave() { if (cost > 100000) context.reportError(new graphql.GraphQLError('too costly')); } },
    };
  };
  return [depthRule, aliasRule, directiveRule, costRule];
}

module.exports = { limitRules };
