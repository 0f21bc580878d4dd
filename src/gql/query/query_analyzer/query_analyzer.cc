#include "gql/query/query_analyzer/query_analyzer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <random>

#include "gql/query/query_analyzer/counts.h"
#include "gql/schema/schema_parser/schema_parser.h"
#include "gql/schema/schema_utils/schema_utils.h"
#include "libs/log/log.h"
#include "libs/pkgerrors/error.h"
#include "pkg/pool/object_pool.h"

namespace quorb::gql::query::query_analyzer {

namespace ast = pkg::ast;
namespace sast = schema::schema_ast;

namespace {

using internal::SaturatingAdd;
using internal::SetText;

void incCount(TextMap<int32_t>& counts, std::string_view key, uint64_t hash, int32_t amount) {
  libs::log::Trace().Str("key", key).Int("amount", amount).Msg("incCount");
  auto [count, made] = counts.Slot(key, hash);
  if (made) {
    count = amount;
  } else {
    SaturatingAdd(count, amount);
  }
}

// One selection set being measured.
struct Frame {
  int32_t set;
  uint32_t next;
  enum Kind : uint8_t { kOperation, kField, kInlineFragment } kind;
  // The state of the name path for the set's fields: the object type their
  // definitions are found on (none once the path has left the object
  // types) and the definition of the enclosing field.
  const sast::Type* object;
  std::string_view object_key;  // the type name `object` was found under
  const sast::Field* parent;
  size_t name_len;     // the paths' lengths to go back to when the set ends
  size_t alias_len;
  uint64_t name_hash;  // `TextHash`es of the paths while the set is measured
  uint64_t alias_hash;
  bool restores;                               // inline fragments with a type condition
  std::optional<std::string_view> saved_type;  // the enclosing type they replaced
};

// The working state of one call, kept per thread between calls; trimmed
// after a call that made it large.
struct Scratch {
  static constexpr size_t kKeepBytes = 64 * 1024;

  std::vector<std::optional<std::string_view>> levelTypes;
  std::string namePath;
  std::string aliasPath;
  std::vector<Frame> stack;

  void Begin() {
    levelTypes.clear();
    namePath.clear();
    aliasPath.clear();
    stack.clear();
  }
  void Trim() {
    if (levelTypes.capacity() * sizeof(levelTypes[0]) > kKeepBytes) decltype(levelTypes)().swap(levelTypes);
    if (namePath.capacity() > kKeepBytes) std::string().swap(namePath);
    if (aliasPath.capacity() > kKeepBytes) std::string().swap(aliasPath);
    if (stack.capacity() * sizeof(Frame) > kKeepBytes) decltype(stack)().swap(stack);
  }
};

thread_local Scratch t_scratch;

class requestVisitor {
 public:
  requestVisitor(const ast::Document& doc, const sast::SchemaDocument& schema, const config_service::Config* settings,
                 pkg::operationreport::Report& report, RequestVisitorOutput& out, Scratch& scratch)
      : doc_(doc),
        schema_(schema),
        report_(report),
        out_(out),
        levelTypes_(scratch.levelTypes),
        namePath_(scratch.namePath),
        aliasPath_(scratch.aliasPath),
        stack_(scratch.stack) {
    if (settings != nullptr && settings->Observe && settings->Observe->FieldTags.Present()) {
      tags_ = &settings->Observe->FieldTags;
    }
  }

  void Operation(int32_t ref);

 private:
  void Field(int32_t ref, const Frame& frame);
  const sast::Field* lookupFieldType(int32_t ref, std::string_view name, std::string_view* enclosing,
                                     const Frame& frame, const sast::Field* definition);
  std::optional<std::string_view>& LevelType(int32_t level) {
    if (static_cast<size_t>(level) >= levelTypes_.size()) [[unlikely]] AddLevels(level);
    return levelTypes_[level];
  }
  [[gnu::noinline]] void AddLevels(int32_t level) { levelTypes_.resize(level + 1); }
  void Tag(std::string_view tag) { out_.Tags[tag].push_back(namePath_); }

  const ast::Document& doc_;
  const sast::SchemaDocument& schema_;
  pkg::operationreport::Report& report_;
  RequestVisitorOutput& out_;
  const config_service::List<config_service::FieldTag>* tags_ = nullptr;
  std::vector<std::optional<std::string_view>>& levelTypes_;
  int32_t level_ = 0;
  std::string& namePath_;
  std::string& aliasPath_;
  std::string_view operationType_;
  std::vector<Frame>& stack_;
  bool rootChecked_ = false;
};

void requestVisitor::Operation(int32_t ref) {
  const ast::OperationDefinition& op = doc_.OperationDefinitions[ref];
  out_.OperationName.assign(doc_.Input.ByteSlice(op.Name));
  operationType_ = ast::OperationKeyword(op.OperationType);
  const std::string_view root = schema::schema_utils::GetRootOperationTypeName(schema_, operationType_);
  namePath_.assign(operationType_);
  aliasPath_.assign("data");
  const uint64_t name_hash = TextHash::Of(namePath_);
  const uint64_t alias_hash = TextHash::Of(aliasPath_);
  typeInfo& data = out_.PathTypeMap.Slot(aliasPath_, alias_hash).first;
  data.TypeName.assign(root);
  data.FieldName.clear();
  data.ParentTypeName.clear();
  data.TypePath.assign(operationType_);
  data.IsScalar = false;
  out_.OperationType.assign(operationType_);
  out_.OperationTypeName.assign(root);
  incCount(out_.PathCounts, operationType_, name_hash, 1);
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
  stack_.push_back(Frame{op.SelectionSet, 0, Frame::kOperation, schema_.Types.Get(out_.OperationTypeName),
                         out_.OperationTypeName, nullptr, namePath_.size(), aliasPath_.size(), name_hash, alias_hash,
                         false, std::nullopt});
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
          Frame inner{fragment.SelectionSet, 0, Frame::kInlineFragment, top.object, top.object_key, top.parent,
                      namePath_.size(), aliasPath_.size(), top.name_hash, top.alias_hash, false, std::nullopt};
          if (fragment.TypeCondition.Type != -1) {
            // The fragment's fields are looked up on its type condition.
            const std::string_view type = doc_.InlineFragmentTypeConditionName(sel.Ref);
            incCount(out_.TypeCounts, type, TextHash::Of(type), 1);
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
        namePath_.erase(top.name_len);
        aliasPath_.erase(top.alias_len);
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
  const uint64_t alias_hash = TextHash::More(TextHash::More(frame.alias_hash, '.'), alias_or_name);

  const std::string_view parent_type = frame.parent != nullptr ? frame.parent->Type.Name() : std::string_view();
  namePath_.push_back('.');
  namePath_.append(name);
  const uint64_t name_hash = TextHash::More(TextHash::More(frame.name_hash, '.'), name);
  incCount(out_.PathCounts, namePath_, name_hash, 1);
  libs::log::Trace().Str("path", namePath_).Str("fieldName", name).Int("ref", ref).Msg("visitField");

  SaturatingAdd(out_.Height, 1);
  SaturatingAdd(out_.DirectiveCount, static_cast<int64_t>(field.Directives.Refs.size()));

  const sast::Field* definition = frame.object != nullptr ? frame.object->Fields.Get(name) : nullptr;
  if (definition != nullptr) {
    for (const auto& directive : definition->Directives) Tag(directive->Name);
    if (tags_ != nullptr) {
      for (const config_service::FieldTag& tag : *tags_) {
        if (tag.Type == parent_type && tag.Field == definition->Name && !definition->Directives.Has(tag.Tag)) {
          Tag(tag.Tag);
        }
      }
    }
  }
  if (field.Alias.IsDefined) SaturatingAdd(out_.AliasesCount, 1);

  std::string_view enclosing;
  const sast::Field* found = lookupFieldType(ref, name, &enclosing, frame, definition);
  if (found != nullptr) {
    typeInfo& info = out_.PathTypeMap.Slot(aliasPath_, alias_hash).first;
    SetText(info.TypeName, found->Type.Name());
    SetText(info.FieldName, name);
    SetText(info.ParentTypeName, enclosing);
    SetText(info.TypePath, namePath_);
    info.IsScalar = !field.HasSelections;
  }
  if (!field.HasSelections) {
    namePath_.erase(name_len);
    aliasPath_.erase(alias_len);
    return;
  }
  if (found != nullptr) {
    LevelType(level_) = found->Type.Name();
    incCount(out_.TypeCounts, found->Type.Name(), TextHash::Of(found->Type.Name()), 1);
  }
  ++level_;
  out_.Depth = std::max(out_.Depth, level_);
  const std::string_view child_key = definition != nullptr ? definition->Type.Name() : std::string_view();
  const sast::Type* child = definition != nullptr ? schema_.Types.Get(child_key) : nullptr;
  stack_.push_back(Frame{field.SelectionSet, 0, Frame::kField, child, child_key, definition, name_len, alias_len,
                         name_hash, alias_hash, false, std::nullopt});
}

const sast::Field* requestVisitor::lookupFieldType(int32_t ref, std::string_view name, std::string_view* enclosing,
                                                   const Frame& frame, const sast::Field* definition) {
  (void)ref;
  if (name == "__typename") return nullptr;
  const std::optional<std::string_view>& type = LevelType(level_ - 1);
  if (!type) {
    report_.AddInternalError(libs::pkgerrors::Errorf("enclosing type for field {} not found", name));
    return nullptr;
  }
  *enclosing = *type;
  if (frame.object != nullptr && *type == frame.object_key) {
    // The object type the set's own lookup used: its answer stands.
    if (definition != nullptr) return definition;
  } else if (const sast::Type* object = schema_.Types.Get(*type)) {
    if (const sast::Field* f = object->Fields.Get(name)) return f;
  }
  if (const sast::Interface* iface = schema_.Interfaces.Get(*type)) {
    if (const sast::Field* f = iface->Fields.Get(name)) return f;
  }
  report_.AddInternalError(libs::pkgerrors::Errorf("definition for field {}.{} is not found", *type, name));
  return nullptr;
}

}  // namespace

uint64_t TextHash::NewSeed() {
  constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
  uint64_t noise = 0;
  try {
    std::random_device device;
    noise = (static_cast<uint64_t>(device()) << 32) | device();
  } catch (...) {
    noise = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ULL;
  }
  return kFnvOffset ^ noise;
}

void ResetValue(typeInfo& info) {
  info.TypeName.clear();
  info.FieldName.clear();
  info.ParentTypeName.clear();
  info.TypePath.clear();
  info.IsScalar = false;
}

size_t ValueBytes(const typeInfo& info) {
  return info.TypeName.capacity() + info.FieldName.capacity() + info.ParentTypeName.capacity() +
         info.TypePath.capacity() + 4;
}

void RequestVisitorOutput::Reset() {
  OperationName.clear();
  OperationTypeName.clear();
  OperationType.clear();
  DirectiveCount = 0;
  Depth = 0;
  Height = 0;
  TypeCounts.clear();
  PathCounts.clear();
  RootLevelQueries = 0;
  RootLevelMutations = 0;
  AliasesCount = 0;
  Tags.clear();
  PathTypeMap.clear();
}

bool RequestVisitorOutput::Reusable() const {
  return TypeCounts.Reusable() && PathCounts.Reusable() && Tags.Reusable() && PathTypeMap.Reusable();
}

size_t RequestVisitorOutput::RetainedBytes() const {
  return sizeof(*this) + OperationName.capacity() + OperationTypeName.capacity() + OperationType.capacity() +
         TypeCounts.RetainedBytes() + PathCounts.RetainedBytes() + Tags.RetainedBytes() + PathTypeMap.RetainedBytes();
}

namespace {

pkg::pool::ObjectPool<internal::HeldOutput>& Outputs() {
  // Never destroyed: slots may be emptied by threads still running at exit.
  static auto* pool = new pkg::pool::ObjectPool<internal::HeldOutput>();
  return *pool;
}

}  // namespace

PooledOutput::PooledOutput(const PooledOutput& o) {
  if (o.p_) emplace() = o.p_->out;
}

PooledOutput& PooledOutput::operator=(const PooledOutput& o) {
  if (o.p_ == p_) return *this;  // the same output (or both empty)
  if (o.p_) {
    emplace() = o.p_->out;
  } else {
    reset();
  }
  return *this;
}

PooledOutput& PooledOutput::operator=(RequestVisitorOutput&& value) {
  emplace() = std::move(value);
  return *this;
}

void PooledOutput::reset() {
  if (p_ == nullptr) return;
  internal::HeldOutput* held = std::exchange(p_, nullptr);
  // The last holder gives it back; acquire: every other holder's reads
  // are done before it is written again.
  if (held->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Outputs().Put(std::unique_ptr<internal::HeldOutput>(held));
  }
}

RequestVisitorOutput& PooledOutput::emplace() {
  if (p_ != nullptr && p_->holders.load(std::memory_order_acquire) != 1) reset();
  if (p_ == nullptr) {
    p_ = Outputs().Get().release();
    p_->holders.store(1, std::memory_order_relaxed);
  }
  p_->out.Reset();
  return p_->out;
}

PooledOutput PooledOutput::Share() const {
  PooledOutput shared;
  if (p_ == nullptr) return shared;
  // The first share sorts the maps while the output has one holder; from
  // then on they stay sorted, and reads (or shares) write nothing.
  p_->out.TypeCounts.Sort();
  p_->out.PathCounts.Sort();
  p_->out.Tags.Sort();
  p_->out.PathTypeMap.Sort();
  p_->holders.fetch_add(1, std::memory_order_relaxed);
  shared.p_ = p_;
  return shared;
}

RequestVisitorOutput AnalyzeRequest(std::string_view operation_name, const ast::Document& operation,
                                    const sast::SchemaDocument& schema, const config_service::Config* settings,
                                    pkg::operationreport::Report* report) {
  RequestVisitorOutput out;
  AnalyzeRequest(operation_name, operation, schema, settings, report, out);
  return out;
}

void AnalyzeRequest(std::string_view operation_name, const ast::Document& operation,
                    const sast::SchemaDocument& schema, const config_service::Config* settings,
                    pkg::operationreport::Report* report, RequestVisitorOutput& out) {
  pkg::operationreport::Report own;
  if (report == nullptr) report = &own;
  out.Reset();
  Scratch& scratch = t_scratch;
  scratch.Begin();
  struct Trim {
    Scratch& s;
    ~Trim() { s.Trim(); }
  } trim{scratch};
  requestVisitor visitor(operation, schema, settings, *report, out, scratch);
  int32_t count = 0;
  int32_t only = -1;
  for (const ast::Node& node : operation.RootNodes) {
    if (node.Kind != ast::NodeKindOperationDefinition) continue;
    ++count;
    only = node.Ref;
  }
  if (count == 1) {
    visitor.Operation(only);
    return;
  }
  for (const ast::Node& node : operation.RootNodes) {
    if (node.Kind != ast::NodeKindOperationDefinition) continue;
    if (operation.Input.ByteSlice(operation.OperationDefinitions[node.Ref].Name) == operation_name) {
      visitor.Operation(node.Ref);
    }
  }
}

}  // namespace quorb::gql::query::query_analyzer
