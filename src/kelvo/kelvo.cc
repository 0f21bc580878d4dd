/*
 * Fills a described record from tag defaults, a map and the process environment. LoadSources
 * checks its arguments and runs the sources in list order on one object, so a later write to a
 * field wins. The default and map sources share IterStruct, which walks the nested descriptors,
 * keeps the path of field names and hands each unskipped leaf to a visitor; the environment source
 * recurses by itself because it carries a variable prefix instead of a path. Members are written
 * through untyped pointers whose real type follows from the field's Kind.
 */
#include "kelvo/kelvo.h"

#include <cxxabi.h>

#include <cstdlib>
#include <limits>

#include "libs/qov_time/duration.h"

namespace quorb::kelvo {
namespace internal {

std::string Demangle(const char* mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return mangled;
  std::string out(name);
  // __cxa_demangle was given no buffer and so allocated one with malloc; it has to go back through
  // free, after the copy above.
  std::free(name);
  return out;
}

}  // namespace internal

namespace {

using TagMap = std::map<std::string, std::string, std::less<>>;
using Path = std::vector<std::string_view>;

// Splits a tag at every blank into `key:"value"` pairs; quotes are trimmed
// from both ends of the value. A part without ":" has an empty value.
TagMap ParseTag(std::string_view tag) {
  TagMap out;
  if (tag.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t end = tag.find(' ', start);
    // Blanks inside quotes also split: default:"a b" gives default the value a and adds a key b"
    // with an empty value.
    std::string_view part = tag.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t colon = part.find(':');
    std::string_view key = part.substr(0, colon);
    // Without a colon, colon + 1 would wrap to 0 and yield the whole part, hence the test. Only
    // the first colon splits, so "x:y" stays whole as a value.
    std::string_view value = colon == std::string_view::npos ? std::string_view() : part.substr(colon + 1);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    out.insert_or_assign(std::string(key), std::string(value));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

bool Skipped(const TagMap& tags) {
  for (const char* key : {"json", "kelvo", "yaml"}) {
    auto it = tags.find(key);
    if (it != tags.end() && it->second == "-") return true;
  }
  return false;
}

std::string PrintPath(const Path& path) {
  std::string out = "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += ' ';
    out += path[i];
  }
  out += ']';
  return out;
}

std::string DottedPath(const Path& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    out += path[i];
  }
  return out;
}

[[noreturn]] void Unsupported(const FieldInfo& field, const Path& path) {
  throw Fault("unsupported config attr type " + field.type_name + "* with path " + PrintPath(path));
}

// Visits every leaf field in declaration order, depth first. Nested records
// are always entered; a leaf whose tag says "-" for json, kelvo or yaml is
// skipped.
template <class Visitor>
void IterStruct(const Descriptor& descriptor, void* object, Path& path, const Visitor& visit) {
  for (const FieldInfo& field : descriptor.fields) {
    // The path holds views into the descriptor's names, so the descriptor must outlive the walk.
    path.push_back(field.name);
    void* member = field.access(object);
    if (field.kind == Kind::kRecord) {
      // The member's address serves as the object for the nested accessors, which expect a pointer
      // to the nested type.
      IterStruct(*field.nested, member, path, visit);
    } else {
      TagMap tags = ParseTag(field.tag);
      if (!Skipped(tags)) visit(field, member, path, tags);
    }
    // Not reached when a visitor throws; the path is a local of the calling Load and goes away
    // with it.
    path.pop_back();
  }
}

bool ParseFlag(std::string_view text) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == word) return false;
  }
  throw Fault("strconv.ParseBool: parsing " + libs::qov_time::QuoteText(text) + ": invalid syntax");
}

// A decimal integer with an optional sign that fits in `bits` signed bits.
int64_t ParseInteger(std::string_view text, int bits) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] {
    return Fault("strconv.ParseInt: parsing " + libs::qov_time::QuoteText(text) + ": invalid syntax");
  };
  if (digits.empty()) throw syntax();
  for (char c : digits) {
    if (c < '0' || c > '9') throw syntax();
  }
  // Magnitude limit: 2^(bits-1) for negative numbers, one less otherwise.
  const uint64_t limit = (uint64_t{1} << (bits - 1)) - (neg ? 0 : 1);
  uint64_t value = 0;
  for (char c : digits) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, so value cannot wrap. With a limit of 2147483647 and value
    // 214748364, digit 7 gives 2147483640 / 10 = 214748364 and passes, while digit 8 gives
    // 214748363 and throws.
    if (value > (limit - digit) / 10) {
      throw Fault("strconv.ParseInt: parsing " + libs::qov_time::QuoteText(text) + ": value out of range");
    }
    value = value * 10 + digit;
  }
  // Negates in unsigned arithmetic, because the magnitude 2^63 has no positive int64_t; ~value + 1
  // turns it into the bit pattern of the smallest int64_t.
  return neg ? static_cast<int64_t>(~value + 1) : static_cast<int64_t>(value);
}

std::chrono::nanoseconds ParseSpan(std::string_view text) {
  auto span = libs::qov_time::ParseDuration(text);
  if (!span) throw Fault(span.error().Text());
  return *span;
}

class DefaultSourceImpl final : public Source {
 public:
  void Load(const RecordRef& record) const override {
    Path path;
    IterStruct(*record.descriptor, record.object, path,
               [](const FieldInfo& field, void* member, const Path& at, const TagMap& tags) {
                 auto it = tags.find("default");
                 // No default pair leaves the member as it is. A default with empty text is still
                 // a default: it empties a string and throws for an integer or a flag.
                 if (it == tags.end()) return;
                 const std::string& text = it->second;
                 // The casts hold because Fields derives kind from the same member type that
                 // access points to; a new kind needs its own matching cast.
                 switch (field.kind) {
                   case Kind::kSpan:
                     *static_cast<std::chrono::nanoseconds*>(member) = ParseSpan(text);
                     break;
                   case Kind::kInteger:
                     *static_cast<int64_t*>(member) = ParseInteger(text, 64);
                     break;
                   case Kind::kText:
                     *static_cast<std::string*>(member) = text;
                     break;
                   case Kind::kFlag:
                     *static_cast<bool*>(member) = ParseFlag(text);
                     break;
                   case Kind::kRecord:
                   case Kind::kOther:
                     Unsupported(field, at);
                 }
               });
  }
};

// Follows the order of the alternatives in MapValue, so reordering the variant means changing
// these cases.
const char* MapValueType(const MapValue& value) {
  switch (value.index()) {
    case 0: return "std::string";
    case 1: return "int64_t";
    default: return "bool";
  }
}

// Looks up the dotted path of each visited leaf in its own map. Map keys that match no visited
// leaf are silently ignored, because the search runs from fields to keys.
class LocalMapImpl final : public Source {
 public:
  explicit LocalMapImpl(LocalData data) : data_(std::move(data)) {}

  void Load(const RecordRef& record) const override {
    Path path;
    IterStruct(*record.descriptor, record.object, path,
               [this](const FieldInfo& field, void* member, const Path& at, const TagMap&) {
                 auto it = data_.find(DottedPath(at));
                 // Comes before the kind check, so an unsupported field is a fault only when the
                 // map has a value for it.
                 if (it == data_.end()) return;
                 const MapValue& value = it->second;
                 auto mismatch = [&] {
                   return Fault(std::string("value of type ") + MapValueType(value) +
                                " is not assignable to type " + field.type_name + " with path " + PrintPath(at));
                 };
                 // Values are not converted: the text "42" for an integer field is a mismatch, as
                 // is the integer 1 for a flag.
                 switch (field.kind) {
                   case Kind::kText:
                     if (!std::holds_alternative<std::string>(value)) throw mismatch();
                     *static_cast<std::string*>(member) = std::get<std::string>(value);
                     break;
                   case Kind::kInteger:
                     if (!std::holds_alternative<int64_t>(value)) throw mismatch();
                     *static_cast<int64_t*>(member) = std::get<int64_t>(value);
                     break;
                   case Kind::kFlag:
                     if (!std::holds_alternative<bool>(value)) throw mismatch();
                     *static_cast<bool*>(member) = std::get<bool>(value);
                     break;
                   case Kind::kSpan:
                   case Kind::kRecord:
                   case Kind::kOther:
                     Unsupported(field, at);
                 }
               });
  }

 private:
  LocalData data_;
};

// What an environment value that did not parse should have been, for the
// operator who set it (environment integers are 32-bit).
std::string EnvExpected(const FieldInfo& field, std::string_view text) {
  switch (field.kind) {
    case Kind::kInteger: {
      std::string_view digits = text;
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
      // ParseInteger fails either on syntax or on range; a rescan tells which. Digits alone after
      // one sign mean range, as in 2147483648, while 1.5 is not whole.
      const bool whole = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
      return whole ? "out of range: a whole number from -2147483648 to 2147483647 is expected"
                   : "not a whole number: a whole number from -2147483648 to 2147483647 is expected";
    }
    case Kind::kFlag:
      return "not a flag: one of 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False is expected";
    case Kind::kSpan:
      return "not a duration: a number with a unit, such as 300ms, 1.5s or 2h45m, is expected";
    case Kind::kText:
    case Kind::kRecord:
    case Kind::kOther:
      break;
  }
  return "the field " + field.name + " cannot be set from the environment";
}

class EnvSourceImpl final : public Source {
 public:
  // The underscore is added here once: QUORB becomes QUORB_, and an empty prefix still gives names
  // that begin with an underscore.
  explicit EnvSourceImpl(std::string prefix) : prefix_(std::move(prefix) + "_") {}

  void Load(const RecordRef& record) const override { Bind(*record.descriptor, record.object, prefix_); }

 private:
  // Unlike the other sources, binding ignores the "-" skip tags.
  static void Bind(const Descriptor& descriptor, void* object, const std::string& prefix) {
    for (const FieldInfo& field : descriptor.fields) {
      TagMap tags = ParseTag(field.tag);
      void* member = field.access(object);
      if (field.kind == Kind::kRecord) {
        auto it = tags.find("envPrefix");
        // envPrefix is joined as written, with no separator: QUORB_ + POSTPROCESS_ + WORKER_COUNT.
        // Without it the nested fields use the outer prefix unchanged.
        Bind(*field.nested, member, it == tags.end() ? prefix : prefix + it->second);
        continue;
      }
      auto it = tags.find("env");
      if (it == tags.end()) continue;
      const std::string variable = prefix + it->second;
      const char* raw = std::getenv(variable.c_str());
      // An empty variable counts as unset, so the environment cannot clear a text that an earlier
      // source has set.
      if (raw == nullptr || *raw == '\0') continue;
      const std::string_view text(raw);
      try {
        switch (field.kind) {
          case Kind::kText:
            *static_cast<std::string*>(member) = std::string(text);
            break;
          case Kind::kInteger:
            *static_cast<int64_t*>(member) = ParseInteger(text, 32);
            break;
          case Kind::kFlag:
            *static_cast<bool*>(member) = ParseFlag(text);
            break;
          case Kind::kSpan:
            *static_cast<std::chrono::nanoseconds*>(member) = ParseSpan(text);
            break;
          case Kind::kRecord:
          case Kind::kOther:
            // Just a jump to the handler below, which composes the message.
            throw Fault("");
        }
      } catch (const Fault&) {
        throw Fault(variable + "=" + libs::qov_time::QuoteText(text) +
                    " is refused: " + EnvExpected(field, text));
      }
    }
  }

  std::string prefix_;
};

}  // namespace

SourcePtr DefaultSource() { return std::make_shared<DefaultSourceImpl>(); }

SourcePtr LocalMap(LocalData data) { return std::make_shared<LocalMapImpl>(std::move(data)); }

SourcePtr EnvSource(std::string prefix) { return std::make_shared<EnvSourceImpl>(std::move(prefix)); }

void LoadSources(const RecordRef& record, const std::vector<SourcePtr>& sources) {
  // Checked before the list, so a null record is reported even when no sources are given.
  if (record.descriptor == nullptr || record.object == nullptr) throw Fault("config must be of type struct pointer");
  if (sources.empty()) throw Fault("no sources passed in");
  // Entries must be non-null. Nothing is rolled back: when a source throws, later ones do not run.
  for (const SourcePtr& source : sources) source->Load(record);
}

}  // namespace quorb::kelvo
