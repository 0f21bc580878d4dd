#include "querydata/native/native.h"

#include <algorithm>

namespace quorb::querydata::native {
namespace {

void AppendTexts(ColArr<ColStr>& col, const std::vector<std::string>& list) {
  for (const std::string& s : list) col.Data().Append(s);
  col.EndRow();
}

template <class K, class V, class M>
void AppendMap(ColMap<K, V>& col, const M& map) {
  for (const auto& [key, value] : map) {
    col.Keys().Append(key);
    col.Values().Append(value);
  }
  col.EndRow();
}

void AppendRecord(QueryDataColumns& c, const QueryData& r) {
  c.ID.Append(r.ID);
  c.OrgName.Append(r.OrgName);
  c.TraceID.Append(r.TraceID);
  c.ServiceID.Append(r.ServiceID);
  c.ServiceName.Append(r.ServiceName);
  c.ServiceLabel.Append(r.ServiceLabel);
  c.ObservedAt.Append(r.ObservedAt);
  c.ClientAddr.Append(r.ClientAddr);
  c.ClientVersion.Append(r.ClientVersion);
  c.UserID.Append(r.UserID);
  c.Profile.Append(r.Profile);
  AppendTexts(c.Roles, r.Roles);
  c.OperationType.Append(r.OperationType);
  c.OperationName.Append(r.OperationName);
  c.QueryHash.Append(r.QueryHash);
  c.QueryInput.Append(r.QueryInput);
  c.QueryOutput.Append(r.QueryOutput);
  c.Depth.Append(r.Depth);
  c.Height.Append(r.Height);
  c.Directives.Append(r.Directives);
  c.RequestSize.Append(r.RequestSize);
  c.ResponseSize.Append(r.ResponseSize);
  c.CountTotal.Append(r.CountTotal);
  c.CreditLeft.Append(r.CreditLeft);
  c.CreditLeftPerMinute.Append(r.CreditLeftPerMinute);
  c.CreditLeftPerHour.Append(r.CreditLeftPerHour);
  c.CallsLeftPerMinute.Append(r.CallsLeftPerMinute);
  c.CallsLeftPerHour.Append(r.CallsLeftPerHour);
  c.Duration.Append(r.Duration);
  c.SidecarProcessTime.Append(r.SidecarProcessTime);
  c.ServerProcessTime.Append(r.ServerProcessTime);
  c.Status.Append(r.Status);
  c.InternalReason.Append(r.InternalReason);
  AppendMap(c.TypeCounts, r.TypeCounts);
  AppendMap(c.FieldCounts, r.FieldCounts);
  AppendMap(c.PathCounts, r.PathCounts);
  AppendMap(c.FieldTime, r.FieldTime);
  AppendMap(c.PathTime, r.PathTime);
  c.HasErrors.Append(r.HasErrors);
  auto& errors = c.Errors.Data();
  for (const ErrorMap& m : r.Errors) {
    for (const auto& [message, path] : m) {
      errors.Keys().Append(message);
      AppendTexts(errors.Values(), path);
    }
    errors.EndRow();
  }
  c.Errors.EndRow();
  for (const auto& [reason, positions] : r.ErrorReasonsMap) {
    c.ErrorReasonsMap.Keys().Append(reason);
    auto& list = c.ErrorReasonsMap.Values();
    for (int32_t p : positions) list.Data().Append(p);
    list.EndRow();
  }
  c.ErrorReasonsMap.EndRow();
  c.InternalError.Append(r.InternalError);
  c.InternalStack.Append(r.InternalStack);
  for (const StepMap& m : r.Tikmer) AppendMap(c.Tikmer.Data(), m);
  c.Tikmer.EndRow();
  AppendTexts(c.Tags, r.Tags);
  c.QueryVariables.Append(r.QueryVariables);
}

// The columns as mutable pointers, in field order.
std::array<Column*, kColumnCount> AllColumns(QueryDataColumns& c) {
  return {&c.ID,
          &c.OrgName,
          &c.TraceID,
          &c.ServiceID,
          &c.ServiceName,
          &c.ServiceLabel,
          &c.ObservedAt,
          &c.ClientAddr,
          &c.ClientVersion,
          &c.UserID,
          &c.Profile,
          &c.Roles,
          &c.OperationType,
          &c.OperationName,
          &c.QueryHash,
          &c.QueryInput,
          &c.QueryOutput,
          &c.Depth,
          &c.Height,
          &c.Directives,
          &c.RequestSize,
          &c.ResponseSize,
          &c.CountTotal,
          &c.CreditLeft,
          &c.CreditLeftPerMinute,
          &c.CreditLeftPerHour,
          &c.CallsLeftPerMinute,
          &c.CallsLeftPerHour,
          &c.Duration,
          &c.SidecarProcessTime,
          &c.ServerProcessTime,
          &c.Status,
          &c.InternalReason,
          &c.TypeCounts,
          &c.FieldCounts,
          &c.PathCounts,
          &c.FieldTime,
          &c.PathTime,
          &c.HasErrors,
          &c.Errors,
          &c.ErrorReasonsMap,
          &c.InternalError,
          &c.InternalStack,
          &c.Tikmer,
          &c.Tags,
          &c.QueryVariables};
}

}  // namespace

void QueryDataColumns::Reset() {
  for (Column* c : AllColumns(*this)) c->Reset();
}

QueryDataColumns NewColumns() { return QueryDataColumns(); }

size_t GetColumnsFromRowsOffset(QueryDataColumns& columns, std::span<const QueryData> records, size_t offset,
                                size_t count) {
  if (offset >= records.size()) return 0;
  const size_t end = offset + std::min(count, records.size() - offset);
  for (size_t i = offset; i < end; ++i) AppendRecord(columns, records[i]);
  return end - offset;
}

std::array<InputColumn, kColumnCount> GetProtoInput(const QueryDataColumns& columns) {
  auto all = AllColumns(const_cast<QueryDataColumns&>(columns));
  std::array<InputColumn, kColumnCount> out;
  for (size_t i = 0; i < kColumnCount; ++i) out[i] = InputColumn{kColumnNames[i], all[i]};
  return out;
}

Expected<std::string> GetBytesFromRows(std::span<const QueryData> records) {
  std::string out;
  Encoder encoder;
  if (Error err = encoder.Encode(records, out)) return Unexpected(std::move(err));
  return out;
}

Error Encoder::Encode(std::span<const QueryData> records, std::string& out) {
  columns_.Reset();
  out.clear();
  GetColumnsFromRowsOffset(columns_, records, 0, records.size());
  const auto input = GetProtoInput(columns_);
  Error err = EncodeBlock(input, out);
  if (err) out.clear();
  return err;
}

}  // namespace quorb::querydata::native
