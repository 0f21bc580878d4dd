#include "sidecar/bindings/bindings.h"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "libs/base/json_events.h"
#include "libs/base/json_scan.h"
#include "libs/base/json_text.h"
#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"

namespace quorb::sidecar::bindings {

using libs::base::JsonKind;
using libs::base::JsonValue;

Expected<libs::base::Header> RequestHeaders(std::string_view header_json) {
  if (header_json.empty()) return libs::base::Header{{"Content-Type", {"application/json"}}};
  return HandleHeaders(header_json);
}

namespace {

// The text a header takes from a JSON value that is not an array (a
// string is moved out of the value).
std::string HeaderText(JsonValue& value) {
  switch (value.Kind()) {
    case JsonKind::kString:
      return std::move(value.MutableString());
    case JsonKind::kBool:
      return value.AsBool() ? "true" : "false";
    case JsonKind::kNull:
      return "<nil>";
    case JsonKind::kNumber:
      return libs::base::FormatFloatG(value.AsNumber());
    case JsonKind::kArray:
    case JsonKind::kObject:
      break;
  }
  // Hosts send strings and arrays of strings; anything nested is kept as
  // its compact JSON text.
  return libs::base::MarshalJson(value).value_or(std::string());
}

// Where `name` goes in `map` (its entry, or the one it would go before).
// `last`, when not the end, is the entry the text named just before: a
// name that sorts right after it, as names do in a text whose writer
// sorted them, is placed there after two comparisons, without a search
// (names in other orders pay those two besides the search).
template <typename Map>
typename Map::iterator PlaceOf(Map& map, std::string_view name, typename Map::iterator last) {
  if (last != map.end() && std::string_view(last->first) < name) {
    const auto next = std::next(last);
    if (next == map.end() || !(std::string_view(next->first) < name)) return next;
  }
  return map.lower_bound(name);
}

}  // namespace

Expected<libs::base::Header> HandleHeaders(std::string_view json) {
  auto members = libs::base::ParseJsonObjectMembers(json);
  if (!members) return Unexpected(members.error());
  libs::base::Header headers;
  for (auto& [key, value] : *members) {
    if (value.IsArray()) {
      std::vector<std::string> values;
      values.reserve(value.AsArray().size());
      for (JsonValue& element : value.MutableArray()) values.push_back(HeaderText(element));
      headers[libs::base::CanonicalHeaderKey(key)] = std::move(values);
      continue;
    }
    const std::string_view name = key == "jwt" ? std::string_view("Authorization") : std::string_view(key);
    headers[libs::base::CanonicalHeaderKey(name)].push_back(HeaderText(value));
  }
  return headers;
}

Expected<DecodedRequest> DecodeRequestString(std::string_view text) {
  DecodedRequest decoded;
  if (!text.empty() && text.front() == '{') {
    auto request = gql::gqltypes::UnmarshalRequest(text);
    if (!request) return Unexpected(request.error());
    decoded.request = std::move(*request);
    decoded.is_json = true;
    return decoded;
  }
  decoded.request.Query = std::string(text);
  return decoded;
}

namespace {

// The most members of a body the direct reading takes; longer texts go to
// the general decoder.
constexpr size_t kMaxDirectMembers = 64;

// With QueryHold::kView, an escaped query longer than this is a shared text
// (see DecodeRequestInto); shorter ones are copied into the request's own
// storage, which the thread keeps for the next request.
constexpr size_t kSharedQueryBytes = 64 * 1024;

// Room for up to N entries of a trivially destructible aggregate, each one
// built when it is first set: the readers are made for every request, and
// most texts fill a few entries of their bookkeeping, so the room is not
// initialised as a whole.
template <class T, size_t N>
class EntryRoom {
 public:
  EntryRoom() {}  // NOLINT: the entries are built by Set
  // Builds entry `i` (below N) as `value`.
  void Set(size_t i, const T& value) { std::construct_at(&items_[i], value); }
  // Entry `i`, which Set built.
  T& operator[](size_t i) { return items_[i]; }

 private:
  static_assert(std::is_trivially_destructible_v<T>);
  union {
    T items_[N];
  };
};

// Where the string whose contents start at `i` ends: the index of its
// closing quote, or the text's size when it has none. Runs of plain bytes
// are passed over a word at a time.
size_t StringEnd(std::string_view text, size_t i) {
  for (;;) {
    i = libs::base::internal::PlainWordsEnd(text, i);
    if (i >= text.size()) return text.size();
    if (text[i] == '"') return i;
    // A backslash and the byte it escapes, or one byte of any other kind.
    i += text[i] == '\\' ? 2 : 1;
  }
}

// Room for what a header text decodes to (HeaderList::Reserve), counted
// without checking the text (the reader checks it). For a JSON object it is
// enough: a run for each key other than the one before it and for each
// list, a value for each scalar member and item of a member's list, their
// bytes as the text writes them (escapes only shrink; null and numbers
// may take a few bytes more, and then the text grows its room). A text that
// is not JSON gives no more than a text of its size that is: a value is
// counted where one may begin (after a colon, or a bracket or comma in a
// member's list), once.
struct HeaderRoom {
  size_t runs = 0;
  size_t values = 0;
  size_t name_bytes = 0;
  size_t value_bytes = 0;
};
HeaderRoom CountHeaderRoom(std::string_view text) {
  HeaderRoom room;
  int depth = 0;
  bool key_next = false;    // after the root's "{" or a comma of the root
  bool value_next = false;  // a value may begin here
  bool in_list = false;     // inside a member's list (depth 2)
  std::string_view last_key;
  std::string_view key;
  size_t longest_key = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"': {
        const size_t end = StringEnd(text, i + 1);
        const std::string_view contents = text.substr(i + 1, end - (i + 1));
        if (depth == 1 && key_next) {
          key = contents;
          longest_key = std::max(longest_key, key.size());
          key_next = false;
        } else if (value_next) {
          ++room.values;
          room.value_bytes += contents.size();
          if (depth == 1 && key != last_key) {
            ++room.runs;
            // "jwt" may stand for "Authorization".
            room.name_bytes += key.size() + (key == "jwt" ? 13 : 0);
            last_key = key;
          }
          value_next = false;
        }
        i = end;
        break;
      }
      case '[':
      case '{':
        if (depth == 0 && c == '{') key_next = true;
        if (depth == 1 && c == '[' && value_next) {
          // A list starts a run of its own.
          ++room.runs;
          room.name_bytes += key.size();
          last_key = key;
          in_list = true;
          value_next = true;
        } else {
          value_next = false;
        }
        ++depth;
        break;
      case ']':
      case '}':
        --depth;
        if (depth <= 1) in_list = false;
        value_next = false;
        break;
      case ',':
        if (depth == 1) key_next = true;
        value_next = depth == 2 && in_list;
        break;
      case ':':
        value_next = depth == 1;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default: {
        // A number, true, false or null, up to the next delimiter.
        size_t end = i + 1;
        while (end < text.size() && text[end] != ',' && text[end] != ']' && text[end] != '}' && text[end] != '"' &&
               text[end] != ' ' && text[end] != '\n' && text[end] != '\t' && text[end] != '\r') {
          ++end;
        }
        if (value_next) {
          ++room.values;
          room.value_bytes += end - i + 1;
          if (depth == 1 && key != last_key) {
            ++room.runs;
            room.name_bytes += key.size() + (key == "jwt" ? 13 : 0);
            last_key = key;
          }
          value_next = false;
        }
        i = end - 1;
        break;
      }
    }
  }
  // Each key is written after the names before its run is known.
  room.name_bytes += longest_key;
  return room;
}

// Header texts from this size on have their room reserved before they are
// read (CountHeaderRoom): a list of a million values then takes its room
// once, not three times over as it doubles.
constexpr size_t kReserveFrom = 64 * 1024;

// Reads a header object straight into a list, in the order of the text.
// Anything the general decoder would treat otherwise (nested containers, a
// root that is not an object or null) sets `fallback`.
class HeaderReader final : public libs::base::JsonViewEvents {
 public:
  explicit HeaderReader(libs::base::HeaderList& headers) : headers_(headers) { headers_.clear(); }

  void BeginObject() override {
    if (depth_++ != 0) fallback = true;
  }
  void EndObject() override { --depth_; }
  void BeginArray() override {
    if (depth_++ != 1) {
      fallback = true;
      return;
    }
    // An array sets the header named by the key itself ("jwt" included).
    headers_.Sets();
    in_array_ = true;
  }
  void EndArray() override {
    --depth_;
    in_array_ = false;
  }
  // Each key is put in canonical form as it comes: a header's scalar or
  // array follows it.
  void Key(std::string_view key) override {
    if (depth_ != 1) return;  // inside a nested object: fallback is set
    jwt_ = key == "jwt";
    headers_.AddName(key);
  }
  void String(std::string_view s) override { Scalar(s); }
  void Number(double value, std::optional<int64_t>) override { Scalar(libs::base::FormatFloatG(value)); }
  void Bool(bool b) override { Scalar(b ? "true" : "false"); }
  void Null() override {
    if (depth_ == 0) {
      null_root_ = true;
      return;
    }
    Scalar("<nil>");
  }

  // Call once the text was read without error or fallback.
  void Finish() {
    if (null_root_) headers_.clear();
  }

  bool fallback = false;

 private:
  void Scalar(std::string_view text) {
    if (depth_ == 2 && in_array_) {
      headers_.AppendToRun(text);
      return;
    }
    if (depth_ != 1) {
      fallback = true;
      return;
    }
    headers_.Append(text, jwt_);
  }

  libs::base::HeaderList& headers_;
  int depth_ = 0;
  bool null_root_ = false;
  bool in_array_ = false;
  bool jwt_ = false;
};

// Storage of variable values that a thread's bodies no longer hold, for the
// values of its next bodies: with the variables object of the thread's
// decoded request (overwritten per request), a thread that serves many
// operations reads each one's variables, nested values included, without
// allocating. Scratch: a piece is emptied when it is put here (a map node
// holds neither a name nor a value, a text and a list nothing) and taken
// only to be given new contents; `open` and `pending` are emptied before
// each use, `copies_` too. Bounded: pieces past the sizes below, or past
// the counts, are freed.
class SpareValues {
 public:
  using Array = JsonValue::Array;
  using Object = JsonValue::Object;

  // The containers being filled while one body is read, innermost last.
  std::vector<JsonValue*> open;

  // Keeps the storage of `value` and of the values in it that fits, and
  // leaves `value` null. No recursion on the value's depth.
  void Give(JsonValue& value) {
    if (value.Kind() < JsonKind::kString) {
      value = JsonValue();
      return;
    }
    pending_.clear();
    Keep(value);
    while (!pending_.empty()) {
      JsonValue v = std::move(pending_.back());
      pending_.pop_back();
      Keep(v);
    }
  }

  // A text holding `s`, in kept storage when it needs more than the
  // string's own room.
  std::string Text(std::string_view s) {
    if (s.size() <= kSmallText || text_count_ == 0) return std::string(s);
    std::string text = Take(texts_, text_count_, s.size());
    text.assign(s);
    return text;
  }

  // A copy of `from` built in kept storage. No recursion on its depth.
  JsonValue Copy(const JsonValue& from) {
    JsonValue root;
    copies_.clear();
    copies_.emplace_back(&root, &from);
    while (!copies_.empty()) {
      const auto [to, source] = copies_.back();
      copies_.pop_back();
      switch (source->Kind()) {
        case JsonKind::kString:
          *to = JsonValue(Text(source->AsString()));
          break;
        case JsonKind::kArray: {
          *to = JsonValue(List(source->AsArray().size()));
          // Sized first: the items' addresses stay as they are.
          Array& items = to->MutableArray();
          items.resize(source->AsArray().size());
          for (size_t i = 0; i < items.size(); ++i) copies_.emplace_back(&items[i], &source->AsArray()[i]);
          break;
        }
        case JsonKind::kObject: {
          *to = NewObject();
          Object& members = to->MutableObject();
          for (const auto& [name, value] : source->AsObject()) copies_.emplace_back(&Member(members, name)->second, &value);
          break;
        }
        case JsonKind::kNull:
        case JsonKind::kBool:
        case JsonKind::kNumber:
          *to = *source;
          break;
      }
    }
    if (copies_.capacity() > kMaxPending) std::vector<std::pair<JsonValue*, const JsonValue*>>().swap(copies_);
    return root;
  }

  // An empty object, whose map is a kept one when there is one.
  JsonValue NewObject() {
    if (map_count_ == 0) return JsonValue(Object{});
    return JsonValue(std::move(maps_[--map_count_]));
  }

  // An empty list, with kept storage when there is some (room for `items`
  // when a kept list has it).
  Array List(size_t items = SIZE_MAX) {
    if (list_count_ == 0) return Array();
    return Take(lists_, list_count_, items);
  }

  // The member `name` of `object`: the one it has, else a new null member
  // in a kept node when there is one. `last`, when not the end, is the
  // member the text named just before (PlaceOf).
  Object::iterator Member(Object& object, std::string_view name, Object::iterator last) {
    return MemberAt(object, name, PlaceOf(object, name, last));
  }
  Object::iterator Member(Object& object, std::string_view name) {
    return MemberAt(object, name, object.lower_bound(name));
  }

 private:
  // The member `name` of `object` given the first member `at` not before
  // it.
  Object::iterator MemberAt(Object& object, std::string_view name, Object::iterator at) {
    if (at != object.end() && at->first == name) return at;
    if (node_count_ == 0) return object.emplace_hint(at, std::string(name), JsonValue());
    Object::node_type& node = nodes_[--node_count_];
    node.key().assign(name);
    return object.insert(at, std::move(node));
  }

 public:

  // Takes the member at `it` out of `object`, its node and value kept as
  // Give keeps them.
  void Drop(Object& object, Object::iterator it) { KeepMember(object.extract(it)); }

  // Keeps a member taken out of its object, as Give keeps a member.
  void KeepMember(Object::node_type member) {
    Give(member.mapped());
    if (node_count_ == nodes_.size() || member.key().size() > kMaxNameBytes) return;
    member.key().clear();
    nodes_[node_count_++] = std::move(member);
  }

 private:
  static constexpr size_t kSmallText = 15;      // what a string holds without a buffer of its own
  static constexpr size_t kMaxTextBytes = 256;  // a text's buffer
  static constexpr size_t kMaxNameBytes = 64;   // a member's name
  static constexpr size_t kMaxItems = 32;       // a list's room, in items
  static constexpr size_t kMaxPending = 64;

  // Takes the last kept piece of `pieces` (`count` of them, at least one)
  // with room for `room`, else the last one.
  template <class Piece, size_t N>
  static Piece Take(std::array<Piece, N>& pieces, size_t& count, size_t room) {
    size_t at = count - 1;
    for (size_t i = count; i-- > 0;) {
      if (pieces[i].capacity() >= room) {
        at = i;
        break;
      }
    }
    Piece piece = std::move(pieces[at]);
    pieces[at] = std::move(pieces[--count]);
    return piece;
  }

  // Keeps the storage of `v` itself; its containers go to `pending_` while
  // there is room (those past it are freed with `v`). Leaves `v` null.
  void Keep(JsonValue& v) {
    switch (v.Kind()) {
      case JsonKind::kString: {
        std::string& text = v.MutableString();
        if (text.capacity() > kSmallText && text.capacity() <= kMaxTextBytes && text_count_ < texts_.size()) {
          text.clear();
          texts_[text_count_++] = std::move(text);
        }
        break;
      }
      case JsonKind::kArray: {
        Array& list = v.MutableArray();
        for (JsonValue& item : list) Child(item);
        list.clear();
        if (list.capacity() > 0 && list.capacity() <= kMaxItems && list_count_ < lists_.size()) {
          lists_[list_count_++] = std::move(list);
        }
        break;
      }
      case JsonKind::kObject: {
        std::unique_ptr<Object> object = v.TakeMembers();
        if (object == nullptr) break;  // never held a member
        while (!object->empty() && node_count_ < nodes_.size()) {
          Object::node_type node = object->extract(object->begin());
          Child(node.mapped());
          node.mapped() = JsonValue();
          if (node.key().size() <= kMaxNameBytes) {
            node.key().clear();
            nodes_[node_count_++] = std::move(node);
          }
        }
        if (object->empty() && map_count_ < maps_.size()) maps_[map_count_++] = std::move(object);
        break;
      }
      case JsonKind::kNull:
      case JsonKind::kBool:
      case JsonKind::kNumber:
        break;
    }
    v = JsonValue();
  }

  void Child(JsonValue& item) {
    if (item.IsString()) {
      Keep(item);
    } else if ((item.IsArray() || item.IsObject()) && pending_.size() < kMaxPending) {
      pending_.push_back(std::move(item));
    }
  }

  std::vector<JsonValue> pending_;
  std::vector<std::pair<JsonValue*, const JsonValue*>> copies_;  // values still to copy, and where to
  std::array<Object::node_type, 128> nodes_;
  size_t node_count_ = 0;
  std::array<std::string, 64> texts_;
  size_t text_count_ = 0;
  std::array<Array, 16> lists_;
  size_t list_count_ = 0;
  std::array<std::unique_ptr<Object>, 16> maps_;  // emptied maps of objects
  size_t map_count_ = 0;
};
thread_local SpareValues spare_values;

// Reads a JSON request body straight into a kept request: its three
// members assigned in place. The variables object reuses the members of
// the kept request's variables: a member of the same name keeps its entry
// (and a string value its storage), members the text does not name are
// erased; the values are built in storage the thread kept (SpareValues).
// Member names that match only without regard to case, a member given
// twice, a member of the wrong kind, a root that is not an object, or too
// many members set `fallback`; the events after it change nothing (the
// text is still read to its end, for its errors).
class BodyReader final : public libs::base::JsonViewEvents {
 public:
  // With a non-empty `viewed`, a query string the reader gives as a view
  // of that text is held as a view of it.
  BodyReader(gql::gqltypes::Request& request, std::string_view viewed)
      : request_(request), spare_(spare_values), viewed_(viewed) {
    spare_.open.clear();
    request_.OperationName.clear();
    request_.Query.clear();
    if (request_.Variables && request_.Variables->IsObject() &&
        request_.Variables->AsObject().size() <= kMaxDirectMembers) {
      kept_ = std::move(request_.Variables);
    } else if (request_.Variables) {
      spare_.Give(*request_.Variables);
    }
    request_.Variables.reset();
  }
  ~BodyReader() override {
    // Variables the body did not give are kept for the next.
    if (kept_) spare_.Give(*kept_);
  }
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  void BeginObject() override {
    if (fallback) return;
    if (InValue()) {
      Open(spare_.NewObject());
    } else if (depth_ == 0) {
      root_object_ = true;
    } else if (depth_ == 1 && member_ == Member::kVariables) {
      OpenVariables();
    } else if (depth_ == 1 && member_ != Member::kOther) {
      fallback = true;
    }
    ++depth_;
  }
  void EndObject() override {
    if (!fallback) End();
  }
  void BeginArray() override {
    if (fallback) return;
    if (InValue()) {
      Open(JsonValue(spare_.List()));
    } else if (depth_ == 0 || (depth_ == 1 && member_ != Member::kOther)) {
      fallback = true;
    }
    ++depth_;
  }
  void EndArray() override {
    if (!fallback) End();
  }
  void Key(std::string_view key) override {
    if (fallback) return;
    if (building_) {
      value_ = &spare_.Member(spare_.open.back()->MutableObject(), key)->second;
      return;
    }
    if (depth_ == 2 && in_variables_) {
      value_ = Slot(key);
      return;
    }
    if (depth_ != 1) return;
    if (++members_ > kMaxDirectMembers) fallback = true;
    member_ = Member::kOther;
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (key == kNames[i]) {
        Seen(i);
        // "extensions" is passed over like any other member.
        if (i < static_cast<size_t>(Member::kOther)) member_ = static_cast<Member>(i);
        return;
      }
      if (libs::base::EqualFoldMemberName(key, kNames[i])) fallback = true;
    }
  }
  void String(std::string_view s) override {
    if (fallback) return;
    if (InValue()) {
      JsonValue* at = Next();
      // A text that does not fit the string there (one holding a short
      // text itself, say) takes kept storage instead of growing it.
      if (at->IsString() && s.size() <= at->AsString().capacity()) {
        at->MutableString().assign(s);
      } else {
        spare_.Give(*at);
        *at = JsonValue(spare_.Text(s));
      }
    } else if (depth_ == 1 && member_ == Member::kOperationName) {
      request_.OperationName.assign(s);
    } else if (depth_ == 1 && member_ == Member::kQuery) {
      const std::less<const char*> before;
      if (!viewed_.empty() && !before(s.data(), viewed_.data()) &&
          !before(viewed_.data() + viewed_.size(), s.data() + s.size())) {
        request_.Query.View(s);
      } else if (!viewed_.empty() && s.size() > kSharedQueryBytes) {
        // A long query read with its escapes undone: the document parsed
        // from it reads these bytes too, instead of a copy of them.
        request_.Query.Share(std::make_shared<const std::string>(s));
      } else {
        request_.Query.assign(s);
      }
    } else {
      Other();
    }
  }
  // A long query read with its escapes undone is shared as the reader
  // decoded it, rather than copied once more; unless its escapes left much
  // of the text's room unused (the request holds its query to its end).
  void DecodedString(std::string&& s) override {
    if (!fallback && !InValue() && depth_ == 1 && member_ == Member::kQuery && !viewed_.empty() &&
        s.size() > kSharedQueryBytes && s.capacity() - s.size() <= s.size() / 16) {
      request_.Query.Share(std::make_shared<const std::string>(std::move(s)));
      return;
    }
    String(s);
  }
  void Number(double value, std::optional<int64_t> exact) override {
    if (fallback) return;
    if (InValue()) {
      Place(JsonValue(JsonValue::Number{value, exact}));
    } else {
      Other();
    }
  }
  void Bool(bool b) override {
    if (fallback) return;
    if (InValue()) {
      Place(JsonValue(b));
    } else {
      Other();
    }
  }
  void Null() override {
    if (fallback) return;
    if (InValue()) {
      Place(JsonValue());
    } else if (depth_ == 1 && member_ == Member::kOperationName) {
      // A null member leaves its field empty (a later one of the same
      // name wins, as in the general decoder's map).
      request_.OperationName.clear();
    } else if (depth_ == 1 && member_ == Member::kQuery) {
      request_.Query.clear();
    } else if (depth_ == 1 && member_ == Member::kVariables) {
      if (request_.Variables) spare_.Give(*request_.Variables);
      request_.Variables.reset();
    } else {
      Other();
    }
  }

  bool fallback = false;
  bool root_object() const { return root_object_; }

 private:
  // The members read, in the order of kNames, which ends with
  // "extensions": passed over like any other member, but not to be given
  // twice either.
  enum class Member { kOperationName, kVariables, kQuery, kOther };
  static constexpr std::array<std::string_view, 4> kNames = {"operationName", "variables", "query",
                                                             "extensions"};
  using Object = libs::base::JsonValue::Object;

  // A member given twice: the general decoder refuses the body.
  void Seen(size_t i) {
    if (seen_[i]) fallback = true;
    seen_[i] = true;
  }

  // A scalar other than the cases above: fine inside a member the request
  // ignores, the general decoder's affair anywhere else.
  void Other() {
    if (depth_ <= 1 || member_ != Member::kOther) fallback = true;
  }

  // Whether the event is a value inside the variables object.
  bool InValue() const { return building_ || (depth_ == 2 && in_variables_); }

  // Where the next value inside the variables goes: a new item of the
  // innermost open list, else the member its last key named.
  JsonValue* Next() {
    if (building_) {
      JsonValue* top = spare_.open.back();
      if (top->IsArray()) return &top->MutableArray().emplace_back();
    }
    return value_;
  }

  // Stores `v` where the next value goes (what was there kept for later
  // values) and returns its address.
  JsonValue* Place(JsonValue&& v) {
    JsonValue* at = Next();
    spare_.Give(*at);
    *at = std::move(v);
    return at;
  }

  // A list or object opens inside the variables. The addresses of open
  // containers stay valid: a container only grows while it is the
  // innermost open one.
  void Open(JsonValue&& container) {
    spare_.open.push_back(Place(std::move(container)));
    building_ = true;
  }

  // The variables object opens: it is filled into the kept variables (at
  // most kMaxDirectMembers members, each listed as not yet named), else
  // into a new object.
  void OpenVariables() {
    in_variables_ = true;
    kept_count_ = 0;
    if (kept_) {
      request_.Variables = std::move(kept_);
      kept_.reset();
      Object& object = request_.Variables->MutableObject();
      for (auto it = object.begin(); it != object.end(); ++it) kept_members_.Set(kept_count_++, {it, false});
    } else {
      if (request_.Variables) spare_.Give(*request_.Variables);
      request_.Variables.emplace(spare_.NewObject());
    }
    object_ = &request_.Variables->MutableObject();
    last_ = object_->end();
  }

  // The value of the variable `name`: its kept entry (now named) or a new
  // one. Any number of variables is read in place.
  libs::base::JsonValue* Slot(std::string_view name) {
    const size_t before = object_->size();
    const auto it = spare_.Member(*object_, name, last_);
    last_ = it;
    if (object_->size() == before) {
      for (size_t i = 0; i < kept_count_; ++i) {
        if (kept_members_[i].it == it) kept_members_[i].named = true;
      }
    }
    return &it->second;
  }

  void End() {
    --depth_;
    if (building_) {
      spare_.open.pop_back();
      building_ = !spare_.open.empty();
      return;
    }
    if (in_variables_ && depth_ == 1) {
      // The variables object closes: the kept members the text did not
      // name go.
      for (size_t i = 0; i < kept_count_; ++i) {
        if (!kept_members_[i].named) spare_.Drop(*object_, kept_members_[i].it);
      }
      in_variables_ = false;
    }
  }

  gql::gqltypes::Request& request_;
  SpareValues& spare_;
  std::string_view viewed_;
  std::optional<libs::base::JsonValue> kept_;
  Object* object_ = nullptr;
  // The member of the variables the text named last, or the end.
  Object::iterator last_;
  struct KeptMember {
    Object::iterator it;
    bool named = false;
  };
  EntryRoom<KeptMember, kMaxDirectMembers> kept_members_;
  size_t kept_count_ = 0;
  libs::base::JsonValue* value_ = nullptr;
  Member member_ = Member::kOther;
  std::array<bool, kNames.size()> seen_{};
  size_t members_ = 0;
  int depth_ = 0;
  bool building_ = false;
  bool in_variables_ = false;
  bool root_object_ = false;
};

}  // namespace

Error RequestHeadersInto(std::string_view header_json, libs::base::HeaderList& headers) {
  if (header_json.empty()) {
    headers.clear();
    headers.AddName("Content-Type");
    headers.Append("application/json");
    return Error();
  }
  {
    HeaderReader reader(headers);
    if (header_json.size() >= kReserveFrom) {
      const HeaderRoom room = CountHeaderRoom(header_json);
      headers.Reserve(room.runs, room.values, room.name_bytes, room.value_bytes);
    }
    Error err = libs::base::ReadJsonViews(header_json, reader);
    // Text that is not JSON is refused as the general decoder refuses it,
    // without a second reading.
    if (err) return err;
    if (!reader.fallback) {
      reader.Finish();
      return Error();
    }
  }
  auto decoded = HandleHeaders(header_json);
  if (!decoded) return decoded.error();
  headers = libs::base::HeaderList(*decoded);
  return Error();
}

Expected<bool> DecodeRequestInto(std::string_view text, gql::gqltypes::Request& request, QueryHold hold) {
  const bool view = hold == QueryHold::kView;
  if (text.empty() || text.front() != '{') {
    request.OperationName.clear();
    request.Variables.reset();
    if (view) {
      request.Query.View(text);
    } else {
      request.Query.assign(text);
    }
    return false;
  }
  {
    BodyReader reader(request, view ? text : std::string_view());
    Error err = libs::base::ReadJsonViews(text, reader);
    // Text that is not JSON is refused as the general decoder refuses it,
    // without a second reading.
    if (err) return Unexpected(std::move(err));
    if (!reader.fallback && reader.root_object()) return true;
  }
  auto decoded = DecodeRequestString(text);
  if (!decoded) return Unexpected(decoded.error());
  request = std::move(decoded->request);
  return true;
}

libs::base::JsonValue CopyVariables(const libs::base::JsonValue& value) { return spare_values.Copy(value); }

void KeepVariables(libs::base::JsonValue& value) { spare_values.Give(value); }

void KeepVariables(libs::base::JsonValue::Object::node_type member) {
  spare_values.KeepMember(std::move(member));
}

Expected<std::string> EncodeRequest(const gql::gqltypes::Request& request) {
  std::string body;
  if (Error err = EncodeRequestInto(request, body)) return Unexpected(std::move(err));
  return body;
}

Error EncodeRequestInto(const gql::gqltypes::Request& request, std::string& out) {
  out.clear();
  if (Error err = request.MarshalJSONTo(out)) return err;
  out.push_back('\n');
  return {};
}

}  // namespace quorb::sidecar::bindings
