/*
 * Words the errors about decoded values and reads the signed integers of the settings types.
 * `ValueTypeName` and `ValueText` give the type and the value for a bad-value message, while
 * `ParseInt` and `IntOutOfRange` share one builder, so a caller that finds an overflow after
 * parsing can report it in the same form. Failures come back as errors, except in `WriteJsonLine`,
 * which throws. No state is kept between calls.
 */
#include "ent/types/value_text.h"

#include <charconv>
#include <utility>
#include <vector>

#include "libs/base/json_text.h"
#include "libs/qov_time/duration.h"

namespace quorb::ent::types {

namespace base = libs::base;
using base::JsonKind;
using base::JsonValue;

std::string_view KindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return "bool";
    case JsonKind::kNumber: return "number";
    case JsonKind::kString: return "string";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
  }
  return "value";
}

Error CannotUnmarshal(JsonKind kind, std::string_view what) {
  return libs::pkgerrors::Errorf("json: cannot unmarshal {} into {}", KindName(kind), what);
}

std::string_view ValueTypeName(const JsonValue& v) {
  switch (v.Kind()) {
    case JsonKind::kNull: return "<nil>";
    case JsonKind::kBool: return "bool";
    // Integers get this name too: 42 is reported as float64.
    case JsonKind::kNumber: return "float64";
    case JsonKind::kString: return "string";
    case JsonKind::kArray: return "[]interface {}";
    case JsonKind::kObject: return "map[string]interface {}";
  }
  return "<nil>";
}

// Works off an explicit stack whose items point into `root`. The last item pushed is written
// first, so the parts of a list go on back to front: for [1,"a"] the stack receives "]", a, " ", 1
// and the result is "[1 a]".
std::string ValueText(const JsonValue& root) {
  // Work items: a value to write, or a literal text to append.
  struct Item {
    const JsonValue* value;
    std::string_view text;
  };
  std::string out;
  std::vector<Item> work{{&root, {}}};
  while (!work.empty()) {
    // Copied before the pop, because the pushes below may reuse or move the vector's storage.
    Item item = work.back();
    work.pop_back();
    if (!item.value) {
      out += item.text;
      continue;
    }
    const JsonValue& v = *item.value;
    switch (v.Kind()) {
      case JsonKind::kNull: out += "<nil>"; break;
      case JsonKind::kBool: out += v.AsBool() ? "true" : "false"; break;
      case JsonKind::kNumber: out += base::FormatFloatG(v.AsNumber()); break;
      case JsonKind::kString: out += v.AsString(); break;
      case JsonKind::kArray: {
        out += '[';
        work.push_back({nullptr, "]"});
        const auto& a = v.AsArray();
        for (size_t i = a.size(); i-- > 0;) {
          work.push_back({&a[i], {}});
          if (i > 0) work.push_back({nullptr, " "});
        }
        break;
      }
      case JsonKind::kObject: {
        out += "map[";
        work.push_back({nullptr, "]"});
        const auto& o = v.AsObject();
        bool last = true;
        // Walks from the last key to the first so that the first is written first. Within a pair
        // the value goes on before ":" and the key, which then come off as key:value.
        for (auto it = o.rbegin(); it != o.rend(); ++it) {
          if (!last) work.push_back({nullptr, " "});
          last = false;
          work.push_back({&it->second, {}});
          work.push_back({nullptr, ":"});
          work.push_back({nullptr, it->first});
        }
        break;
      }
    }
  }
  return out;
}

namespace {

Error IntError(std::string_view text, std::string_view what) {
  return libs::pkgerrors::New("strconv.ParseInt: parsing " + libs::qov_time::QuoteText(text) + ": " + std::string(what));
}

}  // namespace

Error IntOutOfRange(std::string_view text) { return IntError(text, "value out of range"); }

Expected<int64_t> ParseInt(std::string_view text, int bits) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Checked up front because `from_chars` would stop at the first other character and still
  // succeed, reading "1k" as 1. A lone sign leaves no digits and fails here too.
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) return Unexpected(IntError(text, "invalid syntax"));
  uint64_t magnitude = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative side reaches one further: for 8 bits the limit is 127, or 128 after a "-". `bits`
  // must lie in 1 to 64 for the shift to be defined.
  const uint64_t limit = (uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
  if (r.ec != std::errc() || magnitude > limit) return Unexpected(IntOutOfRange(text));
  // Negated while unsigned, since the magnitude 2^63 of the lowest 64-bit value has no positive
  // signed counterpart.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

void WriteJsonLine(std::ostream& out, std::string_view json) {
  out.write(json.data(), static_cast<std::streamsize>(json.size()));
  out.put('\n');
  // One check covers both writes, as a failed stream stays failed; a stream that had failed before
  // the call raises as well.
  if (!out) throw WriteFault("write failed");
}

}  // namespace quorb::ent::types
