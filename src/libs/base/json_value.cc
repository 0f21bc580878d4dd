#include "libs/base/json_value.h"

#include <simdjson.h>

#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "libs/base/json_events.h"
#include "libs/base/json_plain.h"
#include "libs/base/json_scan.h"

namespace quorb::libs::base {

// ---------------------------------------------------------------------------
// JsonValue: copy, comparison and destruction without recursion on depth.

JsonValue::JsonValue(const JsonValue& other) {
  if (other.v_.index() < static_cast<size_t>(JsonKind::kArray)) {
    v_ = other.v_;
    return;
  }
  std::vector<std::pair<const JsonValue*, JsonValue*>> work{{&other, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (src->IsArray()) {
      const Array& from = src->AsArray();
      Array& to = dst->v_.emplace<Array>();
      to.resize(from.size());  // filled before any pointer into it is taken
      for (size_t i = 0; i < from.size(); ++i) {
        if (from[i].v_.index() < static_cast<size_t>(JsonKind::kArray)) {
          to[i].v_ = from[i].v_;
        } else {
          work.emplace_back(&from[i], &to[i]);
        }
      }
    } else if (src->IsObject()) {
      dst->v_.emplace<Members>();
      if (src->AsObject().empty()) continue;
      Object& to = dst->MutableObject();
      for (const auto& [key, child] : src->AsObject()) {
        auto it = to.emplace_hint(to.end(), key, JsonValue());
        if (child.v_.index() < static_cast<size_t>(JsonKind::kArray)) {
          it->second.v_ = child.v_;
        } else {
          work.emplace_back(&child, &it->second);
        }
      }
    } else {
      dst->v_ = src->v_;
    }
  }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    JsonValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void JsonValue::DetachNested(std::vector<JsonValue>& out) {
  auto nested = [](const JsonValue& v) {
    if (v.IsArray()) return !v.AsArray().empty();
    if (v.IsObject()) return !v.AsObject().empty();
    return false;
  };
  if (IsArray()) {
    for (JsonValue& child : MutableArray()) {
      if (nested(child)) out.push_back(std::move(child));
    }
  } else if (Object* members = IsObject() ? std::get<Members>(v_).Held() : nullptr) {
    for (auto& [key, child] : *members) {
      if (nested(child)) out.push_back(std::move(child));
    }
  }
}

const JsonValue::Object& JsonValue::Members::Empty() {
  static const Object* const empty = new Object();  // never destroyed: read until the process ends
  return *empty;
}

JsonValue::~JsonValue() {
  if (v_.index() < static_cast<size_t>(JsonKind::kArray)) return;
  std::vector<JsonValue> pending;
  DetachNested(pending);
  while (!pending.empty()) {
    JsonValue v = std::move(pending.back());
    pending.pop_back();
    v.DetachNested(pending);
  }
}

const JsonValue* JsonValue::Find(std::string_view key) const {
  if (!IsObject()) return nullptr;
  const Object& o = AsObject();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

const JsonValue* JsonValue::FindFold(std::string_view key) const {
  if (!IsObject()) return nullptr;
  const Object& o = AsObject();
  if (auto it = o.find(key); it != o.end()) return &it->second;
  for (const auto& [name, value] : o) {
    if (EqualFoldAscii(name, key)) return &value;
  }
  return nullptr;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool EqualFoldMemberName(std::string_view key, std::string_view name) {
  size_t k = 0;
  for (char want : name) {
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
    if (k >= key.size()) return false;
    char c = key[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == want) {
      ++k;
      continue;
    }
    if (want == 's' && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
      continue;
    }
    if (want == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {
      k += 3;
      continue;
    }
    return false;
  }
  return k == key.size();
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  std::vector<std::pair<const JsonValue*, const JsonValue*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->Kind() != y->Kind()) return false;
    switch (x->Kind()) {
      case JsonKind::kArray: {
        const auto& xa = x->AsArray();
        const auto& ya = y->AsArray();
        if (xa.size() != ya.size()) return false;
        for (size_t i = 0; i < xa.size(); ++i) work.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case JsonKind::kObject: {
        const auto& xo = x->AsObject();
        const auto& yo = y->AsObject();
        if (xo.size() != yo.size()) return false;
        for (auto xi = xo.begin(), yi = yo.begin(); xi != xo.end(); ++xi, ++yi) {
          if (xi->first != yi->first) return false;
          work.emplace_back(&xi->second, &yi->second);
        }
        break;
      }
      default:
        if (x->v_ != y->v_) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reading.

std::string_view JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return "bool";
    case JsonKind::kNumber:
      return "number";
    case JsonKind::kString:
      return "string";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kObject:
      return "object";
  }
  return "value";
}

namespace {

using BuildHandler = JsonValueBuilder;

// simdjson makes each new parser through an implementation object that it
// keeps in a static of its own, destroyed while the process exits; a parser
// made after that calls into a destroyed object ("pure virtual method
// called"). A thread that first reads JSON while the host exits (an upload
// worker under traffic) would do just that. So parsers are made only under
// the gate's lock while it is open. `kParserGateCloser` makes simdjson build
// its implementations before its own destructor is registered, so that
// destructor runs before theirs and closes the gate; a thread without a
// parser reads with the scanner. Parsers made earlier stay usable: their
// parsing code does not go through the destroyed objects.
struct ParserGate {
  std::mutex mu;
  bool closed = false;
};

ParserGate& Gate() {
  static auto* const gate = new ParserGate();  // never destroyed: used while exiting
  return *gate;
}

struct ParserGateCloser {
  ParserGateCloser() {
    simdjson::dom::parser first;
    const auto err = first.allocate(64);
    (void)err;
  }
  ~ParserGateCloser() {
    std::lock_guard lk(Gate().mu);
    Gate().closed = true;
  }
};
const ParserGateCloser kParserGateCloser;

// Each thread keeps its own parser and padded input buffer; a parser is
// never shared between threads. Buffers that grew past kKeepBytes for one
// large document are released afterwards.
struct ThreadParser {
  static constexpr size_t kKeepBytes = size_t{4} << 20;
  // Longer texts are read by the scanner alone. The fast reader indexes a
  // whole text before it reports anything, in about fifteen bytes of
  // buffers per byte of text (the padded copy, the structural indexes, the
  // tape and the strings): a large text would cost many times its size,
  // and a text refused at its first bytes would be indexed to its end. The
  // scanner keeps nothing but its open containers and stops at the first
  // fault.
  static constexpr size_t kMaxTextBytes = size_t{1} << 20;

  ThreadParser() { Reset(); }
  // Makes a fresh parser; `ready` is false when none could be made (out of
  // memory, or the process is exiting).
  void Reset() {
    std::string().swap(buffer);  // assigning an empty string would keep the buffer
    parser = simdjson::dom::parser();
    std::lock_guard lk(Gate().mu);
    ready = !Gate().closed &&
            parser.allocate(size_t{64} << 10, static_cast<size_t>(kMaxJsonDepth)) == simdjson::SUCCESS;
  }

  simdjson::dom::parser parser;
  std::string buffer;
  bool ready = false;
};

template <class Handler>
void EmitScalar(const simdjson::dom::element& e, Handler& h) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::INT64: {
      const int64_t i = e.get_int64().value_unsafe();
      h.Number({}, static_cast<double>(i), i);
      break;
    }
    case element_type::UINT64:
      h.Number({}, static_cast<double>(e.get_uint64().value_unsafe()), std::nullopt);
      break;
    case element_type::DOUBLE:
      h.Number({}, e.get_double().value_unsafe(), std::nullopt);
      break;
    case element_type::STRING:
      if constexpr (requires { h.StringView(std::string_view()); }) {
        h.StringView(e.get_string().value_unsafe());
      } else {
        h.String(std::string(e.get_string().value_unsafe()));
      }
      break;
    case element_type::BOOL:
      h.Bool(e.get_bool().value_unsafe());
      break;
    default:
      h.Null();
      break;
  }
}

// Walks a parsed document with an explicit stack and feeds `h`.
template <class Handler>
void WalkDom(simdjson::dom::element root, Handler& h) {
  using simdjson::dom::element_type;
  struct Frame {
    bool is_object;
    simdjson::dom::array::iterator ai, ae;
    simdjson::dom::object::iterator oi, oe;
  };
  // The first levels on the call stack, deeper ones on the heap: a small
  // document is walked without allocating.
  constexpr size_t kNear = 16;
  std::array<Frame, kNear> near;
  std::vector<Frame> far;
  size_t depth = 0;
  auto top = [&]() -> Frame& { return depth <= kNear ? near[depth - 1] : far[depth - kNear - 1]; };
  auto push = [&](Frame f) {
    if (depth < kNear) {
      near[depth] = f;
    } else {
      far.push_back(f);
    }
    ++depth;
  };
  auto pop = [&] {
    if (depth > kNear) far.pop_back();
    --depth;
  };
  auto visit = [&](simdjson::dom::element e) {
    if (e.type() == element_type::ARRAY) {
      simdjson::dom::array a = e.get_array().value_unsafe();
      h.BeginArray();
      push(Frame{false, a.begin(), a.end(), {}, {}});
    } else if (e.type() == element_type::OBJECT) {
      simdjson::dom::object o = e.get_object().value_unsafe();
      h.BeginObject();
      push(Frame{true, {}, {}, o.begin(), o.end()});
    } else {
      EmitScalar(e, h);
    }
  };
  visit(root);
  while (depth != 0) {
    Frame& f = top();
    if (f.is_object) {
      if (f.oi == f.oe) {
        pop();
        h.EndObject();
        continue;
      }
      simdjson::dom::key_value_pair kv = *f.oi;
      ++f.oi;  // before visit, which may grow the stack
      h.Key(std::string_view(kv.key));
      visit(kv.value);
    } else {
      if (f.ai == f.ae) {
        pop();
        h.EndArray();
        continue;
      }
      simdjson::dom::element child = *f.ai;
      ++f.ai;
      visit(child);
    }
  }
}

// The fast path: simdjson validates and indexes the text (up to
// ThreadParser::kMaxTextBytes). Any input it refuses, and any longer
// text, goes to the scanner, which either reads it (numbers beyond the
// 64-bit integer range, invalid UTF-8 and unpaired surrogates in strings)
// or explains the fault with its position.
template <class Handler>
bool ParseFast(std::string_view text, Handler& h, size_t max_bytes = ThreadParser::kMaxTextBytes) {
  if (text.size() > max_bytes) return false;
  thread_local ThreadParser tp;
  if (!tp.ready) tp.Reset();
  if (!tp.ready) return false;
  tp.buffer.resize(text.size() + simdjson::SIMDJSON_PADDING);
  if (!text.empty()) std::memcpy(tp.buffer.data(), text.data(), text.size());
  std::memset(tp.buffer.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  const bool ok = tp.parser.parse(tp.buffer.data(), text.size(), false).get(root) == simdjson::SUCCESS;
  if (ok) WalkDom(root, h);
  if (tp.buffer.capacity() > ThreadParser::kKeepBytes) tp.Reset();
  return ok;
}

// Collects the members of a root object in document order, building each
// member's value with a BuildHandler. Records the kind of a root that is
// not an object.
class MembersHandler {
 public:
  void BeginObject() {
    if (depth_++ == 0) {
      root_kind_ = JsonKind::kObject;
      return;
    }
    value_.BeginObject();
  }
  void BeginArray() {
    if (depth_++ == 0) {
      root_kind_ = JsonKind::kArray;
      return;
    }
    value_.BeginArray();
  }
  void EndObject() { EndContainer(&BuildHandler::EndObject); }
  void EndArray() { EndContainer(&BuildHandler::EndArray); }
  void Key(std::string_view key) { Key(std::string(key)); }
  void Key(std::string&& key) {
    if (depth_ == 1) {
      key_ = std::move(key);
    } else {
      value_.Key(std::move(key));
    }
  }
  void String(std::string&& s) {
    if (Root(JsonKind::kString)) return;
    value_.String(std::move(s));
    MemberDone();
  }
  void Number(std::string_view literal, double value, std::optional<int64_t> exact) {
    if (Root(JsonKind::kNumber)) return;
    value_.Number(literal, value, exact);
    MemberDone();
  }
  void Bool(bool b) {
    if (Root(JsonKind::kBool)) return;
    value_.Bool(b);
    MemberDone();
  }
  void Null() {
    if (Root(JsonKind::kNull)) return;
    value_.Null();
    MemberDone();
  }

  JsonKind root_kind() const { return root_kind_; }
  JsonMembers Take() { return std::move(members_); }

 private:
  // A scalar as the whole text; true when this is the root.
  bool Root(JsonKind kind) {
    if (depth_ != 0) return false;
    root_kind_ = kind;
    return true;
  }
  void EndContainer(void (BuildHandler::*end)()) {
    if (--depth_ == 0) return;
    (value_.*end)();
    MemberDone();
  }
  // A value at member level is complete once only the root is open.
  void MemberDone() {
    if (depth_ == 1) members_.emplace_back(std::move(key_), value_.Take());
  }

  int depth_ = 0;
  JsonKind root_kind_ = JsonKind::kNull;
  std::string key_;
  BuildHandler value_;
  JsonMembers members_;
};


}  // namespace

Expected<JsonValue> ParseJson(std::string_view text) {
  {
    BuildHandler h;
    if (ParseFast(text, h)) return h.Take();
  }
  BuildHandler h;
  if (Error err = internal::ScanJson(text, h)) return Unexpected(std::move(err));
  return h.Take();
}

bool JsonNumberPastDouble(std::string_view literal) { return internal::NumberPastDouble(literal); }

Expected<JsonMembers> ParseJsonObjectMembers(std::string_view text) {
  MembersHandler h;
  if (!ParseFast(text, h)) {
    h = MembersHandler();
    if (Error err = internal::ScanJson(text, h)) return Unexpected(std::move(err));
  }
  switch (h.root_kind()) {
    case JsonKind::kObject:
      return h.Take();
    case JsonKind::kNull:
      return JsonMembers();
    default:
      return Unexpected(pkgerrors::Errorf("json: cannot unmarshal {} into an object", JsonKindName(h.root_kind())));
  }
}

namespace {

// Hands scanner events to a JsonEvents handler.
class EventsAdapter {
 public:
  explicit EventsAdapter(JsonEvents& h) : h_(h) {}
  void BeginObject() { h_.BeginObject(); }
  void EndObject() { h_.EndObject(); }
  void BeginArray() { h_.BeginArray(); }
  void EndArray() { h_.EndArray(); }
  void Key(std::string_view key) { h_.Key(key); }
  void Key(std::string&& key) { h_.Key(key); }
  void String(std::string&& s) { h_.String(std::move(s)); }
  void Number(std::string_view, double value, std::optional<int64_t> exact) { h_.Number(value, exact); }
  void Bool(bool b) { h_.Bool(b); }
  void Null() { h_.Null(); }

 private:
  JsonEvents& h_;
};

}  // namespace

Error ReadJsonEvents(std::string_view text, JsonEvents& handler) {
  EventsAdapter a(handler);
  if (ParseFast(text, a)) return Error();
  return internal::ScanJson(text, a);
}

namespace {

// Hands strings to a view handler: as views into the parsed document on the
// fast path; on the scanner's, as views of the text itself when a string
// needs no decoding, else of its decoded copy.
class ViewsAdapter {
 public:
  explicit ViewsAdapter(JsonViewEvents& h) : h_(h) {}
  void BeginObject() { h_.BeginObject(); }
  void EndObject() { h_.EndObject(); }
  void BeginArray() { h_.BeginArray(); }
  void EndArray() { h_.EndArray(); }
  void Key(std::string_view key) { h_.Key(key); }
  void KeyView(std::string_view key) { h_.Key(key); }
  void StringView(std::string_view s) { h_.String(s); }
  void String(std::string&& s) { h_.DecodedString(std::move(s)); }
  void Number(std::string_view, double value, std::optional<int64_t> exact) { h_.Number(value, exact); }
  void Bool(bool b) { h_.Bool(b); }
  void Null() { h_.Null(); }

 private:
  JsonViewEvents& h_;
};

}  // namespace

// Request bodies and header objects: texts made mostly of one long string,
// or of many short members, whose indexes the fast reader would size by
// their length (about fifteen bytes a byte) for what the scanner reads in
// one pass holding the decoded strings alone. Longer ones go to the
// scanner, so that a body near the fast reader's limit is not held many
// times over while it is decided.
constexpr size_t kMaxFastViewBytes = size_t{64} << 10;

Error ReadJsonViews(std::string_view text, JsonViewEvents& handler) {
  if (internal::ReadPlainJsonViews(text, handler)) return Error();
  ViewsAdapter a(handler);
  if (ParseFast(text, a, kMaxFastViewBytes)) return Error();
  return internal::ScanJson(text, a);
}

namespace {

using PendingPairs = std::vector<std::pair<const JsonValue*, const JsonValue*>>;

// Whether `x` and `y` are the same when neither holds other values; two
// arrays or two objects are added to `pending` (true: to be compared).
inline bool SameOrPending(const JsonValue& x, const JsonValue& y, PendingPairs& pending) {
  if (x.Kind() != y.Kind()) return false;
  switch (x.Kind()) {
    case JsonKind::kNull:
      return true;
    case JsonKind::kBool:
      return x.AsBool() == y.AsBool();
    case JsonKind::kNumber: {
      const JsonValue::Number& m = x.AsNumberRecord();
      const JsonValue::Number& n = y.AsNumberRecord();
      return std::memcmp(&m.value, &n.value, sizeof m.value) == 0 && m.exact == n.exact;
    }
    case JsonKind::kString:
      return x.AsString() == y.AsString();
    case JsonKind::kArray:
    case JsonKind::kObject:
      pending.emplace_back(&x, &y);
      return true;
  }
  return false;
}

}  // namespace

// Scalars are compared where they are met (the variables of a request are
// mostly an object of scalars); only pairs of containers wait their turn.
bool SameJson(const JsonValue& a, const JsonValue& b) {
  thread_local PendingPairs pending;
  pending.clear();
  if (!SameOrPending(a, b, pending)) return false;
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->IsArray()) {
      const JsonValue::Array& m = x->AsArray();
      const JsonValue::Array& n = y->AsArray();
      if (m.size() != n.size()) return false;
      for (size_t i = 0; i < m.size(); ++i) {
        if (!SameOrPending(m[i], n[i], pending)) return false;
      }
    } else {
      const JsonValue::Object& m = x->AsObject();
      const JsonValue::Object& n = y->AsObject();
      if (m.size() != n.size()) return false;
      for (auto i = m.begin(), j = n.begin(); i != m.end(); ++i, ++j) {
        if (i->first != j->first || !SameOrPending(i->second, j->second, pending)) return false;
      }
    }
  }
  if (pending.capacity() > 1024) PendingPairs().swap(pending);
  return true;
}

bool SameVariables(const std::optional<JsonValue>& a, const std::optional<JsonValue>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || SameJson(*a, *b);
}

size_t ApproxRetainedBytes(const JsonValue& value) {
  constexpr size_t kPerValue = sizeof(JsonValue) + 16;
  size_t weight = 0;
  std::vector<const JsonValue*> pending{&value};
  while (!pending.empty()) {
    const JsonValue* v = pending.back();
    pending.pop_back();
    weight += kPerValue;
    if (v->IsString()) weight += v->AsString().size();
    if (v->IsArray()) {
      for (const JsonValue& item : v->AsArray()) pending.push_back(&item);
    } else if (v->IsObject()) {
      for (const auto& [name, member] : v->AsObject()) {
        weight += name.size() + 32;
        pending.push_back(&member);
      }
    }
  }
  return weight;
}

}  // namespace quorb::libs::base
