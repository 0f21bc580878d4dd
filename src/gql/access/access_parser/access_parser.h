// The access-language parser and the union of access documents.
//
// The access language, by example:
//
//   query { viewer { login } repository { name owner: User } users(filter: UserFilter) { * } }
//   mutation { *(depth: 2) }
//   type User { login email }
//   input UserFilter { name }
//
// `Parse` reads each source with a recursive descent of one token of
// look-ahead; the first error, lexical or syntactic, ends the parse and is
// returned positioned ("<role>:<line>: <message>"). A field rule's empty
// argument list ("a()") names no argument: the rule is that of "a". The
// syntax errors
// ("Expected ..., found ..." and "Unexpected ...") are also written to the
// process's standard output as "error: " and the error as indented JSON, in
// one write; a failed write is ignored. Selection sets nest at most
// access_ast::kMaxNestingDepth levels.
//
// The merge makes the union of what several roles allow. It never changes
// its inputs: it shares the records it takes over unchanged and copies only
// what it changes into the result's arena, so the result must not outlive
// the documents it was merged from. Both operations only read their inputs
// and may run on any number of threads over the same documents.
#ifndef QUORB_GQL_ACCESS_ACCESS_PARSER_ACCESS_PARSER_H_
#define QUORB_GQL_ACCESS_ACCESS_PARSER_ACCESS_PARSER_H_

#include <functional>
#include <span>
#include <string_view>

#include "gql/access/access_ast/access_ast.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gql::access::access_parser {

using access_ast::AccessDocument;
using access_ast::AccessDocumentPtr;
using access_ast::SelectionSet;
using access_ast::Source;

// Receives the text of each syntax error report; false when it could not
// be written.
using ErrorOutput = std::function<bool(std::string_view)>;

// Parses the sources, each on its own from line 1, and returns the merge of
// their documents in list order (a new document, also for one source). The
// first source that fails ends the call with its error and no document.
// An empty list gives no document and no error. The result owns copies of
// the texts it refers to; the sources need not outlive it.
Expected<AccessDocumentPtr> Parse(std::span<const Source> sources);
// The same, with the error reports written to `output` instead of the
// standard output.
Expected<AccessDocumentPtr> Parse(std::span<const Source> sources, const ErrorOutput& output);

// The union of the documents in list order (null entries skipped); null
// when the list holds no document. The result may share records with the
// documents, which must outlive it.
AccessDocumentPtr MergeAccessDocuments(std::span<const AccessDocument* const> docs);

// The same union written into `out`, an empty document whose arena takes
// the records that change.
void MergeInto(AccessDocument& out, std::span<const AccessDocument* const> docs);

// The union of two selection sets (either may be null; so may the result).
// Records that change are allocated in `arena`; the result may be `base`
// or `other` itself, or share their records.
const SelectionSet* MergeSelectionSet(const SelectionSet* base, const SelectionSet* other,
                                      access_ast::Arena& arena);

// Reads a wildcard's depth: a signed decimal integer; text that is no such
// number gives 0, a number beyond the 64-bit range the nearest limit.
int64_t ParseDepth(std::string_view text);

}  // namespace quorb::gql::access::access_parser

#endif  // QUORB_GQL_ACCESS_ACCESS_PARSER_ACCESS_PARSER_H_
