/*
 * Decodes JSON text into typed storage and writes it back, driven by TypeDesc tables instead of
 * code per type. DecodeJson feeds the reader's events to a Decoder, which keeps a stack of open
 * containers, asks NextSlot where a value goes, and passes scalars and captured subtrees to Store.
 * The first failure is kept and turns later events into no-ops; the target may be partly filled by
 * then. WriteValue recurses over the same tables the other way. Storage is reached through void
 * pointers, so a descriptor must match the object it is used with.
 */
#include "ent/types/record.h"

#include <fmt/format.h>

#include <cmath>

#include "ent/types/value_text.h"
#include "libs/base/json_events.h"
#include "libs/base/json_text.h"
#include "libs/pkgerrors/with_stack.h"
#include "libs/qov_time/duration.h"

namespace quorb::ent::types {

namespace base = libs::base;
namespace pe = libs::pkgerrors;
using base::JsonKind;
using base::JsonValue;

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

const FieldDesc* RecordDesc::Find(std::string_view key) const {
  // Two passes let an exact match win over an earlier field that differs only in case: with fields
  // "a" and "A", the key "A" finds the second.
  for (const FieldDesc& f : fields) {
    if (f.key == key) return &f;
  }
  for (const FieldDesc& f : fields) {
    if (base::EqualFoldAscii(f.key, key)) return &f;
  }
  // For the decoder, null means an unknown key, whose value is skipped without an error.
  return nullptr;
}

const FieldDesc* RecordDesc::IdentifierField() const {
  for (const FieldDesc& f : fields) {
    if (f.Identifier()) return &f;
  }
  return nullptr;
}

std::string SnakeCase(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (char c : key) {
    // Each capital gets its own underscore, even at the start: "typeCount" gives "type_count",
    // "TypeCount" gives "_type_count" and "ID" gives "_i_d".
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += LowerAscii(c);
    } else {
      out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Decoding.

namespace {

// These words complete messages such as "json: cannot unmarshal number into a string", so changing
// them changes error texts.
std::string_view TypeWord(const TypeDesc& t) {
  switch (t.kind) {
    case ValueKind::kText: return "a string";
    case ValueKind::kFlag: return "a bool";
    case ValueKind::kInt32: return "int32";
    case ValueKind::kInt64: return "int64";
    case ValueKind::kEnum: return "a string";
    case ValueKind::kList:
    case ValueKind::kVector: return "an array";
    case ValueKind::kRecord:
    case ValueKind::kMap: return "an object";
    case ValueKind::kNullOnly: return "a slot that only null may fill";
    default: return "a value";
  }
}

// One instance decodes one document, since started_ is never cleared. It keeps a reference to the
// root type and a raw pointer to the target, and both must outlive it.
class Decoder final : public base::JsonEvents {
 public:
  Decoder(const TypeDesc& root, void* target) : root_type_(root), root_target_(target) {}

  Error Result() const { return err_; }

  void BeginObject() override { Begin(true); }
  void BeginArray() override { Begin(false); }
  void EndObject() override { End(true); }
  void EndArray() override { End(false); }

  void Key(std::string_view key) override {
    // This check must precede stack_.back(): when Begin refuses a container it pushes no frame, so
    // for an object given to a text root the stack is empty when its keys arrive.
    if (err_) return;
    Frame& f = stack_.back();
    switch (f.mode) {
      case Mode::kSkip:
        return;
      case Mode::kCapture:
        builder_.Key(key);
        return;
      case Mode::kContainer:
        if (f.type->kind == ValueKind::kRecord) {
          // An unknown key leaves a null field here, which NextSlot turns into a skip.
          f.field = f.type->record().Find(key);
        } else {  // map
          // Copied because the value arrives in a later event, when the view may no longer be
          // valid.
          f.key.assign(key);
        }
        return;
    }
  }

  void String(std::string&& s) override { Scalar(JsonValue(std::move(s))); }
  void Number(double value, std::optional<int64_t> exact) override { Scalar(JsonValue(JsonValue::Number{value, exact})); }
  void Bool(bool b) override { Scalar(JsonValue(b)); }
  void Null() override { Scalar(JsonValue()); }

 private:
  // kContainer fills typed storage, kSkip drops a subtree, and kCapture collects one in builder_
  // to be stored whole.
  enum class Mode : uint8_t { kContainer, kSkip, kCapture };

  // Typed nesting pushes one frame per level, while a single frame stands for a whole skipped or
  // captured subtree. The members below the target matter only to the mode or kind named beside
  // them.
  struct Frame {
    Mode mode = Mode::kContainer;
    const TypeDesc* type = nullptr;  // record, list, vector or map; the slot type when capturing
    void* target = nullptr;
    const FieldDesc* field = nullptr;  // record: the field of the current key
    std::string key;                   // map: the current key
    int64_t index = -1;                // list: the current element
    int depth = 0;                     // skip: open containers
  };

  static Frame MakeFrame(Mode mode, const TypeDesc* type, void* target) {
    Frame f;
    f.mode = mode;
    f.type = type;
    f.target = target;
    return f;
  }

  // Where the next value goes: its type and its storage; a null type means
  // "skip it".
  struct Slot {
    const TypeDesc* type = nullptr;
    void* target = nullptr;
  };

  // The slot of the next value; for lists and maps this makes the element.
  // `is_null` lets a list refuse a null entry before making it.
  bool NextSlot(Slot* slot, bool is_null) {
    // An empty stack means the value is the root itself.
    if (stack_.empty()) {
      if (started_) return false;  // nothing follows the root
      started_ = true;
      *slot = {&root_type_, root_target_};
      return true;
    }
    Frame& f = stack_.back();
    switch (f.type->kind) {
      case ValueKind::kRecord:
        if (!f.field) {
          *slot = {};
        } else {
          *slot = {f.field->type, f.field->In(f.target)};
        }
        return true;
      // A frame opened inside an element is popped before the next append, so growing the list
      // cannot move storage that is still in use.
      case ValueKind::kList:
      case ValueKind::kVector:
        // Advanced before the null check so that the error path names the refused entry: a null in
        // second place is reported at [1].
        ++f.index;
        // Only an element type that is itself a record refuses null; a list of optional records
        // takes it as an empty entry.
        if (is_null && f.type->elem->kind == ValueKind::kRecord) {
          Fail(pe::New("json: null entry in a list of records"));
          return false;
        }
        *slot = {f.type->elem, f.type->append(f.target)};
        return true;
      // The key is passed as a copy because Path still needs f.key if the value then fails.
      case ValueKind::kMap:
        *slot = {f.type->elem, f.type->put(f.target, std::string(f.key))};
        return true;
      default:
        return false;
    }
  }

  void Begin(bool object) {
    if (err_) return;
    if (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.mode == Mode::kSkip) {
        // Nested containers are only counted. For [[1],[2]] under an unknown key the depth runs 1,
        // 2, 1, 2, 1, 0, and the frame goes at 0.
        ++top.depth;
        return;
      }
      if (top.mode == Mode::kCapture) {
        BeginCapture(object);
        return;
      }
    }
    Slot slot;
    if (!NextSlot(&slot, false)) return;
    if (!slot.type) {
      stack_.push_back(MakeFrame(Mode::kSkip, nullptr, nullptr));
      // The count starts at 1 for the container that opened the skip.
      stack_.back().depth = 1;
      return;
    }
    const TypeDesc* t = slot.type;
    void* target = slot.target;
    // A container is never null, so the optional is given a value here and decoding goes on in its
    // inner storage. One layer is unwrapped.
    if (t->kind == ValueKind::kOptional) {
      t = t->elem;
      target = slot.type->start(target);
    }
    switch (t->kind) {
      case ValueKind::kRecord:
        if (!object) return Fail(CannotUnmarshal(JsonKind::kArray, "an object"));
        // The reset comes before any field is read, so it cannot wipe what this object stores.
        t->reset(target);
        stack_.push_back(MakeFrame(Mode::kContainer, t, target));
        return;
      case ValueKind::kMap:
        if (!object) return Fail(CannotUnmarshal(JsonKind::kArray, "an object"));
        t->start(target);
        stack_.push_back(MakeFrame(Mode::kContainer, t, target));
        return;
      case ValueKind::kList:
      case ValueKind::kVector:
        if (object) return Fail(CannotUnmarshal(JsonKind::kObject, "an array"));
        t->start(target);
        stack_.push_back(MakeFrame(Mode::kContainer, t, target));
        return;
      // These kinds are judged on a whole value, so the subtree is collected first; whether an
      // object suits a duration, say, is decided by DurationFromValue once the subtree closes.
      case ValueKind::kCompactNumber:
      case ValueKind::kDuration:
      case ValueKind::kJson:
      case ValueKind::kCustom:
        stack_.push_back(MakeFrame(Mode::kCapture, t, target));
        BeginCapture(object);
        return;
      default:
        return Fail(CannotUnmarshal(object ? JsonKind::kObject : JsonKind::kArray, TypeWord(*t)));
    }
  }

  void BeginCapture(bool object) {
    if (object) {
      builder_.BeginObject();
    } else {
      builder_.BeginArray();
    }
  }

  void End(bool object) {
    if (err_) return;
    Frame& top = stack_.back();
    if (top.mode == Mode::kSkip) {
      if (--top.depth == 0) stack_.pop_back();
      return;
    }
    if (top.mode == Mode::kCapture) {
      if (object) {
        builder_.EndObject();
      } else {
        builder_.EndArray();
      }
      // A depth above zero means that only an inner container has closed and the capture goes on.
      if (builder_.Depth() > 0) return;
      // The type and target are taken out first because pop_back destroys the frame that top
      // refers to.
      const TypeDesc* t = top.type;
      void* target = top.target;
      stack_.pop_back();
      Store(*t, target, builder_.Take());
      return;
    }
    // The parent frame becomes the top again, with its index or key ready for the next sibling.
    stack_.pop_back();
  }

  void Scalar(JsonValue&& v) {
    if (err_) return;
    if (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.mode == Mode::kSkip) return;
      if (top.mode == Mode::kCapture) return CaptureScalar(std::move(v));
    }
    Slot slot;
    // Passing the null on lets NextSlot refuse it before an element is appended.
    if (!NextSlot(&slot, v.IsNull())) return;
    if (!slot.type) return;
    const TypeDesc* t = slot.type;
    void* target = slot.target;
    if (t->kind == ValueKind::kOptional) {
      // Null empties the optional and never reaches Store, so an optional enum accepts null even
      // where its table would not.
      if (v.IsNull()) return t->reset(target);
      target = t->start(target);
      t = t->elem;
    }
    Store(*t, target, std::move(v));
  }

  void CaptureScalar(JsonValue&& v) {
    switch (v.Kind()) {
      case JsonKind::kNull: return builder_.Null();
      case JsonKind::kBool: return builder_.Bool(v.AsBool());
      case JsonKind::kNumber: return builder_.Number(v.AsNumber(), v.AsInt64());
      // Only strings remain here, since Scalar is called for null, booleans, numbers and strings
      // alone.
      default: return builder_.String(std::move(v.MutableString()));
    }
  }

  // Stores a whole value into a slot of type `t`.
  void Store(const TypeDesc& t, void* target, JsonValue&& v) {
    // Read up front because several cases below move the value away.
    const JsonKind kind = v.Kind();
    switch (t.kind) {
      case ValueKind::kText:
        if (kind == JsonKind::kString) {
          *static_cast<std::string*>(target) = std::move(v.MutableString());
        } else if (kind == JsonKind::kNull) {
          static_cast<std::string*>(target)->clear();
        } else {
          Fail(CannotUnmarshal(kind, "a string"));
        }
        return;
      case ValueKind::kFlag:
        if (kind == JsonKind::kBool) {
          *static_cast<bool*>(target) = v.AsBool();
        } else if (kind == JsonKind::kNull) {
          *static_cast<bool*>(target) = false;
        } else {
          Fail(CannotUnmarshal(kind, "a bool"));
        }
        return;
      case ValueKind::kInt32:
      case ValueKind::kInt64:
        return StoreInteger(t, target, v);
      case ValueKind::kEnum: {
        if (kind != JsonKind::kString && kind != JsonKind::kNull) return Fail(CannotUnmarshal(kind, "a string"));
        // Null is looked up as an empty text, so it passes only if the table has such an entry.
        auto n = t.enumeration().Match(kind == JsonKind::kNull ? std::string_view() : v.AsString());
        if (!n) return Fail(n.error());
        t.set_enum(target, *n);
        return;
      }
      case ValueKind::kCompactNumber: {
        auto n = CompactNumberFromValue(v);
        *static_cast<CompactNumber*>(target) = CompactNumber(n ? *n : 0);
        // On failure the target has been set to 0, and the trace is still written before the error
        // is recorded.
        TraceCompactNumberDecode(v, n ? *n : 0);
        if (!n) Fail(n.error());
        return;
      }
      case ValueKind::kDuration: {
        // A failed conversion also stores 0, so the old duration does not survive the error.
        auto n = DurationFromValue(v);
        *static_cast<Duration*>(target) = Duration(n ? *n : 0);
        if (!n) Fail(n.error());
        return;
      }
      case ValueKind::kJson:
        *static_cast<JsonValue*>(target) = std::move(v);
        return;
      case ValueKind::kCustom:
        // Null stops after the reset, so the type's own decode function never sees it.
        t.reset(target);
        if (kind == JsonKind::kNull) return;
        if (Error err = t.decode(std::move(v), target)) Fail(std::move(err));
        return;
      case ValueKind::kNullOnly:
        if (kind != JsonKind::kNull) Fail(CannotUnmarshal(kind, TypeWord(t)));
        return;
      case ValueKind::kRecord:
      case ValueKind::kList:
      case ValueKind::kVector:
      case ValueKind::kMap:
        // Arrays and objects for these kinds were dealt with in Begin, so only a scalar gets here:
        // null resets the container, and anything else is a type error.
        if (kind == JsonKind::kNull) return t.reset(target);
        return Fail(CannotUnmarshal(kind, TypeWord(t)));
      case ValueKind::kOptional:
        return;  // unwrapped by the callers
    }
  }

  void StoreInteger(const TypeDesc& t, void* target, const JsonValue& v) {
    const bool wide = t.kind == ValueKind::kInt64;
    if (v.IsNull()) {
      t.reset(target);
      return;
    }
    if (!v.IsNumber()) return Fail(CannotUnmarshal(v.Kind(), TypeWord(t)));
    const auto exact = v.AsInt64();
    const std::string_view width = wide ? "int64" : "int32";
    if (!exact) {
      const double d = v.AsNumber();
      // 9223372036854775808 is 2^63, the first whole number above int64. A whole number of that
      // size or beyond is reported as an overflow, while 1.5 gets the "cannot unmarshal" message.
      if (std::trunc(d) == d && std::fabs(d) >= 9223372036854775808.0) {
        return Fail(pe::Errorf("json: number {} overflows {}", base::FormatFloatG(d), width));
      }
      return Fail(pe::Errorf("json: cannot unmarshal number {} into {}", base::FormatFloatG(d), width));
    }
    // An exact integer always fits the wide type; the narrow one is checked first, so 2147483648
    // fails and leaves the target as it was.
    if (wide) {
      *static_cast<int64_t*>(target) = *exact;
    } else if (*exact < INT32_MIN || *exact > INT32_MAX) {
      Fail(pe::Errorf("json: number {} overflows int32", *exact));
    } else {
      *static_cast<int32_t*>(target) = static_cast<int32_t>(*exact);
    }
  }

  // The key path of the value being read, from the frames.
  std::string Path() const {
    std::string path;
    for (const Frame& f : stack_) {
      // Capture frames add nothing, because the parent frame already names the slot they fill.
      if (f.mode != Mode::kContainer) continue;
      switch (f.type->kind) {
        case ValueKind::kRecord:
          if (f.field) {
            // The dot only separates, so the outermost key has none: {"x": {"url": 1}} read into a
            // map of records gives "x.url".
            if (!path.empty()) path += '.';
            path += f.field->key;
          }
          break;
        case ValueKind::kList:
        case ValueKind::kVector:
          // An index follows its key without a dot, as in "a[1]"; a list with no element yet has
          // index -1 and adds nothing.
          if (f.index >= 0) path += fmt::format("[{}]", f.index);
          break;
        case ValueKind::kMap:
          if (!path.empty()) path += '.';
          path += f.key;
          break;
        default:
          break;
      }
    }
    return path;
  }

  void Fail(Error err) {
    // Only the first failure counts; a later one must not replace it or its path.
    if (err_) return;
    // The path is read from the open frames, so Fail has to run while the containers around the
    // value are still on the stack. A failure at the root has no path and stays unwrapped.
    const std::string path = Path();
    err_ = path.empty() ? std::move(err) : pe::Wrap(std::move(err), path);
  }

  const TypeDesc& root_type_;
  void* root_target_;
  bool started_ = false;
  std::vector<Frame> stack_;
  // One builder is enough because captures do not nest: containers inside a capture go to this
  // builder without a new frame.
  base::JsonValueBuilder builder_;
  Error err_;
};

}  // namespace

Error DecodeJson(std::string_view json, const TypeDesc& type, void* target) {
  Decoder d(type, target);
  // A text that is both malformed and of the wrong type reports the reader's error, not the one
  // kept by the decoder.
  if (Error err = base::ReadJsonEvents(json, d)) return err;
  return d.Result();
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

// Carries the writer through the untyped callback of `each`. It lives on the stack of WriteValue,
// so it must not be kept after that call.
struct WriteCtx {
  base::JsonWriter* w;
  const TypeDesc* elem;
  bool keyed;
};

// Declared ahead because WriteEntry and WriteValue call each other for nested containers.
void WriteValue(base::JsonWriter& w, const TypeDesc& t, const void* p);

void WriteEntry(void* ctx, std::string_view key, const void* elem) {
  auto* c = static_cast<WriteCtx*>(ctx);
  // Map entries need their key before the value; list elements are written bare.
  if (c->keyed) c->w->Key(key);
  WriteValue(*c->w, *c->elem, elem);
}

void WriteValue(base::JsonWriter& w, const TypeDesc& t, const void* p) {
  switch (t.kind) {
    case ValueKind::kText: w.String(*static_cast<const std::string*>(p)); return;
    case ValueKind::kFlag: w.Bool(*static_cast<const bool*>(p)); return;
    case ValueKind::kInt32: w.Int(*static_cast<const int32_t*>(p)); return;
    case ValueKind::kInt64: w.Int(*static_cast<const int64_t*>(p)); return;
    case ValueKind::kEnum: w.String(t.enumeration().String(t.get_enum(p))); return;
    case ValueKind::kCompactNumber: w.Int(static_cast<const CompactNumber*>(p)->Num()); return;
    case ValueKind::kDuration:
      w.String(libs::qov_time::FormatDuration(static_cast<const Duration*>(p)->Dur()));
      return;
    case ValueKind::kNullOnly: w.Null(); return;
    case ValueKind::kJson: w.Value(*static_cast<const JsonValue*>(p)); return;
    case ValueKind::kCustom:
      if (!t.get(p)) {
        w.Null();
      } else {
        t.write(w, p);
      }
      return;
    case ValueKind::kOptional: {
      const void* v = t.get(p);
      if (!v) {
        w.Null();
      } else {
        WriteValue(w, *t.elem, v);
      }
      return;
    }
    case ValueKind::kList:
    case ValueKind::kVector: {
      // A null from `get` is written as null; any other list gives an array, even with no
      // elements.
      if (!t.get(p)) {
        w.Null();
        return;
      }
      w.BeginArray();
      WriteCtx c{&w, t.elem, false};
      t.each(p, &c, WriteEntry);
      w.EndArray();
      return;
    }
    case ValueKind::kMap: {
      // Maps have no such null test, so an empty one is written as {}.
      w.BeginObject();
      WriteCtx c{&w, t.elem, true};
      t.each(p, &c, WriteEntry);
      w.EndObject();
      return;
    }
    case ValueKind::kRecord: {
      w.BeginObject();
      for (const FieldDesc& f : t.record().fields) {
        const void* m = f.In(p);
        // The key must be skipped together with its value. The flag has an effect only for types
        // that have a `get` function; a field of another type is written even when it is zero.
        if (f.OmitEmpty() && f.type->get && !f.type->get(m)) continue;
        w.Key(f.key);
        WriteValue(w, *f.type, m);
      }
      w.EndObject();
      return;
    }
  }
}

}  // namespace

void WriteJson(base::JsonWriter& w, const TypeDesc& type, const void* value) { WriteValue(w, type, value); }

}  // namespace quorb::ent::types
