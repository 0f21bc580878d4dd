// JSON form of plain records described by a field table.
//
// A record is a plain struct. Its owner lists the fields that travel, in
// order, with a function named `DescribeJson` beside the struct (found by
// argument-dependent lookup):
//
//   struct RateLimitCallConfig {
//     std::string Path;
//     CompactNumber Allowance;
//     Duration Period;
//   };
//   inline void DescribeJson(Fields<RateLimitCallConfig>& f) {
//     using R = RateLimitCallConfig;
//     f("path", &R::Path, kIdentifier);
//     f("allowance", &R::Allowance);
//     f("period", &R::Period);
//   }
//
// The table is the one description of a record: decoding, writing, the
// default merge and the tests all walk it. Each entry gives the JSON key,
// the member and two flags: `kOmitEmpty` (the writer leaves the key out
// when the member holds no value) and `kIdentifier` (the field identifies
// its record among the entries of a list). Each field also has a
// snake-case name ("rateLimit" gives "rate_limit").
//
// The kind of a field follows from its member type:
//   std::string           text; null reads as ""
//   bool                  flag; null reads as false
//   int32_t, int64_t      integer literal within the width (no fraction,
//                         no exponent); null reads as 0
//   an enumeration        its text (enums.h); null fails with the
//                         invalid-value error filled with ''
//   CompactNumber,
//   Duration              the value rules of scalars.h; null fails
//   std::optional<T>      no value when absent or null
//   a described record    a JSON object; null leaves the zero record
//   List<T>               a JSON array; absent or null is kept apart from
//                         empty; null entries: "" in a list of texts, the
//                         enumeration's error in a list of enumerations,
//                         refused in a list of records
//   std::vector<T>        a JSON array; null reads as empty
//   std::map<std::string, T, std::less<>> (or a type derived from it)
//                         a JSON object; keys exact; a key given twice
//                         keeps its last value
//   NullOnly              only null is accepted (a slot the library keeps
//                         empty)
//   JsonValue             any JSON value, kept as it was read
//   a type with a JsonCodec specialisation
//                         read from the generic value of its slot (null
//                         resets it) and written by the codec
//
// Decoding (`DecodeJson`): keys of records match without regard to ASCII
// letter case, an exact match first; unknown keys are ignored at every
// level; a key given twice takes its later value whole. Decoding stops at
// the first error, which names the key path where it arose
// ("rateLimit.profiles[0].calls[1].allowance: ..."). Nothing nests on the
// call stack: the decoder keeps its own stack, and the reader bounds
// nesting at kMaxJsonDepth.
//
// Writing (`WriteJson`): record members in table order, absent optional
// values and absent lists as null (or left out with kOmitEmpty), map
// members sorted by key.
//
// Thread safety: tables are built once per record type and read-only
// afterwards; decoding and writing share nothing between calls.
#ifndef QUORB_ENT_TYPES_RECORD_H_
#define QUORB_ENT_TYPES_RECORD_H_

#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ent/types/enums.h"
#include "ent/types/scalars.h"
#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"
#include "libs/pkgerrors/error.h"

namespace quorb::ent::types {

// A list that keeps "absent" apart from "empty". Iterating an absent list
// visits nothing, so readers that do not care need not ask.
template <class T>
class List {
 public:
  using value_type = T;

  List() = default;  // absent
  List(std::vector<T> items) : items_(std::move(items)), present_(true) {}  // NOLINT: implicit
  List(std::initializer_list<T> items) : items_(items), present_(true) {}

  bool Present() const { return present_; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const T& operator[](size_t i) const { return items_[i]; }
  T& operator[](size_t i) { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  const std::vector<T>& Items() const { return items_; }

  // Makes the list present and returns its items for filling.
  std::vector<T>& Set() {
    present_ = true;
    return items_;
  }
  // Makes the list absent.
  void Reset() {
    items_.clear();
    present_ = false;
  }

  friend bool operator==(const List& a, const List& b) = default;

 private:
  std::vector<T> items_;
  bool present_ = false;
};

// A member type with its own JSON form specialises this with
//   static Error Decode(libs::base::JsonValue&& v, T* target);  // v not null
//   static void Write(libs::base::JsonWriter& w, const T& value);
//   static bool IsNull(const T& value);  // written as null / left out
template <class T>
struct JsonCodec;

template <class T>
concept HasJsonCodec = requires { &JsonCodec<T>::Decode; };

// The member type of a slot that only null may fill.
struct NullOnly {
  friend bool operator==(NullOnly, NullOnly) = default;
};

enum FieldFlags : unsigned { kNoFlags = 0, kOmitEmpty = 1, kIdentifier = 2 };

enum class ValueKind : uint8_t {
  kText,
  kFlag,
  kInt32,
  kInt64,
  kEnum,
  kCompactNumber,
  kDuration,
  kOptional,
  kRecord,
  kList,
  kVector,
  kMap,
  kNullOnly,
  kJson,
  kCustom,
};

struct RecordDesc;
struct TypeDesc;

// Visits the entries of a container: key (maps only) and element.
using EachFn = void (*)(void* ctx, std::string_view key, const void* elem);

// How values of one member type are read and written.
struct TypeDesc {
  ValueKind kind;
  const TypeDesc* elem = nullptr;             // optional, list, vector, map
  const RecordDesc& (*record)() = nullptr;    // record
  const EnumDesc& (*enumeration)() = nullptr;  // enum
  int64_t (*get_enum)(const void*) = nullptr;
  void (*set_enum)(void*, int64_t) = nullptr;
  // Back to the zero value: no value, an absent list, an empty map.
  void (*reset)(void*) = nullptr;
  // optional: a fresh value, returned; list and vector: made present and
  // emptied; map: emptied.
  void* (*start)(void*) = nullptr;
  // list and vector: a new last element, returned.
  void* (*append)(void*) = nullptr;
  // map: the fresh value under `key`, replacing any earlier one.
  void* (*put)(void*, std::string&& key) = nullptr;
  // optional: the value or null; list: null when absent, else the list;
  // NullOnly and JsonValue: null when they hold null. A field flagged
  // kOmitEmpty is left out when this gives null.
  const void* (*get)(const void*) = nullptr;
  void (*each)(const void*, void* ctx, EachFn fn) = nullptr;
  // custom: reads a non-null generic value; writes the value.
  Error (*decode)(libs::base::JsonValue&&, void*) = nullptr;
  void (*write)(libs::base::JsonWriter&, const void*) = nullptr;
};

// One field of a record table.
struct FieldDesc {
  std::string key;    // JSON key
  std::string snake;  // snake-case name
  std::string member;  // the member's name in messages and tables ("PathTraceId")
  unsigned flags = kNoFlags;
  const TypeDesc* type = nullptr;
  void* (*access)(void* record, const unsigned char* member_ptr) = nullptr;
  alignas(std::max_align_t) unsigned char member_ptr[sizeof(std::ptrdiff_t) * 2] = {};

  bool OmitEmpty() const { return flags & kOmitEmpty; }
  bool Identifier() const { return flags & kIdentifier; }
  void* In(void* record) const { return access(record, member_ptr); }
  const void* In(const void* record) const { return access(const_cast<void*>(record), member_ptr); }
};

// The fields of one record type, in order.
struct RecordDesc {
  std::string_view name;
  std::vector<FieldDesc> fields;
  // The field `key` names: an exact match first, then one that matches
  // without regard to ASCII letter case; null when none does.
  const FieldDesc* Find(std::string_view key) const;
  // The identifier field, or null.
  const FieldDesc* IdentifierField() const;
};

// "pathTraceId" -> "path_trace_id".
std::string SnakeCase(std::string_view key);

template <class R>
class Fields;

template <class T>
concept DescribedRecord = std::is_class_v<T> && requires(Fields<T>& f) { DescribeJson(f); };

template <class T>
const TypeDesc& TypeOf();

// The table of record type R, built once from its `DescribeJson`.
template <class R>
const RecordDesc& RecordOf();

// The collector handed to a record's `DescribeJson`. The member's name in
// messages defaults to the JSON key with its first letter in upper case.
template <class R>
class Fields {
 public:
  explicit Fields(RecordDesc& desc) : desc_(desc) {}

  template <class M>
  Fields& operator()(std::string key, M R::*member, unsigned flags = kNoFlags, std::string member_name = {}) {
    static_assert(sizeof(member) <= sizeof(FieldDesc::member_ptr));
    FieldDesc f;
    f.snake = SnakeCase(key);
    if (member_name.empty()) {
      member_name = key;
      if (!member_name.empty() && member_name[0] >= 'a' && member_name[0] <= 'z') member_name[0] -= 'a' - 'A';
    }
    f.member = std::move(member_name);
    f.key = std::move(key);
    f.flags = flags;
    f.type = &TypeOf<M>();
    std::memcpy(f.member_ptr, &member, sizeof(member));
    f.access = [](void* record, const unsigned char* mp) -> void* {
      M R::*m;
      std::memcpy(&m, mp, sizeof(m));
      return &(static_cast<R*>(record)->*m);
    };
    desc_.fields.push_back(std::move(f));
    return *this;
  }

 private:
  RecordDesc& desc_;
};

template <class R>
const RecordDesc& RecordOf() {
  // Never destroyed: background tasks still decode while the process exits.
  static const RecordDesc& desc = *new RecordDesc([] {
    RecordDesc d;
    Fields<R> f(d);
    DescribeJson(f);
    return d;
  }());
  return desc;
}

namespace internal {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Elem = T;
};
// A map from text, or a named type derived from one.
template <class T>
struct IsMap : std::false_type {};
template <class T>
  requires requires { typename T::mapped_type; } &&
           std::derived_from<T, std::map<std::string, typename T::mapped_type, std::less<>>>
struct IsMap<T> : std::true_type {
  using Elem = typename T::mapped_type;
};

template <class T>
TypeDesc MakeTypeDesc() {
  TypeDesc t{};
  t.reset = [](void* p) { *static_cast<T*>(p) = T{}; };
  if constexpr (std::is_same_v<T, std::string>) {
    t.kind = ValueKind::kText;
  } else if constexpr (std::is_same_v<T, bool>) {
    t.kind = ValueKind::kFlag;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    t.kind = ValueKind::kInt32;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    t.kind = ValueKind::kInt64;
  } else if constexpr (SettingsEnum<T>) {
    t.kind = ValueKind::kEnum;
    t.enumeration = &EnumTraits<T>::Desc;
    t.get_enum = [](const void* p) { return static_cast<int64_t>(*static_cast<const T*>(p)); };
    t.set_enum = [](void* p, int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (std::is_same_v<T, CompactNumber>) {
    t.kind = ValueKind::kCompactNumber;
  } else if constexpr (std::is_same_v<T, Duration>) {
    t.kind = ValueKind::kDuration;
  } else if constexpr (std::is_same_v<T, NullOnly>) {
    t.kind = ValueKind::kNullOnly;
    t.get = [](const void*) -> const void* { return nullptr; };
  } else if constexpr (std::is_same_v<T, libs::base::JsonValue>) {
    t.kind = ValueKind::kJson;
    t.get = [](const void* p) -> const void* { return static_cast<const T*>(p)->IsNull() ? nullptr : p; };
  } else if constexpr (HasJsonCodec<T>) {
    t.kind = ValueKind::kCustom;
    t.decode = [](libs::base::JsonValue&& v, void* p) { return JsonCodec<T>::Decode(std::move(v), static_cast<T*>(p)); };
    t.write = [](libs::base::JsonWriter& w, const void* p) { JsonCodec<T>::Write(w, *static_cast<const T*>(p)); };
    t.get = [](const void* p) -> const void* { return JsonCodec<T>::IsNull(*static_cast<const T*>(p)) ? nullptr : p; };
  } else if constexpr (IsOptional<T>::value) {
    using E = typename IsOptional<T>::Elem;
    t.kind = ValueKind::kOptional;
    t.elem = &TypeOf<E>();
    t.start = [](void* p) -> void* { return &static_cast<T*>(p)->emplace(); };
    t.get = [](const void* p) -> const void* {
      const T& o = *static_cast<const T*>(p);
      return o ? &*o : nullptr;
    };
  } else if constexpr (IsList<T>::value || IsVector<T>::value) {
    using E = typename T::value_type;
    t.elem = &TypeOf<E>();
    if constexpr (IsList<T>::value) {
      t.kind = ValueKind::kList;
      t.start = [](void* p) -> void* {
        static_cast<T*>(p)->Set().clear();
        return p;
      };
      t.append = [](void* p) -> void* { return &static_cast<T*>(p)->Set().emplace_back(); };
      t.get = [](const void* p) -> const void* { return static_cast<const T*>(p)->Present() ? p : nullptr; };
    } else {
      t.kind = ValueKind::kVector;
      t.start = [](void* p) -> void* {
        static_cast<T*>(p)->clear();
        return p;
      };
      t.append = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
      t.get = [](const void* p) -> const void* { return p; };
    }
    t.each = [](const void* p, void* ctx, EachFn fn) {
      for (const auto& e : *static_cast<const T*>(p)) fn(ctx, {}, &e);
    };
  } else if constexpr (IsMap<T>::value) {
    t.kind = ValueKind::kMap;
    t.elem = &TypeOf<typename IsMap<T>::Elem>();
    t.start = [](void* p) -> void* {
      static_cast<T*>(p)->clear();
      return p;
    };
    t.put = [](void* p, std::string&& key) -> void* {
      auto [it, inserted] = static_cast<T*>(p)->insert_or_assign(std::move(key), typename IsMap<T>::Elem{});
      return &it->second;
    };
    t.get = [](const void* p) -> const void* { return p; };
    t.each = [](const void* p, void* ctx, EachFn fn) {
      for (const auto& [k, v] : *static_cast<const T*>(p)) fn(ctx, k, &v);
    };
  } else if constexpr (DescribedRecord<T>) {
    t.kind = ValueKind::kRecord;
    t.record = &RecordOf<T>;
  } else {
    static_assert(sizeof(T) == 0, "member type has no JSON form");
  }
  return t;
}

}  // namespace internal

template <class T>
const TypeDesc& TypeOf() {
  static const TypeDesc& t = *new TypeDesc(internal::MakeTypeDesc<T>());  // never destroyed, as above
  return t;
}

// Decodes one JSON text into `*target` (of the type `type` describes). The
// root must be an object (or null, which reads as "{}") when `type` is a
// record. On failure `*target` is left partly filled: decode into a fresh
// value and keep it only on success.
Error DecodeJson(std::string_view json, const TypeDesc& type, void* target);

template <class T>
Error DecodeJson(std::string_view json, T* target) {
  return DecodeJson(json, TypeOf<T>(), target);
}

// Appends the JSON form of `*value` (of the type `type` describes).
void WriteJson(libs::base::JsonWriter& w, const TypeDesc& type, const void* value);

template <class T>
std::string WriteJson(const T& value) {
  std::string out;
  libs::base::JsonWriter w(out);
  WriteJson(w, TypeOf<T>(), &value);
  return out;
}

}  // namespace quorb::ent::types

#endif  // QUORB_ENT_TYPES_RECORD_H_
