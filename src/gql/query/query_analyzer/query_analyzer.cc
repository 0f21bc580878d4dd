#include "gql/query/query_analyzer/query_analyzer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>

#include "config_service/config.h"
#include "gql/query/query_analyzer/counts.h"
#include "gql/schema/schema_ast/schema_ast.h"
#include "gql/schema/schema_ast/schema_lookup.h"
#include "gql/schema/schema_parser/schema_parser.h"
#include "gql/schema/schema_utils/schema_utils.h"
#include "libs/log/log.h"
#include "libs/pkgerrors/error.h"
#include "pkg/gqltext/gqltext.h"
#include "pkg/pool/object_pool.h"

namespace quorb::gql::query::query_analyzer {

namespace ast = pkg::ast;
namespace sast = schema::schema_ast;

namespace {

using internal::SaturatingAdd;

// What a field's path adds to a map's store, about: room reserved per
// field of the document for the keys of a new output.
constexpr size_t kPathBytesPerField = 32;

// The key's insertion index. `trace`: trace events are written (asked
// once per call: the question costs more than the count).
size_t incCount(TextMap<int32_t>& counts, std::string_view key, uint64_t hash, int32_t amount, bool trace) {
  if (trace) [[unlikely]] libs::log::Trace().Str("key", key).Int("amount", amount).Msg("incCount");
  const auto [at, made] = counts.Place(key, hash);
  int32_t& count = counts.ValueAt(at);
  if (made) {
    count = amount;
  } else {
    SaturatingAdd(count, amount);
  }
  return at;
}

using FieldEntry = sast::SchemaLookup::FieldEntry;

// The type a level's fields are looked up on: its name and its number in
// the schema lookup (-1 when no object type or interface has the name).
struct LevelType {
  std::string_view name;
  int32_t id = -1;
  bool set = false;
};

// What a selection set's fields are measured against: the object type
// their definitions are found on (-1 once the path has left the object
// types), the site of the enclosing field (see `Site`), the `TextHash` of
// the alias path while the set is measured; when PathTypeMap's writes are
// left for later, the one recorded for the set's alias path (-1: none).
struct SetContext {
  int32_t object;
  int32_t site;
  uint64_t alias_hash;
  int32_t position;
};

// What every field selected by one name on one enclosing type under one
// parent site has in common, worked out at its first occurrence in an
// operation and read again at later ones: a document repeats the same
// fields under lists of like blocks, aliases and type conditions, and
// their name path, schema definitions and tags follow from these three.
// The operation itself is the first site.
//
// A site's children are a list in the order they were made. A field is
// looked for only where a repeat is cheap to find: the child after the one
// the set met last, the child made last, else among the first few children
// of a parent whose set was measured before. A field not found there gets
// a site of its own (the same values worked out again), so finding is only
// a shortcut, and a set of many fields in changing orders costs no more
// than a few comparisons a field.
struct Site {
  ast::ByteSliceReference name;
  int32_t type_id;               // the enclosing type's number; -1: never found again
  uint32_t path_entry;           // the name path's entry in PathCounts (with its `TextHash`)
  const FieldEntry* definition;  // on the parent's object type
  const FieldEntry* found;       // on the enclosing type
  uint32_t tags_at;              // its tags' entries in `Tags`: Scratch::siteTags
  uint32_t tags_count;
  int32_t first_child;
  int32_t last_child;
  int32_t next;                  // the parent's next child
  int32_t cursor;                // the child to try first for the next field of its set
  bool seen;                     // its set was measured before the visit now open
  bool missing;                  // the schema lacks it: reported at each occurrence
};

// Children of a set measured before compared with a field, at most.
constexpr int kSiteScan = 8;

// One selection set being measured: its selections (the document is only
// read, so the view stays valid) and the next one to measure.
struct Frame {
  const int32_t* selections;
  uint32_t count;
  uint32_t next;
  enum Kind : uint8_t { kOperation, kField, kInlineFragment } kind;
  bool restores;  // inline fragments with a type condition
  SetContext context;
  uint32_t alias_len;  // the alias path's length to go back to when the set ends
  LevelType saved_type;  // the enclosing type a type condition replaced
};

// A name or alias path being built: "." and a name appended, cut back to
// an earlier length, its buffer never shrinking while it is in use.
class PathText {
 public:
  void Assign(std::string_view text) {
    size_ = 0;
    Append(text);
  }
  void AppendSegment(std::string_view name) {
    const size_t need = size_ + 1 + name.size();
    if (need > buf_.size()) [[unlikely]] Grow(need);
    buf_[size_] = '.';
    std::char_traits<char>::copy(&buf_[size_ + 1], name.data(), name.size());
    size_ = need;
  }
  void Truncate(size_t size) { size_ = size; }
  size_t size() const { return size_; }
  std::string_view view() const { return std::string_view(buf_.data(), size_); }
  size_t capacity() const { return buf_.size(); }
  void Release() {
    buf_.clear();
    buf_.shrink_to_fit();
    size_ = 0;
  }

 private:
  void Append(std::string_view text) {
    if (size_ + text.size() > buf_.size()) Grow(size_ + text.size());
    std::char_traits<char>::copy(&buf_[size_], text.data(), text.size());
    size_ += text.size();
  }
  [[gnu::noinline]] void Grow(size_t need) { buf_.resize(std::max(need, 2 * buf_.size())); }

  std::string buf_;  // its size is the room; the path is its first size_ bytes
  size_t size_ = 0;
};

// The working state of one call, kept per thread between calls; trimmed
// after a call that made it large.
struct Scratch {
  static constexpr size_t kKeepBytes = 64 * 1024;

  std::vector<LevelType> levelTypes;
  PathText aliasPath;
  std::vector<Frame> stack;
  // Type names kept in the output's `PathTypeMap` store by this call, by
  // type number: valid where `keptCall` holds the call's number. As long
  // as the largest schema's list of type names; never trimmed.
  std::vector<std::string_view> keptNames;
  std::vector<uint64_t> keptCall;
  uint64_t call = 0;
  // The hashes of the keys of PathTypeMap's writes left for later, and
  // the entries they wrote, while they are made.
  std::vector<uint64_t> hashes;
  std::vector<uint32_t> entries;
  // The `TypeCounts` entry of each type number, valid where
  // `countedCall` holds the call's number.
  std::vector<uint32_t> countedAt;
  std::vector<uint64_t> countedCall;
  // The sites of the operation being measured, and the `Tags` entries of
  // their tags.
  std::vector<Site> sites;
  std::vector<uint32_t> siteTags;

  void Begin(int32_t type_count) {
    levelTypes.clear();
    aliasPath.Truncate(0);
    stack.clear();
    ++call;
    if (keptCall.size() < static_cast<size_t>(type_count)) {
      keptCall.resize(static_cast<size_t>(type_count), 0);
      keptNames.resize(static_cast<size_t>(type_count));
      countedCall.resize(static_cast<size_t>(type_count), 0);
      countedAt.resize(static_cast<size_t>(type_count));
    }
  }
  void Trim() {
    if (levelTypes.capacity() * sizeof(levelTypes[0]) > kKeepBytes) decltype(levelTypes)().swap(levelTypes);
    if (aliasPath.capacity() > kKeepBytes) aliasPath.Release();
    if (stack.capacity() * sizeof(Frame) > kKeepBytes) decltype(stack)().swap(stack);
    if (hashes.capacity() * sizeof(uint64_t) > kKeepBytes) decltype(hashes)().swap(hashes);
    if (entries.capacity() * sizeof(uint32_t) > kKeepBytes) decltype(entries)().swap(entries);
    if (sites.capacity() * sizeof(Site) > kKeepBytes) decltype(sites)().swap(sites);
    if (siteTags.capacity() * sizeof(uint32_t) > kKeepBytes) decltype(siteTags)().swap(siteTags);
  }
};

thread_local Scratch t_scratch;

class requestVisitor {
 public:
  requestVisitor(const ast::Document& doc, const sast::SchemaDocument& schema, const sast::SchemaLookup& lookup,
                 const config_service::Config* settings, pkg::operationreport::Report& report,
                 RequestVisitorOutput& out, Scratch& scratch, bool defer)
      : defer_(defer),
        doc_(doc),
        schema_(schema),
        lookup_(lookup),
        report_(report),
        out_(out),
        scratch_(scratch),
        levelTypes_(scratch.levelTypes),
        aliasPath_(scratch.aliasPath),
        stack_(scratch.stack),
        sites_(scratch.sites),
        siteTags_(scratch.siteTags) {
    if (settings != nullptr && settings->Observe && settings->Observe->FieldTags.Present()) {
      tags_ = &settings->Observe->FieldTags;
    }
  }

  void Operation(int32_t ref);

 private:
  void Field(int32_t ref, const SetContext& context);
  // The site of the field `name` selected in the set of `context` on the
  // enclosing type `type`: found again, or worked out now (its name path
  // entered in PathCounts, its definitions looked up, its tags' entries
  // made, problems reported). Sites on a type the lookup does not number
  // are worked out at each occurrence.
  uint32_t SiteOf(const SetContext& context, ast::ByteSliceReference ref, std::string_view name, const LevelType& type);
  uint32_t NewSite(const SetContext& context, ast::ByteSliceReference ref, std::string_view name,
                   const LevelType& type);
  const FieldEntry* lookupFieldType(std::string_view name, uint64_t name_key, const LevelType& type,
                                    int32_t object, const FieldEntry* definition);
  // The type name numbered `id` (or, -1, `name`) kept in the store of the
  // output's `PathTypeMap`; each numbered one once per call.
  std::string_view KeptName(int32_t id, std::string_view name) {
    if (id < 0) return out_.PathTypeMap.Keep(name);
    const auto i = static_cast<size_t>(id);
    if (scratch_.keptCall[i] != scratch_.call) {
      scratch_.keptCall[i] = scratch_.call;
      scratch_.keptNames[i] = out_.PathTypeMap.Keep(name);
    }
    return scratch_.keptNames[i];
  }
  // One more of the type numbered `id` in `TypeCounts`: found by number
  // after its first count in the call.
  void CountType(int32_t id, std::string_view name) {
    const auto i = static_cast<size_t>(id);
    if (scratch_.countedCall[i] != scratch_.call) {
      scratch_.countedCall[i] = scratch_.call;
      scratch_.countedAt[i] = static_cast<uint32_t>(incCount(out_.TypeCounts, name, TextHash::Of(name), 1, trace_));
      return;
    }
    if (trace_) [[unlikely]] libs::log::Trace().Str("key", name).Int("amount", 1).Msg("incCount");
    SaturatingAdd(out_.TypeCounts.ValueAt(scratch_.countedAt[i]), 1);
  }
  LevelType& Level(int32_t level) {
    if (static_cast<size_t>(level) >= levelTypes_.size()) [[unlikely]] AddLevels(level);
    return levelTypes_[level];
  }
  [[gnu::noinline]] void AddLevels(int32_t level) { levelTypes_.resize(level + 1); }
  // A frame for the selection set `set`, measured next.
  void Open(int32_t set, Frame::Kind kind, const SetContext& context, size_t alias_len, bool restores = false,
            LevelType saved_type = {}) {
    const std::span<const int32_t> selections = doc_.Refs.View(doc_.SelectionSets[set].SelectionRefs);
    stack_.push_back(Frame{selections.data(), static_cast<uint32_t>(selections.size()), 0, kind, restores, context,
                           static_cast<uint32_t>(alias_len), saved_type});
  }
  // `text` in the deferred writes' text: its offset.
  uint32_t Record(std::string_view text) {
    std::string& all = out_.DeferredTypes.text;
    const auto at = static_cast<uint32_t>(all.size());
    all.append(text);
    return at;
  }
  // The position of the field just measured at `site`, found on
  // `enclosing`, left for later.
  void DeferPosition(const Site& site, const LevelType& enclosing, std::string_view alias, bool aliased, bool is_scalar,
                     int32_t parent);

  // PathTypeMap's writes are recorded for later instead of made.
  const bool defer_;
  const bool trace_ = libs::log::Enabled(libs::log::Level::kTrace);
  const ast::Document& doc_;
  const sast::SchemaDocument& schema_;
  const sast::SchemaLookup& lookup_;
  pkg::operationreport::Report& report_;
  RequestVisitorOutput& out_;
  const config_service::List<config_service::FieldTag>* tags_ = nullptr;
  Scratch& scratch_;
  std::vector<LevelType>& levelTypes_;
  int32_t level_ = 0;
  PathText& aliasPath_;
  std::string_view operationType_;
  std::vector<Frame>& stack_;
  std::vector<Site>& sites_;
  std::vector<uint32_t>& siteTags_;
  bool rootChecked_ = false;
};

void requestVisitor::Operation(int32_t ref) {
  const ast::OperationDefinition& op = doc_.OperationDefinitions[ref];
  out_.OperationName.assign(doc_.Input.ByteSlice(op.Name));
  operationType_ = ast::OperationKeyword(op.OperationType);
  const std::string_view root = schema::schema_utils::GetRootOperationTypeName(schema_, operationType_);
  aliasPath_.Assign("data");
  const uint64_t name_hash = TextHash::Of(operationType_);  // "query": the first name path
  uint64_t alias_hash = 0;
  int32_t position = -1;
  if (defer_) {
    position = static_cast<int32_t>(out_.DeferredTypes.positions.size());
    internal::PendingPosition data;
    data.data = true;
    data.key_at = Record(aliasPath_.view());
    data.key_len = static_cast<uint32_t>(aliasPath_.size());
    data.parent_type = internal::RecordNamedText(out_.DeferredTypes.text, operationType_);
    data.type = internal::RecordNamedText(out_.DeferredTypes.text, root);
    out_.DeferredTypes.positions.push_back(data);
  } else {
    alias_hash = TextHash::Of(aliasPath_.view());
    typeInfo& data = out_.PathTypeMap.Slot(aliasPath_.view(), alias_hash).first;
    data.TypeName = out_.PathTypeMap.Keep(root);
    data.FieldName = {};
    data.ParentTypeName = {};
    data.TypePath = out_.PathTypeMap.Keep(operationType_);
    data.IsScalar = false;
  }
  out_.OperationType.assign(operationType_);
  out_.OperationTypeName.assign(root);
  const size_t op_entry = incCount(out_.PathCounts, operationType_, name_hash, 1, trace_);
  // An operation written with an empty set ("{ }") has none.
  const bool has_set = op.HasSelections && op.SelectionSet >= 0;
  const int32_t roots =
      has_set ? static_cast<int32_t>(doc_.SelectionSets[op.SelectionSet].SelectionRefs.size()) : 0;
  if (operationType_ == "query") out_.RootLevelQueries = roots;
  if (operationType_ == "mutation") out_.RootLevelMutations = roots;
  rootChecked_ = false;

  const int32_t root_id = lookup_.TypeId(root);
  Level(0) = LevelType{root, root_id, true};
  if (!has_set) return;
  level_ = 1;
  out_.Depth = std::max(out_.Depth, level_);
  stack_.clear();
  const int32_t root_object = root_id >= 0 && lookup_.Type(root_id).Object != nullptr ? root_id : -1;
  sites_.clear();
  siteTags_.clear();
  sites_.push_back(Site{{}, -1, static_cast<uint32_t>(op_entry), nullptr, nullptr, 0, 0, -1, -1, -1, -1, false,
                        false});
  Open(op.SelectionSet, Frame::kOperation, SetContext{root_object, 0, alias_hash, position}, aliasPath_.size());
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    if (top.next < top.count) {
      const ast::Selection& sel = doc_.Selections[top.selections[top.next++]];
      // `top` is left alone from here: a new set moves the stack.
      const SetContext context = top.context;
      switch (sel.Kind) {
        case ast::SelectionKindField:
          Field(sel.Ref, context);
          break;
        case ast::SelectionKindInlineFragment: {
          const ast::InlineFragment& fragment = doc_.InlineFragments[sel.Ref];
          bool restores = false;
          LevelType saved_type;
          if (fragment.TypeCondition.Type != -1) {
            // The fragment's fields are looked up on its type condition.
            const std::string_view type = doc_.InlineFragmentTypeConditionName(sel.Ref);
            incCount(out_.TypeCounts, type, TextHash::Of(type), 1, trace_);
            if (!fragment.HasSelections) break;  // written "{ }": no set
            restores = true;
            LevelType& enclosing = Level(level_ - 1);
            saved_type = enclosing;
            enclosing = LevelType{type, lookup_.TypeId(type), true};
          }
          if (!fragment.HasSelections) break;
          // Like blocks repeat one set's fields in the same order: the
          // fragment's first field is looked for at the set's first child.
          Site& parent = sites_[static_cast<size_t>(context.site)];
          parent.cursor = parent.first_child;
          Open(fragment.SelectionSet, Frame::kInlineFragment, context, aliasPath_.size(), restores, saved_type);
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
    switch (top.kind) {
      case Frame::kField:
        --level_;
        aliasPath_.Truncate(top.alias_len);
        break;
      case Frame::kInlineFragment:
        if (top.restores) Level(level_ - 1) = top.saved_type;
        break;
      case Frame::kOperation:
        --level_;
        break;
    }
    stack_.pop_back();
  }
}

uint32_t requestVisitor::SiteOf(const SetContext& context, ast::ByteSliceReference ref, std::string_view name,
                                const LevelType& type) {
  Site& parent = sites_[static_cast<size_t>(context.site)];
  if (type.set && type.id >= 0) {
    const auto same = [&](const Site& s) {
      return s.type_id == type.id && pkg::gqltext::SameName(doc_.Input.ByteSlice(s.name), name);
    };
    int32_t at = parent.cursor;
    if (at < 0 || !same(sites_[static_cast<size_t>(at)])) at = parent.last_child;
    if (at >= 0 && !same(sites_[static_cast<size_t>(at)])) {
      at = -1;
      if (parent.seen) {
        int n = 0;
        for (int32_t c = parent.first_child; c >= 0 && n < kSiteScan; c = sites_[static_cast<size_t>(c)].next, ++n) {
          if (same(sites_[static_cast<size_t>(c)])) {
            at = c;
            break;
          }
        }
      }
    }
    if (at >= 0) {
      const Site& found = sites_[static_cast<size_t>(at)];
      parent.cursor = found.next;
      if (found.missing) [[unlikely]] {
        report_.AddInternalError(libs::pkgerrors::Errorf("definition for field {}.{} is not found", type.name, name));
      }
      return static_cast<uint32_t>(at);
    }
  }
  return NewSite(context, ref, name, type);
}

uint32_t requestVisitor::NewSite(const SetContext& context, ast::ByteSliceReference ref, std::string_view name,
                                 const LevelType& type) {
  const Site& parent = sites_[static_cast<size_t>(context.site)];
  const uint64_t path_hash = TextHash::Then(out_.PathCounts.HashAt(parent.path_entry), name);
  const auto entry =
      static_cast<uint32_t>(out_.PathCounts.PlaceJoined(out_.PathCounts.Entry(parent.path_entry).first, name, path_hash)
                                .first);
  // The name's hash for the schema lookups, hashed once.
  const uint64_t name_key = sast::SchemaLookup::NameHash(name);
  const FieldEntry* definition = context.object >= 0 ? lookup_.ObjectField(context.object, name, name_key) : nullptr;
  const auto tags_at = static_cast<uint32_t>(siteTags_.size());
  if (definition != nullptr) {
    const sast::Field& def = *definition->Definition;
    const auto tag = [&](std::string_view text) {
      siteTags_.push_back(static_cast<uint32_t>(out_.Tags.Place(text, TextHash::Of(text)).first));
    };
    for (const auto& directive : def.Directives) tag(directive->Name);
    if (tags_ != nullptr) {
      const std::string_view parent_type =
          parent.definition != nullptr ? parent.definition->TypeName : std::string_view();
      for (const config_service::FieldTag& t : *tags_) {
        if (t.Type == parent_type && t.Field == def.Name && !def.Directives.Has(t.Tag)) tag(t.Tag);
      }
    }
  }
  const FieldEntry* found = lookupFieldType(name, name_key, type, context.object, definition);
  const auto at = static_cast<int32_t>(sites_.size());
  const bool keyed = type.set && type.id >= 0;
  sites_.push_back(Site{ref, keyed ? type.id : -1, entry, definition, found, tags_at,
                        static_cast<uint32_t>(siteTags_.size()) - tags_at, -1, -1, -1, -1, false,
                        found == nullptr && name != "__typename"});
  if (keyed) {
    // Made last: it is where the set's next field is looked for first.
    Site& p = sites_[static_cast<size_t>(context.site)];
    if (p.last_child >= 0) {
      sites_[static_cast<size_t>(p.last_child)].next = at;
    } else {
      p.first_child = at;
    }
    p.last_child = at;
    p.cursor = -1;
  }
  return static_cast<uint32_t>(at);
}

void requestVisitor::Field(int32_t ref, const SetContext& context) {
  const ast::Field& field = doc_.Fields[ref];
  const std::string_view name = doc_.Input.ByteSlice(field.Name);
  const std::string_view alias_or_name = field.Alias.IsDefined ? doc_.Input.ByteSlice(field.Alias.Name) : name;
  if (trace_) [[unlikely]] {
    libs::log::Trace().Str("name", name).Str("alias", alias_or_name).Int("ref", ref).Msg("visitField");
  }
  if (!rootChecked_) {
    // Raises when the schema has no root type for the operation.
    (void)schema::schema_parser::GetFieldDefinition(schema_, operationType_);
    rootChecked_ = true;
  }
  // Read in place: the levels grow only below, once the field's own
  // level is set, after its last use.
  const LevelType& enclosing = Level(level_ - 1);
  const uint32_t at = SiteOf(context, field.Name, name, enclosing);
  Site& site = sites_[at];
  // The name path, read where it is written down (most fields write only
  // its entry's count).
  const auto path = [&] { return out_.PathCounts.Entry(site.path_entry).first; };
  if (trace_) [[unlikely]] libs::log::Trace().Str("key", path()).Int("amount", 1).Msg("incCount");
  SaturatingAdd(out_.PathCounts.ValueAt(site.path_entry), 1);
  if (trace_) [[unlikely]] {
    libs::log::Trace().Str("path", path()).Str("fieldName", name).Int("ref", ref).Msg("visitField");
  }

  SaturatingAdd(out_.Height, 1);
  SaturatingAdd(out_.DirectiveCount, static_cast<int64_t>(doc_.FieldDirectiveRefs(field).size()));
  if (site.tags_count != 0) {
    const std::string_view tagged = path();
    for (uint32_t i = 0; i < site.tags_count; ++i) out_.Tags.ValueAt(siteTags_[site.tags_at + i]).push_back(tagged);
  }
  if (field.Alias.IsDefined) SaturatingAdd(out_.AliasesCount, 1);

  // The alias path: for the field's set, and for its own key where the
  // key is not its parent's and the alias.
  const size_t alias_len = aliasPath_.size();
  const bool alias_path = field.HasSelections || !defer_ || context.position < 0;
  if (alias_path) aliasPath_.AppendSegment(alias_or_name);
  const uint64_t alias_hash = defer_ ? 0 : TextHash::Then(context.alias_hash, alias_or_name);

  const FieldEntry* found = site.found;
  int32_t position = -1;
  if (found != nullptr && defer_) {
    position = static_cast<int32_t>(out_.DeferredTypes.positions.size());
    DeferPosition(site, enclosing, alias_or_name, field.Alias.IsDefined, !field.HasSelections, context.position);
  } else if (found != nullptr) {
    typeInfo& info = out_.PathTypeMap.Slot(aliasPath_.view(), alias_hash).first;
    // The name path ends with the field's name.
    const std::string_view type_path = out_.PathTypeMap.Keep(path());
    info.TypePath = type_path;
    info.FieldName = type_path.substr(type_path.size() - name.size());
    info.TypeName = KeptName(found->TypeId, found->TypeName);
    info.ParentTypeName = KeptName(enclosing.id, enclosing.name);
    info.IsScalar = !field.HasSelections;
  }
  if (!field.HasSelections) {
    if (alias_path) aliasPath_.Truncate(alias_len);
    return;
  }
  if (found != nullptr) {
    Level(level_) = LevelType{found->TypeName, found->TypeId, true};
    CountType(found->TypeId, found->TypeName);
  }
  ++level_;
  out_.Depth = std::max(out_.Depth, level_);
  const int32_t object = site.definition != nullptr ? site.definition->ObjectId : -1;
  // The set's fields are looked for among the children of its earlier
  // visits, from the first.
  site.seen = site.first_child >= 0;
  site.cursor = site.first_child;
  Open(field.SelectionSet, Frame::kField, SetContext{object, static_cast<int32_t>(at), alias_hash, position}, alias_len);
}

void requestVisitor::DeferPosition(const Site& site, const LevelType& enclosing, std::string_view alias, bool aliased,
                                   bool is_scalar, int32_t parent) {
  // Written in place (the records' room is reserved for every field).
  internal::PendingPosition& p = out_.DeferredTypes.positions.emplace_back();
  p.parent = parent;
  if (parent < 0) {
    p.key_at = Record(aliasPath_.view());
    p.key_len = static_cast<uint32_t>(aliasPath_.size());
  } else if (aliased) {
    p.key_at = Record(alias);
    p.key_len = static_cast<uint32_t>(alias.size());
  } else {
    p.key_in_path = true;
    p.key_len = site.name.Length();
  }
  const FieldEntry& found = *site.found;
  p.name_path = site.path_entry;
  p.field_len = site.name.Length();
  p.type = found.TypeId >= 0 ? found.TypeId : internal::RecordNamedText(out_.DeferredTypes.text, found.TypeName);
  p.parent_type =
      enclosing.id >= 0 ? enclosing.id : internal::RecordNamedText(out_.DeferredTypes.text, enclosing.name);
  p.is_scalar = is_scalar;
}

const FieldEntry* requestVisitor::lookupFieldType(std::string_view name, uint64_t name_key, const LevelType& type,
                                                  int32_t object, const FieldEntry* definition) {
  if (name == "__typename") return nullptr;
  if (!type.set) {
    report_.AddInternalError(libs::pkgerrors::Errorf("enclosing type for field {} not found", name));
    return nullptr;
  }
  if (type.id >= 0) {
    const sast::SchemaLookup::TypeEntry& entry = lookup_.Type(type.id);
    // On the object type the set's own lookup used, its answer stands.
    const FieldEntry* f = type.id == object ? definition
                          : entry.Object != nullptr ? lookup_.ObjectField(type.id, name, name_key)
                                                    : nullptr;
    if (f == nullptr && entry.Interface != nullptr) f = lookup_.InterfaceField(type.id, name, name_key);
    if (f != nullptr) return f;
  }
  report_.AddInternalError(libs::pkgerrors::Errorf("definition for field {}.{} is not found", type.name, name));
  return nullptr;
}

}  // namespace

uint64_t TextHash::NewSeed() {
  constexpr uint64_t kBase = 0xcbf29ce484222325ULL;
  uint64_t noise = 0;
  try {
    std::random_device device;
    noise = (static_cast<uint64_t>(device()) << 32) | device();
  } catch (...) {
    noise = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ULL;
  }
  return kBase ^ noise;
}

namespace {

// Makes the writes of `PathTypeMap` that the measuring recorded, in its
// order: the same calls on the map as the measuring's own, so the same map.
void MakeDeferred(RequestVisitorOutput& out) {
  internal::DeferredPathTypes& d = out.DeferredTypes;
  const sast::SchemaLookup& lookup = *d.lookup;
  Scratch& scratch = t_scratch;
  struct Trim {
    Scratch& s;
    ~Trim() { s.Trim(); }
  } trim{scratch};
  scratch.Begin(lookup.TypeCount());
  TextMap<typeInfo>& map = out.PathTypeMap;
  const std::string_view text = d.text;
  const auto at = [&](uint32_t start, uint32_t len) { return text.substr(start, len); };
  // As requestVisitor::KeptName, for a type number or a named text.
  const auto kept = [&](int32_t type, std::string_view texts) {
    if (type < 0) return map.Keep(internal::NamedText(texts, type));
    const auto i = static_cast<size_t>(type);
    if (scratch.keptCall[i] != scratch.call) {
      scratch.keptCall[i] = scratch.call;
      scratch.keptNames[i] = map.Keep(lookup.Type(type).Name);
    }
    return scratch.keptNames[i];
  };
  std::vector<uint64_t>& hashes = scratch.hashes;
  std::vector<uint32_t>& entries = scratch.entries;
  hashes.clear();
  entries.clear();
  map.Reserve(d.fields, 2 * d.fields * kPathBytesPerField);
  PathText& path = scratch.aliasPath;
  for (const internal::PendingPosition& p : d.positions) {
    std::string_view key;
    if (p.key_in_path) {
      const std::string_view name_path = out.PathCounts.Entry(p.name_path).first;
      key = name_path.substr(name_path.size() - p.key_len);
    } else {
      key = at(p.key_at, p.key_len);
    }
    // The path it extends (the key its entry keeps), "." and its name;
    // the hash continued from that path's, as the walk does.
    uint64_t hash = 0;
    if (p.parent >= 0) {
      const auto parent = static_cast<size_t>(p.parent);
      hash = TextHash::Then(hashes[parent], key);
      path.Assign(map.Entry(entries[parent]).first);
      path.AppendSegment(key);
      key = path.view();
    } else {
      hash = TextHash::Of(key);
    }
    hashes.push_back(hash);
    const size_t entry = map.Place(key, hash).first;
    entries.push_back(static_cast<uint32_t>(entry));
    typeInfo& info = map.ValueAt(entry);
    if (p.data) {
      info.TypeName = map.Keep(internal::NamedText(text, p.type));
      info.FieldName = {};
      info.ParentTypeName = {};
      info.TypePath = map.Keep(internal::NamedText(text, p.parent_type));
      info.IsScalar = false;
      continue;
    }
    const std::string_view type_path = map.Keep(out.PathCounts.Entry(p.name_path).first);
    info.TypePath = type_path;
    info.FieldName = type_path.substr(type_path.size() - p.field_len);
    info.TypeName = kept(p.type, text);
    info.ParentTypeName = kept(p.parent_type, text);
    info.IsScalar = p.is_scalar;
  }
}

}  // namespace

namespace internal {

int32_t RecordNamedText(std::string& text, std::string_view name) {
  const size_t at = text.size();
  if (at > static_cast<size_t>(INT32_MAX) || name.size() > UINT32_MAX) {
    throw std::length_error("deferred path types: text of 2 GiB or more");
  }
  const auto length = static_cast<uint32_t>(name.size());
  text.append(reinterpret_cast<const char*>(&length), sizeof(length));
  text.append(name);
  return -1 - static_cast<int32_t>(at);
}

std::string_view NamedText(std::string_view text, int32_t ref) {
  const auto at = static_cast<size_t>(-1 - static_cast<int64_t>(ref));
  uint32_t length = 0;
  std::memcpy(&length, text.data() + at, sizeof(length));
  return text.substr(at + sizeof(length), length);
}

DeferredPathTypes& DeferredPathTypes::operator=(const DeferredPathTypes& o) {
  if (this == &o) return *this;
  positions = o.positions;
  text = o.text;
  fields = o.fields;
  lookup = o.lookup;
  pending_.store(o.Pending(), std::memory_order_relaxed);
  return *this;
}

DeferredPathTypes& DeferredPathTypes::operator=(DeferredPathTypes&& o) noexcept {
  if (this == &o) return *this;
  positions = std::move(o.positions);
  text = std::move(o.text);
  fields = o.fields;
  lookup = std::move(o.lookup);
  pending_.store(o.Pending(), std::memory_order_relaxed);
  o.Clear();
  return *this;
}

void DeferredPathTypes::Clear() {
  positions.clear();
  text.clear();
  fields = 0;
  lookup.reset();
  pending_.store(false, std::memory_order_relaxed);
}

size_t DeferredPathTypes::RetainedBytes() const {
  return positions.capacity() * sizeof(PendingPosition) + text.capacity();
}

}  // namespace internal

const TextMap<typeInfo>& RequestVisitorOutput::PathTypes() const {
  if (!DeferredTypes.Pending()) return PathTypeMap;
  static std::mutex mu;  // taken once per output that left its map for later
  const std::lock_guard lock(mu);
  if (DeferredTypes.Pending()) {
    // Outputs are never const objects: only their holders' view of them is.
    auto& self = const_cast<RequestVisitorOutput&>(*this);
    MakeDeferred(self);
    self.DeferredTypes.positions.clear();
    self.DeferredTypes.text.clear();
    self.DeferredTypes.lookup.reset();
    DeferredTypes.SetPending(false);
  }
  return PathTypeMap;
}

void ResetValue(typeInfo& info) { info = typeInfo{}; }

size_t ValueBytes(const typeInfo&) { return 0; }

void KeepTexts(typeInfo& info, TextStore& store) {
  info.TypeName = store.Keep(info.TypeName);
  info.FieldName = store.Keep(info.FieldName);
  info.ParentTypeName = store.Keep(info.ParentTypeName);
  info.TypePath = store.Keep(info.TypePath);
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
  DeferredTypes.Clear();
}

bool RequestVisitorOutput::Reusable() const {
  return TypeCounts.Reusable() && PathCounts.Reusable() && Tags.Reusable() && PathTypeMap.Reusable() &&
         CountPlan.RetainedBytes() <= TextMap<typeInfo>::kReusableBytes &&
         DeferredTypes.RetainedBytes() <= TextMap<typeInfo>::kReusableBytes;
}

size_t RequestVisitorOutput::RetainedBytes() const {
  return sizeof(*this) + OperationName.capacity() + OperationTypeName.capacity() + OperationType.capacity() +
         TypeCounts.RetainedBytes() + PathCounts.RetainedBytes() + Tags.RetainedBytes() + PathTypeMap.RetainedBytes() +
         CountPlan.RetainedBytes() + DeferredTypes.RetainedBytes();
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
    // Nobody can ask for what was left for later: the schema goes.
    held->out.DeferredTypes.Clear();
    // Nor what its maps read as, if they read another output's.
    if (held->out.TypeCounts.Viewing()) held->out.TypeCounts.clear();
    if (held->out.PathCounts.Viewing()) held->out.PathCounts.clear();
    if (held->out.Tags.Viewing()) held->out.Tags.clear();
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

void PooledOutput::Fit() {
  if (p_ == nullptr || p_->holders.load(std::memory_order_acquire) != 1) return;
  // A copy into a new output allocates what the values need, no more.
  auto fitted = std::make_unique<internal::HeldOutput>();
  fitted->out = p_->out;
  fitted->holders.store(1, std::memory_order_relaxed);
  reset();
  p_ = fitted.release();
}

PooledOutput PooledOutput::Share() const {
  PooledOutput shared;
  if (p_ == nullptr) return shared;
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

namespace {

// The operations of `operation` the request runs, in the order they are
// measured: the only one when there is exactly one, else each named
// `operation_name`.
template <class Visit>
void EachOperation(std::string_view operation_name, const ast::Document& operation, Visit&& visit) {
  int32_t count = 0;
  int32_t only = -1;
  for (const ast::Node& node : operation.RootNodes) {
    if (node.Kind != ast::NodeKindOperationDefinition) continue;
    ++count;
    only = node.Ref;
  }
  if (count == 1) {
    visit(only);
    return;
  }
  for (const ast::Node& node : operation.RootNodes) {
    if (node.Kind != ast::NodeKindOperationDefinition) continue;
    if (operation.Input.ByteSlice(operation.OperationDefinitions[node.Ref].Name) == operation_name) {
      if (!visit(node.Ref)) return;
    }
  }
}

// AnalyzeRequest; whether the writes were left for later.
bool Measure(std::string_view operation_name, const ast::Document& operation, const sast::SchemaDocument& schema,
             const config_service::Config* settings, pkg::operationreport::Report* report, RequestVisitorOutput& out,
             bool defer_path_types) {
  pkg::operationreport::Report own;
  if (report == nullptr) report = &own;
  out.Reset();
  Scratch& scratch = t_scratch;
  struct Trim {
    Scratch& s;
    ~Trim() { s.Trim(); }
  } trim{scratch};
  // A document the schema builder did not finish has no lookup of its own:
  // one is made for the call.
  std::optional<sast::SchemaLookup> own_lookup;
  const sast::SchemaLookup* lookup = schema.Lookup.get();
  if (lookup == nullptr || !lookup->BuiltFor(schema)) lookup = &own_lookup.emplace(schema);
  scratch.Begin(lookup->TypeCount());
  // Without a lookup that outlives the call the map is made now.
  const bool defer = defer_path_types && lookup == schema.Lookup.get();
  // A new output (the pool's are reused with their room) gets room for
  // the alias paths: one per field, which would otherwise grow the map at
  // every doubling; when they are left for later, as the map is made, not
  // while the measuring's own records are held. Name paths get none:
  // fields repeated under lists and aliases share one, so the document's
  // field count can be many times what is entered.
  const size_t fields = operation.Fields.size() + 1;
  if (defer) {
    out.DeferredTypes.lookup = schema.Lookup;
    out.DeferredTypes.fields = fields;
    // A position a field at most: room for all of them, not a doubling
    // that holds the old records and twice as many new ones as it moves.
    out.DeferredTypes.positions.reserve(fields);
    out.DeferredTypes.SetPending(true);
  } else {
    out.PathTypeMap.Reserve(fields, 2 * fields * kPathBytesPerField);
  }
  requestVisitor visitor(operation, schema, *lookup, settings, *report, out, scratch, defer);
  EachOperation(operation_name, operation, [&](int32_t ref) {
    visitor.Operation(ref);
    return true;
  });
  return defer;
}

}  // namespace

void AnalyzeRequest(std::string_view operation_name, const ast::Document& operation,
                    const sast::SchemaDocument& schema, const config_service::Config* settings,
                    pkg::operationreport::Report* report, RequestVisitorOutput& out, bool defer_path_types) {
  (void)Measure(operation_name, operation, schema, settings, report, out, defer_path_types);
}

class PositionsRecorder {
 public:
  static bool Measure(std::string_view operation_name, const ast::Document& operation,
                      const sast::SchemaDocument& schema, const config_service::Config* settings,
                      pkg::operationreport::Report* report, RequestVisitorOutput& out,
                      PositionsWithoutAliases& positions);
  static bool Replay(const RequestVisitorOutput& measured, const std::shared_ptr<const void>& holder,
                     const PositionsWithoutAliases& positions,
                     std::string_view operation_name, const ast::Document& operation,
                     const sast::SchemaDocument& schema, RequestVisitorOutput& out,
                     const DocumentAliases* aliases = nullptr);
};


namespace {

// The measuring's walk over a document that differs from the one measured
// at most in its aliases, over the PathTypeMap writes recorded for that one
// (copied into `out`): it checks that each field meets its write, and keys
// the writes of aliased fields by this document's aliases.
class AliasWalk {
 public:
  AliasWalk(const ast::Document& doc, internal::DeferredPathTypes& out, Scratch& scratch)
      : doc_(doc), out_(out), path_(scratch.aliasPath), stack_(scratch.stack) {}

  // As requestVisitor::Operation; false where the document departs from
  // what was recorded.
  bool Operation(int32_t ref) {
    const ast::OperationDefinition& op = doc_.OperationDefinitions[ref];
    const size_t at = next_position_++;
    if (at >= out_.positions.size() || !out_.positions[at].data) return false;
    if (!op.HasSelections || op.SelectionSet < 0) return true;
    path_.Assign("data");
    stack_.clear();
    Open(op.SelectionSet, Frame::kOperation, static_cast<int32_t>(at), path_.size());
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next < top.count) {
        const ast::Selection& sel = doc_.Selections[top.selections[top.next++]];
        const int32_t context = top.context.position;
        switch (sel.Kind) {
          case ast::SelectionKindField:
            if (!Field(sel.Ref, context)) return false;
            break;
          case ast::SelectionKindInlineFragment: {
            const ast::InlineFragment& fragment = doc_.InlineFragments[sel.Ref];
            if (fragment.HasSelections) Open(fragment.SelectionSet, Frame::kInlineFragment, context, path_.size());
            break;
          }
          default:
            return false;  // measured with a problem: never recorded
        }
        continue;
      }
      if (top.kind == Frame::kField) path_.Truncate(top.alias_len);
      stack_.pop_back();
    }
    return true;
  }

  // Every recorded write met.
  bool Done() const { return next_position_ == out_.positions.size(); }

 private:
  // As requestVisitor::Field and DeferPosition, for the keys alone. A
  // measuring without problems writes a position for every field but
  // "__typename" (whose definition it does not look up): the next one.
  bool Field(int32_t ref, int32_t context) {
    const ast::Field& field = doc_.Fields[ref];
    const std::string_view name = doc_.Input.ByteSlice(field.Name);
    int32_t recorded = -1;
    if (name != "__typename") {
      if (next_position_ >= out_.positions.size()) return false;
      recorded = static_cast<int32_t>(next_position_++);
    }
    const size_t alias_len = path_.size();
    const bool alias_path = field.HasSelections || context < 0;
    if (alias_path) {
      path_.AppendSegment(doc_.Input.ByteSlice(field.Alias.IsDefined ? field.Alias.Name : field.Name));
    }
    if (recorded >= 0) {
      internal::PendingPosition& p = out_.positions[static_cast<size_t>(recorded)];
      if (p.data || p.parent != context || p.field_len != name.size() || p.is_scalar == field.HasSelections) {
        return false;
      }
      if (context < 0) {
        p.key_at = Record(path_.view());
        p.key_len = static_cast<uint32_t>(path_.size());
      } else if (field.Alias.IsDefined) {
        // Where an alias stands is the same in both documents.
        if (p.key_in_path) return false;
        const std::string_view alias = doc_.Input.ByteSlice(field.Alias.Name);
        p.key_at = Record(alias);
        p.key_len = static_cast<uint32_t>(alias.size());
      } else if (!p.key_in_path) {
        return false;
      }
    }
    if (!field.HasSelections) {
      if (alias_path) path_.Truncate(alias_len);
      return true;
    }
    Open(field.SelectionSet, Frame::kField, recorded, alias_len);
    return true;
  }
  void Open(int32_t set, Frame::Kind kind, int32_t position, size_t alias_len) {
    const std::span<const int32_t> selections = doc_.Refs.View(doc_.SelectionSets[set].SelectionRefs);
    stack_.push_back(Frame{selections.data(), static_cast<uint32_t>(selections.size()), 0, kind, false,
                           SetContext{-1, -1, 0, position}, static_cast<uint32_t>(alias_len), LevelType{}});
  }
  uint32_t Record(std::string_view text) {
    const auto at = static_cast<uint32_t>(out_.text.size());
    out_.text.append(text);
    return at;
  }

  const ast::Document& doc_;
  internal::DeferredPathTypes& out_;
  PathText& path_;
  std::vector<Frame>& stack_;
  size_t next_position_ = 0;
};

// Keys the aliased writes of `d` (copied from what a measuring recorded)
// by `aliases`, the document's aliases in its order, without a walk: true
// where every alias of the document is the key of one aliased write, the
// writes in the order of their fields, which is the document's. Writes are
// only recorded for the operation measured and for fields but
// "__typename", so a document with aliases elsewhere has more aliases than
// aliased writes, and the walk keys them instead; so does a write keyed by
// its whole path (a field whose parent has no write).
bool KeyByAliases(internal::DeferredPathTypes& d, const DocumentAliases& aliases) {
  size_t aliased = 0;
  for (const internal::PendingPosition& p : d.positions) {
    if (p.data) continue;
    if (p.parent < 0) return false;
    aliased += !p.key_in_path;
  }
  if (aliased != aliases.count) return false;
  size_t next = 0;
  for (internal::PendingPosition& p : d.positions) {
    if (p.data || p.key_in_path) continue;
    const std::string_view alias = aliases.at(aliases.context, next++);
    p.key_at = static_cast<uint32_t>(d.text.size());
    p.key_len = static_cast<uint32_t>(alias.size());
    d.text.append(alias);
  }
  return true;
}

}  // namespace

bool PositionsRecorder::Replay(const RequestVisitorOutput& measured, const std::shared_ptr<const void>& holder,
                               const PositionsWithoutAliases& positions,
                               std::string_view operation_name, const ast::Document& operation,
                               const sast::SchemaDocument& schema, RequestVisitorOutput& out,
                               const DocumentAliases* aliases) {
  out.Reset();
  const sast::SchemaLookup* lookup = schema.Lookup.get();
  if (lookup == nullptr || !lookup->BuiltFor(schema) || positions.positions_.empty()) return false;
  Scratch& scratch = t_scratch;
  struct Trim {
    Scratch& s;
    ~Trim() { s.Trim(); }
  } trim{scratch};
  scratch.Begin(lookup->TypeCount());
  internal::DeferredPathTypes& d = out.DeferredTypes;
  // The recorded writes' texts (the measured document's own alias keys
  // among them go unread); this document's keys follow.
  d.text = positions.text_;
  d.positions = positions.positions_;
  if (aliases == nullptr || !KeyByAliases(d, *aliases)) {
    AliasWalk walk(operation, d, scratch);
    bool ok = true;
    EachOperation(operation_name, operation, [&](int32_t ref) { return ok = walk.Operation(ref); });
    if (!ok || !walk.Done()) {
      out.Reset();
      return false;
    }
  }
  // The measures: everything but the alias-keyed map, which is made from
  // the writes (read field by field: the measured output's map may be
  // made meanwhile by a thread that reads it).
  out.OperationName = measured.OperationName;
  out.OperationTypeName = measured.OperationTypeName;
  out.OperationType = measured.OperationType;
  out.DirectiveCount = measured.DirectiveCount;
  out.Depth = measured.Depth;
  out.Height = measured.Height;
  // With a holder, the maps of counts and tags are read where they are.
  if (holder != nullptr) {
    out.TypeCounts.View(measured.TypeCounts, holder);
    out.PathCounts.View(measured.PathCounts, holder);
    out.Tags.View(measured.Tags, holder);
  } else {
    out.TypeCounts = measured.TypeCounts;
    out.PathCounts = measured.PathCounts;
    out.Tags = measured.Tags;
  }
  out.RootLevelQueries = measured.RootLevelQueries;
  out.RootLevelMutations = measured.RootLevelMutations;
  out.AliasesCount = measured.AliasesCount;
  d.lookup = schema.Lookup;
  d.fields = operation.Fields.size() + 1;
  d.SetPending(true);
  return true;
}

bool PositionsRecorder::Measure(std::string_view operation_name, const ast::Document& operation,
                                const sast::SchemaDocument& schema, const config_service::Config* settings,
                                pkg::operationreport::Report* report, RequestVisitorOutput& out,
                                PositionsWithoutAliases& positions) {
  pkg::operationreport::Report own;
  if (report == nullptr) report = &own;
  positions.positions_.clear();
  positions.text_.clear();
  const bool deferred = query_analyzer::Measure(operation_name, operation, schema, settings, report, out, true);
  if (!deferred || report->HasErrors()) return false;
  positions.positions_ = out.DeferredTypes.positions;
  positions.text_ = out.DeferredTypes.text;
  // The walk that reads aliases meets the writes as the measuring made
  // them, or nothing is recorded.
  RequestVisitorOutput walked;
  if (!Replay(out, nullptr, positions, operation_name, operation, schema, walked, nullptr) ||
      walked.DeferredTypes.positions.size() != positions.positions_.size()) {
    positions.positions_.clear();
    positions.text_.clear();
    return false;
  }
  return true;
}

bool AnalyzeRequest(std::string_view operation_name, const ast::Document& operation,
                    const sast::SchemaDocument& schema, const config_service::Config* settings,
                    pkg::operationreport::Report* report, RequestVisitorOutput& out,
                    PositionsWithoutAliases& positions) {
  return PositionsRecorder::Measure(operation_name, operation, schema, settings, report, out, positions);
}

bool AnalyzeAliasesOf(const RequestVisitorOutput& measured, const PositionsWithoutAliases& positions,
                      std::string_view operation_name, const ast::Document& operation,
                      const sast::SchemaDocument& schema, RequestVisitorOutput& out,
                      const std::shared_ptr<const void>& holder, const DocumentAliases* aliases) {
  return PositionsRecorder::Replay(measured, holder, positions, operation_name, operation, schema, out, aliases);
}

}  // namespace quorb::gql::query::query_analyzer
