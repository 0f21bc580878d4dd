// The sanitizer's walk of a document with spreads, which sums up the sets
// without spreads for the inlining's measure (SetsBelow). A unit of its
// own, so that the walk of the documents without spreads holds nothing for
// the sums and each unit's compiler reads in line what its walk calls.
#include "gql/query/query_sanitizer/query_sanitizer.h"
#include "gql/query/query_sanitizer/walk_selections_inl.h"

namespace quorb::gql::query::query_sanitizer {

template bool OperationSanitizer::walkSelectionsCounting<false, true>(pkg::operationreport::Report* report);

}  // namespace quorb::gql::query::query_sanitizer
