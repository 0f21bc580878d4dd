// The query cache: the one place where the request path keeps what it
// worked out for one request to serve later ones.
//
// One cache per instance, shared by all its host threads and its
// post-processing workers, bounded in bytes (QUORB_QUERY_CACHE_BYTES,
// default 64 MiB; 0 keeps nothing, and every request works everything out,
// which is the reference the cache is tested against). The store and its
// eviction are described in store.h.
//
// Every product kept across requests is declared in the table below with
// what its key is made of, what it weighs and what ends it. Keys hold
// generation numbers (libs/base/generation.h) where a product depends on a
// schema record or a snapshot of the settings, never the records' addresses;
// nothing is swept when a new schema or snapshot is published: entries of
// an old generation are never found again and age out.
//
// | product | holds | key | weight | ends with |
// |---|---|---|---|---|
// | TextFacts | whether the text is balanced, whether it asks for introspection, and then its argument values pruned | the text (compared whole) | the texts | nothing: a function of the text |
// | ParsedQuery | the parsed, pruned, inlined and normalized document, the pruned paths, the document printed and the stored text's plan of it | the text's facts (their number) and the schema's generation | the document, the print and the plan | a new schema |
// | Analysis | the measures of a parsed document; kept by the shape without aliases, also what its map of positions is made from apart from the aliases | the document's shape, its print without the field arguments where the stored text's plan rewrites them (compared whole; texts that differ only in those literals share it), or the document (its number) where it has no plan; or, for new texts whose shape is not kept, that shape without the names of the aliases either (whether it is, a key part: texts that differ in those literals and alias names share the measures, each request making its own map of positions); the operation name and the snapshot's generation (field tags) | the measures, the shape, the positions | new settings or schema |
// | AllowListHash | the allow-list hash of a text, or why it has none, with the texts of the line that logs why | the text's facts (their number) | the hash or the texts | nothing: a function of the text |
// | TextPlan | the text's TextFacts, ParsedQuery, Analysis and, once asked for, AllowListHash, so that one lookup serves them all | the text (compared whole), the operation name, the schema's and the snapshot's generations | its own bytes plus the weights of what it holds | new settings or schema |
// | FilteredDocument | the document the access filter leaves, printed | the document filtered (its number), the snapshot's generation, the caller's role names in order | the document and the print | new settings or schema |
// | AccessOutcome | the access filter's errors, messages, edits of the variables (the names of the variables it deletes, or the variables it left where it read their values), and its FilteredDocument | as FilteredDocument; the variables as they came, only when the filter read their values (compared whole) | texts, variables | new settings or schema |
// | Observed | the deprecated-field extension of a document (none: nothing found) | the document (its number) | the text | new schema |
// | Validated | the naming rules' plan of checks for a document: the first violation its literals give, and before it, in walk order, the checks of variables' values (gql/query/query_validator CheckPlan); each use runs the plan's checks with its own values | the document (its number), the rules' generation; whether debug lines are written (a plan made without them does not serve while they are) | the plan: names, patterns, the error, the debug lines' texts | new rules |
// | QueryInput | the query-input text and its hash | the document's input shape, where the stored text's plan has one operation (ShapeOf: its print without the rewritten field arguments, the rewrite with its generated names, the generated variables' types and the non-null uses; compared whole, texts that differ only in the literals moved into variables share it; keyed by its hash, InputShapeKey, worked out once for the request) and the schema's generation, or the parsed document (its number) otherwise; the variables' shape: member names, kinds, items, no scalar values (compared whole) | the texts, the shapes | new schema |
// | QueryOutput | the analytics text of an outgoing query (literals moved into variables) | the printed query (compared whole; its hash, PrintKey, worked out once where the print is made) and the schema's generation | the texts | new schema |
// | QueryHash | the SHA-1 of a query-input text, for texts whose QueryInput was worked out anew (texts that differ only in their literals share their query input); looked up and kept by the post-processing workers, which write the hashes the request side leaves them | the query-input text (compared whole) | the text and the hash | nothing: a function of the text |
// | CallerToken | a caller's token decoded, its signature found to match the instance's secret (when it has one), from the token's second request on; its time claims are checked at every use | the token (compared whole, in constant time) and the secret's number | the token and its claims | nothing: a function of the token and the secret |
// | CallerIdentity | the profile, roles and role records that the settings read from a token's claims alone | the caller token (its number) and the snapshot's generation | the names | new settings |
// | CallerUserID | the user id that the settings read from a token's claims | the caller token (its number) and the snapshot's generation | the id | new settings |
// | RolePlan | the access filter's AccessOutcome (when it read no variable's value), the Observed and the Validated that the requests of one parsed document with one list of role names used, so that one lookup serves them all; each serves only where its own key parts match | the parsed document (its number), the snapshot's generation, the caller's role names in order, the rules' generation | its own bytes plus the weights of what it holds | new settings, schema or rules |
// | ShapeChecks | what the access filter, the deprecated-field observer and the naming rules make of every document of one input shape, for new texts (a document kept by its number is served by its RolePlan): that the filter, whose rules read no value, leaves the document whole with nothing to say (but its warnings of input types without a block, written again); the deprecated-field extension; the naming rules' plan with the literals the stored text's plan moves into variables named by their number, each checked by each use with its own document's value (and the variables' with the use's own). Kept from the second new text of the shape on; neither made nor used while debug lines are written | the document's input shape (QueryInput::ShapeOf, compared whole: texts that differ only in those literals share it; keyed by its hash, InputShapeKey, as QueryInput is), the schema's and the snapshot's generations, the caller's role names in order, the rules' generation | the shape, the names, the extension and the plan | new settings, schema or rules |
// | CallerPlan | the caller's CallerToken and, where the settings read them from its claims alone, its CallerIdentity and CallerUserID, so that one lookup serves them all | the token (compared whole, in constant time), the secret's number, the snapshot's generation | its own bytes plus the weights of what it holds | new settings |
//
// QueryCacheKeys.EachKeyPartDecidesWhichProductsAreReused
// (src/sidecar/query_cache_test.cc) changes each key part in turn (and
// QueryCacheKeys.EachKeyPartDecidesWhetherAShapesChecksServe for
// ShapeChecks);
// tests/engine_cache_diff compares every output byte with the cache on and off.
//
// A request's products are kept from the second request of its text on
// (Store::SeenBefore, asked with the text's key): a text sent once costs
// what it would without a cache, and the products of its second request
// are made and kept. Found facts of the text mean its products are looked
// up and kept. A caller's products are kept from its first request on.
//
// The access filter and the naming rules write debug lines as they walk:
// their products keep those lines (libs/log DebugEvents; the naming rules'
// plan keeps what its lines say, and writes those whose result depends on
// the values with the use's result) and write them again on every use, so
// debug lines change nothing about which products are used; a product
// kept while debug lines were off, or in another log format, does not
// match while they are on, and is replaced. ShapeChecks is the exception:
// it keeps no lines, so it is neither made nor used while debug lines are
// written (the steps then run themselves, with the same outcome). The
// caller's products keep the claims read for their debug lines, which are
// written again on every use.
//
// A token that cannot be decoded or whose signature does not match is
// never kept: it is decoded and checked anew on every request.
//
// Nothing else on the request path remembers anything across requests:
// storage a thread reuses from one request to the next (buffers, walkers'
// stacks) is scratch whose contents never decide what a later request does.
// One hint lives in a kept product and changes as it is used: the answer
// counting's plan (held by an Analysis) notes, per member of the request's
// key tree, which member came where its guess of the next one missed, and
// tries that one first next time. A guess is taken only when the member's
// name matches it exactly, so the hint changes how fast an answer is
// counted, never what is counted.
#ifndef QUORB_SIDECAR_CACHE_QUERY_CACHE_H_
#define QUORB_SIDECAR_CACHE_QUERY_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gql/access/access_filter/access_filter.h"
#include "gql/gqltypes/gql_error.h"
#include "gql/gqltypes/path.h"
#include "gql/query/query_analyzer/query_analyzer.h"
#include "gql/query/query_parser/query_parser.h"
#include "gql/query/query_validator/query_validator.h"
#include "libs/base/json_value.h"
#include "libs/jwtlib/jwtlib.h"
#include "libs/log/log.h"
#include "libs/pkgerrors/error.h"
#include "pkg/astnormalization/astnormalization.h"
#include "sidecar/cache/store.h"
#include "sidecar/contracts/service_info.h"

namespace quorb::sidecar::cache {

// The default budget of an instance's cache.
inline constexpr size_t kDefaultBytes = 64 * 1024 * 1024;

using QueryCache = Store;

// The product for `probe`: the one the cache keeps, or else the one
// `make()` returns (a std::shared_ptr<const P>; null when there is none),
// kept from then on (or the one another thread kept first). `keep` false:
// the request's products are neither looked up nor kept, and this is
// `make()`.
template <class P, class Make>
std::shared_ptr<const P> FindOrMake(QueryCache& cache, bool keep, const typename P::Probe& probe, Make&& make) {
  if (!keep || !cache.Enabled()) return make();
  const Key key = P::KeyOf(probe);
  if (std::shared_ptr<const P> found = cache.Find<P>(key, probe)) return found;
  std::shared_ptr<const P> made = make();
  if (made == nullptr) return made;
  return cache.Insert(key, probe, std::move(made));
}

// As above, the product kept from its first request on.
template <class P, class Make>
std::shared_ptr<const P> FindOrMake(QueryCache& cache, const typename P::Probe& probe, Make&& make) {
  return FindOrMake<P>(cache, true, probe, std::forward<Make>(make));
}

// A number for a product that others are keyed by: never given twice in
// the process.
uint64_t NewProductId();

// Facts of a query text alone, as the client sent it.
struct TextFacts {
  static constexpr Kind kKind = Kind::kText;
  struct Probe {
    std::string_view text;
  };
  static Key KeyOf(const Probe& p) { return KeyBuilder(kKind).Add(p.text).Done(); }
  bool Matches(const Probe& p) const { return p.text == text; }
  size_t Weight() const { return sizeof(*this) + own.capacity() + pruned.capacity(); }

  // The text. Facts that the cache keeps hold it in `own`; facts made for
  // one request alone view the text they were made of, which their maker
  // keeps unchanged for as long as it reads them (a large text is then not
  // held twice while its request is decided).
  std::string_view text;
  std::string own;
  // Argument values dropped (PruneArgumentValues), for a balanced text
  // answered as introspection only: other texts start the query input from
  // it only when their parse fails, and are pruned then.
  std::string pruned;
  bool balanced = false;       // brackets and strings closed
  bool introspection = false;  // answered as introspection
  uint64_t id = NewProductId();
};

// The printed query's part of a QueryOutput key: a hash of all its bytes,
// worked out once where a kept print is made (ParsedQuery, FilteredDocument)
// so that the workers' lookups of its query output do not hash it again.
inline Key PrintKey(std::string_view printed) { return KeyBuilder(Kind::kQueryOutput).Add(printed).Done(); }

// The operation the query parser makes of a text under a schema: the
// parser reads neither variables, operation name nor settings.
struct ParsedQuery {
  static constexpr Kind kKind = Kind::kParse;
  struct Probe {
    uint64_t text = 0;    // TextFacts::id
    uint64_t schema = 0;  // the schema record's generation
  };
  static Key KeyOf(const Probe& p) { return KeyBuilder(kKind).Add(p.text).Add(p.schema).Done(); }
  bool Matches(const Probe& p) const { return p.text == text && p.schema == schema; }
  size_t Weight() const;

  uint64_t text = 0;
  uint64_t schema = 0;
  gql::query::query_parser::SharedDocument document;  // never changed: an edit copies it first
  std::vector<gql::gqltypes::Path> pruned;            // fields pruned as undefined
  std::optional<std::string> printed;                 // the document printed; none when that failed
  Key print_key;                                      // PrintKey(*printed), when printed
  // What the stored text takes from the document and the print alone;
  // none when the print could not vouch for it.
  std::optional<pkg::astnormalization::ExtractionPlan> plan;
  uint64_t id = NewProductId();
};

// The measures of a parsed document for an operation name under a
// snapshot of the settings (its field tags) and its schema.
//
// The measures never read a field's arguments: documents that differ only
// in them measure alike. A document printed with its stored text's plan is
// keyed by its shape (ShapeOf), which every text differing from it only in
// the literals of field arguments shares; any other by its number.
struct Analysis {
  static constexpr Kind kKind = Kind::kAnalysis;
  struct Probe {
    uint64_t document = 0;   // ParsedQuery::id; 0 when keyed by `shape`
    std::string_view shape;  // ShapeOf the document; empty when keyed by `document`
    std::string_view operation_name;
    uint64_t snapshot = 0;  // the snapshot's generation
    // `shape` is ShapeWithoutAliases: the product serves documents of that
    // shape through its `positions`.
    bool without_aliases = false;
  };
  static Key KeyOf(const Probe& p) {
    return KeyBuilder(kKind)
        .Add(p.document)
        .Add(p.shape)
        .Add(p.operation_name)
        .Add(p.snapshot)
        .Add(uint64_t{p.without_aliases})
        .Done();
  }
  bool Matches(const Probe& p) const {
    return p.document == document && p.snapshot == snapshot && p.without_aliases == without_aliases &&
           p.operation_name == operation_name && p.shape == shape;
  }
  size_t Weight() const {
    return sizeof(*this) + shape.capacity() + operation_name.capacity() + (output ? output->RetainedBytes() : 0) +
           (positions ? positions->RetainedBytes() : 0);
  }
  // The shape of a document into `out`: its print (`printed`, made with
  // `plan`) without the stretches where the stored text's rewrite differs
  // from it (field arguments, and blanks next to them), each stretch kept
  // with its length before it. Two documents of one shape differ at most
  // in those arguments: their prints match outside them, and the plan
  // vouches that a print reads back as its document.
  static void ShapeOf(std::string_view printed, const pkg::astnormalization::ExtractionPlan& plan, std::string& out);
  // The same without the stretches of the aliases either: documents of
  // one such shape differ at most in those arguments and in the names of
  // their aliases (where a field has one stays in the shape), so their
  // measures are the same but for the alias-keyed map of positions
  // (query_analyzer::AnalyzeAliasesOf). False where the plan's stretches
  // overlap (never, for a plan the print walk made): no shape then.
  static bool ShapeWithoutAliases(std::string_view printed, const pkg::astnormalization::ExtractionPlan& plan,
                                  std::string& out);

  uint64_t document = 0;
  std::string shape;
  std::string operation_name;
  uint64_t snapshot = 0;
  bool without_aliases = false;
  gql::query::query_analyzer::PooledOutput output;  // shared with the records that use it
  // With `without_aliases`: what the map of positions of a document of the
  // shape is made from, apart from its aliases.
  std::shared_ptr<const gql::query::query_analyzer::PositionsWithoutAliases> positions;
};


// The allow-list hash of a text (gql/access/query_hash), or the error that
// says why it has none, with the text and the error's text prepared for
// the line that logs the error.
struct AllowListHash {
  static constexpr Kind kKind = Kind::kAllowHash;
  struct Probe {
    uint64_t text = 0;  // TextFacts::id
  };
  static Key KeyOf(const Probe& p) { return KeyBuilder(kKind).Add(p.text).Done(); }
  bool Matches(const Probe& p) const { return p.text == text; }
  size_t Weight() const;

  uint64_t text = 0;
  // An operation uses a fragment: the text has no hash, seen from its
  // tokens alone, and `hash` is not worked out.
  bool fragments = false;
  Expected<std::string> hash;
  // The texts of the line that logs why the hash failed; none when it did
  // not (most texts: nothing is prepared for them).
  struct Failure {
    libs::log::PreparedText logged;  // the text
    libs::log::PreparedText error;   // the error's text
    size_t prepared_bytes = 0;       // what the two keep
  };
  std::unique_ptr<const Failure> failure;
};

// The document the access filter leaves of a document under a caller's
// rules (those of the caller's role names under one snapshot). It never
// depends on the variables, which the filter may read for its errors and
// its edits of the variables only.
struct FilteredDocument {
  static constexpr Kind kKind = Kind::kFiltered;
  struct Probe {
    uint64_t document = 0;  // the number of the document filtered
    uint64_t snapshot = 0;  // the snapshot's generation
    std::span<const std::string> roles;
  };
  static Key KeyOf(const Probe& p);
  bool Matches(const Probe& p) const;
  size_t Weight() const;

  uint64_t document = 0;
  uint64_t snapshot = 0;
  std::vector<std::string> roles;
  gql::query::query_parser::SharedDocument filtered;  // never changed: an edit copies it first
  // `filtered` printed; none when that failed, or, for a document made for
  // one request alone and left unedited, where that request's parse holds
  // the print.
  std::optional<std::string> printed;
  Key print_key;                                      // PrintKey(*printed), when printed
  uint64_t id = NewProductId();                       // the number of `filtered`
};

// What else the access filter made of a request: its errors and its edits
// of the variables. The filter reads the variables' values only under
// input blocks; otherwise all it does to them is delete the members of
// the variable definitions it removes, by name, which each use does again
// to its own variables: such an outcome serves any variables.
struct AccessOutcome {
  static constexpr Kind kKind = Kind::kAccess;
  struct Probe {
    FilteredDocument::Probe filtering;
    const std::optional<libs::base::JsonValue>* variables = nullptr;  // as the request came
  };
  static Key KeyOf(const Probe& p) { return KeyBuilder(kKind).Add(FilteredDocument::KeyOf(p.filtering)).Done(); }
  bool Matches(const Probe& p) const {
    return document->Matches(p.filtering) && (!read_variables || libs::base::SameVariables(before, *p.variables)) &&
           Replayable();
  }
  size_t Weight() const;

  // An outcome made for one request alone (never kept) may hold its
  // document in its own storage: the pointer then shares no count, and the
  // document lives as long as the outcome does.
  std::shared_ptr<const FilteredDocument> document;
  bool read_variables = false;                    // the filter read the variables' values
  std::optional<libs::base::JsonValue> before;    // the variables as they came, when read
  std::optional<libs::base::JsonValue> after;     // the variables the filter left, when read and changed
  std::vector<std::string> removed_variables;     // deleted from each use's variables, when not read
  std::vector<gql::access::access_filter::MissingInputType> missing_input_types;  // logged again on each use
  std::vector<gql::gqltypes::ConstErrorRef> errors;  // recorded in this order
  std::vector<std::string> messages;              // the first errors' texts, for the debug line
  int64_t operations_pruned = 0;
  libs::log::DebugEvents debug;  // the filter's debug lines, written again on each use

  // Whether the filter's lines can be written again as the filter would
  // write them now: its debug lines and its missing input types (a warning
  // written again on each use) are both written in order only when one of
  // them is empty.
  bool Replayable() const {
    return debug.Replayable() && (debug.Empty() || missing_input_types.empty() ||
                                  !libs::log::Enabled(libs::log::Level::kDebug));
  }
};

// The deprecated-field extension the observer writes for a document.
struct Observed {
  static constexpr Kind kKind = Kind::kObserved;
  struct Probe {
    uint64_t document = 0;
  };
  static Key KeyOf(const Probe& p) { return KeyBuilder(kKind).Add(p.document).Done(); }
  bool Matches(const Probe& p) const { return p.document == document; }
  size_t Weight() const { return sizeof(*this) + (json ? json->capacity() : 0); }

  uint64_t document = 0;
  std::optional<std::string> json;  // none: nothing deprecated found
};

// The naming rules' checks of a document: what their walk leaves to the
// variables' values, run by each use with its own.
struct Validated {
  static constexpr Kind kKind = Kind::kValidated;
  struct Probe {
    uint64_t document = 0;
    uint64_t rules = 0;  // the rules' generation
  };
  static Key KeyOf(const Probe& p) { return KeyBuilder(kKind).Add(p.document).Add(p.rules).Done(); }
  bool Matches(const Probe& p) const {
    return p.document == document && p.rules == rules &&
           (plan->HasLines() || !libs::log::Enabled(libs::log::Level::kDebug));
  }
  size_t Weight() const { return sizeof(*this) + sizeof(*plan) + plan->Bytes(); }

  uint64_t document = 0;
  uint64_t rules = 0;
  std::shared_ptr<const gql::query::query_validator::CheckPlan> plan;  // never null
};

// The query-input text of a parsed document with the request's variables
// (gql/query/query_sanitizer: literals moved into variables) and its hash.
// The extraction reads the variables' shape, never their scalar values:
// which members an object has (in order), which kind each value is, the
// items of an array; list coercion, moved defaults and injected input-field
// defaults decide by those alone, and so does whether it runs through. Only
// outcomes that ran through are kept.
//
// With one operation, nothing reads the values of the literals moved into
// variables: the text is the print with the plan's rewrite of the field
// arguments, and a head that the print's own head, the generated
// variables' types and the variables' shape decide. A document printed
// with a plan of one operation is keyed by ShapeOf, which every text
// differing from it only in those literals shares; any other by its
// number. With several operations a later head reads the values of an
// earlier one's literals (their kinds decide list coercion and moved
// defaults): those stay keyed by their number.
// The length of a query hash: the SHA-1 of a text as hexadecimal digits
// (sidecar's queryHash).
inline constexpr size_t kQueryHashDigits = 40;

// The hash of an input shape (QueryInput::ShapeOf), worked out once for a
// request: the keys of the products kept by the shape hold it in place of
// the shape's bytes, which their Matches compare.
inline Key InputShapeKey(std::string_view input_shape) {
  return KeyBuilder(Kind::kQueryInput).Add(input_shape).Done();
}

struct QueryInput {
  static constexpr Kind kKind = Kind::kQueryInput;
  struct Probe {
    uint64_t document = 0;           // ParsedQuery::id; 0 when keyed by `input_shape`
    std::string_view input_shape;    // ShapeOf the document; empty when keyed by `document`
    uint64_t schema = 0;             // the schema's generation, when keyed by `input_shape`
    std::string_view shape;          // VariablesShape
    Key input_shape_key;             // InputShapeKey(input_shape), when keyed by it
  };
  static Key KeyOf(const Probe& p) {
    return KeyBuilder(kKind).Add(p.document).Add(p.input_shape_key).Add(p.schema).Add(p.shape).Done();
  }
  bool Matches(const Probe& p) const {
    return p.document == document && p.schema == schema && p.shape == shape && p.input_shape == input_shape;
  }
  size_t Weight() const {
    return sizeof(*this) + input_shape.capacity() + shape.capacity() + input.capacity() + hash.capacity();
  }
  // The least weight of the product of `input` under those shapes: a store
  // that does not admit it keeps none.
  static size_t WeightOf(std::string_view input_shape, std::string_view shape, std::string_view input) {
    return sizeof(QueryInput) + input_shape.size() + shape.size() + input.size() + kQueryHashDigits;
  }
  // Whether a document printed with `plan` is keyed by its shape: its
  // plan has one operation.
  static bool Shaped(const pkg::astnormalization::ExtractionPlan& plan) {
    return plan.operations.size() == 1 && !plan.render_values;
  }
  // The input shape of a Shaped document into `out`: its Analysis shape
  // (the print without the plan's edit stretches, each kept stretch with
  // its length), then each edit's rewrite with its length and its
  // generated names (their places, letters and lengths), the generated
  // variables' schema types, letters and lengths, and the names of the
  // variables that non-null places use. Two documents of one input shape
  // give one query-input text for one shape of the variables.
  static void ShapeOf(std::string_view printed, const pkg::astnormalization::ExtractionPlan& plan, std::string& out);
  // The same from the document's Analysis shape (Analysis::ShapeOf of its
  // print and `plan`), worked out already.
  static void ShapeAfter(std::string_view analysis_shape, const pkg::astnormalization::ExtractionPlan& plan,
                         std::string& out);

  uint64_t document = 0;
  std::string input_shape;
  uint64_t schema = 0;
  std::string shape;
  std::string input;
  std::string hash;

 private:
  // The input shape past the Analysis shape, appended to `out`.
  static void AppendTail(const pkg::astnormalization::ExtractionPlan& plan, std::string& out);
};

// The analytics row's QueryHash of a query-input text. Texts that differ
// only in the values of their literals give one query input, whose hash
// the worker that writes the row of a request that worked the input out
// anew (a new text) finds here.
struct QueryHash {
  static constexpr Kind kKind = Kind::kQueryHash;
  struct Probe {
    std::string_view input;
  };
  static Key KeyOf(const Probe& p) { return KeyBuilder(kKind).Add(p.input).Done(); }
  bool Matches(const Probe& p) const { return p.input == input; }
  size_t Weight() const { return sizeof(*this) + input.capacity() + hash.capacity(); }
  // The least weight of the product of `input`: a store that does not
  // admit it keeps none.
  static size_t WeightOf(std::string_view input) { return sizeof(QueryHash) + input.size() + kQueryHashDigits; }

  std::string input;
  std::string hash;
};

// What the requests of one text share for one operation name under one
// schema and one snapshot of the settings, found with one lookup: the
// text's facts, its parse and the measures (when kept), and the allow-list
// hash once a caller's allow-list asked for it. Each is the very product
// its own row keeps for these key parts, held here, so a request the plan
// serves looks none of them up. Kept once a request of the text has found
// or made and kept its parse; a plan without the allow-list hash is
// replaced by one with it by the first request that needs the hash.
struct TextPlan {
  static constexpr Kind kKind = Kind::kPlan;
  // Every request of it holds it: counted per lock stripe (store.h).
  static constexpr bool kCountedPerStripe = true;
  struct Probe {
    Key text;  // TextFacts::KeyOf the query text
    std::string_view query;
    std::string_view operation_name;
    uint64_t schema = 0;    // the schema record's generation
    uint64_t snapshot = 0;  // the snapshot's generation
  };
  static Key KeyOf(const Probe& p) {
    return KeyBuilder(kKind).Add(p.text).Add(p.operation_name).Add(p.schema).Add(p.snapshot).Done();
  }
  bool Matches(const Probe& p) const {
    return p.schema == parsed->schema && p.snapshot == snapshot && p.operation_name == operation_name &&
           p.query == text->text;
  }
  // Its own bytes, and what it holds counted again: the products it holds
  // stay alive while it does, whether or not the store still holds them.
  size_t Weight() const {
    return WeightOf(*text, *parsed, analysis.get(), allow_hash.get(), operation_name.capacity());
  }
  // The weight of a plan of these products, before one is made: a plan
  // heavier than the store admits is not made.
  static size_t WeightOf(const TextFacts& text, const ParsedQuery& parsed, const Analysis* analysis,
                         const AllowListHash* allow_hash, size_t operation_name_bytes);

  Key key;  // its own key, for the plan that replaces it
  std::shared_ptr<const TextFacts> text;      // never null
  std::shared_ptr<const ParsedQuery> parsed;  // never null
  std::string operation_name;
  uint64_t snapshot = 0;
  std::shared_ptr<const Analysis> analysis;         // none: not kept, each request measures
  std::shared_ptr<const AllowListHash> allow_hash;  // none: no request needed it yet
};

// What the requests of one parsed document with one list of role names
// share under one snapshot and one generation of the naming rules, found
// with one lookup: the access filter's outcome (when the filter ran and read
// no variable's value), the deprecated-field extension and the naming
// rules' plan of the document the filter left. Each is the very product
// its own row keeps, and serves a request only where that row's Matches
// holds for it (the document the request has then, its variables, whether
// debug lines are written); otherwise the step looks it up on its own.
// Made by the naming rules' step of a request that found none, from the
// products that request used.
struct RolePlan {
  static constexpr Kind kKind = Kind::kRolePlan;
  // Every request of it holds it: counted per lock stripe (store.h).
  static constexpr bool kCountedPerStripe = true;
  struct Probe {
    uint64_t document = 0;  // ParsedQuery::id
    uint64_t snapshot = 0;  // the snapshot's generation
    std::span<const std::string> roles;
    uint64_t rules = 0;  // the rules' generation; 0: none
  };
  static Key KeyOf(const Probe& p);
  bool Matches(const Probe& p) const;
  size_t Weight() const;

  uint64_t document = 0;
  uint64_t snapshot = 0;
  std::vector<std::string> roles;
  uint64_t rules = 0;
  // None: not made for these roles (the filter did not run or read values).
  std::shared_ptr<const AccessOutcome> access;
  std::shared_ptr<const Observed> observed;    // none: not asked for
  std::shared_ptr<const Validated> validated;  // none: not kept
};

// What the access filter, the deprecated-field observer and the naming
// rules make of every document of one input shape (QueryInput::ShapeOf) for
// one list of role names under one schema, one snapshot and one generation
// of the rules. Documents of one input shape differ only in the literals
// the stored text's plan moves into variables (ExtractionPlan::generated),
// and none of the three reads those values but the naming rules: the
// filter without input blocks reads no argument's value, the observer reads
// fields alone. The naming rules' plan names those literals by their number
// in the plan, and each use checks its own document's values. Serves only
// requests whose document no product is kept by (a new text), and only
// while debug lines are not written (no product keeps the lines here). Each
// part is set by the request that made the product where its step ran;
// left out otherwise.
struct ShapeChecks {
  static constexpr Kind kKind = Kind::kShapeChecks;
  struct Probe {
    std::string_view input_shape;  // QueryInput::ShapeOf the document
    Key input_shape_key;           // InputShapeKey(input_shape)
    uint64_t schema = 0;           // the schema record's generation
    uint64_t snapshot = 0;         // the snapshot's generation
    std::span<const std::string> roles;
    uint64_t rules = 0;  // the rules' generation; 0: none
  };
  static Key KeyOf(const Probe& p);
  bool Matches(const Probe& p) const;
  size_t Weight() const;

  std::string input_shape;
  uint64_t schema = 0;
  uint64_t snapshot = 0;
  std::vector<std::string> roles;
  uint64_t rules = 0;
  // The access filter ran on a document of the shape, with rules that read
  // no value, and left it whole: no field, argument or variable removed, no
  // error, no message; the warnings it wrote of argument rules naming input
  // types without a block, written again on each use.
  bool filtered_whole = false;
  std::vector<gql::access::access_filter::MissingInputType> missing_input_types;
  // The observer ran: `observed` is its extension (none: nothing found).
  bool observed_known = false;
  std::optional<std::string> observed;
  // Made with the literals named (CheckPlan::Literals of them); none: not
  // kept.
  std::shared_ptr<const gql::query::query_validator::CheckPlan> plan;
};

// Writes the shape of `variables` into `out` (replacing what it held): the
// kinds of its values, the names of its objects' members and the items of
// its arrays, without a scalar's value. False when the value nests deeper
// than a shape is written for, or its shape would be longer than `limit`
// bytes (writing stops soon after).
bool VariablesShape(const std::optional<libs::base::JsonValue>& variables, std::string& out,
                    size_t limit = SIZE_MAX);

// The analytics text of a printed outgoing query under a schema
// (gql/query/query_sanitizer: literals moved into variables), worked out by
// the post-processing workers.
struct QueryOutput {
  static constexpr Kind kKind = Kind::kQueryOutput;
  struct Probe {
    std::string_view printed;
    Key print;            // PrintKey(printed)
    uint64_t schema = 0;  // the schema record's generation
  };
  static Key KeyOf(const Probe& p) { return KeyBuilder(kKind).Add(p.print).Add(p.schema).Done(); }
  bool Matches(const Probe& p) const { return p.schema == schema && p.printed == printed; }
  size_t Weight() const { return sizeof(*this) + printed.capacity() + output.capacity(); }

  std::string printed;
  uint64_t schema = 0;
  std::string output;
};

// A caller's token, decoded, and with the instance's secret (when it has
// one) its signature found to match. The time claims are not part of it:
// they are checked at every use.
struct CallerToken {
  static constexpr Kind kKind = Kind::kCaller;
  struct Probe {
    std::string_view token;
    uint64_t secret = 0;  // the number of the secret checked; 0: none, nothing checked
  };
  static Key KeyOf(const Probe& p) { return KeyBuilder(kKind).Add(p.token).Add(p.secret).Done(); }
  bool Matches(const Probe& p) const { return p.secret == secret && token.Is(p.token); }
  size_t Weight() const { return sizeof(*this) + token.RetainedBytes(); }

  libs::jwtlib::ParsedToken token;
  uint64_t secret = 0;
  uint64_t id = NewProductId();
};

// A claim of the caller's token that a product was read from, with what
// was found, for the debug line each use writes.
struct ClaimRead {
  std::vector<std::string> path;
  libs::jwtlib::ClaimValue value;
};

// The profile and roles the settings of one snapshot read from a caller
// token's claims (or fall back to when the claims name none).
struct CallerIdentity {
  static constexpr Kind kKind = Kind::kIdentity;
  struct Probe {
    uint64_t caller = 0;    // CallerToken::id
    uint64_t snapshot = 0;  // the snapshot's generation
  };
  static Key KeyOf(const Probe& p) { return KeyBuilder(kKind).Add(p.caller).Add(p.snapshot).Done(); }
  bool Matches(const Probe& p) const { return p.caller == caller && p.snapshot == snapshot; }
  size_t Weight() const;

  uint64_t caller = 0;
  uint64_t snapshot = 0;
  // Into the snapshot of that generation, which every record served this
  // product pins.
  const contracts::Profile* profile = nullptr;
  std::vector<std::string> role_names;
  std::vector<const contracts::AccessRoleInfo*> roles;
  Error not_found;  // a profile or role the snapshot does not define
  std::vector<ClaimRead> reads;
};

// The user id the settings of one snapshot read from a caller token's
// claims.
struct CallerUserID {
  static constexpr Kind kKind = Kind::kUserID;
  using Probe = CallerIdentity::Probe;
  static Key KeyOf(const Probe& p) { return KeyBuilder(kKind).Add(p.caller).Add(p.snapshot).Done(); }
  bool Matches(const Probe& p) const { return p.caller == caller && p.snapshot == snapshot; }
  size_t Weight() const;

  uint64_t caller = 0;
  uint64_t snapshot = 0;
  std::string user_id;
  ClaimRead read;
};

// What a caller's requests share under one secret and one snapshot of the
// settings, found with one lookup: its token, and its identity and user id
// where the snapshot's settings read them from the token's claims alone.
// Each is the very product its own row keeps for these key parts. Made by
// the first request of a kept token that found or made and kept them all;
// the record holds it for the request (RequestData::callerPlan) and reads
// the token from it. The time claims are checked at every use.
struct CallerPlan {
  static constexpr Kind kKind = Kind::kCallerPlan;
  // Every request of it holds it: counted per lock stripe (store.h).
  static constexpr bool kCountedPerStripe = true;
  struct Probe {
    std::string_view token;
    uint64_t secret = 0;    // as CallerToken's
    uint64_t snapshot = 0;  // the snapshot's generation
  };
  static Key KeyOf(const Probe& p) { return KeyBuilder(kKind).Add(p.token).Add(p.secret).Add(p.snapshot).Done(); }
  bool Matches(const Probe& p) const {
    return p.secret == token->secret && p.snapshot == snapshot && token->token.Is(p.token);
  }
  // Its own bytes, and what it holds counted again (as TextPlan's).
  size_t Weight() const {
    return sizeof(*this) + token->Weight() + (identity ? identity->Weight() : 0) + (user_id ? user_id->Weight() : 0);
  }

  std::shared_ptr<const CallerToken> token;  // never null
  uint64_t snapshot = 0;
  // None: the settings do not read it from the claims alone, and each
  // request works it out.
  std::shared_ptr<const CallerIdentity> identity;
  std::shared_ptr<const CallerUserID> user_id;
};

}  // namespace quorb::sidecar::cache

#endif  // QUORB_SIDECAR_CACHE_QUERY_CACHE_H_
