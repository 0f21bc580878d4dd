/*
 * Turns a parsed GraphQL schema document into introspection data in one walk, and can add the
 * `include` and `skip` directives afterwards. `Generate` hands the document and the target to a
 * visitor and starts the walker, which calls the visitor back. Entering a type, field or directive
 * starts a record held in the visitor, nested members fill it, and leaving moves it into the
 * schema. Two name indexes built on entering the document give interfaces their implementers and
 * the interfaces their extensions add, whatever the declaration order. Records and indexes are
 * shared by the handlers, so a generator cannot serve two walks at once.
 */
#include "pkg/introspection/generator.h"

#include <exception>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/pkgerrors/error.h"
#include "pkg/introspection/text.h"

namespace quorb::pkg::introspection {

using ast::Document;
using ast::Node;

namespace {

// The size test comes first so that names such as "" or "a" are not read past their end; "__"
// alone already matches.
bool HasIntrospectionPrefix(std::string_view name) { return name.size() >= 2 && name[0] == '_' && name[1] == '_'; }

}  // namespace

// Holds one type, one field and one directive under construction. That suffices because a field
// opens and closes inside its type. Scalars, enum values and input values are finished within a
// single call, so they are built in locals and leave the open records alone.
class IntrospectionVisitor final : public astvisitor::EnterDocumentVisitor,
                                   public astvisitor::EnterDirectiveLocationVisitor,
                                   public astvisitor::EnterInputValueDefinitionVisitor,
                                   public astvisitor::EnterRootOperationTypeDefinitionVisitor,
                                   public astvisitor::EnterScalarTypeDefinitionVisitor,
                                   public astvisitor::EnterUnionMemberTypeVisitor,
                                   public astvisitor::DirectiveDefinitionVisitor,
                                   public astvisitor::EnumTypeDefinitionVisitor,
                                   public astvisitor::FieldDefinitionVisitor,
                                   public astvisitor::InputObjectTypeDefinitionVisitor,
                                   public astvisitor::InterfaceTypeDefinitionVisitor,
                                   public astvisitor::ObjectTypeDefinitionVisitor,
                                   public astvisitor::UnionTypeDefinitionVisitor,
                                   public astvisitor::LeaveEnumValueDefinitionVisitor {
 public:
  explicit IntrospectionVisitor(astvisitor::Walker* walker) : walker_(walker) {}

  // Borrows both pointers for the coming walk and clears nothing; `EnterDocument` resets the
  // schema and the indexes. It has to run before the walk, since the handlers dereference both
  // pointers unchecked.
  void Start(Document* definition, Data* data) {
    definition_ = definition;
    data_ = data;
  }

  // Works on `definition_`, not on the parameters. The indexes must be complete before the first
  // type is entered: an interface may stand above the objects that implement it, and its record is
  // filled on entry.
  void EnterDocument(Document*, Document*) override {
    data_->Schema = NewSchema();
    // The keys are views of names, not copies, so entries of an earlier document must not survive
    // into this walk.
    implementers_.clear();
    interface_extensions_.clear();
    const Document& d = *definition_;
    for (size_t i = 0; i < d.ObjectTypeDefinitions.size(); ++i) {
      std::string_view last;
      for (int32_t t : d.Refs.View(d.ObjectTypeDefinitions[i].ImplementsInterfaces.Refs)) {
        const std::string_view name = d.TypeNameBytes(t);
        auto& list = implementers_[name];
        // Objects are visited by rising index, so a repeat can only be the last entry. For `type T
        // implements A & B & A` at index 0, the list of A is [0] after the first A, and the second
        // A finds 0 at the back and adds nothing.
        if (list.empty() || list.back() != static_cast<int32_t>(i)) list.push_back(static_cast<int32_t>(i));
        last = name;
      }
    }
    // Only interface extensions are indexed. An `implements` clause on an object extension reaches
    // neither `possibleTypes` nor the object's own interfaces.
    for (size_t i = 0; i < d.InterfaceTypeExtensions.size(); ++i) {
      const auto& def = d.InterfaceTypeExtensions[i].InterfaceTypeDefinition;
      interface_extensions_[d.Input.ByteSlice(def.Name)].push_back(static_cast<int32_t>(i));
    }
  }

  // ---- Named types ----------------------------------------------------------

  void EnterObjectTypeDefinition(int ref) override {
    const auto& def = definition_->ObjectTypeDefinitions[ref];
    StartType(TypeKind::OBJECT, def.Name, def.Description);
    AppendInterfaces(def.ImplementsInterfaces);
  }
  void LeaveObjectTypeDefinition(int) override { FinishType(false); }

  void EnterInterfaceTypeDefinition(int ref) override {
    const Document& d = *definition_;
    const auto& def = d.InterfaceTypeDefinitions[ref];
    StartType(TypeKind::INTERFACE, def.Name, def.Description);
    const std::string_view name = d.Input.ByteSlice(def.Name);
    // The index holds object types alone, so an interface that implements this one is not among
    // its possible types. Names come out in document order.
    if (auto it = implementers_.find(name); it != implementers_.end()) {
      for (int32_t object : it->second) {
        current_type_.PossibleTypes->emplace_back(TypeKind::OBJECT,
                                                  std::string(d.Input.ByteSlice(d.ObjectTypeDefinitions[object].Name)));
      }
    }
    // Extensions go before the type's own clause, and nothing removes repeats: an interface named
    // in both places is listed twice.
    if (auto it = interface_extensions_.find(name); it != interface_extensions_.end()) {
      for (int32_t ext : it->second) {
        AppendInterfaces(d.InterfaceTypeExtensions[ext].InterfaceTypeDefinition.ImplementsInterfaces);
      }
    }
    AppendInterfaces(def.ImplementsInterfaces);
  }
  void LeaveInterfaceTypeDefinition(int) override { FinishType(false); }

  void EnterUnionTypeDefinition(int ref) override {
    const auto& def = definition_->UnionTypeDefinitions[ref];
    StartType(TypeKind::UNION, def.Name, def.Description);
  }
  void LeaveUnionTypeDefinition(int) override { FinishType(false); }

  void EnterEnumTypeDefinition(int ref) override {
    const auto& def = definition_->EnumTypeDefinitions[ref];
    StartType(TypeKind::ENUM, def.Name, def.Description);
  }
  void LeaveEnumTypeDefinition(int) override { FinishType(false); }

  void EnterInputObjectTypeDefinition(int ref) override {
    const auto& def = definition_->InputObjectTypeDefinitions[ref];
    StartType(TypeKind::INPUT_OBJECT, def.Name, def.Description);
  }
  // Passing true keeps input objects whose names begin with "__", unlike the other types closed
  // through `FinishType`.
  void LeaveInputObjectTypeDefinition(int) override { FinishType(true); }

  // Scalars have no members to wait for, so the record is appended on entry, without the "__"
  // test. `Kind` is not set here because a new record already has the kind SCALAR.
  void EnterScalarTypeDefinition(int ref) override {
    const auto& def = definition_->ScalarTypeDefinitions[ref];
    FullType t = NewFullType();
    t.Name = Text(def.Name);
    t.Description = DescriptionText(def.Description);
    data_->Schema.Types->push_back(std::move(t));
  }

  // The kind is written as OBJECT without looking the name up, so a member that names an interface
  // is still listed as an object.
  void EnterUnionMemberType(int ref) override {
    current_type_.PossibleTypes->emplace_back(TypeKind::OBJECT, std::string(definition_->TypeNameBytes(ref)));
  }

  // ---- Members --------------------------------------------------------------------

  void EnterFieldDefinition(int ref) override {
    const auto& def = definition_->FieldDefinitions[ref];
    // A fresh record drops whatever the previous field left behind, be it the moved-from remains
    // or a "__" field that was not appended.
    current_field_ = NewField();
    current_field_.Name = Text(def.Name);
    current_field_.Description = DescriptionText(def.Description);
    current_field_.Type = BuildTypeRef(def.Type);
    if (def.HasDirectives) {
      Deprecation(definition_->Refs.View(def.Directives.Refs), current_field_.IsDeprecated,
                  current_field_.DeprecationReason);
    }
  }
  // The test waits until leaving because the arguments are collected in `current_field_` in
  // between; a dropped field takes its arguments with it.
  void LeaveFieldDefinition(int) override {
    if (HasIntrospectionPrefix(current_field_.Name)) return;
    current_type_.Fields->push_back(std::move(current_field_));
  }

  void LeaveEnumValueDefinition(int ref) override {
    const auto& def = definition_->EnumValueDefinitions[ref];
    EnumValue v;
    v.Name = Text(def.EnumValue);
    v.Description = DescriptionText(def.Description);
    if (def.HasDirectives) Deprecation(definition_->Refs.View(def.Directives.Refs), v.IsDeprecated, v.DeprecationReason);
    current_type_.EnumValues->push_back(std::move(v));
  }

  void EnterInputValueDefinition(int ref) override {
    const Document& d = *definition_;
    const auto& def = d.InputValueDefinitions[ref];
    InputValue v;
    // Without a default the text stays absent. A written `= null` is a defined value and gives the
    // text "null", so the two cases stay distinct.
    if (def.DefaultValue.IsDefined) {
      auto printed = d.PrintValueBytes(def.DefaultValue.Value);
      if (!printed) {
        // The value is not appended, and the schema keeps what was gathered so far; callers learn
        // of the failure from the report.
        walker_->StopWithInternalErr(printed.error());
        return;
      }
      v.DefaultValue = std::move(*printed);
    }
    v.Name = Text(def.Name);
    v.Description = DescriptionText(def.Description);
    v.Type = BuildTypeRef(def.Type);
    // The same callback serves input fields, directive arguments and field arguments; the
    // enclosing node tells which open record takes the value.
    switch (walker_->Ancestor().Kind) {
      case ast::NodeKindInputObjectTypeDefinition:
        current_type_.InputFields->push_back(std::move(v));
        break;
      case ast::NodeKindDirectiveDefinition:
        current_directive_.Args->push_back(std::move(v));
        break;
      case ast::NodeKindFieldDefinition:
        current_field_.Args->push_back(std::move(v));
        break;
      default:
        break;  // input fields of input object type extensions
    }
  }

  void EnterDirectiveDefinition(int ref) override {
    const auto& def = definition_->DirectiveDefinitions[ref];
    current_directive_ = NewDirective();
    current_directive_.Name = Text(def.Name);
    current_directive_.Description = DescriptionText(def.Description);
    current_directive_.IsRepeatable = def.Repeatable.IsRepeatable;
  }
  // No prefix test here: directives such as `@__d` stay in the list.
  void LeaveDirectiveDefinition(int) override { data_->Schema.Directives->push_back(std::move(current_directive_)); }

  // The order is that of the walker's calls, which need not be the written one: `FIELD | QUERY`
  // arrives as QUERY, FIELD.
  void EnterDirectiveLocation(ast::DirectiveLocation location) override {
    current_directive_.Locations->emplace_back(ast::LiteralString(location));
  }

  // A later definition overwrites an earlier one, so `schema { query: Q } extend schema { query: R
  // }` ends with R. The name is not checked against the types of the document.
  void EnterRootOperationTypeDefinition(int ref) override {
    const auto& def = definition_->RootOperationTypeDefinitions[ref];
    TypeName name{Text(def.NamedType.Name)};
    switch (def.OperationType) {
      case ast::OperationTypeQuery:
        data_->Schema.QueryType = std::move(name);
        break;
      case ast::OperationTypeMutation:
        data_->Schema.MutationType = std::move(name);
        break;
      case ast::OperationTypeSubscription:
        data_->Schema.SubscriptionType = std::move(name);
        break;
      default:
        break;
    }
  }

 private:
  std::string Text(ast::ByteSliceReference ref) const { return std::string(definition_->Input.ByteSlice(ref)); }

  // A missing description becomes an empty string, the same as a written empty one.
  std::string DescriptionText(const ast::Description& description) const {
    if (!description.IsDefined) return std::string();
    return Decode(description.Content, description.IsBlockString);
  }

  // The text of recorded string content of the document.
  std::string Decode(ast::ByteSliceReference content, bool block) const {
    const ast::Input& in = definition_->Input;
    // A block string's frame in the text (the blanks and line breaks around
    // its trimmed content) is part of its value.
    return block ? in.BlockStringValueOf(content) : DecodeStringContent(in.ByteSlice(content), false);
  }

  // Replaces the whole record, so members gathered for a dropped type or outside a type do not
  // leak into this one.
  void StartType(TypeKind kind, ast::ByteSliceReference name, const ast::Description& description) {
    current_type_ = NewFullType();
    current_type_.Kind = kind;
    current_type_.Name = Text(name);
    current_type_.Description = DescriptionText(description);
  }

  // Appends the type to the data; types named "__..." only when `keep_any`.
  void FinishType(bool keep_any) {
    if (!keep_any && HasIntrospectionPrefix(current_type_.Name)) return;
    data_->Schema.Types->push_back(std::move(current_type_));
    // The move leaves the old record in an unspecified state. A member visited while no type is
    // open then lands in a valid record, which the next `StartType` throws away.
    current_type_ = NewFullType();
  }

  void AppendInterfaces(const ast::TypeList& list) {
    for (int32_t t : definition_->Refs.View(list.Refs)) {
      current_type_.Interfaces->emplace_back(TypeKind::INTERFACE, std::string(definition_->TypeNameBytes(t)));
    }
  }

  // The reference of a type of the document, built link by link from the
  // outside in; the named type's kind is that of the first node filed under
  // its name.
  TypeRef BuildTypeRef(int32_t type) const {
    const Document& d = *definition_;
    TypeRef out;
    // `dst` is the link to be filled next. For `[Missing!]!` it passes NON_NULL, LIST and
    // NON_NULL, then rests on a default link, which stays SCALAR with no name because the lookup
    // fails.
    TypeRef* dst = &out;
    for (int32_t t = type;;) {
      if (t < 0 || static_cast<size_t>(t) >= d.Types.size()) return out;  // SCALAR, no name
      const ast::Type& rec = d.Types[t];
      switch (rec.TypeKind) {
        case ast::TypeKindNamed: {
          const std::string_view name = d.Input.ByteSlice(rec.Name);
          // The first node may be an extension: with `extend type O` above `type O`, a reference
          // to O gets the kind SCALAR but keeps its name.
          auto [node, found] = d.Index.FirstNodeByNameBytes(name);
          if (!found) return out;
          dst->Kind = KindOfNode(node);
          dst->Name = std::string(name);
          return out;
        }
        case ast::TypeKindList:
        case ast::TypeKindNonNull:
          dst->Kind = rec.TypeKind == ast::TypeKindList ? TypeKind::LIST : TypeKind::NON_NULL;
          dst->OfType = std::make_unique<TypeRef>();
          // The new link lives on the heap and is owned by the one before it, so the pointer stays
          // valid as the chain grows.
          dst = dst->OfType.get();
          t = rec.OfType;
          break;
        default:
          return out;
      }
    }
  }

  // Scalar definitions and any node not named here, extensions included, come out as SCALAR.
  static TypeKind KindOfNode(Node node) {
    switch (node.Kind) {
      case ast::NodeKindObjectTypeDefinition:
        return TypeKind::OBJECT;
      case ast::NodeKindInterfaceTypeDefinition:
        return TypeKind::INTERFACE;
      case ast::NodeKindUnionTypeDefinition:
        return TypeKind::UNION;
      case ast::NodeKindEnumTypeDefinition:
        return TypeKind::ENUM;
      case ast::NodeKindInputObjectTypeDefinition:
        return TypeKind::INPUT_OBJECT;
      default:
        return TypeKind::SCALAR;
    }
  }

  // The first directive named "deprecated" marks the member deprecated; its
  // reason is its own "reason" argument, else the default of the "reason"
  // argument of the document's "deprecated" definition when that is a
  // non-empty string, else absent. A reason argument of another kind than
  // string, number or enum value gives an absent reason.
  void Deprecation(std::span<const int32_t> directives, bool& deprecated, std::optional<std::string>& reason) const {
    const Document& d = *definition_;
    // Later `@deprecated` directives are ignored, since the first one ends the function on either
    // path. With none, both outputs stay untouched.
    for (int32_t dir : directives) {
      if (d.DirectiveNameBytes(dir) != "deprecated") continue;
      deprecated = true;
      reason.reset();
      for (int32_t arg : d.DirectiveArgumentSet(dir)) {
        if (d.ArgumentNameBytes(arg) != "reason") continue;
        const ast::Value& v = d.ArgumentValue(arg);
        switch (v.Kind) {
          case ast::ValueKindString:
            reason = Decode(d.StringValues[v.Ref].Content, d.StringValueIsBlockString(v.Ref));
            break;
          case ast::ValueKindInteger:
          case ast::ValueKindFloat:
          case ast::ValueKindEnum:
            reason = std::string(d.ValueContentBytes(v));
            break;
          default:
            break;
        }
        // A written reason settles the matter even when its kind yields no text, so `reason: null`
        // does not fall back to the definition's default.
        return;
      }
      DefaultReason(reason);
      return;
    }
  }

  void DefaultReason(std::optional<std::string>& reason) const {
    const Document& d = *definition_;
    const int32_t arg = d.DirectiveArgumentInputValueDefinition("deprecated", "reason");
    // A negative index means that the document defines no such argument; the reason then stays
    // absent.
    if (arg < 0 || !d.InputValueDefinitionHasDefaultValue(arg)) return;
    const ast::Value& v = d.InputValueDefinitionDefaultValue(arg);
    if (v.Kind != ast::ValueKindString) return;
    std::string text = Decode(d.StringValues[v.Ref].Content, d.StringValueIsBlockString(v.Ref));
    // An empty default counts as no reason, whereas an empty reason written at the directive
    // itself is kept as "".
    if (!text.empty()) reason = std::move(text);
  }

  astvisitor::Walker* walker_;
  Document* definition_ = nullptr;
  Data* data_ = nullptr;
  // These three records are valid from construction on, and their Enter handlers replace them
  // before use.
  FullType current_type_ = NewFullType();
  Field current_field_ = NewField();
  Directive current_directive_ = NewDirective();
  // Maps an interface name to indexes into `ObjectTypeDefinitions`; the map below does the same
  // for `InterfaceTypeExtensions`.
  std::unordered_map<std::string_view, std::vector<int32_t>> implementers_;
  std::unordered_map<std::string_view, std::vector<int32_t>> interface_extensions_;
};

// The visitor takes the raw walker pointer, which works because `walker_` is declared, and so
// built, before `visitor_`. A new handler also needs its registration here, as overriding the
// method does not announce it to the walker.
Generator::Generator()
    : walker_(std::make_unique<astvisitor::Walker>(48)),
      visitor_(std::make_unique<IntrospectionVisitor>(walker_.get())) {
  astvisitor::Walker& w = *walker_;
  IntrospectionVisitor* v = visitor_.get();
  w.RegisterEnterDocumentVisitor(v);
  w.RegisterEnterDirectiveLocationVisitor(v);
  w.RegisterEnterInputValueDefinitionVisitor(v);
  w.RegisterEnterRootOperationTypeDefinitionVisitor(v);
  w.RegisterEnterScalarTypeDefinitionVisitor(v);
  w.RegisterEnterUnionMemberTypeVisitor(v);
  w.RegisterDirectiveDefinitionVisitor(v);
  w.RegisterEnumTypeDefinitionVisitor(v);
  w.RegisterFieldDefinitionVisitor(v);
  w.RegisterInputObjectTypeDefinitionVisitor(v);
  w.RegisterInterfaceTypeDefinitionVisitor(v);
  w.RegisterObjectTypeDefinitionVisitor(v);
  w.RegisterUnionTypeDefinitionVisitor(v);
  w.RegisterLeaveEnumValueDefinitionVisitor(v);
}

// Defined here because the header only forward-declares the visitor, and `unique_ptr` needs the
// complete type to delete it.
Generator::~Generator() = default;

void Generator::Generate(ast::Document* definition, operationreport::Report* report, Data* data) {
  // With a null `data` the walk still runs and fills this local, so errors reach the report all
  // the same.
  Data scratch;
  visitor_->Start(definition, data != nullptr ? data : &scratch);
  try {
    walker_->Walk(definition, nullptr, report);
  } catch (const std::exception& e) {
    // Only an allocation failure can end up here; the walk is abandoned.
    if (report != nullptr) report->AddInternalError(libs::pkgerrors::Errorf("generate: {}", e.what()));
  }
}

std::unique_ptr<Generator> NewGenerator() { return std::make_unique<Generator>(); }

void AddSkipAndInclude(Data& data) {
  Schema& schema = data.Schema;
  // The list may be absent in data built elsewhere; it must exist before the reference below is
  // taken.
  if (!schema.Directives) schema.Directives.emplace();
  std::vector<Directive>& directives = *schema.Directives;
  auto listed = [&directives](std::string_view name) {
    for (const Directive& d : directives) {
      if (d.Name == name) return true;
    }
    return false;
  };
  struct BuiltIn {
    std::string_view name;
    std::string_view description;
    std::string_view argument;
  };
  static constexpr BuiltIn kBuiltIns[] = {
      {"include", "Includes this field or fragment only when `if` is true.", "Included when true."},
      {"skip", "Leaves this field or fragment out when `if` is true.", "Skipped when true."},
  };
  // New entries are collected apart and inserted together, which keeps include ahead of skip;
  // inserting them singly at the front would swap them. With [tag, skip] given, only include is
  // collected and the result is [include, tag, skip].
  std::vector<Directive> added;
  for (const BuiltIn& b : kBuiltIns) {
    if (listed(b.name)) continue;
    Directive d = NewDirective();
    d.Name = std::string(b.name);
    d.Description = std::string(b.description);
    d.Locations->assign({"FIELD", "FRAGMENT_SPREAD", "INLINE_FRAGMENT"});
    InputValue condition;
    condition.Name = "if";
    condition.Description = std::string(b.argument);
    // Builds `Boolean!`: a NON_NULL link around the named scalar. The kind is fixed here, so the
    // document need not define Boolean.
    condition.Type = TypeRef::Wrap(TypeKind::NON_NULL, TypeRef(TypeKind::SCALAR, "Boolean"));
    d.Args->push_back(std::move(condition));
    added.push_back(std::move(d));
  }
  directives.insert(directives.begin(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
}

}  // namespace quorb::pkg::introspection
