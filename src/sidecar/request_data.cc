#include "sidecar/request_data.h"

#include "libs/base/json_text.h"

namespace quorb::sidecar {

void Extensions::SerializeTo(std::string& out) const {
  size_t size = out.size() + 10;
  for (const auto& [name, value] : entries) size += name.size() + value.size() + 4;
  out.reserve(size);
  out += R"("quorb":{)";
  bool first = true;
  for (const auto& [name, value] : entries) {  // the map keeps names in ascending byte order
    if (!first) out += ',';
    first = false;
    libs::base::AppendJsonString(out, name);
    out += ':';
    out += value;
  }
  out += '}';
}

std::string Extensions::Serialize() const {
  std::string out;
  SerializeTo(out);
  return out;
}

std::unique_ptr<RequestData> Copy(const RequestData* rd) {
  if (rd == nullptr) return nullptr;
  auto copy = std::make_unique<RequestData>();
  copy->token = rd->token;
  copy->headers = rd->headers;
  copy->info = rd->info;
  copy->profile = rd->profile;
  copy->accessRoleNames = rd->accessRoleNames;
  copy->accessRoles = rd->accessRoles;
  if (auto qd = querydata::Copy(&rd->QueryData)) copy->QueryData = std::move(*qd);
  copy->analysis = rd->analysis;
  copy->appendExtensions = rd->appendExtensions;
  copy->timeRunning = rd->timeRunning;
  copy->TimeForwarded = rd->TimeForwarded;
  copy->isIntrospection = rd->isIntrospection;
  if (rd->Timer) copy->Timer = rd->Timer->Copy();
  if (rd->postProcessTimer) copy->postProcessTimer = rd->postProcessTimer->Copy();
  copy->originalResponseBody = rd->originalResponseBody;
  return copy;
}

}  // namespace quorb::sidecar
