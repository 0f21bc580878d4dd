// Internal to the package: the state that the variable rules of one walk
// share (the variables JSON, indexed by member, and the generated names),
// and JSON helpers over raw text.
#ifndef QUORB_PKG_ASTNORMALIZATION_EXTRACTION_H_
#define QUORB_PKG_ASTNORMALIZATION_EXTRACTION_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/json_value.h"
#include "libs/jsonw/jsonw.h"
#include "libs/pkgerrors/error.h"
#include "pkg/ast/document.h"
#include "pkg/astnormalization/rules.h"

namespace quorb::pkg::astnormalization::internal {

// The deepest nesting of variable values that coercion and default
// injection follow.
inline constexpr int kMaxVariablesDepth = 128;

// The variables JSON of a walk: read once when the walk starts, its
// top-level members indexed by name, edited member by member, and written
// once when the walk ends.
class VariablesJson {
 public:
  // Takes the text; empty text, blanks and null read as an object without
  // members. Text that is not an object cannot be searched, and setting a
  // member on it fails.
  void Load(std::string_view text);
  // Takes the members of a decoded object as the text MarshalJson writes of
  // it would give them, without writing that text: a member's text is
  // written when it is first asked for, so a walk pays only for the members
  // it reads. Null, and an object that MarshalJson cannot write (a NaN or
  // infinite number anywhere in it), read as an object without members, as
  // an empty text does; an object nested more than half as deep as the
  // JSON readers take (kMaxJsonDepth) fails to load, for a walk over the
  // text instead. `values` stays borrowed until the next Load or Trim.
  void Load(const libs::base::JsonValue::Object* values);
  // The raw text of the first member of that name (raw bytes as written
  // between the key's quotes; `name` is a GraphQL name, which a JSON text
  // writes without escapes). The view lasts until the next Get or Set.
  std::optional<std::string_view> Get(std::string_view name);
  Error Set(std::string_view name, std::string_view raw);
  // Set for a name that Get has just found missing (nothing was set or
  // read since): the member is added without looking for it again.
  Error SetMissing(std::string_view name, std::string_view raw);
  // Whether Get gives no member of any name: nothing was loaded (or the
  // load failed) and nothing was set since.
  bool HoldsNone() const { return load_error_ || (values_ == nullptr && members_.empty()); }
  bool Changed() const { return changed_; }
  // Whether what was given to Load could not be read as an object.
  bool LoadFailed() const { return static_cast<bool>(load_error_); }
  // The whole text: the original when nothing changed, else a compact
  // object of the members in order (of a decoded object: its members in
  // the order MarshalJson writes them, then the members it lacked).
  std::string Write() const;
  // Frees what a walk over a large text read (more than kKeepBytes), so
  // that state kept between walks holds no buffer of that size, and lets go
  // of a decoded object.
  void Trim();
  static constexpr size_t kKeepBytes = 64 * 1024;

 private:
  struct Member {
    std::string key;
    std::string value;
    bool set = false;  // by Set, not only read from the loaded values
  };
  int32_t Find(std::string_view name) const;
  // Adds a set member of a name not held.
  void Append(std::string_view name, std::string_view raw);
  void Reindex();

  std::string original_;
  // The decoded object whose members are read on first need, or null.
  const libs::base::JsonValue::Object* values_ = nullptr;
  Error load_error_;
  std::vector<Member> members_;
  KeyTable index_;
  size_t indexed_ = 0;
  bool changed_ = false;
};

// Generated variable names for one operation at a time: "a" .. "z", "aa",
// "bb" .. "zz", "aaa" ..., skipping the names of the operation's variables,
// each without comparing texts (the operation's names that are candidates
// are passed in order). The bytes that generated names add to the document
// are bounded.
class NameGenerator {
 public:
  // A new walk over `doc`: the byte budget is set from its length.
  void Begin(const ast::Document& doc);
  // A new walk over a document whose input is `input_length` bytes long.
  void Begin(uint64_t input_length);
  // A new walk whose budget is checked by the caller once the walk's input
  // is known (Spent against Budget): Commit never fails.
  void BeginUnbounded();
  // The next free name for the operation (restarting when the operation
  // changes); the same until Commit.
  std::string_view Peek(const ast::Document& doc, int32_t operation);
  // The same name as its letter and the number of times it is written,
  // without writing it.
  std::pair<char, uint64_t> PeekShape(const ast::Document& doc, int32_t operation);
  // Takes the name Peek gave; an error once the names have added more bytes
  // than the budget.
  Error Commit();
  // The bytes the names taken so far add to the document.
  uint64_t Spent() const { return spent_; }
  // The most bytes names may add to a document of `input_length` bytes.
  static uint64_t Budget(uint64_t input_length) { return 64 * 1024 + 8 * input_length; }

 private:
  void StartOperation(const ast::Document& doc, int32_t operation);

  int32_t operation_ = -1;
  uint64_t next_ = 0;
  uint64_t length_ = 0;  // of the name peeked
  std::string current_;
  bool peeked_ = false;
  std::vector<uint64_t> taken_;  // candidates named by the operation's variables, ascending
  size_t taken_next_ = 0;        // the first of taken_ not passed yet
  uint64_t spent_ = 0;
  uint64_t budget_ = 0;
};

// The first variable definition of each name in one operation, found in
// constant time: the definitions of an operation that has more than
// kSearched are indexed once, and again when the operation or the number
// of its definitions changes, instead of searching the list for each name.
class FirstVariableDefinitions {
 public:
  static constexpr size_t kSearched = 16;

  // A new walk (documents are reused): nothing indexed.
  void Reset() { operation_ = -1; }
  // The operation's first definition named `name`, or -1.
  int32_t Find(const ast::Document& doc, int32_t operation, std::string_view name);
  // The operation's first definition of the name of its definition `ref`,
  // for a walk that renames no definition: `ref` itself when the
  // operation's names were all distinct when they were indexed, without
  // looking the name up.
  int32_t FirstOfName(const ast::Document& doc, int32_t operation, int32_t ref);

 private:
  void Index(const ast::Document& doc, int32_t operation);

  // One slot of the index: a definition, and the hash of its name when it
  // was indexed (a slot whose hash matches but whose name no longer does
  // was changed in place since).
  struct Slot {
    int32_t ref = -1;
    uint32_t hash = 0;
  };
  static uint32_t Hash(std::string_view name);

  int32_t operation_ = -1;
  size_t count_ = 0;
  // Whether no name was defined twice among the definitions indexed.
  bool distinct_ = false;
  // Open addressing over at least twice the definitions, a power of two:
  // eight bytes a slot, the names read from the document.
  std::vector<Slot> slots_;
};

struct ExtractionState {
  VariablesJson vars;
  NameGenerator names;
  FirstVariableDefinitions definitions;
};

// The JSON text of a value of `doc`: like Document::ValueToJSON, and in
// addition a number whose digits are no JSON number (007, 1.) cannot be
// rendered.
Expected<std::string> RenderValue(const ast::Document& doc, const ast::Value& value);

// Whether RenderValue renders the value (it does unless a number's digits
// are no JSON number or the value holds a kind it cannot render, such as a
// variable), without rendering it.
bool Renderable(const ast::Document& doc, const ast::Value& value);

// Whether the value holds a number too large for a double: rendered into
// the variables JSON, it makes the JSON's reader refuse the variables.
bool HoldsNumberPastDouble(const ast::Document& doc, const ast::Value& value);

// What the extraction asks of a value before it rewrites it, found in one
// walk over the value: its list and object levels (0 for any other kind;
// a list or object past `bound` levels is not looked into, so at most
// bound + 1), and, when those are within `bound`, whether it holds a
// variable (Document::ValueContainsVariable) and whether it renders
// (Renderable). Past the bound the last two are not known.
struct ValueFacts {
  int nesting = 0;
  bool variables = false;
  bool renderable = true;
};
ValueFacts ScanValue(const ast::Document& doc, const ast::Value& value, int bound);

// The names of the variables inside `value` (a value of `doc` of the schema
// type `type`) that stand where the schema's types are non-null, appended
// to `out` in document order: lists and input objects followed as deep as
// kMaxVariablesDepth levels, fields the input object lacks passed over.
void CollectNonNullVariables(const ast::Document& doc, const ast::Document& schema, const ast::Value& value,
                             int32_t type, int depth, std::vector<std::string_view>& out);

// The operation that holds the walker's current node, or -1 (inside a
// fragment definition).
int32_t EnclosingOperation(const astvisitor::Walker& w);

// Sorts `names` as std::sort does with std::string_view's order. Many
// names are ordered by their first eight bytes read as one integer (first
// byte on top, a shorter name padded with zero bytes, which orders it as
// the whole comparison does), and compared whole only where those are
// equal, instead of through a memcmp call at every comparison.
void SortNames(std::span<std::string_view> names);

// Registration of the session rule that loads the variables when the walk
// enters the document (register first) and writes them when it leaves it
// (register last).
void variablesSessionEnter(astvisitor::Walker* walker, RuleList& rules, ExtractionState* state);
void variablesSessionLeave(astvisitor::Walker* walker, RuleList& rules, ExtractionState* state);

VariablesExtractionVisitor* extractVariables(astvisitor::Walker* walker, RuleList& rules, ExtractionState* state);
void extractVariablesDefaultValue(astvisitor::Walker* walker, RuleList& rules, ExtractionState* state);
void inputCoercionForList(astvisitor::Walker* walker, RuleList& rules, ExtractionState* state);

// What the rules do on entering the variable definition `ref` of the
// operation `operation` in `doc`, each as its visitor does it; an error is
// the one the visitor stops the walk with.
//   - List coercion: the variable's value wrapped into the lists its type
//     declares. `renames_none`: the walk renames no variable definition
//     (FirstVariableDefinitions::FirstOfName).
Error CoerceVariableValue(const ast::Document& doc, const ast::Document& definition, ExtractionState& state,
                          int32_t operation, int32_t ref, bool renames_none = false);
//   - Default extraction: the definition's default value, when it has one,
//     moved into the variables JSON unless a value is given there. The
//     caller removes the default from the definition; `*moved` tells whether
//     the variable took the default (its type may then become non-null).
Error MoveVariableDefault(const ast::Document& doc, ExtractionState& state, int32_t ref, bool* moved);
//   - Input-field defaults injected into the variable's value.
Error InjectInputFieldDefaults(const ast::Document& doc, const ast::Document& definition, ExtractionState& state,
                               int32_t ref);
void injectInputFieldDefaults(astvisitor::Walker* walker, RuleList& rules, ExtractionState* state);

}  // namespace quorb::pkg::astnormalization::internal

#endif  // QUORB_PKG_ASTNORMALIZATION_EXTRACTION_H_
