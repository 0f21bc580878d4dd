// Variable extraction: literal field arguments become generated variables,
// and defaults of variables and of omitted arguments move into the
// variables JSON.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "libs/base/json_writer.h"
#include "libs/pkgerrors/error.h"
#include "pkg/astimport/importer.h"
#include "pkg/astnormalization/extraction.h"

namespace quorb::pkg::astnormalization::internal {

using ast::Document;
using ast::Node;

// ---------------------------------------------------------------------------
// VariablesJson

void VariablesJson::Load(std::string_view text) {
  // The text is kept byte for byte, so that Write can hand it back untouched when no member was
  // set.
  original_.assign(text);
  values_ = nullptr;
  load_error_ = Error();
  members_.clear();
  changed_ = false;
  size_t p = 0;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r')) ++p;
  std::string_view rest = text.substr(p);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\n' || rest.back() == '\r')) {
    rest.remove_suffix(1);
  }
  // Blank text and null stand for no variables: there are no members and no error, so a later Set
  // can still start an object.
  if (rest.empty() || rest == "null") {
    Reindex();
    return;
  }
  // Any other kind of value, such as [1], holds an error instead of members. Get then finds
  // nothing, Set and SetMissing return the error, and Write still gives the original text because
  // changed_ stays false.
  if (rest.front() != '{') {
    load_error_ = libs::jsonw::ErrNotContainer;
    Reindex();
    return;
  }
  // Each value is cut out as raw text and not decoded, so its digits and spacing survive a
  // rewrite. The offsets count from the start of rest, not of text.
  Error err = libs::jsonw::ObjectEach(rest, [&](std::string_view name, const libs::jsonw::Found& v) {
    members_.push_back(Member{std::string(name), std::string(rest.substr(v.start, v.end - v.start))});
    return true;
  });
  // Members read before the error are dropped, so a broken text is not half used.
  if (err) {
    load_error_ = err;
    members_.clear();
  }
  Reindex();
}

namespace {

// How a decoded object reads as the text MarshalJson writes of it.
enum class Written {
  kText,      // a text that reads back
  kNone,      // no text: MarshalJson fails only on a NaN or infinite number
  kTooDeep,   // a text nested near or past what a JSON reader takes
};

// The nesting (the object itself is level 1) above which a decoded object
// is not read in place. The extraction's own text of the variables is read
// back as JSON, which refuses more than kMaxJsonDepth levels, and it may
// nest deeper than the values given: list coercion wraps a value in the
// lists of its type, and input fields' defaults go inside objects (each at
// most the GraphQL parser's nesting deep). Half the readers' bound leaves
// room for both.
constexpr int kMaxReadInPlaceDepth = libs::base::kMaxJsonDepth / 2;

// Walks the object with its own stack instead of recursion, so deeply nested input does not use up
// the call stack.
Written WrittenAs(const libs::base::JsonValue::Object& object) {
  using libs::base::JsonKind;
  using libs::base::JsonValue;
  // Containers still to read, with their level in the text (the object
  // itself is level 1).
  std::vector<std::pair<const JsonValue*, int>> containers;
  bool too_deep = false;
  const auto look = [&](const JsonValue& v, int level) {
    switch (v.Kind()) {
      case JsonKind::kNumber:
        return std::isfinite(v.AsNumber());
      case JsonKind::kArray:
      case JsonKind::kObject:
        // A container past the bound is noted but not queued, which also bounds the work. One
        // exactly at the bound is still read, and its own child containers are then refused.
        if (level > kMaxReadInPlaceDepth) {
          too_deep = true;  // no need to look inside
        } else {
          containers.emplace_back(&v, level);
        }
        return true;
      default:
        return true;
    }
  };
  for (const auto& [key, member] : object) {
    // The object itself is level 1, so its members stand at level 2: in {"a":{"b":[]}} the inner
    // object is level 2 and the list level 3.
    if (!look(member, 2)) return Written::kNone;
  }
  while (!containers.empty()) {
    // Taken by copy, because pop_back ends the element and look may grow the vector while v and
    // level are still in use.
    const auto [v, level] = containers.back();
    containers.pop_back();
    if (v->IsArray()) {
      for (const JsonValue& item : v->AsArray()) {
        if (!look(item, level + 1)) return Written::kNone;
      }
    } else {
      for (const auto& [key, member] : v->AsObject()) {
        if (!look(member, level + 1)) return Written::kNone;
      }
    }
  }
  // Depth is reported after the whole walk, so a NaN or infinite number found at a readable level
  // takes precedence and gives kNone.
  return too_deep ? Written::kTooDeep : Written::kText;
}

}  // namespace

// Takes variables that are already decoded. The object is borrowed, not copied: it has to stay
// alive and unchanged until Trim or the next Load. Nothing is written as text here; Get writes
// single members when they are asked for.
void VariablesJson::Load(const libs::base::JsonValue::Object* values) {
  original_.clear();
  values_ = nullptr;
  load_error_ = Error();
  members_.clear();
  changed_ = false;
  if (values != nullptr && !values->empty()) {
    switch (WrittenAs(*values)) {
      case Written::kText:
        values_ = values;
        break;
      // An object without a text counts as no variables: no error is held, so Set works and Write
      // gives just what was set.
      case Written::kNone:
        break;
      case Written::kTooDeep:
        // Left to a walk over the text, which refuses what is too deep.
        load_error_ = libs::pkgerrors::Errorf("json: nesting deeper than {} levels", kMaxReadInPlaceDepth);
        break;
    }
  }
  Reindex();
}

// Builds the name lookup over members_ afresh. A name is inserted if it is not found yet, so of
// duplicates the first one is indexed: for {"a":1,"a":2}, Get("a") gives 1. Both members stay in
// members_ and both are written.
void VariablesJson::Reindex() {
  index_.Start(members_.size());
  indexed_ = 0;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (Find(members_[i].key) < 0) index_.Insert(HashBytes(members_[i].key, 0), static_cast<int32_t>(i));
  }
  indexed_ = members_.size();
}

void VariablesJson::Trim() {
  // The pointer goes in every case, as the borrowed object may end after the run. The buffers go
  // just when the text was large, since a holder reused for many documents would otherwise keep
  // the size of its largest one.
  values_ = nullptr;
  if (original_.capacity() <= kKeepBytes) return;
  // Swapped out: assigning an empty string would keep the buffer.
  std::string().swap(original_);
  std::vector<Member>().swap(members_);
  // A new table needs Start before it can be searched, which Reindex does for the now empty
  // members.
  index_ = KeyTable();
  Reindex();
}

// Gives the position in members_, or a negative number when the name is absent. The hash narrows
// the search and the key comparison decides, so colliding hashes do no harm. Positions stay valid
// because members are appended and not removed one by one.
int32_t VariablesJson::Find(std::string_view name) const {
  return index_.Find(HashBytes(name, 0), [&](int32_t i) { return members_[i].key == name; });
}

// Looks among the members first, so a value that was set hides the one in the decoded object.
// After a load error every name reads as absent. The view points into members_: a later call that
// adds or rewrites a member can invalidate it.
std::optional<std::string_view> VariablesJson::Get(std::string_view name) {
  if (load_error_) return std::nullopt;
  int32_t i = Find(name);
  if (i < 0) {
    if (values_ == nullptr) return std::nullopt;
    const auto it = values_->find(name);
    if (it == values_->end()) return std::nullopt;
    // Written as within the whole object: the writer writes every value
    // the same way wherever it stands.
    Member& m = members_.emplace_back(Member{std::string(name), std::string(), false});
    // The member made here is a cached text and is marked as not set, so Write does not apply it
    // on top of the object it came from.
    libs::base::JsonWriter w(m.value);
    w.Value(it->second);
    i = static_cast<int32_t>(members_.size() - 1);
    // Indexed at once, so that a second Get of the same name finds this member instead of writing
    // the value again.
    index_.Insert(HashBytes(name, 0), i);
  }
  return std::string_view(members_[i].value);
}

// Replaces the value in place, so the member keeps its position in the output, or appends a new
// one. With a decoded object, a name that exists just there is appended too; Write merges the two.
// The raw text is stored as given, so it has to be valid JSON.
Error VariablesJson::Set(std::string_view name, std::string_view raw) {
  if (load_error_) return load_error_;
  const int32_t i = Find(name);
  if (i >= 0) {
    members_[i].value.assign(raw);
    members_[i].set = true;
  } else {
    Append(name, raw);
  }
  changed_ = true;
  return Error();
}

// Skips the lookup that Set makes, so the caller must know that the name is absent; otherwise the
// object would get the name twice. MoveVariableDefault asks Get right before.
Error VariablesJson::SetMissing(std::string_view name, std::string_view raw) {
  if (load_error_) return load_error_;
  Append(name, raw);
  changed_ = true;
  return Error();
}

void VariablesJson::Append(std::string_view name, std::string_view raw) {
  // Written in place: a member made aside and moved in costs two more
  // strings' moves and its destruction.
  Member& m = members_.emplace_back();
  m.key.assign(name);
  m.value.assign(raw);
  m.set = true;
  // The index holds the position of the member just added, so the insertion has to follow
  // emplace_back.
  index_.Insert(HashBytes(name, 0), static_cast<int32_t>(members_.size() - 1));
}

// Has three ways: a decoded object is written out and merged with the set members, an unchanged
// text is returned as it was loaded, and a changed text is rebuilt from the members.
std::string VariablesJson::Write() const {
  if (values_ != nullptr) {
    // The text of the decoded object, as Load(text) would have read it,
    // with what was set.
    std::string text;
    libs::base::JsonWriter w(text);
    w.BeginObject();
    for (const auto& [key, value] : *values_) w.Key(key).Value(value);
    w.EndObject();
    VariablesJson whole;
    // The second holder is loaded from text, so its values_ is null and the nested Write goes no
    // further than one level. Set on it replaces names the object already has and appends the
    // others.
    whole.Load(text);
    for (const Member& m : members_) {
      if (m.set) (void)whole.Set(m.key, m.value);  // an object: Set cannot fail
    }
    return whole.Write();
  }
  if (!changed_) return original_;
  // Two bytes for the braces, and four per member for two quotes, a colon and a comma. For {"a":1}
  // that is 2 + 1 + 1 + 4 = 8, one more than needed, as the first member has no comma.
  size_t n = 2;
  for (const Member& m : members_) n += m.key.size() + m.value.size() + 4;
  std::string out;
  out.reserve(n);
  out += '{';
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    // Keys are written between quotes without escaping, so they have to be held in the form they
    // take inside a JSON string. GraphQL names consist of letters, digits and underscores and need
    // no escapes.
    out += members_[i].key;
    out += "\":";
    out += members_[i].value;
  }
  out += '}';
  return out;
}

// Sorts by bytes. For larger sets the first eight bytes of each name are packed into an integer,
// so that most comparisons of names with different beginnings need not touch the text.
void SortNames(std::span<std::string_view> names) {
  // Below this, the keys cost more than they spare.
  constexpr size_t kKeyedFrom = 32;
  if (names.size() < kKeyedFrom) {
    std::sort(names.begin(), names.end());
    return;
  }
  std::vector<std::pair<uint64_t, std::string_view>> keyed;
  keyed.reserve(names.size());
  for (const std::string_view name : names) {
    uint64_t key = 0;
    const size_t head = name.size() < 8 ? name.size() : 8;
    // The first byte goes into the highest bits, so integer order equals byte order: "ab" becomes
    // 0x6162000000000000. The cast to unsigned char keeps bytes above 0x7f from being
    // sign-extended over the other positions.
    for (size_t i = 0; i < head; ++i) key |= uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
    keyed.emplace_back(key, name);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Equal keys mean the same first eight bytes, or a short name padded with zeros, so the full
    // names decide there.
    if (a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  });
  for (size_t i = 0; i < names.size(); ++i) names[i] = keyed[i].second;
}

// ---------------------------------------------------------------------------
// NameGenerator

void NameGenerator::Begin(const Document& doc) { Begin(static_cast<uint64_t>(doc.Input.Length)); }

// Operation -1 matches no real operation, so the next Peek starts numbering anew. The budget is
// set per document: StartOperation does not reset spent_, so the names of all its operations count
// together.
void NameGenerator::Begin(uint64_t input_length) {
  operation_ = -1;
  peeked_ = false;
  spent_ = 0;
  budget_ = Budget(input_length);
}

void NameGenerator::BeginUnbounded() {
  operation_ = -1;
  peeked_ = false;
  spent_ = 0;
  // With the largest possible limit, the check in Commit cannot fail.
  budget_ = UINT64_MAX;
}

// Restarts at candidate 0 for this operation, as variable names need to be unique within one
// operation and not across the document.
void NameGenerator::StartOperation(const Document& doc, int32_t operation) {
  operation_ = operation;
  next_ = 0;
  peeked_ = false;
  // The candidates the operation's own variables take: a name of one
  // letter "a".."z" written n times is the candidate (n - 1) * 26 + letter.
  taken_.clear();
  taken_next_ = 0;
  for (int32_t v : doc.Refs.View(doc.OperationDefinitions[operation].VariableDefinitions.Refs)) {
    const std::string_view name = doc.VariableDefinitionNameBytes(v);
    if (name.empty() || name[0] < 'a' || name[0] > 'z') continue;
    // Mixed names such as "ab" are skipped, since the generator makes names of one repeated letter
    // and cannot collide with them.
    if (name.find_first_not_of(name[0]) != std::string_view::npos) continue;
    // Counting from 0, "a" is 0, "z" is 25, "aa" is 26 and "bb" is (2 - 1) * 26 + 1 = 27.
    taken_.push_back(static_cast<uint64_t>(name.size() - 1) * 26 + static_cast<uint64_t>(name[0] - 'a'));
  }
  // PeekShape moves through this list once in step with next_, which works just in ascending
  // order.
  std::sort(taken_.begin(), taken_.end());
}

// Gives the letter and length of the next free name without building it. The result is kept until
// Commit, so repeated calls give the same name. A change of operation reads that operation's
// definitions again, which then include generated variables added earlier.
std::pair<char, uint64_t> NameGenerator::PeekShape(const Document& doc, int32_t operation) {
  if (operation != operation_) StartOperation(doc, operation);
  if (!peeked_) {
    // Candidates only grow: the taken ones are passed in order.
    for (; taken_next_ < taken_.size() && taken_[taken_next_] <= next_; ++taken_next_) {
      // With 0, 1 and 3 taken, next_ moves from 0 to 2, which is "c". After Commit it is 3, which
      // is taken, so the next name is candidate 4, "e". Duplicate entries are smaller than next_
      // by then and are passed over.
      if (taken_[taken_next_] == next_) ++next_;
    }
    // The reverse of the numbering in StartOperation: candidate 27 gives length 27 / 26 + 1 = 2
    // and letter 27 % 26 = 1, so "bb".
    length_ = next_ / 26 + 1;
    peeked_ = true;
  }
  return {static_cast<char>('a' + next_ % 26), length_};
}

// The view points into current_, which a later Peek rewrites once the name changes, so callers
// copy it if they keep it. A name that was peeked but not committed is offered again.
std::string_view NameGenerator::Peek(const Document& doc, int32_t operation) {
  const auto [letter, length] = PeekShape(doc, operation);
  // The length is at least 1, so an empty current_ already differs in size and front() is not
  // reached on it.
  if (current_.size() != length || current_.front() != letter) current_.assign(static_cast<size_t>(length), letter);
  return current_;
}

// Uses up the name last peeked. It relies on length_ from that Peek, so each Commit has to follow
// one. Names grow by a letter every 26 candidates, so their total size grows faster than their
// number; the budget bounds that.
Error NameGenerator::Commit() {
  peeked_ = false;
  ++next_;
  // The name is written twice: in the variable and in its definition's
  // variable value.
  spent_ += 2 * length_;
  if (spent_ > budget_) {
    return libs::pkgerrors::Errorf("variable extraction: generated variable names exceed {} bytes", budget_);
  }
  return Error();
}

// ---------------------------------------------------------------------------
// Rendering values as JSON.

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits of an integer as JSON takes them: no leading zero. A plain loop:
// it runs for every number of a list the extraction rewrites.
bool JsonIntDigits(std::string_view s) {
  // "0" passes, while "" and "007" do not.
  if (s.empty() || (s[0] == '0' && s.size() > 1)) return false;
  for (const char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Follows the JSON number form without a sign: integer digits, then an optional fraction and an
// optional exponent, each with at least one digit. "1.5e+3" passes; "1.", "1e" and "01.5" do not.
bool JsonFloatDigits(std::string_view s) {
  size_t i = 0;
  const size_t int_start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (!JsonIntDigits(s.substr(int_start, i - int_start))) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t f = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == f) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t e = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == e) return false;
  }
  // Anything left over after the last part makes the text not a number.
  return i == s.size();
}

}  // namespace

// Tells beforehand whether a value can be written as JSON. A variable falls to the default case,
// so a list or object holding one at any depth is not renderable, while an empty list or object
// is.
bool Renderable(const Document& doc, const ast::Value& value) {
  switch (value.Kind) {
    case ast::ValueKindInteger:
      return JsonIntDigits(doc.IntValueRaw(value.Ref));
    case ast::ValueKindFloat:
      return JsonFloatDigits(doc.FloatValueRaw(value.Ref));
    case ast::ValueKindString:
    case ast::ValueKindBoolean:
    case ast::ValueKindNull:
    case ast::ValueKindEnum:
      return true;
    case ast::ValueKindList:
      for (int32_t item : doc.Refs.View(doc.ListValues[value.Ref].Refs)) {
        if (!Renderable(doc, doc.Values[item])) return false;
      }
      return true;
    case ast::ValueKindObject:
      for (int32_t f : doc.Refs.View(doc.ObjectValues[value.Ref].Refs)) {
        if (!Renderable(doc, doc.ObjectFields[f].Value)) return false;
      }
      return true;
    default:
      return false;
  }
}

namespace {

// A list or object at `level` and what it holds, into `facts`.
void ScanLevel(const Document& doc, const ast::Value& value, int level, int bound, ValueFacts& facts) {
  // Nesting is recorded before the bound is checked. With bound 2, [[[1]]] reports nesting 3 and
  // the 1 is not read. When nesting exceeds the bound, the other facts cover just the levels that
  // were read, so callers have to look at nesting first.
  facts.nesting = std::max(facts.nesting, level);
  if (level > bound) return;
  const auto item = [&](const ast::Value& v) {
    switch (v.Kind) {
      case ast::ValueKindInteger:
        if (!JsonIntDigits(doc.IntValueRaw(v.Ref))) facts.renderable = false;
        return;
      case ast::ValueKindFloat:
        if (!JsonFloatDigits(doc.FloatValueRaw(v.Ref))) facts.renderable = false;
        return;
      case ast::ValueKindString:
      case ast::ValueKindBoolean:
      case ast::ValueKindNull:
      case ast::ValueKindEnum:
        return;
      case ast::ValueKindVariable:
        facts.variables = true;
        // A variable has no JSON text of its own, so this agrees with Renderable, which refuses it
        // as well.
        facts.renderable = false;
        return;
      case ast::ValueKindList:
      case ast::ValueKindObject:
        ScanLevel(doc, v, level + 1, bound, facts);
        return;
      default:
        facts.renderable = false;
        return;
    }
  };
  if (value.Kind == ast::ValueKindList) {
    for (const int32_t i : doc.Refs.View(doc.ListValues[value.Ref].Refs)) item(doc.Values[i]);
  } else {
    for (const int32_t f : doc.Refs.View(doc.ObjectValues[value.Ref].Refs)) item(doc.ObjectFields[f].Value);
  }
}

}  // namespace

bool HoldsNumberPastDouble(const Document& doc, const ast::Value& value) {
  // Past a double takes 309 digits or an exponent.
  const auto past = [](std::string_view digits) {
    // The cheap test comes first: up to 308 characters without an exponent stay below 1e308, which
    // a double holds, so the full check runs for few numbers.
    return (digits.size() > 308 || digits.find_first_of("eE") != std::string_view::npos) &&
           libs::base::JsonNumberPastDouble(digits);
  };
  switch (value.Kind) {
    case ast::ValueKindInteger:
      return past(doc.IntValueRaw(value.Ref));
    case ast::ValueKindFloat:
      return past(doc.FloatValueRaw(value.Ref));
    case ast::ValueKindList:
      for (int32_t item : doc.Refs.View(doc.ListValues[value.Ref].Refs)) {
        if (HoldsNumberPastDouble(doc, doc.Values[item])) return true;
      }
      return false;
    case ast::ValueKindObject:
      for (int32_t f : doc.Refs.View(doc.ObjectValues[value.Ref].Refs)) {
        if (HoldsNumberPastDouble(doc, doc.ObjectFields[f].Value)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Gathers in one pass what separate calls of Renderable and a search for variables would give, and
// measures nesting too. A list or object counts as level 1; any other value leaves nesting at its
// initial value.
ValueFacts ScanValue(const Document& doc, const ast::Value& value, int bound) {
  ValueFacts facts;
  if (value.Kind != ast::ValueKindList && value.Kind != ast::ValueKindObject) {
    facts.variables = value.Kind == ast::ValueKindVariable;
    facts.renderable = Renderable(doc, value);
    return facts;
  }
  ScanLevel(doc, value, 1, bound, facts);
  return facts;
}

namespace {

// A number whose digits JSON does not take; none for any other value.
Error NotJsonNumber(const Document& doc, const ast::Value& v) {
  if (v.Kind == ast::ValueKindInteger && !JsonIntDigits(doc.IntValueRaw(v.Ref))) {
    return libs::pkgerrors::Errorf("ValueToJSON: {} is not a JSON number", doc.IntValueRaw(v.Ref));
  }
  if (v.Kind == ast::ValueKindFloat && !JsonFloatDigits(doc.FloatValueRaw(v.Ref))) {
    return libs::pkgerrors::Errorf("ValueToJSON: {} is not a JSON number", doc.FloatValueRaw(v.Ref));
  }
  return Error();
}

}  // namespace

// Checks every number before anything is written, so a value like [1, 007] fails as a whole and
// gives no partial text. Lists and objects are walked with a stack of their own rather than by
// recursion.
Expected<std::string> RenderValue(const Document& doc, const ast::Value& value) {
  // Numbers first: the document keeps their digits as written. A value
  // without items (most defaults) needs no stack.
  if (value.Kind != ast::ValueKindList && value.Kind != ast::ValueKindObject) {
    if (Error err = NotJsonNumber(doc, value)) return Unexpected(err);
    return doc.ValueToJSON(value);
  }
  std::vector<ast::Value> stack{value};
  while (!stack.empty()) {
    // Copied before the pop, since the pushes below may move the stack's storage.
    const ast::Value v = stack.back();
    stack.pop_back();
    switch (v.Kind) {
      case ast::ValueKindInteger:
      case ast::ValueKindFloat:
        if (Error err = NotJsonNumber(doc, v)) return Unexpected(err);
        break;
      case ast::ValueKindList:
        for (int32_t item : doc.Refs.View(doc.ListValues[v.Ref].Refs)) stack.push_back(doc.Values[item]);
        break;
      case ast::ValueKindObject:
        for (int32_t f : doc.Refs.View(doc.ObjectValues[v.Ref].Refs)) stack.push_back(doc.ObjectFields[f].Value);
        break;
      default:
        break;
    }
  }
  return doc.ValueToJSON(value);
}

// ---------------------------------------------------------------------------
// The rules.

int32_t EnclosingOperation(const astvisitor::Walker& w) {
  // The outermost ancestor tells where the walk is. Inside a fragment definition it is not an
  // operation, and the answer is -1.
  if (w.Ancestors.empty() || w.Ancestors.front().Kind != ast::NodeKindOperationDefinition) return -1;
  return w.Ancestors.front().Ref;
}

namespace {

// Brackets a walk: it loads the shared state on entering the document and writes the variables
// back on leaving it. The two steps are registered through two separate objects, so that other
// rules can be placed between them; what they share lives in ExtractionState.
class VariablesSession final : public Rule,
                               public astvisitor::EnterDocumentVisitor,
                               public astvisitor::LeaveDocumentVisitor {
 public:
  explicit VariablesSession(ExtractionState* state) : state_(state) {}
  void EnterDocument(Document* operation, Document*) override {
    state_->vars.Load(operation->Input.Variables);
    state_->names.Begin(*operation);
    state_->definitions.Reset();
  }
  void LeaveDocument(Document* operation, Document*) override {
    // Without a change the document's variables are left exactly as they were given.
    if (state_->vars.Changed()) operation->Input.Variables = state_->vars.Write();
  }

 private:
  ExtractionState* state_;
};

// Makes a variable of a generated name for a value: the value is rendered
// and set in the variables JSON, the name appended, and a definition of the
// variable with a copy of `schema_type` added to the operation. Returns the
// new variable value; (kind 0) when the value cannot be rendered; an error
// when the JSON edit or the name budget fails.
Expected<ast::Value> NewVariable(Document& doc, const Document& schema, ExtractionState& state, int32_t operation,
                                 const ast::Value& value, int32_t schema_type, uint32_t start) {
  // Peek does not use the name up, so if rendering fails below, the next value gets the same name
  // and the JSON is untouched.
  const std::string_view name = state.names.Peek(doc, operation);
  auto rendered = RenderValue(doc, value);
  // A value that cannot be rendered is not an error for the walk: callers check the kind and leave
  // the literal in place.
  if (!rendered) return ast::Value{};
  if (Error err = state.vars.Set(name, *rendered)) return Unexpected(err);
  const std::string owned(name);
  if (Error err = state.names.Commit()) return Unexpected(err);
  const int32_t var = doc.ImportVariableValue(owned);
  // Type numbers refer to the arrays of their own document, so the schema's type has to be copied
  // into the operation's document before a definition can point to it.
  const int32_t type = astimport::Importer().ImportType(schema_type, schema, doc);
  doc.AddVariableDefinitionToOperationDefinition(operation, var, type);
  return ast::Value{ast::ValueKindVariable, var, start};
}

}  // namespace

// Replaces literal arguments of fields by variables. A value without variables becomes one
// variable as a whole; in a value that holds some, Traverse extracts the parts around them. For
// example f(a: 1) becomes f(a: $a) with {"a":1}, if "a" is free.
class VariablesExtractionVisitor final : public Rule,
                                         public astvisitor::EnterDocumentVisitor,
                                         public astvisitor::EnterArgumentVisitor,
                                         public astvisitor::EnterOperationDefinitionVisitor {
 public:
  VariablesExtractionVisitor(astvisitor::Walker* walker, ExtractionState* state) : walker_(walker), state_(state) {}

  void EnterDocument(Document* operation, Document* definition) override {
    operation_ = operation;
    definition_ = definition;
    // The visitor is reused for many documents, so a stop in one must not carry over to the next.
    stopped_ = false;
  }

  void EnterOperationDefinition(int ref) override {
    // An empty operationName selects every operation.
    skip_ = !operationName.empty() && operation_->OperationDefinitionNameBytes(ref) != operationName;
  }

  void EnterArgument(int ref) override {
    if (skip_) return;
    Document& doc = *operation_;
    const ast::Value value = doc.ArgumentValue(ref);
    if (value.Kind == ast::ValueKindVariable) return;
    const int32_t operation = EnclosingOperation(*walker_);
    // Arguments inside fragment definitions stay literal: a fragment can be used by several
    // operations, so there is no single one to define the variable in.
    if (operation < 0) return;
    // Arguments of directives stay literal too.
    if (walker_->Ancestor().Kind == ast::NodeKindDirective) return;
    auto [def, found] = walker_->ArgumentInputValueDefinition(ref);
    if (!found) return;
    const int32_t type = definition_->InputValueDefinitionType(def);
    if (!doc.ValueContainsVariable(value)) {
      auto v = NewVariable(doc, *definition_, *state_, operation, value, type, value.Start);
      if (!v) {
        walker_->StopWithInternalErr(v.error());
        return;
      }
      // Assigned through the index after NewVariable returns, because adding values and
      // definitions may have moved the document's arrays.
      if (v->Kind == ast::ValueKindVariable) doc.Arguments[ref].Value = *v;
      return;
    }
    Traverse(value, type, operation, 0);
  }

  std::string operationName;

 private:
  // Extracts the variable-free parts of a value that holds variables.
  void Traverse(const ast::Value& value, int32_t type, int32_t operation, int depth) {
    if (stopped_) return;
    Document& doc = *operation_;
    const Document& schema = *definition_;
    // Deeper parts stay literal. The check comes before Scratch, so the depth stays within
    // scratch_, which has kMaxVariablesDepth + 2 lists.
    if (depth > kMaxVariablesDepth) return;
    if (value.Kind == ast::ValueKindList) {
      int32_t list_type = type;
      // A type such as [Int!]! is unwrapped once to reach the list; the element type keeps its own
      // non-null mark, which the new variable then gets.
      if (list_type >= 0 && schema.Types[list_type].TypeKind == ast::TypeKindNonNull) list_type = schema.Types[list_type].OfType;
      if (list_type < 0 || schema.Types[list_type].TypeKind != ast::TypeKindList) return;
      const int32_t element = schema.Types[list_type].OfType;
      // The items are copied first: extraction adds values to the arrays.
      std::vector<int32_t>& items = Scratch(depth);
      const std::span<const int32_t> list = doc.Refs.View(doc.ListValues[value.Ref].Refs);
      items.assign(list.begin(), list.end());
      for (int32_t item : items) {
        // Copied, since a reference into doc.Values would dangle when an extraction grows the
        // array.
        const ast::Value v = doc.Values[item];
        if (v.Kind == ast::ValueKindVariable) continue;
        // An object in a list is entered even if it holds no variable, so its fields are extracted
        // one by one: [{n: 1}, $x] becomes [{n: $a}, $x] when "a" is the next free name. An object
        // in a field of another object is replaced whole if it holds no variable.
        if (v.Kind == ast::ValueKindObject || doc.ValueContainsVariable(v)) {
          Traverse(v, element, operation, depth + 1);
        } else if (!Replace(v, element, operation, [&](const ast::Value& nv) { doc.Values[item] = nv; })) {
          return;
        }
        if (stopped_) return;
      }
    } else if (value.Kind == ast::ValueKindObject) {
      std::vector<int32_t>& fields = Scratch(depth);
      const std::span<const int32_t> list = doc.Refs.View(doc.ObjectValues[value.Ref].Refs);
      fields.assign(list.begin(), list.end());
      auto [node, found] = schema.Index.FirstNodeByNameBytes(schema.ResolveTypeNameBytes(type));
      if (!found || node.Kind != ast::NodeKindInputObjectTypeDefinition) return;
      for (int32_t f : fields) {
        const ast::Value v = doc.ObjectFields[f].Value;
        if (v.Kind == ast::ValueKindVariable) continue;
        const int32_t field_def =
            schema.InputObjectTypeDefinitionInputValueDefinitionByName(node.Ref, doc.ObjectFieldNameBytes(f));
        // A field the input type does not define has no type to give a variable, so it is left as
        // it is.
        if (field_def < 0) continue;
        const int32_t field_type = schema.InputValueDefinitionType(field_def);
        if (doc.ValueContainsVariable(v)) {
          Traverse(v, field_type, operation, depth + 1);
        } else if (!Replace(v, field_type, operation, [&](const ast::Value& nv) { doc.ObjectFields[f].Value = nv; })) {
          return;
        }
        if (stopped_) return;
      }
    }
  }

  template <class Store>
  bool Replace(const ast::Value& v, int32_t type, int32_t operation, Store&& store) {
    auto nv = NewVariable(*operation_, *definition_, *state_, operation, v, type, v.Start);
    if (!nv) {
      // Ends the loops of all enclosing Traverse levels, which check stopped_ after each item, so
      // no further edit follows the error.
      stopped_ = true;
      walker_->StopWithInternalErr(nv.error());
      return false;
    }
    // The store callback looks its target up by index at this point, after NewVariable may have
    // moved the arrays.
    if (nv->Kind == ast::ValueKindVariable) store(*nv);
    return true;
  }

  // A scratch list per depth, kept between calls; made up front so that
  // deeper levels never move the lists of shallower ones.
  std::vector<int32_t>& Scratch(int depth) { return scratch_[static_cast<size_t>(depth)]; }

  astvisitor::Walker* walker_;
  ExtractionState* state_;
  Document* operation_ = nullptr;
  Document* definition_ = nullptr;
  bool skip_ = false;
  bool stopped_ = false;
  std::vector<std::vector<int32_t>> scratch_ = std::vector<std::vector<int32_t>>(kMaxVariablesDepth + 2);
};

namespace {

// Moves defaults into the variables JSON. Defaults of variable definitions are moved as each
// definition is entered, omitted arguments get theirs as each field is entered, and on leaving the
// operation the types of moved variables are tightened where their uses need it.
class DefaultValueExtractionVisitor final : public Rule,
                                            public astvisitor::EnterDocumentVisitor,
                                            public astvisitor::OperationDefinitionVisitor,
                                            public astvisitor::EnterVariableDefinitionVisitor,
                                            public astvisitor::EnterFieldVisitor {
 public:
  DefaultValueExtractionVisitor(astvisitor::Walker* walker, ExtractionState* state) : walker_(walker), state_(state) {}

  void EnterDocument(Document* operation, Document* definition) override {
    operation_ = operation;
    definition_ = definition;
  }

  void EnterOperationDefinition(int ref) override {
    operation_ref_ = ref;
    // Both lists describe one operation, so they start empty for each.
    non_null_.clear();
    extracted_.clear();
    skip_ = !operationName.empty() && operation_->OperationDefinitionNameBytes(ref) != operationName;
  }

  void EnterVariableDefinition(int ref) override {
    if (skip_) return;
    Document& doc = *operation_;
    bool moved = false;
    Error err = MoveVariableDefault(doc, *state_, ref, &moved);
    // Cleared also when a supplied value wins, as the default cannot apply then.
    doc.VariableDefinitions[ref].DefaultValue = ast::DefaultValue{};
    if (moved) extracted_.push_back(ref);
    if (err) walker_->StopWithInternalErr(err);
  }

  void EnterField(int ref) override {
    if (skip_) return;
    // Fields of fragment definitions get no default arguments: they belong
    // to no one operation.
    const int32_t operation = EnclosingOperation(*walker_);
    if (operation < 0) return;
    Document& doc = *operation_;
    const Document& schema = *definition_;
    auto [field_def, found] = schema.NodeFieldDefinitionByName(walker_->EnclosingTypeDefinition, doc.FieldNameBytes(ref));
    if (!found) return;
    const std::span<const int32_t> arg_defs = schema.FieldDefinitionArgumentsDefinitions(field_def);
    for (int32_t arg_def : arg_defs) {
      const std::string_view arg_name = schema.InputValueDefinitionNameBytes(arg_def);
      auto [arg, given] = doc.FieldArgument(ref, arg_name);
      const int32_t type = schema.InputValueDefinitionType(arg_def);
      if (!given) {
        if (!schema.InputValueDefinitionHasDefaultValue(arg_def)) continue;
        const std::string_view name = state_->names.Peek(doc, operation);
        // The default is a literal of the schema document, so it is rendered from there and not
        // from the operation.
        auto rendered = RenderValue(schema, schema.InputValueDefinitionDefaultValue(arg_def));
        // The name was not committed, so the argument stays omitted and the name is free for the
        // next one.
        if (!rendered) continue;
        if (Error err = state_->vars.Set(name, *rendered)) {
          walker_->StopWithInternalErr(err);
          return;
        }
        const std::string owned(name);
        if (Error err = state_->names.Commit()) {
          walker_->StopWithInternalErr(err);
          return;
        }
        auto [var, new_arg] = doc.ImportVariableValueArgument(arg_name, owned);
        const int32_t var_type = astimport::Importer().ImportType(type, schema, doc);
        doc.AddArgumentToField(ref, new_arg);
        doc.AddVariableDefinitionToOperationDefinition(operation_ref_, var, var_type);
        continue;
      }
      const ast::Value value = doc.ArgumentValue(arg);
      // Given arguments are not changed here; their variables are looked at to learn which stand
      // in non-null positions.
      if (doc.ValueContainsVariable(value)) CollectNonNull(value, type, 0);
    }
  }

  void LeaveOperationDefinition(int) override {
    if (skip_) return;
    Document& doc = *operation_;
    // Sorted, so that many definitions and uses cost their number times its
    // logarithm, not their product.
    SortNames(non_null_);
    for (int32_t ref : extracted_) {
      const int32_t type = doc.VariableDefinitions[ref].Type;
      if (doc.Types[type].TypeKind == ast::TypeKindNonNull) continue;
      const std::string_view name = doc.VariableDefinitionNameBytes(ref);
      if (!std::binary_search(non_null_.begin(), non_null_.end(), name)) continue;
      // GraphQL allows a nullable variable in a non-null position if it has a default. Once the
      // default is moved out, the type has to say so itself: for query($x: Int = 5) { f(n: $x) }
      // with n: Int!, the JSON gets "x":5 and the definition becomes $x: Int!.
      doc.VariableDefinitions[ref].Type = doc.AddNonNullType(type);
    }
  }

  std::string operationName;

 private:
  void CollectNonNull(const ast::Value& value, int32_t type, int depth) {
    CollectNonNullVariables(*operation_, *definition_, value, type, depth, non_null_);
  }

  astvisitor::Walker* walker_;
  ExtractionState* state_;
  Document* operation_ = nullptr;
  Document* definition_ = nullptr;
  int32_t operation_ref_ = -1;
  bool skip_ = false;
  std::vector<std::string_view> non_null_;
  std::vector<int32_t> extracted_;
};

}  // namespace

void CollectNonNullVariables(const Document& doc, const Document& schema, const ast::Value& value, int32_t type,
                             int depth, std::vector<std::string_view>& out) {
  // A negative type means none is known, and it must not be used as an index into schema.Types.
  if (depth > kMaxVariablesDepth || type < 0) return;
  switch (value.Kind) {
    case ast::ValueKindVariable:
      // Just the type at the variable's own position counts: $x in a nullable field of a non-null
      // object is not recorded. A variable used several times is added several times, which the
      // binary search later tolerates.
      if (schema.Types[type].TypeKind == ast::TypeKindNonNull) out.push_back(doc.VariableValueNameBytes(value.Ref));
      break;
    case ast::ValueKindList: {
      int32_t list_type = type;
      if (schema.Types[list_type].TypeKind == ast::TypeKindNonNull) list_type = schema.Types[list_type].OfType;
      if (list_type < 0 || schema.Types[list_type].TypeKind != ast::TypeKindList) return;
      for (int32_t item : doc.Refs.View(doc.ListValues[value.Ref].Refs)) {
        const ast::Value v = doc.Values[item];
        if (doc.ValueContainsVariable(v)) {
          // The element type is passed on with its wrapper: for [$x] at type [Int!], the call sees
          // Int! and records x.
          CollectNonNullVariables(doc, schema, v, schema.Types[list_type].OfType, depth + 1, out);
        }
      }
      break;
    }
    case ast::ValueKindObject: {
      auto [node, found] = schema.Index.FirstNodeByNameBytes(schema.ResolveTypeNameBytes(type));
      if (!found || node.Kind != ast::NodeKindInputObjectTypeDefinition) return;
      for (int32_t f : doc.Refs.View(doc.ObjectValues[value.Ref].Refs)) {
        const int32_t field_def =
            schema.InputObjectTypeDefinitionInputValueDefinitionByName(node.Ref, doc.ObjectFieldNameBytes(f));
        const ast::Value v = doc.ObjectFields[f].Value;
        // Fields unknown to the input type, and those without variables, have nothing to add.
        if (field_def >= 0 && doc.ValueContainsVariable(v)) {
          CollectNonNullVariables(doc, schema, v, schema.InputValueDefinitionType(field_def), depth + 1, out);
        }
      }
      break;
    }
    default:
      break;
  }
}

Error MoveVariableDefault(const Document& doc, ExtractionState& state, int32_t ref, bool* moved) {
  *moved = false;
  const ast::VariableDefinition& def = doc.VariableDefinitions[ref];
  if (!def.DefaultValue.IsDefined) return Error();
  const std::string_view name = doc.VariableDefinitionNameBytes(ref);
  // An explicit null counts as supplied, since Get returns its text and not nullopt. After a load
  // error Get finds nothing, and SetMissing below then returns that error.
  if (state.vars.Get(name)) return Error();  // the supplied value wins
  *moved = true;
  auto rendered = RenderValue(doc, def.DefaultValue.Value);
  if (!rendered) return Error();
  return state.vars.SetMissing(name, *rendered);
}

// The name stays in force for later walks until it is set again; an empty one selects every
// operation.
void SetOperationName(VariablesExtractionVisitor* visitor, std::string_view name) {
  visitor->operationName.assign(name);
}

// The rule list owns the visitor and the walker gets a plain pointer, so the list has to live as
// long as the walker is used. Moving the unique_ptr into the list leaves the visitor at its
// address.
void variablesSessionEnter(astvisitor::Walker* walker, RuleList& rules, ExtractionState* state) {
  auto v = std::make_unique<VariablesSession>(state);
  walker->RegisterEnterDocumentVisitor(v.get());
  rules.push_back(std::move(v));
}

void variablesSessionLeave(astvisitor::Walker* walker, RuleList& rules, ExtractionState* state) {
  auto v = std::make_unique<VariablesSession>(state);
  walker->RegisterLeaveDocumentVisitor(v.get());
  rules.push_back(std::move(v));
}

// Returns the visitor so that the caller can restrict it with SetOperationName; the rule list
// keeps ownership.
VariablesExtractionVisitor* extractVariables(astvisitor::Walker* walker, RuleList& rules, ExtractionState* state) {
  auto v = std::make_unique<VariablesExtractionVisitor>(walker, state);
  VariablesExtractionVisitor* raw = v.get();
  walker->RegisterEnterDocumentVisitor(raw);
  walker->RegisterEnterArgumentVisitor(raw);
  walker->RegisterEnterOperationVisitor(raw);
  rules.push_back(std::move(v));
  return raw;
}

void extractVariablesDefaultValue(astvisitor::Walker* walker, RuleList& rules, ExtractionState* state) {
  auto v = std::make_unique<DefaultValueExtractionVisitor>(walker, state);
  walker->RegisterEnterDocumentVisitor(v.get());
  walker->RegisterEnterOperationVisitor(v.get());
  walker->RegisterLeaveOperationVisitor(v.get());
  walker->RegisterEnterVariableDefinitionVisitor(v.get());
  walker->RegisterEnterFieldVisitor(v.get());
  rules.push_back(std::move(v));
}

}  // namespace quorb::pkg::astnormalization::internal

namespace quorb::pkg::astnormalization {

namespace {

// One extraction walker per thread, built on first use.
struct Extractor {
  // The load is registered ahead of the rules that edit the variables, and the write after them,
  // so the JSON written back holds all their changes. The rules keep the addresses of walker and
  // state, so an Extractor has to stay where it was built.
  Extractor() {
    internal::variablesSessionEnter(&walker, rules, &state);
    internal::inputCoercionForList(&walker, rules, &state);
    internal::extractVariables(&walker, rules, &state);
    internal::extractVariablesDefaultValue(&walker, rules, &state);
    internal::injectInputFieldDefaults(&walker, rules, &state);
    internal::variablesSessionLeave(&walker, rules, &state);
  }
  astvisitor::Walker walker{48};
  internal::RuleList rules;
  internal::ExtractionState state;
};

}  // namespace

void ExtractVariables(ast::Document* operation, ast::Document* definition, operationreport::Report* report) {
  operationreport::Report own;
  // Without a report from the caller, errors go to a local one and are dropped with it.
  if (report == nullptr) report = &own;
  try {
    // Built inside the try block, so an exception from the construction is reported too, and the
    // next call on this thread tries to build it again.
    thread_local Extractor extractor;
    extractor.walker.Walk(operation, definition, report);
    // Runs once the variables have been written back to the document. If Walk throws, this is
    // skipped, and the next Load resets the holder instead.
    extractor.state.vars.Trim();
  } catch (const std::exception& e) {
    // Text past the document model's 32-bit offsets, or no memory.
    report->AddInternalError(libs::pkgerrors::Errorf("extract variables: {}", e.what()));
  }
}

}  // namespace quorb::pkg::astnormalization
