#include "sidecar/steps/introspection_answer.h"

#include <string>
#include <string_view>
#include <vector>

#include "gql/access/introspect_access/introspect_access.h"
#include "libs/base/json_writer.h"
#include "libs/log/log.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"
#include "sidecar/steps/respond.h"

namespace quorb::sidecar::steps {

void IntrospectionAnswer(RequestData& rd, Output& out) {
  const ServiceInfo& info = *rd.info;
  using Mode = config_service::types::IntrospectionMode;
  Mode mode = Mode::kFull;
  if (rd.profile != nullptr) {
    if (const contracts::Profile* p = contracts::FindProfile(info, rd.profile->Name); p && p->Access) {
      mode = p->Access->IntrospectionMode;
    }
  }
  auto block = [&] {
    rd.RecordGQLError(IntrospectionBlockedError());
    Respond(rd, out, kBlockedBody);
  };
  // The answer goes to the host as it is; the record keeps its size, as it
  // does for every other answer handed to the host.
  auto answer = [&](std::string_view text) { WriteAnswer(rd, out, text); };
  switch (mode) {
    case Mode::kBlock:
      block();
      return;
    case Mode::kPartial: {
      std::vector<const gql::access::access_ast::AccessDocument*> docs;
      for (const contracts::AccessRoleInfo* role : rd.accessRoles) {
        if (role->AccessDoc) docs.push_back(role->AccessDoc.get());
      }
      gql::access::access_ast::AccessDocumentPtr merged;
      const gql::access::access_ast::AccessDocument* rules = CallerAccessRules(docs, merged);
      if (rules == nullptr) break;  // no access rules: the full answer
      auto filtered = gql::access::introspect_access::FilterSchemaAccessDoc(&info.Schema->IntrospectionDoc, rules);
      // A partial answer that cannot be made is blocked: the full schema
      // would show what the caller's rules hide.
      if (!filtered) {
        libs::log::Error(libs::log::kLimited)
            .Str("trace_id", rd.ShortTraceID())
            .Err(filtered.error())
            .Msg("failed to filter schema access doc");
        block();
        return;
      }
      std::string text;
      libs::base::JsonWriter w(text);
      w.BeginObject().Key("data");
      if (*filtered) {
        pkg::introspection::WriteJson(w, **filtered);
      } else {
        w.Null();
      }
      w.EndObject();
      if (w.Err()) {
        libs::log::Error(libs::log::kLimited)
            .Str("trace_id", rd.ShortTraceID())
            .Err(w.Err())
            .Msg("failed to parse introspection schema response\n");
        block();
        return;
      }
      answer(text);
      return;
    }
    case Mode::kFull:
      break;
  }
  answer(info.Schema->IntrospectionStr);
}

}  // namespace quorb::sidecar::steps
