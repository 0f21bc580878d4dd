/*
 * Computes the keys, shape strings and byte weights by which cached query results are looked up,
 * compared and charged. A shape is a print with the edited stretches cut out, so prints that
 * differ only there share one, and an input shape adds a tail describing the rewrite. KeyOf folds
 * a probe's fields into a key, and Matches then compares fields directly, so a key collision alone
 * does not make a hit. The weights are estimates: the object's own size plus what its strings,
 * documents and plans hold.
 */
#include "sidecar/cache/query_cache.h"

#include <atomic>
#include <cstring>
#include <variant>
#include <vector>

namespace quorb::sidecar::cache {

// The first call returns 1, since fetch_add gives back the old value 0, so 0 can stand apart from
// real ids. Relaxed order is enough because only uniqueness across threads matters and no other
// memory is published through the counter.
uint64_t NewProductId() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

size_t JsonWeight(const std::optional<libs::base::JsonValue>& value) {
  return value ? libs::base::ApproxRetainedBytes(*value) : 0;
}

// A null reference costs nothing; a set one is charged a flat 256 bytes on top of its text.
size_t ErrorWeight(const gql::gqltypes::ConstErrorRef& err) { return err ? 256 + err->Text().size() : 0; }

}  // namespace

// Shared parts are charged in full here even if something else also holds them, and absent ones
// add nothing beyond the pointer already in sizeof.
size_t ParsedQuery::Weight() const {
  size_t w = sizeof(*this) + (document ? document->RetainedBytes() : 0) + (printed ? printed->capacity() : 0) +
             (plan ? plan->RetainedBytes() : 0);
  for (const gql::gqltypes::Path& path : pruned) w += sizeof(path) + path.Size() * 48;  // items with their names
  return w;
}

// Keeps what lies between the edits, each stretch led by its 32-bit length. With "{a(x:1)}" and
// one edit over [5,6), it writes 5, "{a(x:", 2, ")}", the same as for "{a(x:2)}". The lengths
// record where each cut fell, so equal remaining text cut at different places gives different
// shapes. The edits must be ordered and apart, or a length would wrap.
void Analysis::ShapeOf(std::string_view printed, const pkg::astnormalization::ExtractionPlan& plan, std::string& out) {
  out.clear();
  const auto keep = [&](size_t from, size_t to) {
    const auto length = static_cast<uint32_t>(to - from);
    out.append(reinterpret_cast<const char*>(&length), sizeof(length));
    out.append(printed.substr(from, to - from));
  };
  // The edits are in the print's order, each after the one before.
  size_t at = 0;
  for (const pkg::astnormalization::ExtractionPlan::Edit& edit : plan.edits) {
    keep(at, edit.print_begin);
    at = edit.print_end;
  }
  keep(at, printed.size());
}

// Like ShapeOf, but cuts the aliases as well. With "{b:a(x:1)}", an alias over [1,3) and an edit
// over [7,8), the stretches are a "{", e "a(x:" and z ")}". The letter keeps a cut alias from
// passing for a cut edit. A range that begins before the previous one ended gives false, as does a
// last range ending past the print; out then holds a partial shape that must not be used.
bool Analysis::ShapeWithoutAliases(std::string_view printed, const pkg::astnormalization::ExtractionPlan& plan,
                                   std::string& out) {
  out.clear();
  // Each kept stretch with what ends it: an alias ('a'), an edit ('e') or
  // the print ('z').
  const auto keep = [&](size_t from, size_t to, char ends) {
    const auto length = static_cast<uint32_t>(to - from);
    out += ends;
    out.append(reinterpret_cast<const char*>(&length), sizeof(length));
    out.append(printed.substr(from, to - from));
  };
  // Edits and aliases are each in the print's order and never overlap (an
  // alias is printed before its field's arguments): taken in turn, by
  // where they begin.
  size_t at = 0;
  size_t alias = 0;
  const auto aliases = plan.aliases;
  for (const pkg::astnormalization::ExtractionPlan::Edit& edit : plan.edits) {
    for (; alias < aliases.size() && aliases[alias].begin < edit.print_begin; ++alias) {
      if (aliases[alias].begin < at) return false;
      keep(at, aliases[alias].begin, 'a');
      at = aliases[alias].end;
    }
    if (edit.print_begin < at) return false;
    keep(at, edit.print_begin, 'e');
    at = edit.print_end;
  }
  // Aliases after the last edit, or the whole list when there are no edits.
  for (; alias < aliases.size(); ++alias) {
    if (aliases[alias].begin < at) return false;
    keep(at, aliases[alias].begin, 'a');
    at = aliases[alias].end;
  }
  if (printed.size() < at) return false;
  keep(at, printed.size(), 'z');
  return true;
}

namespace {

// The parts of an input shape past the analysis shape, handed in order to
// `sink`: its Raw (a number's bytes), Text and Char.
template <class Sink>
void InputShapeTail(const pkg::astnormalization::ExtractionPlan& plan, Sink& sink) {
  using Plan = pkg::astnormalization::ExtractionPlan;
  // Each edit's rewrite, its generated names by their places in it.
  uint32_t hole = 0;
  // holes_end is a running index into plan.holes, so hole carries over between edits: after an
  // edit ending at 3, one ending at 5 owns holes 3 and 4 and writes the count 2. Positions are
  // written relative to text_begin, so they do not depend on where the edit's text sits in the
  // rewrite.
  for (const Plan::Edit& edit : plan.edits) {
    sink.Raw(edit.text_end - edit.text_begin);
    sink.Text(plan.rewrite.substr(edit.text_begin, edit.text_end - edit.text_begin));
    sink.Raw(edit.holes_end - hole);
    for (; hole < edit.holes_end; ++hole) {
      const Plan::Hole& h = plan.holes[hole];
      sink.Raw(h.at - edit.text_begin);
      sink.Raw(h.length);
      sink.Char(h.letter);
    }
  }
  // Each list is led by its count, so its items cannot be taken for the start of the next list.
  sink.Raw(static_cast<uint32_t>(plan.generated.size()));
  for (const Plan::Generated& g : plan.generated) {
    sink.Raw(g.type);
    sink.Raw(g.length);
    sink.Char(g.letter);
    sink.Char(g.of_schema ? '1' : '0');
  }
  sink.Raw(static_cast<uint32_t>(plan.non_null.size()));
  for (const std::string_view name : plan.non_null) {
    sink.Raw(static_cast<uint32_t>(name.size()));
    sink.Text(name);
  }
}

// Counts the bytes of the parts.
struct MeasuringSink {
  // Must count exactly what WritingSink writes for the same argument. Both deduce T from the same
  // call, so the sizes agree; a change to one sink has to be made in the others.
  template <class T>
  void Raw(T) {
    bytes += sizeof(T);
  }
  void Text(std::string_view text) { bytes += text.size(); }
  void Char(char) { ++bytes; }
  size_t bytes = 0;
};

// Writes the parts into [at, end); stops, noting it, at a part that does
// not fit.
struct WritingSink {
  template <class T>
  void Raw(T value) {
    Put(&value, sizeof(value));
  }
  void Text(std::string_view text) { Put(text.data(), text.size()); }
  void Char(char c) { Put(&c, 1); }
  // A part that does not fit leaves at where it was, and a later, shorter part may still be
  // written, so the bytes are usable only if overflow stayed false.
  void Put(const void* bytes, size_t n) {
    if (n > static_cast<size_t>(end - at)) {
      overflow = true;
      return;
    }
    std::memcpy(at, bytes, n);
    at += n;
  }
  char* at;
  char* end;
  bool overflow = false;
};

// Appends the parts.
struct AppendingSink {
  template <class T>
  void Raw(T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof(value));
  }
  void Text(std::string_view text) { out.append(text); }
  void Char(char c) { out += c; }
  std::string& out;
};

}  // namespace

void QueryInput::ShapeOf(std::string_view printed, const pkg::astnormalization::ExtractionPlan& plan,
                         std::string& out) {
  Analysis::ShapeOf(printed, plan, out);
  AppendTail(plan, out);
}

// Gives the same result as ShapeOf when analysis_shape was built from the same print and plan,
// without walking the print again.
void QueryInput::ShapeAfter(std::string_view analysis_shape, const pkg::astnormalization::ExtractionPlan& plan,
                            std::string& out) {
  out.assign(analysis_shape);
  AppendTail(plan, out);
}

void QueryInput::AppendTail(const pkg::astnormalization::ExtractionPlan& plan, std::string& out) {
  // The rest is many short parts: written at its measured size rather
  // than appended part by part.
  MeasuringSink measured;
  InputShapeTail(plan, measured);
  const size_t head = out.size();
  out.resize(head + measured.bytes);
  // The pointers are taken after the resize, which may move the buffer.
  WritingSink written{out.data() + head, out.data() + out.size()};
  InputShapeTail(plan, written);
  // Ending exactly at the end matters as much as not overflowing: a short write would leave zero
  // bytes from the resize in the shape.
  if (!written.overflow && written.at == out.data() + out.size()) return;
  // Both walks read the same plan, so this is never reached; appended
  // part by part all the same should they ever differ.
  out.resize(head);
  AppendingSink appended{out};
  InputShapeTail(plan, appended);
}

size_t AllowListHash::Weight() const {
  return sizeof(*this) + (hash ? hash->capacity() : 256 + hash.error().Text().size()) +
         (failure != nullptr ? sizeof(Failure) + failure->prepared_bytes : 0);
}

// The role count goes in before the names, so the key covers how many there are as well as what
// they are.
Key FilteredDocument::KeyOf(const Probe& p) {
  KeyBuilder b(kKind);
  b.Add(p.document).Add(p.snapshot).Add(uint64_t{p.roles.size()});
  for (const std::string& role : p.roles) b.Add(role);
  return b.Done();
}

// Roles are compared place by place, so the same roles in another order do not match. The size
// check comes first and keeps p.roles[i] in range.
bool FilteredDocument::Matches(const Probe& p) const {
  if (p.document != document || p.snapshot != snapshot || p.roles.size() != roles.size()) return false;
  for (size_t i = 0; i < roles.size(); ++i) {
    if (p.roles[i] != roles[i]) return false;
  }
  return true;
}

// Adds the rules to what FilteredDocument keys on, so the same document and roles under other
// rules get their own entry. Matches has to compare the same fields.
Key RolePlan::KeyOf(const Probe& p) {
  KeyBuilder b(kKind);
  b.Add(p.document).Add(p.snapshot).Add(p.rules).Add(uint64_t{p.roles.size()});
  for (const std::string& role : p.roles) b.Add(role);
  return b.Done();
}

bool RolePlan::Matches(const Probe& p) const {
  if (p.document != document || p.snapshot != snapshot || p.rules != rules || p.roles.size() != roles.size()) {
    return false;
  }
  for (size_t i = 0; i < roles.size(); ++i) {
    if (p.roles[i] != roles[i]) return false;
  }
  return true;
}

size_t RolePlan::Weight() const {
  size_t w = sizeof(*this) + (access ? access->Weight() : 0) + (observed ? observed->Weight() : 0) +
             (validated ? validated->Weight() : 0);
  for (const std::string& role : roles) w += sizeof(role) + role.capacity();
  return w;
}

Key ShapeChecks::KeyOf(const Probe& p) {
  KeyBuilder b(kKind);
  b.Add(p.input_shape_key).Add(p.schema).Add(p.snapshot).Add(p.rules).Add(uint64_t{p.roles.size()});
  for (const std::string& role : p.roles) b.Add(role);
  return b.Done();
}

// The key uses input_shape_key, while this compares the full input_shape, so two shapes with one
// key stay apart. That comparison runs last, after the cheaper ones.
bool ShapeChecks::Matches(const Probe& p) const {
  if (p.schema != schema || p.snapshot != snapshot || p.rules != rules || p.roles.size() != roles.size()) {
    return false;
  }
  for (size_t i = 0; i < roles.size(); ++i) {
    if (p.roles[i] != roles[i]) return false;
  }
  return p.input_shape == input_shape;
}

size_t ShapeChecks::Weight() const {
  size_t w = sizeof(*this) + input_shape.capacity() + (observed ? observed->capacity() : 0) +
             (plan ? sizeof(*plan) + plan->Bytes() : 0);
  for (const std::string& role : roles) w += sizeof(role) + role.capacity();
  for (const auto& m : missing_input_types) w += sizeof(m) + m.Argument.capacity() + m.InputType.capacity();
  return w;
}

// Works from the separate parts, so the weight can be known without a built TextPlan; a null
// analysis or allow_hash adds nothing.
size_t TextPlan::WeightOf(const TextFacts& text, const ParsedQuery& parsed, const Analysis* analysis,
                          const AllowListHash* allow_hash, size_t operation_name_bytes) {
  return sizeof(TextPlan) + operation_name_bytes + text.Weight() + parsed.Weight() +
         (analysis != nullptr ? analysis->Weight() : 0) + (allow_hash != nullptr ? allow_hash->Weight() : 0);
}

size_t FilteredDocument::Weight() const {
  size_t w = sizeof(*this) + (filtered ? filtered->RetainedBytes() : 0) + (printed ? printed->capacity() : 0);
  for (const std::string& role : roles) w += sizeof(role) + role.capacity();
  return w;
}

size_t AccessOutcome::Weight() const {
  // The document is weighed by its own entry too: this one may keep it
  // after that one is gone.
  size_t w = sizeof(*this) + JsonWeight(before) + JsonWeight(after) + (document ? document->Weight() : 0);
  for (const auto& m : missing_input_types) w += sizeof(m) + m.Argument.capacity() + m.InputType.capacity();
  for (const auto& e : errors) w += sizeof(e) + ErrorWeight(e);
  for (const std::string& m : messages) w += sizeof(m) + m.capacity();
  for (const std::string& name : removed_variables) w += sizeof(name) + name.capacity();
  return w + debug.Bytes();
}

namespace {

// Bounds the recursion: the top value is at depth 0, so 65 nested levels pass and a 66th is
// refused.
constexpr int kMaxShapeDepth = 64;

// Writes kinds and member names but no scalar values: {"id":7,"tags":["x"]} becomes {, 2 as eight
// bytes, id, d, 4 as eight bytes, tags, [s], }. Array length still shows, as [s] against [ss].
// Members follow the order AsObject yields them. The limit is tested on entry only, so out can
// pass it by what is written afterwards.
bool WriteShape(const libs::base::JsonValue& v, int depth, size_t limit, std::string& out) {
  using libs::base::JsonKind;
  if (depth > kMaxShapeDepth || out.size() > limit) return false;
  switch (v.Kind()) {
    case JsonKind::kNull:
      out += 'n';
      return true;
    case JsonKind::kBool:
      out += 'b';
      return true;
    case JsonKind::kNumber:
      out += 'd';
      return true;
    case JsonKind::kString:
      out += 's';
      return true;
    case JsonKind::kArray:
      out += '[';
      for (const libs::base::JsonValue& item : v.AsArray()) {
        if (!WriteShape(item, depth + 1, limit, out)) return false;
      }
      out += ']';
      return true;
    case JsonKind::kObject:
      out += '{';
      for (const auto& [name, member] : v.AsObject()) {
        // The name's length first: no name can run into the next part.
        const uint64_t size = name.size();
        out.append(reinterpret_cast<const char*>(&size), sizeof size);
        out += name;
        if (!WriteShape(member, depth + 1, limit, out)) return false;
      }
      out += '}';
      return true;
  }
  return false;
}

}  // namespace

// Absent variables give '-', distinct from the 'n' of an explicit null. The size is tested again
// at the end because WriteShape does not check after its last bytes. On false, out holds a partial
// or oversized shape and must not be used.
bool VariablesShape(const std::optional<libs::base::JsonValue>& variables, std::string& out, size_t limit) {
  out.clear();
  if (!variables) {
    out += '-';  // none given
    return true;
  }
  return WriteShape(*variables, 0, limit, out) && out.size() <= limit;
}

namespace {

size_t ReadWeight(const ClaimRead& read) {
  size_t w = sizeof(read);
  for (const std::string& part : read.path) w += sizeof(part) + part.capacity();
  if (const auto* text = std::get_if<std::string>(&read.value)) return w + text->capacity();
  // The value is either one string or a list of them; std::get would throw on any other
  // alternative.
  for (const std::string& item : std::get<std::vector<std::string>>(read.value)) w += sizeof(item) + item.capacity();
  return w;
}

}  // namespace

size_t CallerIdentity::Weight() const {
  // sizeof does not evaluate roles[0], so this holds for an empty roles too.
  size_t w = sizeof(*this) + (not_found ? 256 + not_found.Text().size() : 0) + roles.capacity() * sizeof(roles[0]);
  for (const std::string& name : role_names) w += sizeof(name) + name.capacity();
  for (const ClaimRead& read : reads) w += ReadWeight(read);
  return w;
}

size_t CallerUserID::Weight() const { return sizeof(*this) + user_id.capacity() + ReadWeight(read); }

}  // namespace quorb::sidecar::cache
