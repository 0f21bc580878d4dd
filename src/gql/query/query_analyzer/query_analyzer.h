// Measures of one operation of a parsed query document.
//
// `AnalyzeRequest` measures the operation a request runs against the keyed
// schema document: name, type and root type, depth (root fields at level 1,
// inline fragments adding no level), height (fields measured, `__typename`
// included), directives and aliases on fields, root selections of queries
// and mutations, how often each type and each name path ("query.user.id")
// occurs, the tags of fields (the directives applied to their schema
// definitions and the settings' field tags), and for every response
// position, keyed by its alias path ("data.me.id"), the type of value found
// there.
//
// The document is the query pipeline's output: spreads are inlined (a
// spread left over is an internal error), and selection sets shared between
// places are measured in each place. A field inside an inline fragment is
// looked up on the fragment's type condition. Problems go into the report as
// internal errors; the output is complete as far as measuring went. A
// schema without the operation's root type raises
// `schema_parser::FieldLookupError` as soon as a field is measured.
//
// Nesting is followed with an explicit stack, so deep documents are safe on
// small host stacks. Counts saturate at the int32 maximum.
//
// The output's maps are `TextMap`s (text_map.h): read like `std::map`s in
// key order, filled without allocating when an output is reused. Each call
// reuses the calling thread's working state, and `PooledOutput` keeps
// outputs for reuse, so a request measured on a warm thread allocates
// nothing for its measures.
//
// Threads: each call has its own output; the documents and the settings are
// only read.
#ifndef QUORB_GQL_QUERY_QUERY_ANALYZER_QUERY_ANALYZER_H_
#define QUORB_GQL_QUERY_QUERY_ANALYZER_QUERY_ANALYZER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gql/query/query_analyzer/text_map.h"
#include "pkg/ast/document.h"
#include "pkg/operationreport/report.h"

// Read through references and pointers only here; callers include their
// headers.
namespace quorb::config_service {
struct Config;
}  // namespace quorb::config_service
namespace quorb::gql::schema::schema_ast {
struct SchemaDocument;
class SchemaLookup;
}  // namespace quorb::gql::schema::schema_ast

namespace quorb::gql::query::query_analyzer {

// What stands at one response position. In an output's `PathTypeMap` the
// texts are kept in the map's store (`TextMap::Keep`), valid as long as the
// map holds the entry.
struct typeInfo {
  std::string_view TypeName;        // the named type of the field's definition; the root type for "data"
  std::string_view FieldName;       // the field's name; empty for "data"
  std::string_view ParentTypeName;  // the type the field was looked up on; empty for "data"
  std::string_view TypePath;        // the name path text; the operation type text for "data"
  bool IsScalar = false;            // the field has no selection set
  friend bool operator==(const typeInfo&, const typeInfo&) = default;
};

// As a `TextMap` value: a new key's value is empty; its texts live in the
// map's store, and a copy keeps them again in the copy's store.
void ResetValue(typeInfo& info);
size_t ValueBytes(const typeInfo& info);
void KeepTexts(typeInfo& info, TextStore& store);

namespace internal {

class CountPlan;

// The table by which the response analysis counts against an output's
// `PathTypeMap` (response_analyzer.cc): made when first needed after the
// map changed, and kept with the output, so that an output shared by many
// requests (clients send the same operations again and again) has it made
// once. A copy starts without one.
//
// Threads: as for the output's maps, any number of threads may count
// against an output that nobody changes; the first of them makes the table,
// under a lock.
class CountPlanSlot {
 public:
  CountPlanSlot();
  CountPlanSlot(const CountPlanSlot&);
  CountPlanSlot& operator=(const CountPlanSlot&);
  ~CountPlanSlot();

  // The table for `paths` as the map is now.
  const CountPlan& For(const TextMap<typeInfo>& paths) const;
  // Heap bytes the table keeps.
  size_t RetainedBytes() const;

 private:
  mutable std::unique_ptr<CountPlan> plan_;
  mutable std::atomic<uint64_t> made_for_{0};  // the map's Changes() + 1 it was made for; 0: none
};

// One write of an output's `PathTypeMap` that the measuring left for later
// (see `DeferredPathTypes`). Texts are ranges of the record's `text`. A
// document holds one a field: 32 bytes, the rare texts of types the schema
// lookup does not number kept in the text with their length
// (`RecordNamedText`) rather than as ranges in every record.
struct PendingPosition {
  // The alias path: with `parent` set, only its last name (the key is the
  // parent's key, "." and this name); else the whole path. With
  // `key_in_path`, that name is the field's name, read from the tail of
  // the name path's key instead.
  uint32_t key_at = 0;
  uint32_t key_len = 0;
  // The name path: the entry of that insertion index in the output's
  // `PathCounts` (unused for "data").
  uint32_t name_path = 0;
  // The type and the enclosing type: the lookup's number for each (>= 0),
  // or a named text's reference (< 0, `NamedText`). For "data": the root
  // type's name, and as `parent_type` the operation type's text (its name
  // path).
  int32_t type = -1;
  int32_t parent_type = -1;
  uint32_t field_len = 0;  // the field's name: the name path's tail
  // The write before whose key is this key up to its last ".", if any.
  int32_t parent = -1;
  bool data = false;       // the operation's own position
  bool is_scalar = false;
  bool key_in_path = false;
};
static_assert(sizeof(PendingPosition) == 32);

// `name` appended to `text` after its length (four bytes): the reference
// NamedText reads it by, below 0. A text that has grown past 2 GiB cannot
// take more (std::length_error).
int32_t RecordNamedText(std::string& text, std::string_view name);
// The name that RecordNamedText appended to `text` with reference `ref`.
std::string_view NamedText(std::string_view text, int32_t ref);

// What the measuring recorded, instead of writing them, for the positions
// of an output's `PathTypeMap` (AnalyzeRequest's `defer_path_types`): each
// write in the order the measuring would have made it, so that the map made
// from them later is the one it would have made, entry for entry and byte
// for byte. Copies and moves carry what is pending.
class DeferredPathTypes {
 public:
  DeferredPathTypes() = default;
  DeferredPathTypes(const DeferredPathTypes& o) { *this = o; }
  DeferredPathTypes& operator=(const DeferredPathTypes& o);
  DeferredPathTypes(DeferredPathTypes&& o) noexcept { *this = std::move(o); }
  DeferredPathTypes& operator=(DeferredPathTypes&& o) noexcept;

  bool Pending() const { return pending_.load(std::memory_order_acquire); }
  // Set once the writes are recorded; cleared once they are made (release:
  // the map is written before).
  void SetPending(bool pending) const { pending_.store(pending, std::memory_order_release); }
  // Forgets what is pending, keeping the storage.
  void Clear();
  size_t RetainedBytes() const;

  std::vector<PendingPosition> positions;
  std::string text;
  // The document's field count: the map gets the room the measuring would
  // have reserved for it.
  size_t fields = 0;
  // The schema's lookup the type numbers are of, held until the map is made.
  std::shared_ptr<const schema::schema_ast::SchemaLookup> lookup;

 private:
  mutable std::atomic<bool> pending_{false};
};

}  // namespace internal

// What an output's `PathTypeMap` is made from apart from the aliases of
// the document measured: the writes the measuring left for later (see
// `AnalyzeAliasesOf`). Immutable once made; any number of threads may read
// it.
class PositionsWithoutAliases {
 public:
  size_t RetainedBytes() const {
    return sizeof(*this) + positions_.capacity() * sizeof(internal::PendingPosition) + text_.capacity();
  }

 private:
  friend class PositionsRecorder;
  std::vector<internal::PendingPosition> positions_;
  std::string text_;
};

// The aliases of a document in its order, `count` of them: the i-th is
// `at(context, i)`, read as long as the call it is given to runs.
struct DocumentAliases {
  size_t count = 0;
  std::string_view (*at)(const void* context, size_t i) = nullptr;
  const void* context = nullptr;
};

struct RequestVisitorOutput {
  std::string OperationName;
  std::string OperationTypeName;  // the schema's root type name; "unknown" when none
  std::string OperationType;      // "query", "mutation", "subscription"; empty otherwise
  int32_t DirectiveCount = 0;
  int32_t Depth = 0;
  int32_t Height = 0;
  TextMap<int32_t> TypeCounts;
  TextMap<int32_t> PathCounts;
  int32_t RootLevelQueries = 0;
  int32_t RootLevelMutations = 0;
  int32_t AliasesCount = 0;
  TextMap<TextList> Tags;
  // Read through `PathTypes()`: a measuring that left it for later
  // (AnalyzeRequest's `defer_path_types`) leaves it empty until then.
  TextMap<typeInfo> PathTypeMap;
  // Kept by the response analysis.
  internal::CountPlanSlot CountPlan;
  // The writes of `PathTypeMap` left for later, if any.
  internal::DeferredPathTypes DeferredTypes;

  // `PathTypeMap`, made first if the measuring left it for later. Making it
  // is the one change a const output undergoes: any number of threads may
  // call this at once (the first makes it, under a lock), but not while a
  // thread copies or changes the output.
  const TextMap<typeInfo>& PathTypes() const;

  // Back to the values of a new output, keeping the storage.
  void Reset();
  // Whether the storage kept is small enough to keep idle in a pool (a
  // huge query's is not).
  bool Reusable() const;
  // Heap bytes the output keeps (what a pool weighs it by).
  size_t RetainedBytes() const;
};

namespace internal {

// A pooled output with the number of slots holding it. The count starts a
// line of its own: once the output is shared, every record that takes or
// lets go of it writes the count, while the output's own last fields (the
// deferred map's state, read by every PathTypes call) are only read.
struct HeldOutput {
  RequestVisitorOutput out;
  alignas(64) std::atomic<uint32_t> holders{0};
  bool Reusable() const { return out.Reusable(); }
  size_t RetainedBytes() const { return out.RetainedBytes() + sizeof(holders); }
};

}  // namespace internal

// An output that may be absent (as `std::optional`), whose storage comes
// from a process-wide pool of outputs and goes back to it when the last
// slot holding it is emptied or destroyed, on any thread. Copies are deep;
// `Share` makes another slot holding the same output.
//
// An output is written only through the reference `emplace` returns, and
// only until it is first shared: from then on it is read-only for every
// slot holding it, and any number of threads may read it at once (its maps
// put their keys in order under a lock when first iterated). `emplace` on a slot whose output is shared leaves that output to
// the other slots and takes a new one.
class PooledOutput {
 public:
  PooledOutput() = default;
  PooledOutput(const PooledOutput& o);
  PooledOutput& operator=(const PooledOutput& o);
  PooledOutput(PooledOutput&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PooledOutput& operator=(PooledOutput&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  PooledOutput& operator=(RequestVisitorOutput&& value);
  ~PooledOutput() { reset(); }

  // A new (reset) output in the slot, replacing any held.
  RequestVisitorOutput& emplace();
  void reset();
  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  const RequestVisitorOutput& operator*() const { return p_->out; }
  const RequestVisitorOutput* operator->() const { return &p_->out; }

  // Another slot holding this slot's output (empty when this one is).
  PooledOutput Share() const;
  // Moves the output into storage sized to what it holds (the pool's may
  // have grown for a larger output before), for an output about to be kept
  // long: the values stay the same. Nothing when another slot holds it too.
  void Fit();

 private:
  internal::HeldOutput* p_ = nullptr;
};

// Measures the operation of `operation` that the request runs: the only
// one when there is exactly one, else each named `operation_name`.
// `settings` may be null; a null report makes a report of the call's own.
RequestVisitorOutput AnalyzeRequest(std::string_view operation_name, const pkg::ast::Document& operation,
                                    const schema::schema_ast::SchemaDocument& schema,
                                    const config_service::Config* settings, pkg::operationreport::Report* report);

// The same into `out`, which is reset first (its storage reused). With
// `defer_path_types`, the `PathTypeMap` is not written now: what it needs
// is recorded (not the documents: the schema's lookup is held) and the map
// is made on first need through `PathTypes()`, on whichever thread that is,
// as it would have been made now. Everything else, problems and raised
// errors included, is as without it. A schema document without a lookup of
// its own gets its map at once.
void AnalyzeRequest(std::string_view operation_name, const pkg::ast::Document& operation,
                    const schema::schema_ast::SchemaDocument& schema, const config_service::Config* settings,
                    pkg::operationreport::Report* report, RequestVisitorOutput& out, bool defer_path_types = false);

// As above with `defer_path_types`, also recording into `positions` what
// the map's writes need apart from the document's aliases, for
// `AnalyzeAliasesOf`. Where the writes are not left for later (a schema
// document without a lookup of its own) or a problem was reported, nothing
// is recorded (`positions` left empty) and the result is false.
bool AnalyzeRequest(std::string_view operation_name, const pkg::ast::Document& operation,
                    const schema::schema_ast::SchemaDocument& schema, const config_service::Config* settings,
                    pkg::operationreport::Report* report, RequestVisitorOutput& out,
                    PositionsWithoutAliases& positions);

// Into `out` (reset first), what `AnalyzeRequest` with `defer_path_types`
// gives for `operation`, taken from `measured` and `positions`, which a
// measuring of another document recorded (the overload above) under the
// same schema document and settings. The documents must differ at most in
// the names of their aliases and in what the measuring never reads (field
// arguments): the measures are then the same, and only the keys of
// `PathTypeMap` differ, which are read from `operation`'s own aliases
// along the measuring's walk. False (`out` then reset) where the walk does
// not meet the writes `positions` recorded (fields but "__typename", which
// has none) or the schema document has no lookup of its own: the caller
// measures instead. With `holder`, which keeps `measured` alive (and
// `measured` read-only: an output already shared), `out`'s maps of counts
// and tags read `measured`'s (`TextMap::View`) instead of copies of them.
// With `aliases`, every alias of `operation` in its order (all of its
// operations'), the keys are taken from them where they match the writes
// one for one, without walking `operation`; that walk is only then also
// the check that `operation` differs from the measured document at most in
// its aliases: the caller knows it does (their prints' shapes without the
// aliases' names are the same).
bool AnalyzeAliasesOf(const RequestVisitorOutput& measured, const PositionsWithoutAliases& positions,
                      std::string_view operation_name, const pkg::ast::Document& operation,
                      const schema::schema_ast::SchemaDocument& schema, RequestVisitorOutput& out,
                      const std::shared_ptr<const void>& holder = nullptr,
                      const DocumentAliases* aliases = nullptr);

}  // namespace quorb::gql::query::query_analyzer

#endif  // QUORB_GQL_QUERY_QUERY_ANALYZER_QUERY_ANALYZER_H_
