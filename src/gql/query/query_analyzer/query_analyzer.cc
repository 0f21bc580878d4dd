#include "gql/query/query_analyzer/query_analyzer.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "gql/query/query_analyzer/counts.h"
#include "gql/schema/schema_parser/schema_parser.h"
#include "gql/schema/schema_utils/schema_utils.h"
#include "libs/log/log.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gql::query::query_analyzer {

namespace ast = pkg::ast;
namespace sast = schema::schema_ast;

namespace {

using internal::SaturatingAdd;

void incCount(std::map<std::string, int32_t, std::less<>>& counts, std::string_view key, int32_t amount) {
  libs::log::Trace().Str("key", key).Int("amount", amount).Msg("incCount");
  auto it = counts.find(key);
  if (it == counts.end()) {
    counts.emplace(std::string(key), amount);
  } else {
    SaturatingAdd(it->second, amount);
  }
}


class requestVisitor {
 public:
  requestVisitor(const ast::Document& doc, const sast::SchemaDocument& schema, const config_service::Config* settings,
                 pkg::operationreport::Report& report, RequestVisitorOutput& out)
      : doc_(doc), schema_(schema), report_(report), out_(out) {
    if (settings != nullptr && settings->Observe && settings->Observe->FieldTags.Present()) {
      tags_ = &settings->Observe->FieldTags;
    }
  }

  void Operation(int32_t ref);

 private:
  // One selection set being measured.
  struct Frame {
    int32_t set;
    uint32_t next;
    enum Kind : uint8_t { kOperation, kField, kInlineFragment } kind;
    // The state of the name path for the set's fields: the object type their
    // definitions are found on (none once the path has left the object
    // types) and the definition of the enclosing field.
    const sast::Type* object;
    const sast::Field* parent;
    size_t name_len;
    size_t alias_len;
    bool restores;                               // inline fragments with a type condition
    std::optional<std::string_view> saved_type;  // the enclosing type they replaced
  };

  void Field(int32_t ref, const Frame& frame);
  const sast::Field* lookupFieldType(int32_t ref, std::string_view name, std::string_view* enclosing);
  std::optional<std::string_view>& LevelType(int32_t level) {
    if (static_cast<size_t>(level) >= levelTypes_.size()) levelTypes_.resize(level + 1);
    return levelTypes_[level];
  }

  const ast::Document& doc_;
  const sast::SchemaDocument& schema_;
  pkg::operationreport::Report& report_;
  RequestVisitorOutput& out_;
  const config_service::List<config_service::FieldTag>* tags_ = nullptr;
  std::vector<std::optional<std::string_view>> levelTypes_;
  int32_t level_ = 0;
  std::string namePath_;
  std::string aliasPath_;
  std::string operationType_;
  std::vector<Frame> stack_;
  bool rootChecked_ = false;
};

void requestVisitor::Operation(int32_t ref) {
  const ast::OperationDefinition& op = doc_.OperationDefinitions[ref];
  out_.OperationName = std::string(doc_.Input.ByteSlice(op.Name));
  operationType_ = std::string(ast::OperationKeyword(op.OperationType));
  const std::string root(schema::schema_utils::GetRootOperationTypeName(schema_, operationType_));
  namePath_ = operationType_;
  aliasPath_ = "data";
  out_.PathTypeMap["data"] = typeInfo{root, "", "", operationType_, false};
  out_.OperationType = operationType_;
  out_.OperationTypeName = root;
  incCount(out_.PathCounts, operationType_, 1);
  // An operation written with an empty set ("{ }") has none.
  const bool has_set = op.HasSelections && op.SelectionSet >= 0;
  const int32_t roots =
      has_set ? static_cast<int32_t>(doc_.SelectionSets[op.SelectionSet].SelectionRefs.size()) : 0;
  if (operationType_ == "query") out_.RootLevelQueries = roots;
  if (operationType_ == "mutation") out_.RootLevelMutations = roots;
  rootChecked_ = false;

  LevelType(0) = std::string_view(out_.OperationTypeName);
  if (!has_set) return;
  level_ = 1;
  out_.Depth = std::max(out_.Depth, level_);
  stack_.clear();
  stack_.push_back(Frame{op.SelectionSet, 0, Frame::kOperation, schema_.Types.Get(root), nullptr, namePath_.size(),
                         aliasPath_.size(), false, std::nullopt});
  while (!stack_.empty()) {
    const Frame top = stack_.back();
    const std::span<const int32_t> view = doc_.Refs.View(doc_.SelectionSets[top.set].SelectionRefs);
    if (top.next < view.size()) {
      ++stack_.back().next;
      const ast::Selection& sel = doc_.Selections[view[top.next]];
      switch (sel.Kind) {
        case ast::SelectionKindField:
          Field(sel.Ref, top);
          break;
        case ast::SelectionKindInlineFragment: {
          const ast::InlineFragment& fragment = doc_.InlineFragments[sel.Ref];
          Frame inner{fragment.SelectionSet, 0, Frame::kInlineFragment, top.object, top.parent,
                      namePath_.size(), aliasPath_.size(), false, std::nullopt};
          if (fragment.TypeCondition.Type != -1) {
            // The fragment's fields are looked up on its type condition.
            const std::string_view type = doc_.InlineFragmentTypeConditionName(sel.Ref);
            incCount(out_.TypeCounts, type, 1);
            if (!fragment.HasSelections) break;  // written "{ }": no set
            inner.restores = true;
            inner.saved_type = LevelType(level_ - 1);
            LevelType(level_ - 1) = type;
          }
          if (!fragment.HasSelections) break;
          stack_.push_back(inner);
          break;
        }
        case ast::SelectionKindFragmentSpread:
          report_.AddInternalError(libs::pkgerrors::New("spread fragment is not supported"));
          break;
        default:
          report_.AddInternalError(libs::pkgerrors::New("unknown selection kind"));
          break;
      }
      continue;
    }
    stack_.pop_back();
    switch (top.kind) {
      case Frame::kField:
        --level_;
        namePath_.resize(top.name_len);
        aliasPath_.resize(top.alias_len);
        break;
      case Frame::kInlineFragment:
        if (top.restores) LevelType(level_ - 1) = top.saved_type;
        break;
      case Frame::kOperation:
        --level_;
        break;
    }
  }
}

void requestVisitor::Field(int32_t ref, const Frame& frame) {
  const ast::Field& field = doc_.Fields[ref];
  const std::string_view name = doc_.FieldNameBytes(ref);
  const std::string_view alias_or_name = doc_.FieldAliasOrNameBytes(ref);
  libs::log::Trace().Str("name", name).Str("alias", alias_or_name).Int("ref", ref).Msg("visitField");
  if (!rootChecked_) {
    // Raises when the schema has no root type for the operation.
    (void)schema::schema_parser::GetFieldDefinition(schema_, operationType_);
    rootChecked_ = true;
  }
  const size_t name_len = namePath_.size();
  const size_t alias_len = aliasPath_.size();
  aliasPath_.push_back('.');
  aliasPath_.append(alias_or_name);

  const std::string_view parent_type = frame.parent != nullptr ? frame.parent->Type.Name() : std::string_view();
  namePath_.push_back('.');
  namePath_.append(name);
  incCount(out_.PathCounts, namePath_, 1);
  libs::log::Trace().Str("path", namePath_).Str("fieldName", name).Int("ref", ref).Msg("visitField");

  SaturatingAdd(out_.Height, 1);
  SaturatingAdd(out_.DirectiveCount, static_cast<int64_t>(field.Directives.Refs.size()));

  const sast::Field* definition = frame.object != nullptr ? frame.object->Fields.Get(name) : nullptr;
  if (definition != nullptr) {
    for (const auto& directive : definition->Directives) out_.Tags[directive->Name].push_back(namePath_);
    if (tags_ != nullptr) {
      for (const config_service::FieldTag& tag : *tags_) {
        if (tag.Type == parent_type && tag.Field == definition->Name && !definition->Directives.Has(tag.Tag)) {
          out_.Tags[tag.Tag].push_back(namePath_);
        }
      }
    }
  }
  if (field.Alias.IsDefined) SaturatingAdd(out_.AliasesCount, 1);

  std::string_view enclosing;
  const sast::Field* found = lookupFieldType(ref, name, &enclosing);
  if (found != nullptr) {
    out_.PathTypeMap[aliasPath_] =
        typeInfo{std::string(found->Type.Name()), std::string(name), std::string(enclosing), namePath_,
                 !field.HasSelections};
  }
  if (!field.HasSelections) {
    namePath_.resize(name_len);
    aliasPath_.resize(alias_len);
    return;
  }
  if (found != nullptr) {
    LevelType(level_) = found->Type.Name();
    incCount(out_.TypeCounts, found->Type.Name(), 1);
  }
  ++level_;
  out_.Depth = std::max(out_.Depth, level_);
  const sast::Type* child = definition != nullptr ? schema_.Types.Get(definition->Type.Name()) : nullptr;
  stack_.push_back(
      Frame{field.SelectionSet, 0, Frame::kField, child, definition, name_len, alias_len, false, std::nullopt});
}

const sast::Field* requestVisitor::lookupFieldType(int32_t ref, std::string_view name, std::string_view* enclosing) {
  (void)ref;
  if (name == "__typename") return nullptr;
  const std::optional<std::string_view>& type = LevelType(level_ - 1);
  if (!type) {
    report_.AddInternalError(libs::pkgerrors::Errorf("enclosing type for field {} not found", name));
    return nullptr;
  }
  *enclosing = *type;
  if (const sast::Type* object = schema_.Types.Get(*type)) {
    if (const sast::Field* f = object->Fields.Get(name)) return f;
  }
  if (const sast::Interface* iface = schema_.Interfaces.Get(*type)) {
    if (const sast::Field* f = iface->Fields.Get(name)) return f;
  }
  report_.AddInternalError(libs::pkgerrors::Errorf("definition for field {}.{} is not found", *type, name));
  return nullptr;
}

}  // namespace

RequestVisitorOutput AnalyzeRequest(std::string_view operation_name, const ast::Document& operation,
                                    const sast::SchemaDocument& schema, const config_service::Config* settings,
                                    pkg::operationreport::Report* report) {
  pkg::operationreport::Report own;
  if (report == nullptr) report = &own;
  RequestVisitorOutput out;
  requestVisitor visitor(operation, schema, settings, *report, out);
  int32_t count = 0;
  int32_t only = -1;
  for (const ast::Node& node : operation.RootNodes) {
    if (node.Kind != ast::NodeKindOperationDefinition) continue;
    ++count;
    only = node.Ref;
  }
  if (count == 1) {
    visitor.Operation(only);
    return out;
  }
  for (const ast::Node& node : operation.RootNodes) {
    if (node.Kind != ast::NodeKindOperationDefinition) continue;
    if (operation.Input.ByteSlice(operation.OperationDefinitions[node.Ref].Name) == operation_name) {
      visitor.Operation(node.Ref);
    }
  }
  return out;
}

}  // namespace quorb::gql::query::query_analyzer
