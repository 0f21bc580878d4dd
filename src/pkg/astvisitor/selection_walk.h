// A lean walk over the selections of an operation document, for checks that
// read fields and inline fragments (and the arguments and directives below
// them) and change nothing.
//
// `WalkSelections` meets what `Walker` meets, in the same order and with the
// same enclosing types: each operation and fragment definition in document
// order, then depth first its selection sets, a field before its children,
// each field with the type that declares it and its field definition, each
// fragment spread with the set that lists it, its place there and the
// enclosing type. It keeps no ancestors, path or
// scratch copies and calls the visitor directly, so a check that only needs
// the selections costs a fraction of a full walk.
//
// It serves the documents the request path makes, and only where `Walker`
// would neither report nor stop by itself. Whenever it meets anything else (a
// type-system definition, a field or type the index does not answer for, an
// operation type without a root type, nesting near `kMaxWalkDepth`, a
// definition document without an index) it returns
// `kFallBack` at once, and the caller walks the document again with `Walker`
// from the start. A visitor therefore must not have effects that a second
// walk would repeat, or must undo them on `kFallBack`.
//
// The visitor `V` provides, each returning false to end the walk
// (`kStopped`):
//   bool EnterOperation(int32_t operation);
//   bool EnterField(int32_t field, ast::Node declaring, int32_t field_definition);
//     (field_definition -1 for "__typename", which no type declares)
//   bool EnterInlineFragment(int32_t fragment);
//   bool EnterFragmentSpread(int32_t spread, int32_t set, size_t position, ast::Node enclosing);
//     (`position` is the spread's index in the set's list)
// Each is called before the node's selection set is walked; what the node
// holds besides (variable definitions, arguments, directives) is the
// visitor's to read, in the order `Walker` would walk it.
//
// Thread safety: none; `fields` and `stack` belong to the caller.
#ifndef QUORB_PKG_ASTVISITOR_SELECTION_WALK_H_
#define QUORB_PKG_ASTVISITOR_SELECTION_WALK_H_

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "libs/pkgerrors/error.h"
#include "pkg/ast/document.h"
#include "pkg/astvisitor/definition_fields.h"
#include "pkg/astvisitor/walker.h"
#include "pkg/operationreport/report.h"

namespace quorb::pkg::astvisitor {

enum class SelectionWalkResult : uint8_t {
  kDone,      // every selection was met
  kStopped,   // the visitor ended the walk
  kFallBack,  // walk the document with Walker instead
};

// A selection set's list as a walk that follows its changes goes over it
// (`WalkerTypes::FollowList`).
struct SetListPass {
  int32_t set = -1;
  std::span<const int32_t> view;  // the list as this pass over it began
  uint32_t next = 0;
  uint32_t passes = 0;

  // The pass that begins with the set's list as it is now.
  static SetListPass Begin(const ast::Document& doc, int32_t set) {
    return SetListPass{set, doc.Refs.View(doc.SelectionSets[set].SelectionRefs), 0, 0};
  }
};

// A fragment spread as a walk of the selections met it: the spread, the set
// listing it and its selection there, the type the fields of that set are
// selected on, and the root whose selections hold it at some depth: a
// fragment definition (its ref), kInOperation, or kHolderUnknown when the
// walk does not tell.
struct SpreadVisit {
  static constexpr int32_t kInOperation = -1;
  static constexpr int32_t kHolderUnknown = -2;

  int32_t spread = -1;
  int32_t set = -1;
  int32_t selection = -1;
  ast::Node enclosing = ast::InvalidNode;
  int32_t holder = kHolderUnknown;
};

// One selection set on the walk's stack.
struct SelectionFrame {
  int32_t set = -1;
  uint32_t next = 0;
  int32_t depth = 0;              // the set's Depth as Walker counts it
  ast::Node type = ast::InvalidNode;  // the type its fields are selected on
  std::span<const int32_t> view;  // the set's list (the walk changes none)
};

namespace selection_walk_internal {

// The schema node of a type name, as Walker's type tracking finds it when
// the index answers; false otherwise.
inline bool TypeNode(const DefinitionFields& fields, const ast::Document& definition, std::string_view name,
                     ast::Node* out) {
  return fields.FindType(&definition, name, out) == DefinitionFields::Result::kFound;
}

}  // namespace selection_walk_internal

// The walker's type tracking, for code that runs the walker's protocol
// itself: the type a name or a selected field stands for, found as the
// walker finds it (the fields index first, then the definition's own
// lookups), or the error the walker records at that point.
class WalkerTypes {
 public:
  // Syncs the index with `definition`; false when the index does not answer
  // for it (the walker's own walk is then the one to run).
  bool Begin(const ast::Document& definition) {
    definition_ = &definition;
    fields_.Sync(&definition);
    return fields_.BuiltFor(&definition);
  }
  const DefinitionFields& Fields() const { return fields_; }

  // The type named `name`; false with `*error` set. With `indexed`, it
  // tells whether the index answered (as WalkSelections finds types) or the
  // definition's own lookup did.
  bool Type(std::string_view name, ast::Node* out, operationreport::ExternalError* error,
            bool* indexed = nullptr) const {
    const bool by_index = fields_.FindType(definition_, name, out) == DefinitionFields::Result::kFound;
    if (indexed != nullptr) *indexed = by_index;
    if (by_index) return true;
    const auto [node, found] = definition_->Index.FirstNonExtensionNodeByNameBytes(name);
    if (found) {
      *out = node;
      return true;
    }
    *error = operationreport::ErrTypeUndefined(name);
    return false;
  }
  // The index's answer for the field `name` on `declaring`.
  DefinitionFields::Result Find(ast::Node declaring, std::string_view name, DefinitionFields::Field* field) const {
    return fields_.FindBuilt(*definition_, declaring, name, field);
  }
  // The same for the field `ref` of `doc`, from the document's record when
  // one holds (DefinitionFields::FindField; `record` is `doc` when the
  // caller owns it and found fields are to be recorded, else null).
  DefinitionFields::Result FindField(const ast::Document& doc, ast::Document* record, int32_t ref, ast::Node declaring,
                                     DefinitionFields::Field* field) const {
    return fields_.FindField(*definition_, doc, record, ref, declaring, doc.Input.ByteSlice(doc.Fields[ref].Name),
                             field);
  }
  // The type of the field `name` selected on `declaring`, given the index's
  // answer for it; false with `*error` set.
  bool FieldType(std::string_view name, ast::Node declaring, DefinitionFields::Result found,
                 const DefinitionFields::Field& field, ast::Node* out, operationreport::ExternalError* error) const {
    // Most fields: found, with their type found at the index's build.
    if (found == DefinitionFields::Result::kFound && field.type.Kind != ast::NodeKindUnknown) {
      *out = field.type;
      return true;
    }
    return OtherFieldType(name, declaring, found, field, out, error);
  }
  // FieldType for the answers other than a field found with its type.
  bool OtherFieldType(std::string_view name, ast::Node declaring, DefinitionFields::Result found,
                      const DefinitionFields::Field& field, ast::Node* out,
                      operationreport::ExternalError* error) const {
    constexpr std::string_view kTypename = "__typename";
    const ast::Document& d = *definition_;
    switch (found) {
      case DefinitionFields::Result::kFound:
        if (field.type.Kind != ast::NodeKindUnknown) {
          *out = field.type;
          return true;
        }
        return Type(d.ResolveTypeNameBytes(d.FieldDefinitions[field.field_definition].Type), out, error);
      case DefinitionFields::Result::kAbsent:
        if (name == kTypename) {
          if (fields_.TypenameType().Kind != ast::NodeKindUnknown) {
            *out = fields_.TypenameType();
            return true;
          }
          return Type("String", out, error);
        }
        *error = operationreport::ErrFieldUndefinedOnType(name, d.NodeNameBytes(declaring));
        return false;
      case DefinitionFields::Result::kUnknown:
        break;
    }
    const auto [field_definition, defined] = d.NodeFieldDefinitionByName(declaring, name);
    if (defined) return Type(d.ResolveTypeNameBytes(d.FieldDefinitions[field_definition].Type), out, error);
    if (name == kTypename) return Type("String", out, error);
    *error = operationreport::ErrFieldUndefinedOnType(name, d.NodeNameBytes(declaring));
    return false;
  }
  bool FieldType(std::string_view name, ast::Node declaring, ast::Node* out,
                 operationreport::ExternalError* error) const {
    DefinitionFields::Field field;
    return FieldType(name, declaring, Find(declaring, name, &field), field, out, error);
  }
  // The type of the field `ref` of `doc` selected on `declaring`, found
  // through FindField.
  bool FieldTypeOf(const ast::Document& doc, ast::Document* record, int32_t ref, ast::Node declaring, ast::Node* out,
                   operationreport::ExternalError* error) const {
    DefinitionFields::Field field;
    const DefinitionFields::Result found = FindField(doc, record, ref, declaring, &field);
    return FieldType(doc.Input.ByteSlice(doc.Fields[ref].Name), declaring, found, field, out, error);
  }

  // The walker's path item of a field, an operation or a fragment.
  static ast::PathItem PathItem(std::string_view name) {
    ast::PathItem item;
    item.Kind = ast::FieldName;
    item.ArrayIndex = 0;
    item.FieldName = ast::ByteSlice(name);
    return item;
  }
  // The walker's budget of passes over one selection set.
  static size_t RewalkBudget(const ast::Document& doc) { return size_t{64} + 4 * doc.Selections.size(); }

  // What the walker does on entering a root node that is an operation of a
  // known type or a fragment definition: the path item and the type its
  // selections are selected on. `*set` is the node's selection set (-1:
  // none). False with `*error` set when the type is unknown; the path item
  // stays, as the walker leaves it. `indexed` as for Type.
  bool Root(const ast::Document& doc, ast::Node root, ast::Path& path, ast::Node* type, int32_t* set,
            operationreport::ExternalError* error, bool* indexed = nullptr) const {
    *set = -1;
    std::string_view type_name;
    if (root.Kind == ast::NodeKindOperationDefinition) {
      const ast::OperationDefinition& op = doc.OperationDefinitions[root.Ref];
      switch (op.OperationType) {
        case ast::OperationTypeQuery:
          path.Items.push_back(PathItem("query"));
          type_name = definition_->Index.QueryTypeName;
          break;
        case ast::OperationTypeMutation:
          path.Items.push_back(PathItem("mutation"));
          type_name = definition_->Index.MutationTypeName;
          break;
        default:
          path.Items.push_back(PathItem("subscription"));
          type_name = definition_->Index.SubscriptionTypeName;
          break;
      }
      if (op.HasSelections) *set = op.SelectionSet;
    } else {
      const ast::FragmentDefinition& fragment = doc.FragmentDefinitions[root.Ref];
      const int32_t condition = fragment.TypeCondition.Type;
      type_name = condition >= 0 ? doc.ResolveTypeNameBytes(condition) : std::string_view();
      path.Items.push_back(PathItem(type_name));
      if (fragment.HasSelections) *set = fragment.SelectionSet;
    }
    return Type(type_name, type, error, indexed);
  }

  // What the walker does after each visit in a selection set: a list that
  // changed is walked again from its start (`next` back to 0), the same refs
  // in new storage are followed. False, with the walker's internal error in
  // `report`, once the set has changed more often than the budget allows.
  static bool FollowList(const ast::Document& doc, SetListPass& pass, operationreport::Report& report) {
    const std::span<const int32_t> now = doc.Refs.View(doc.SelectionSets[pass.set].SelectionRefs);
    if (now.data() == pass.view.data() && now.size() == pass.view.size()) return true;
    if (now.size() != pass.view.size() || !std::equal(now.begin(), now.end(), pass.view.begin())) {
      if (++pass.passes > RewalkBudget(doc)) {
        report.AddInternalError(libs::pkgerrors::Errorf(
            "walker: selection set {} changed on more than {} walks over it: its visitors do not settle", pass.set,
            RewalkBudget(doc)));
        return false;
      }
      pass.next = 0;
    }
    pass.view = now;
    return true;
  }

 private:
  const ast::Document* definition_ = nullptr;
  DefinitionFields fields_;
};

// Walks the operations of `doc` against `definition` (see above). `fields`
// is synced to `definition` here. Each field is found through the
// document's record when one holds (DefinitionFields::FindField); with
// `record`, which must be `doc` itself and the caller's alone, the fields
// found are recorded there.
template <class V>
SelectionWalkResult WalkSelections(const ast::Document& doc, const ast::Document& definition,
                                   DefinitionFields& fields, std::vector<SelectionFrame>& stack, V& visitor,
                                   ast::Document* record = nullptr) {
  using selection_walk_internal::TypeNode;
  constexpr std::string_view kTypename = "__typename";
  fields.Sync(&definition);
  if (!fields.BuiltFor(&definition)) return SelectionWalkResult::kFallBack;
  // Everything Walker would walk is an operation or a fragment definition,
  // or the walk is Walker's.
  for (const ast::Node& root : doc.RootNodes) {
    WalkKind kind;
    if (RootWalkKind(root.Kind, &kind) && kind != WalkKind::OperationDefinition &&
        kind != WalkKind::FragmentDefinition) {
      return SelectionWalkResult::kFallBack;
    }
  }
  for (const ast::Node& root : doc.RootNodes) {
    ast::Node type;
    int32_t set = -1;
    if (root.Kind == ast::NodeKindOperationDefinition) {
      const ast::OperationDefinition& op = doc.OperationDefinitions[root.Ref];
      std::string_view root_type;
      switch (op.OperationType) {
        case ast::OperationTypeQuery:
          root_type = definition.Index.QueryTypeName;
          break;
        case ast::OperationTypeMutation:
          root_type = definition.Index.MutationTypeName;
          break;
        case ast::OperationTypeSubscription:
          root_type = definition.Index.SubscriptionTypeName;
          break;
        default:
          return SelectionWalkResult::kFallBack;
      }
      if (!TypeNode(fields, definition, root_type, &type)) return SelectionWalkResult::kFallBack;
      if (!visitor.EnterOperation(root.Ref)) return SelectionWalkResult::kStopped;
      if (op.HasSelections) set = op.SelectionSet;
    } else if (root.Kind == ast::NodeKindFragmentDefinition) {
      // Fields inside are selected on the type condition.
      const ast::FragmentDefinition& fragment = doc.FragmentDefinitions[root.Ref];
      const int32_t condition = fragment.TypeCondition.Type;
      if (condition < 0 || !TypeNode(fields, definition, doc.ResolveTypeNameBytes(condition), &type)) {
        return SelectionWalkResult::kFallBack;
      }
      if (fragment.HasSelections) set = fragment.SelectionSet;
    } else {
      continue;
    }
    if (set < 0) continue;
    // The root node is at Depth 1, its set at 2, one more per field or
    // inline fragment and per set below; Walker refuses a set entered at
    // kMaxWalkDepth or deeper.
    stack.clear();
    stack.push_back(SelectionFrame{set, 0, 2, type, doc.Refs.View(doc.SelectionSets[set].SelectionRefs)});
    while (!stack.empty()) {
      SelectionFrame& top = stack.back();
      const std::span<const int32_t> view = top.view;
      if (top.next >= view.size()) {
        stack.pop_back();
        continue;
      }
      const size_t position = top.next++;
      const ast::Selection selection = doc.Selections[view[position]];
      const int32_t depth = top.depth + 1;  // of the field or inline fragment
      const ast::Node declaring = top.type;
      int32_t child_set = -1;
      ast::Node child_type = declaring;
      switch (selection.Kind) {
        case ast::SelectionKindField: {
          const ast::Field& field = doc.Fields[selection.Ref];
          const std::string_view name = doc.Input.ByteSlice(field.Name);
          DefinitionFields::Field found;
          int32_t field_definition = -1;
          switch (fields.FindField(definition, doc, record, selection.Ref, declaring, name, &found)) {
            case DefinitionFields::Result::kFound:
              if (found.type.Kind == ast::NodeKindUnknown) return SelectionWalkResult::kFallBack;
              field_definition = found.field_definition;
              child_type = found.type;
              break;
            case DefinitionFields::Result::kAbsent:
              if (name != kTypename || fields.TypenameType().Kind == ast::NodeKindUnknown) {
                return SelectionWalkResult::kFallBack;
              }
              child_type = fields.TypenameType();
              break;
            case DefinitionFields::Result::kUnknown:
              return SelectionWalkResult::kFallBack;
          }
          if (!visitor.EnterField(selection.Ref, declaring, field_definition)) return SelectionWalkResult::kStopped;
          if (field.HasSelections) child_set = field.SelectionSet;
          break;
        }
        case ast::SelectionKindInlineFragment: {
          const ast::InlineFragment& fragment = doc.InlineFragments[selection.Ref];
          if (fragment.TypeCondition.Type != -1 &&
              !TypeNode(fields, definition, doc.InlineFragmentTypeConditionName(selection.Ref), &child_type)) {
            return SelectionWalkResult::kFallBack;
          }
          if (!visitor.EnterInlineFragment(selection.Ref)) return SelectionWalkResult::kStopped;
          if (fragment.HasSelections) child_set = fragment.SelectionSet;
          break;
        }
        case ast::SelectionKindFragmentSpread:
          if (!visitor.EnterFragmentSpread(selection.Ref, top.set, position, declaring)) {
            return SelectionWalkResult::kStopped;
          }
          break;
        default:
          break;  // passed over, as Walker does
      }
      if (child_set < 0) continue;
      if (depth >= kMaxWalkDepth - 8) return SelectionWalkResult::kFallBack;
      // `top` may move: the stack grows here.
      stack.push_back(
          SelectionFrame{child_set, 0, depth + 1, child_type, doc.Refs.View(doc.SelectionSets[child_set].SelectionRefs)});
    }
  }
  return SelectionWalkResult::kDone;
}

}  // namespace quorb::pkg::astvisitor

#endif  // QUORB_PKG_ASTVISITOR_SELECTION_WALK_H_
