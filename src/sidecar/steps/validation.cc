#include "sidecar/steps/validation.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "libs/log/log.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/validator/validator.h"

namespace quorb::sidecar::steps {

using gql::query::query_validator::ValidatorRules;

Next Validation(RequestContext& c) {
  RequestData& rd = c.rd;
  const gql::gqltypes::Request& request = c.request;
  cache::QueryCache& cache = c.engine.Cache();
  const libs::base::JsonValue* variables = request.Variables ? &*request.Variables : nullptr;
  // Outcomes are kept for the engine's own validator, under the rules it
  // validated with.
  // The kind is final: comparing types is all a cast needs to do.
  static_assert(std::is_final_v<validator::Validator>);
  const RequestValidator& given = c.engine.Validator();
  const auto* own = typeid(given) == typeid(validator::Validator) ? static_cast<const validator::Validator*>(&given)
                                                                  : nullptr;
  gql::gqltypes::ConstErrorRef err;
  if (own == nullptr) {
    // A walk that fails by itself throws: a fault of the request.
    err = given.Validate(*rd.info->Schema->Def, *rd.queryDoc, variables);
  } else {
    const std::shared_ptr<const ValidatorRules> rules = own->Rules();
    // The rules' debug lines are kept with their outcome and written again.
    const bool keep = rules != nullptr && cache.Enabled() && rd.queryDocSource != 0;
    const cache::Validated::Probe probe{rd.queryDocSource, rules != nullptr ? rules->Generation.Value() : 0,
                                        &request.Variables};
    const cache::Key key = keep ? cache::Validated::KeyOf(probe) : cache::Key{};
    std::shared_ptr<const cache::Validated> kept;
    if (keep) kept = cache.Find<cache::Validated>(key, probe);
    if (kept != nullptr) {
      kept->debug.Replay();
      err = kept->violation;
    } else {
      thread_local std::vector<std::string_view> read;  // scratch
      read.clear();
      libs::log::DebugEvents debug;
      {
        const libs::log::RecordDebugEvents recording(debug);
        err = own->ValidateWith(rules, *rd.info->Schema->Def, *rd.queryDoc, variables, &read);
      }
      bool values_seen = true;
      if (keep && !read.empty()) {
        ValuesKey values(cache::Kind::kValidated, key);
        for (std::string_view name : read) values.Add(name, variables != nullptr ? variables->Find(name) : nullptr);
        values_seen = cache.SeenBefore(values.Done());
      }
      if (keep && values_seen) {
        auto made = std::make_shared<cache::Validated>();
        made->debug = std::move(debug);
        made->document = probe.document;
        made->rules = probe.rules;
        made->violation = err;
        for (std::string_view name : read) {
          bool seen = false;
          for (const auto& r : made->read) seen = seen || r.first == name;
          if (seen) continue;
          const libs::base::JsonValue* value = variables != nullptr ? variables->Find(name) : nullptr;
          made->read.emplace_back(std::string(name), value != nullptr ? std::optional(*value) : std::nullopt);
        }
        cache.Insert(key, probe, std::shared_ptr<const cache::Validated>(std::move(made)));
      }
    }
  }
  if (err) {
    libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Str("error", err->Text()).Msg("processRequest:validate");
    rd.RecordGQLError(std::move(err));
  }
  rd.Step("validation");
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
