/*
 * Settles the request's size once and keeps it in the record, where later readings find it.
 */
#include "sidecar/steps/read.h"

#include "libs/log/log.h"

namespace quorb::sidecar::steps {

namespace {

int32_t RequestSize(const RequestData& rd, const gql::gqltypes::Request& request) {
  // Zero counts as not yet set.
  if (rd.QueryData.RequestSize != 0) return rd.QueryData.RequestSize;
  size_t size = request.OperationName.size() + request.Query.size();
  // Query "{ me { id } }" (13 bytes) named "Me" with one variable gives 2 + 13 + 1 = 16.
  if (request.Variables && request.Variables->IsObject()) size += request.Variables->AsObject().size();
  return static_cast<int32_t>(size);
}

}  // namespace

int32_t ReadRequest(RequestData& rd, const gql::gqltypes::Request& request, std::string_view message) {
  const int32_t size = RequestSize(rd, request);
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Str("query", request.Query).Int("size", size).Msg(message);
  // Once stored nonzero, this size is returned by later calls on the record, whatever request they
  // pass.
  rd.QueryData.RequestSize = size;
  rd.QueryData.OperationName = request.OperationName;
  return size;
}

Next Read(RequestContext& c) {
  c.size = ReadRequest(c.rd, c.request, "processRequest:read");
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
