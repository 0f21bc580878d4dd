#include "ent/types/value_text.h"

#include <utility>
#include <vector>

#include "libs/base/json_text.h"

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
    case JsonKind::kNumber: return "float64";
    case JsonKind::kString: return "string";
    case JsonKind::kArray: return "[]interface {}";
    case JsonKind::kObject: return "map[string]interface {}";
  }
  return "<nil>";
}

std::string ValueText(const JsonValue& root) {
  // Work items: a value to write, or a literal text to append.
  struct Item {
    const JsonValue* value;
    std::string_view text;
  };
  std::string out;
  std::vector<Item> work{{&root, {}}};
  while (!work.empty()) {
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

void WriteJsonLine(std::ostream& out, std::string_view json) {
  out.write(json.data(), static_cast<std::streamsize>(json.size()));
  out.put('\n');
  if (!out) throw WriteFault("write failed");
}

}  // namespace quorb::ent::types
