// libFuzzer target for the settings document and its scalar readers.
//
// First byte 0: the rest is a settings document. A document that decodes
// is written and decoded again; both decodes must give equal documents,
// and writing the second gives the same text.
// First byte 1: the rest is a scalar text for the compact-number,
// duration, enumeration and YAML scalar readers; a compact number that
// reads must read back from its decimal text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config_service/config.h"
#include "ent/types/enums.h"
#include "ent/types/scalars.h"
#include "fuzz_check.h"
#include "libs/base/json_value.h"

namespace {

namespace types = quorb::ent::types;
using quorb::config_service::DecodeConfig;
using quorb::config_service::MarshalConfig;

using quorb::fuzz::Check;

void Document(std::string_view text) {
  auto first = DecodeConfig(text);
  if (!first) return;
  const std::string written = MarshalConfig(**first);
  auto second = DecodeConfig(written);
  Check(second.has_value());
  Check(**second == **first);
  Check(MarshalConfig(**second) == written);
}

void Scalars(std::string_view text) {
  if (auto n = types::ParseCompactNumber(text)) {
    auto back = types::ParseCompactNumber(std::to_string(*n));
    Check(back && *back == *n);
  }
  // A value that reads but does not convert leaves 0 behind; a text the
  // YAML reader refuses leaves the target alone.
  const bool yaml_reads = types::ReadYamlScalar(text).has_value();
  types::CompactNumber c(1);
  if (types::UnmarshalText(text, &c)) Check(c.Num() == (yaml_reads ? 0 : 1));
  types::Duration d(1);
  if (types::UnmarshalText(text, &d)) Check(d.Nanoseconds() == (yaml_reads ? 0 : 1));
  if (!types::UnmarshalJSON(types::MarshalJSON(d), &d)) {
    types::Duration again;
    Check(!types::UnmarshalJSON(types::MarshalJSON(d), &again) && again == d);
  }
  types::FailureMode f = types::FailureMode::kBlock;
  if (!types::UnmarshalText(text, &f)) Check(types::String(f) == text);
  types::PII p = types::PII::kSSN;
  if (!types::UnmarshalText(text, &p)) Check(types::String(p) == text);
  (void)types::UnmarshalGQL(quorb::libs::base::JsonValue(std::string(text)), &c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorb::fuzz::ByFirstByte(data, size, {Document, Scalars});
  return 0;
}
