/*
 * Folds a query's operations into one block per type by mapping each selection set and merging it
 * into the block already held for that type, with the nodes made here allocated in the returned
 * document's arena.
 */
#include "gql/access/query_access/query_access.h"

#include <vector>

#include "gql/access/access_parser/access_parser.h"
#include "gql/access/utils/utils.h"

namespace quorb::gql::access::query_access {

using access_ast::OperationDefinition;
using access_ast::OperationMapPair;

std::pair<access_ast::AccessDocumentPtr, Error> MapQueryToAccess(const query_parser::QueryDocument& query) {
  access_ast::AccessDocumentPtr doc = access_ast::NewAccessDocument();
  access_ast::Arena& arena = doc->arena();
  Error err;
  // At most three keys; kept in first-seen order until the map is built.
  std::vector<OperationMapPair> blocks;
  for (const query_parser::Operation& op : query.Operations) {
    OperationMapPair* block = nullptr;
    for (OperationMapPair& b : blocks) {
      if (b.Key == op.Type) block = &b;
    }
    if (block == nullptr) {
      blocks.push_back({op.Type, arena.New<OperationDefinition>(OperationDefinition{op.Type, nullptr, nullptr, {}})});
      // Points into the vector, so it holds only until the next push_back; each iteration looks it
      // up afresh.
      block = &blocks.back();
    }
    auto [set, map_err] = utils::MapSelectionSet(op.SelectionSet, arena);
    if (map_err) err = map_err;
    OperationDefinition merged = *block->Val;
    // For "query A { a } query B { b }", the first pass merges a null set with { a }, the second {
    // a } with { b }.
    merged.SelectionSet = access_parser::MergeSelectionSet(merged.SelectionSet, set, arena);
    block->Val = arena.New<OperationDefinition>(merged);
  }
  doc->Operations = access_ast::MakeMap(arena, blocks);
  return {std::move(doc), err};
}

}  // namespace quorb::gql::access::query_access
