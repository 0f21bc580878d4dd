// The visitor walker over documents of the document model.
//
// Design. A `Walker` walks one document depth first and, at every node, calls
// the visitors registered for entering that node's kind, walks the node's
// children, then calls the visitors registered for leaving it. While it walks
// an executable document (operations and fragments) it follows the schema
// too: a second document, the definition, supplies the type that encloses
// every selection (`EnclosingTypeDefinition`), and the walker keeps the
// response `Path` and a stack of the schema types entered. Visitors steer the
// walk with three flags (`Stop`, `SkipNode`, `RevisitNode`) and record
// problems into the walk's report through the error helpers; the walker
// itself never throws.
//
// Children, in order: an operation walks its variable definitions, its
// directives and its selection set; a field its arguments, directives and
// selection set; an inline fragment its directives and selection set; a
// fragment definition its selection set (its directives, like those of
// fragment spreads, are not walked); a directive its arguments; type-system
// definitions their directives and then their members; a directive
// definition its argument definitions and then each location of its set in
// ascending order. Values, types and default values are not walked. A child
// list is copied into scratch storage when the walker reaches it, so that a
// visitor may edit it without changing what the walker meets; a selection
// set's list is not copied: when a visitor changes it, the set is walked
// again from its first selection.
//
// Bounds. The walk recurses once per nesting level of the document; a
// document nested deeper than `kMaxWalkDepth` levels (fragment inlining can
// nest deeper than the parser allows) gets the external error "nesting
// deeper than <n> levels" with the path at that point, and the walk stops.
// A selection set whose visitors keep changing it, and a visitor that keeps
// asking for a revisit, are stopped with an internal error once they exceed
// a budget proportional to the document's number of selections.
//
// Schema lookups. Fields are found on their declaring type through an index
// of the definition's fields (definition_fields.h), built by the walker once
// per definition document and rebuilt when it is handed another one. Which
// children each node kind has is described once (node_children.h), for this
// walker and the SimpleWalker alike. A visitor's identity for the filter is
// taken when it is registered.
//
// Reuse. A walker is built once (`NewWalker`), gets its visitors once and
// then serves any number of walks, one at a time; every `Walk` resets the
// per-walk state, also after a walk that stopped half-way. After warm-up a
// walk allocates nothing except what the report records (and a report of its
// own when given none).
//
// Thread safety: none. A walker, its visitors, the two documents and the
// report belong to one caller for the whole walk; concurrent callers use a
// walker each (pools hand out one per request).
#ifndef QUORB_PKG_ASTVISITOR_WALKER_H_
#define QUORB_PKG_ASTVISITOR_WALKER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/pkgerrors/error.h"
#include "pkg/ast/document.h"
#include "pkg/astvisitor/definition_fields.h"
#include "pkg/astvisitor/node_children.h"
#include "pkg/astvisitor/visitor.h"
#include "pkg/operationreport/report.h"

namespace quorb::pkg::astvisitor {

// The deepest node nesting (`Depth`) a walk follows.
inline constexpr int kMaxWalkDepth = 512;

// Shared by every walker.
extern const Error& ErrDocumentMustNotBeNil;    // "document must not be nil"
extern const Error& ErrDefinitionMustNotBeNil;  // "definition must not be nil when walking operations"

class Walker {
 public:
  // An empty walker whose stacks have room for `ancestor_size` entries. The
  // system passes 48.
  explicit Walker(size_t ancestor_size = 48);
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
  // Out of line, so that the visitor lists' members are made once rather
  // than in every unit that holds a walker.
  Walker(Walker&&) noexcept;
  Walker& operator=(Walker&&) noexcept;
  ~Walker();

  // ---- State visitors read ---------------------------------------------------

  // The nodes enclosing the current point, outermost first. A node is on the
  // list while its children are walked, not during its own visitors.
  NodeStack Ancestors;
  // The response path: one item per operation ("query", "mutation",
  // "subscription"), fragment definition (its type condition's name) and
  // field (its alias or name) currently entered.
  ast::Path Path;
  // The schema node of the type whose fields are selected at this point;
  // ast::InvalidNode outside operations and fragments.
  ast::Node EnclosingTypeDefinition = ast::InvalidNode;
  // Views of the selection refs before and after the selection being walked,
  // sharing storage with the document's list (valid until it changes).
  std::span<const int32_t> SelectionsBefore;
  std::span<const int32_t> SelectionsAfter;
  // Where the walk records errors: the report given to Walk, or one of the
  // walker's own (valid until the next Walk).
  operationreport::Report* Report = nullptr;
  // The node whose visitors are being called, for the kinds that report
  // themselves (fields, arguments, fragments, directives, type-system nodes).
  int CurrentRef = 0;
  ast::NodeKind CurrentKind = ast::NodeKindUnknown;
  // 0 at document level, 1 for root nodes, one more per level below.
  int Depth = 0;

  // ---- Walking ----------------------------------------------------------------

  // Walks the document against the definition (the schema document; may be
  // null when only type-system documents are walked). A null report makes
  // the walker record into a new report of its own. The outcome is in the
  // report, the documents and the visitors' state.
  void Walk(ast::Document* document, ast::Document* definition, operationreport::Report* report);

  // Asked before every visitor call from now on; null removes it. The
  // filter must outlive the walks that use it.
  void SetVisitorFilter(VisitorFilter* filter) { filter_ = filter; }

  // ---- Control, for visitors ----------------------------------------------------

  // Ends the walk: no further visitor runs, the stacks stay as they are.
  void Stop() { control_ |= kStopBit; }
  // Leaves out the rest of the current node (set in an enter visitor: its
  // later enter visitors, children and leave visitors; in a leave visitor:
  // its later leave visitors). At document level it ends the walk.
  void SkipNode() { control_ |= kSkipBit; }
  // Calls the current visitor once more for the same node.
  void RevisitNode() { control_ |= kRevisitBit; }
  // Queues a function that runs once the next field has been entered.
  void Defer(std::function<void()> fn) { deferred_.push_back(std::move(fn)); }

  void StopWithInternalErr(Error err);
  // False and nothing else for no error; otherwise StopWithInternalErr and
  // true.
  bool HandleInternalErr(Error err);
  // Records the error with a copy of the current Path in place of its own.
  void StopWithExternalErr(operationreport::ExternalError err);
  void StopWithErr(Error internal, operationreport::ExternalError external);

  // ---- Lookups, for visitors ------------------------------------------------------

  // The definition's input value definition of an argument of the walked
  // document: on the field's declaring type for a field argument, on the
  // first directive definition of that name that declares it for a directive
  // argument. (-1, false) without ancestors or definition or when not
  // declared; (0, false) when the last ancestor is neither a field nor a
  // directive.
  std::pair<int, bool> ArgumentInputValueDefinition(int argument_ref) const;
  // The field definition named like the field on EnclosingTypeDefinition
  // (the declaring type during the field's own visitors).
  std::pair<int, bool> FieldDefinition(int field_ref) const;
  std::pair<int, bool> FieldDefinitionWithExists(int field_ref) const { return FieldDefinition(field_ref); }
  // The last ancestor, or ast::InvalidNode.
  ast::Node Ancestor() const;
  // The last ancestor's name in the document; empty without ancestors.
  std::string_view AncestorNameBytes() const;
  // The value of that argument of the first directive of that name on the
  // field's schema definition; an empty value and false when any is missing.
  std::pair<ast::Value, bool> FieldDefinitionDirectiveArgumentValueByName(int field_ref,
                                                                          std::string_view directive_name,
                                                                          std::string_view argument_name) const;

  // ---- Registration -----------------------------------------------------------------

  // One enter, one leave and one pair registration per node kind. Each
  // appends the visitor at the end of its list(s), without any test; a null
  // visitor is not registered. Visitors belong to the caller and must
  // outlive the walks.
#define QUORB_ASTVISITOR_REGISTER(Stem, List, PARAMS, ARGS)         \
  void RegisterEnter##List##Visitor(Enter##Stem##Visitor* visitor) { \
    if (visitor != nullptr) visitors_.enter##List.push_back(Entry(visitor)); \
  }                                                                  \
  void RegisterLeave##List##Visitor(Leave##Stem##Visitor* visitor) { \
    if (visitor != nullptr) visitors_.leave##List.push_back(Entry(visitor)); \
  }                                                                  \
  void Register##Stem##Visitor(Stem##Visitor* visitor) {             \
    if (visitor != nullptr) {                                        \
      RegisterEnter##List##Visitor(visitor);                         \
      RegisterLeave##List##Visitor(visitor);                         \
    }                                                                \
  }
  QUORB_ASTVISITOR_KINDS(QUORB_ASTVISITOR_REGISTER)
#undef QUORB_ASTVISITOR_REGISTER

  // Both lists of the nine executable kinds, kind by kind (operation,
  // selection set, field, argument, fragment spread, inline fragment,
  // fragment definition, variable definition, directive).
  void RegisterExecutableVisitor(ExecutableVisitor* visitor);
  // Both lists of the 21 type-system kinds.
  void RegisterTypeSystemVisitor(TypeSystemVisitor* visitor);
  // The document lists, then as the two above: once on each of the 62 lists.
  void RegisterAllNodesVisitor(AllNodesVisitor* visitor);
  // Empties every list (keeping its storage) and the deferred queue; the
  // filter and everything else stay.
  void ResetVisitors();
  // How many visitors the list holds.
  size_t VisitorCount(VisitorKind kind) const;

 private:
  // A registered visitor with its identity for the filter (the address of
  // the whole visitor object), taken once at registration.
  template <class V>
  struct Registered {
    V* visitor;
    const void* identity;
  };
  template <class V>
  static Registered<V> Entry(V* visitor) {
    return Registered<V>{visitor, dynamic_cast<const void*>(visitor)};
  }

  struct VisitorLists {
#define QUORB_ASTVISITOR_LISTS(Stem, List, PARAMS, ARGS) \
  std::vector<Registered<Enter##Stem##Visitor>> enter##List; \
  std::vector<Registered<Leave##Stem##Visitor>> leave##List;
    QUORB_ASTVISITOR_KINDS(QUORB_ASTVISITOR_LISTS)
#undef QUORB_ASTVISITOR_LISTS
  };

  // How a visitor loop ended.
  enum class Flow { kGoOn, kSkip, kStop };

  // The loop over one list: calls each visitor in turn while no flag is
  // set and no filter is asked (inlined into the node's visit); the first
  // flag or a filter hands over to RunVisitorsFrom.
  template <class V, class Call>
  Flow RunVisitors(const std::vector<Registered<V>>& list, VisitorKind kind, int filter_ref, Call&& call);
  // The loop with every rule: from visitor `i` on, starting with the flags
  // of its call when `called`.
  template <class V, class Call>
  Flow RunVisitorsFrom(const std::vector<Registered<V>>& list, VisitorKind kind, int filter_ref, Call& call, size_t i,
                       bool called);
  // The visitor loops over the enter and the leave list of one node kind
  // (`ref` is the location number for directive locations, unused for
  // documents).
#define QUORB_ASTVISITOR_RUN_DECL(Stem, List, PARAMS, ARGS) \
  Flow RunEnter(KindTag<WalkKind::Stem>, int32_t ref);       \
  Flow RunLeave(KindTag<WalkKind::Stem>, int32_t ref);
  QUORB_ASTVISITOR_KINDS(QUORB_ASTVISITOR_RUN_DECL)
#undef QUORB_ASTVISITOR_RUN_DECL

  void WalkDocument();
  // One node with the node protocol: enter visitors, type tracking,
  // children, undoing, leave visitors.
  template <WalkKind K>
  void Visit(int32_t ref);
  void VisitAny(WalkKind kind, int32_t ref);
  template <WalkKind K>
  void WalkChildren(int32_t ref);
  // Child group G of the node; false when the walk stopped.
  template <WalkKind K, int G>
  bool WalkGroup(int32_t ref);
  void WalkSelections(int32_t set);
  // Type tracking on entry of a pushed node; true when it added a path item
  // or a type that the exit removes.
  bool EnterTypes(WalkKind kind, int32_t ref);
  void LeaveTypes(WalkKind kind, bool tracked);
  void EnterFieldType(int32_t ref);
  // The first field definition of that name on a type of the definition.
  std::pair<int, bool> FieldOnType(ast::Node type, std::string_view name) const;

  // Copies a child list into the scratch stack; returns its start there.
  size_t PushScratch(std::span<const int32_t> refs);
  void PopScratch(size_t start) { scratch_.resize(start); }
  void SetCurrent(ast::NodeKind kind, int ref) {
    CurrentKind = kind;
    CurrentRef = ref;
  }
  // Type tracking: look the type name up in the definition and make it the
  // enclosing type; not found records "Unknown type" and stops.
  void LookupAndPushType(std::string_view name);
  void PushType(ast::Node node) {
    EnclosingTypeDefinition = node;
    typeDefinitions_.push_back(node);
  }
  void PopType();
  void RecordExternal(operationreport::ExternalError err);
  // The budget of passes over one selection set and of revisits of one
  // visitor call.
  size_t RewalkBudget() const;
  void RunDeferred();

  ast::Document* document_ = nullptr;
  ast::Document* definition_ = nullptr;
  VisitorLists visitors_;
  std::vector<ast::Node> typeDefinitions_;
  // The control flags visitors set, one bit each, so that the visitor loop
  // tests all three at once.
  static constexpr uint8_t kStopBit = 1;
  static constexpr uint8_t kSkipBit = 2;
  static constexpr uint8_t kRevisitBit = 4;
  bool stopped() const { return (control_ & kStopBit) != 0; }
  uint8_t control_ = 0;
  VisitorFilter* filter_ = nullptr;
  std::vector<std::function<void()>> deferred_;
  std::vector<int32_t> scratch_;
  std::unique_ptr<operationreport::Report> own_report_;
  // The definition's fields by type and name, rebuilt when the definition
  // changes.
  DefinitionFields fields_;
  // fields_.BuiltFor(definition_), taken once per walk.
  bool fields_built_ = false;
  // The field definition found on entering the field last entered, so that
  // its arguments are matched without looking the field up again. It serves
  // only while the field, its name, its declaring type and the field
  // definition's name are still the ones it was found for.
  struct EnteredField {
    int32_t field = -1;  // -1: none
    ast::ByteSliceReference name;
    ast::Node declaring = ast::InvalidNode;
    int32_t field_definition = -1;
    ast::ByteSliceReference definition_name;
  };
  EnteredField entered_field_;
  // The field definition of `field` named `name` on `declaring` when the
  // entered field's lookup still answers for it; -1 otherwise.
  int32_t EnteredFieldDefinition(int32_t field, ast::Node declaring) const;
};

// Same as Walker(ancestor_size).
Walker NewWalker(size_t ancestor_size);

}  // namespace quorb::pkg::astvisitor

#endif  // QUORB_PKG_ASTVISITOR_WALKER_H_
