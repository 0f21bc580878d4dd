#include "pkg/astprinter/printer.h"

#include "pkg/ast/printing.h"
#include "pkg/astvisitor/simple_walker_inl.h"

#include <algorithm>
#include <span>
#include <vector>

namespace quorb::pkg::astprinter {

using ast::Node;

namespace {


using ast::OperationKeyword;

bool IsInputObject(ast::NodeKind kind) {
  return kind == ast::NodeKindInputObjectTypeDefinition || kind == ast::NodeKindInputObjectTypeExtension;
}

// Parents whose input value definitions stand on lines of their own in
// multi-line mode and are separated by blanks in single-line mode.
bool ListsInputValuesOnLines(ast::NodeKind kind) {
  return IsInputObject(kind) || kind == ast::NodeKindDirectiveDefinition;
}

// Neighbour tests on the list that the walker is walking, so that `ref`
// stands in it. The document's neighbour operations answer for the first
// occurrence of a ref, which they find by a scan; done for every entry that
// makes printing quadratic in the length of a list. The answers below are
// the same: the first occurrence is at the front exactly when the front
// entry is the ref, and it has entries after it whenever the last entry is
// another ref; only a ref that is also the last entry needs the scan, once
// per list.
bool IsFirstEntry(std::span<const int32_t> list, int32_t ref) { return list.empty() || list.front() == ref; }

bool HasEntriesAfterFirst(std::span<const int32_t> list, int32_t ref) {
  if (list.empty()) return false;
  if (list.back() != ref) return true;
  return static_cast<size_t>(std::find(list.begin(), list.end(), ref) - list.begin()) + 1 < list.size();
}

// Whether the printed root definition ends where an opening brace would
// continue it: a type, interface, enum or input object (or extension)
// without members prints without braces, so a query in short form after it
// would read back as its body.
template <class Def>
bool NoFields(const Def& def) {
  return !def.HasFieldDefinitions || def.FieldsDefinition.Refs.empty();
}
bool NoInputFields(const ast::InputObjectTypeDefinition& def) {
  return !def.HasInputFieldsDefinition || def.InputFieldsDefinition.Refs.empty();
}
bool NoValues(const ast::EnumTypeDefinition& def) {
  return !def.HasEnumValuesDefinition || def.EnumValuesDefinition.Refs.empty();
}

bool EndsOpen(const ast::Document& d, Node node) {
  const auto ref = static_cast<size_t>(node.Ref);
  switch (node.Kind) {
    case ast::NodeKindObjectTypeDefinition:
      return NoFields(d.ObjectTypeDefinitions[ref]);
    case ast::NodeKindObjectTypeExtension:
      return NoFields(d.ObjectTypeExtensions[ref].ObjectTypeDefinition);
    case ast::NodeKindInterfaceTypeDefinition:
      return NoFields(d.InterfaceTypeDefinitions[ref]);
    case ast::NodeKindInterfaceTypeExtension:
      return NoFields(d.InterfaceTypeExtensions[ref].InterfaceTypeDefinition);
    case ast::NodeKindInputObjectTypeDefinition:
      return NoInputFields(d.InputObjectTypeDefinitions[ref]);
    case ast::NodeKindInputObjectTypeExtension:
      return NoInputFields(d.InputObjectTypeExtensions[ref].InputObjectTypeDefinition);
    case ast::NodeKindEnumTypeDefinition:
      return NoValues(d.EnumTypeDefinitions[ref]);
    case ast::NodeKindEnumTypeExtension:
      return NoValues(d.EnumTypeExtensions[ref].EnumTypeDefinition);
    default:
      return false;
  }
}

std::span<const int32_t> ArgumentRefs(const ast::Document& doc, Node owner) {
  if (owner.Kind == ast::NodeKindField) return doc.FieldArguments(owner.Ref);
  if (owner.Kind == ast::NodeKindDirective) return doc.DirectiveArgumentSet(owner.Ref);
  return {};
}

}  // namespace

// ---- Options and entry points --------------------------------------------------------

void WithSpace(Printer& printer) { printer.space_ = true; }
void WithSkipDescription(Printer& printer) { printer.skipDescription_ = true; }
Option WithIndent(std::string_view indent) {
  return [indent](Printer& printer) {
    printer.indent_.assign(indent);
    printer.has_indent_ = true;
  };
}

void TextBuffer::Clear() {
  len_ = 0;
  if (data_ == nullptr) Grow(1024);
}

void TextBuffer::Grow(size_t n) {
  size_t cap = cap_ == 0 ? 1024 : cap_;
  while (cap - len_ < n) cap *= 2;
  std::unique_ptr<char[]> data(new char[cap]);
  if (len_ > 0) std::memcpy(data.get(), data_.get(), len_);
  data_ = std::move(data);
  cap_ = cap;
}

Error Printer::PrintToBuffer(const ast::Document* document) {
  buf_.Clear();
  visitor_.indent_ = indent_;
  visitor_.has_indent_ = has_indent_;
  visitor_.skipDescription_ = skipDescription_;
  visitor_.space_ = space_;
  visitor_.err_ = Error();
  visitor_.openRootBefore_ = false;
  visitor_.document_ = document;
  visitor_.buf_ = &buf_;
  visitor_.out_ = &buf_;
  visitor_.SimpleWalker = &walker_;
  // The walker hands the document to visitors that may edit it; this one
  // only reads it. Walked with the visitor's own (final) type, so that the
  // walker calls its callbacks directly.
  if (Error err = walker_.WalkDocumentWith(&visitor_, const_cast<ast::Document*>(document))) return err;
  return std::move(visitor_.err_);
}

Error Printer::Print(const ast::Document* document, const ast::Document* /*definition*/, ast::Writer& out) {
  if (Error err = PrintToBuffer(document)) return err;
  return out.Write(buf_.View());
}

Error Print(const ast::Document* document, const ast::Document* definition, ast::Writer& out,
            std::initializer_list<Option> options) {
  Printer printer;
  for (const Option& option : options) option(printer);
  return printer.Print(document, definition, out);
}

std::pair<std::string, Error> PrintString(const ast::Document* document, const ast::Document* /*definition*/,
                                          std::initializer_list<Option> options) {
  Printer printer;
  for (const Option& option : options) option(printer);
  Error err = printer.PrintToBuffer(document);
  return {std::string(printer.buf_.View()), std::move(err)};
}

// ---- Write machinery ---------------------------------------------------------------

void printVisitor::must(Error err) {
  if (!err_) err_ = std::move(err);
}

[[gnu::always_inline]] inline void printVisitor::writeIndented(std::string_view bytes) {
  if (has_indent_) {
    for (int i = indentationDepth(); i > 0; --i) write(indent_);
  }
  write(bytes);
}

int printVisitor::indentationDepth() const {
  const astvisitor::NodeStack& ancestors = SimpleWalker->Ancestors;
  if (ancestors.empty()) return 0;
  const ast::NodeKind outer = ancestors.front().Kind;
  if (outer != ast::NodeKindOperationDefinition && outer != ast::NodeKindFragmentDefinition) return 2;
  int depth = 0;
  for (const Node& n : ancestors) {
    if (n.Kind == ast::NodeKindSelectionSet) depth += 2;
  }
  return depth;
}

Node printVisitor::parent() const {
  const astvisitor::NodeStack& ancestors = SimpleWalker->Ancestors;
  return ancestors.empty() ? ast::InvalidNode : ancestors.back();
}

void printVisitor::mustHaveSelections() {
  if (!err_) err_ = libs::pkgerrors::New(std::string(kErrEmptySelectionSet));
}

void printVisitor::writeRootSeparator(Node node) {
  openRootBefore_ = EndsOpen(*document_, node);
  if (document_->NodeIsLastRootNode(node)) return;
  if (multiline()) {
    write("\n\n");
  } else {
    write(' ');
  }
}

void printVisitor::writeFieldType(int field_definition) {
  write(':');
  write(' ');
  must(ast::PrintTypeWith(*document_, document_->FieldDefinitions[field_definition].Type, *buf_));
}

void printVisitor::writeDescription(const ast::Description& description, bool nested) {
  if (!description.IsDefined || skipDescription_) return;
  if (nested) {
    must(document_->PrintDescription(description, has_indent_ ? indent_ : std::string_view(), indentationDepth(),
                                     *out_));
  } else {
    must(document_->PrintDescription(description, std::string_view(), 0, *out_));
  }
}

void printVisitor::writeDefinitionHead(const ast::Description& description, bool break_after_description,
                                       std::string_view keyword, ast::ByteSliceReference name) {
  writeDescription(description, false);
  if (description.IsDefined && !skipDescription_ && break_after_description) write('\n');
  write(keyword);
  write(document_->Input.ByteSlice(name));
}

void printVisitor::writeNestedDescription(const ast::Description& description) {
  if (!description.IsDefined || skipDescription_) return;
  writeDescription(description, true);
  write('\n');
}

void printVisitor::openBlock() {
  write('{');
  if (multiline()) {
    write('\n');
  } else if (space_) {
    write(' ');
  }
}

void printVisitor::closeBlock() {
  if (multiline()) {
    write('\n');
  } else if (space_) {
    write(' ');
  }
  write('}');
}

void printVisitor::writeImplements(const ast::TypeList& interfaces) {
  const std::span<const int32_t> refs = document_->Refs.View(interfaces.Refs);
  if (refs.empty()) return;
  write("implements");
  write(' ');
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) write(" & ");
    must(ast::PrintTypeWith(*document_, refs[i], *buf_));
  }
  write(' ');
}

void printVisitor::writeUnwalkedDirectives(const ast::DirectiveList& directives, bool blank_before) {
  for (const int32_t directive : document_->Refs.View(directives.Refs)) {
    if (blank_before) write(' ');
    must(document_->PrintDirective(directive, *out_));
    if (!blank_before) write(' ');
  }
}

// ---- Document ----------------------------------------------------------------------

void printVisitor::EnterDocument(ast::Document*, ast::Document*) {}
void printVisitor::LeaveDocument(ast::Document*, ast::Document*) {}

// ---- Executable nodes --------------------------------------------------------------

void printVisitor::EnterOperationDefinition(int ref) {
  const ast::OperationDefinition& op = document_->OperationDefinitions[ref];
  const std::string_view name = document_->Input.ByteSlice(op.Name);
  switch (op.OperationType) {
    case ast::OperationTypeQuery:
      // The short form, unless the definition before would take its braces.
      if (!name.empty() || op.HasVariableDefinitions || op.HasDirectives || openRootBefore_) write("query");
      break;
    case ast::OperationTypeMutation:
    case ast::OperationTypeSubscription:
      write(OperationKeyword(op.OperationType));
      break;
    default:
      break;
  }
  if (!name.empty()) {
    write(' ');
    write(name);
    if (!op.HasVariableDefinitions) write(' ');
  }
}

void printVisitor::LeaveOperationDefinition(int ref) {
  if (!document_->OperationDefinitions[ref].HasSelections) {
    write("{}");
    mustHaveSelections();
  }
  writeRootSeparator(Node{ast::NodeKindOperationDefinition, ref});
}

std::span<const int32_t> printVisitor::operationVariables(size_t from_end) const {
  const astvisitor::NodeStack& ancestors = SimpleWalker->Ancestors;
  if (ancestors.size() < from_end) return {};
  const Node operation = ancestors[ancestors.size() - from_end];
  if (operation.Kind != ast::NodeKindOperationDefinition) return {};
  return document_->Refs.View(document_->OperationDefinitions[operation.Ref].VariableDefinitions.Refs);
}

void printVisitor::EnterVariableDefinition(int ref) {
  const ast::VariableDefinition& def = document_->VariableDefinitions[ref];
  if (IsFirstEntry(operationVariables(1), ref)) write('(');
  must(ast::PrintValueWith(*document_, def.VariableValue, *buf_));
  write(':');
  write(' ');
  must(ast::PrintTypeWith(*document_, def.Type, *buf_));
  if (def.DefaultValue.IsDefined) {
    write(" = ");
    must(ast::PrintValueWith(*document_, def.DefaultValue.Value, *buf_));
  }
  if (def.HasDirectives) write(' ');
}

void printVisitor::LeaveVariableDefinition(int ref) {
  if (HasEntriesAfterFirst(operationVariables(1), ref)) {
    write(", ");
    return;
  }
  write(')');
  if (space_ && !multiline()) write(' ');
}

void printVisitor::EnterDirective(int ref) {
  const Node owner = parent();
  if (document_->DirectiveIsFirst(ref, owner)) {
    switch (owner.Kind) {
      case ast::NodeKindEnumValueDefinition:
      case ast::NodeKindInputValueDefinition:
        write(' ');
        break;
      case ast::NodeKindFieldDefinition:
        writeFieldType(owner.Ref);
        write(' ');
        break;
      default:
        break;
    }
  }
  write('@');
  write(document_->DirectiveNameBytes(ref));
}

void printVisitor::LeaveDirective(int ref) {
  const Node owner = parent();
  if (!document_->DirectiveIsLast(ref, owner)) {
    write(' ');
    return;
  }
  const bool more_selections = !SimpleWalker->SelectionsAfter.empty();
  switch (owner.Kind) {
    case ast::NodeKindField:
      if (document_->Fields[owner.Ref].HasSelections) {
        write(' ');
      } else if (more_selections) {
        write(multiline() ? '\n' : ' ');
      }
      return;
    case ast::NodeKindInlineFragment:
      if (more_selections) write(' ');
      return;
    case ast::NodeKindVariableDefinition:
      if (!HasEntriesAfterFirst(operationVariables(2), owner.Ref)) write(' ');
      return;
    case ast::NodeKindFieldDefinition:
    case ast::NodeKindInputValueDefinition:
    case ast::NodeKindEnumValueDefinition:
    case ast::NodeKindUnionTypeDefinition:
    case ast::NodeKindUnionTypeExtension:
    case ast::NodeKindEnumTypeDefinition:
    case ast::NodeKindEnumTypeExtension:
    case ast::NodeKindScalarTypeDefinition:
    case ast::NodeKindScalarTypeExtension:
      return;
    default:
      write(' ');
      return;
  }
}

void printVisitor::EnterSelectionSet(int ref) {
  if (document_->SelectionSets[ref].SelectionRefs.empty()) mustHaveSelections();
  write('{');
  if (multiline()) {
    write('\n');
  } else if (space_ && !document_->SelectionSets[ref].SelectionRefs.empty()) {
    write(' ');
  }
}

void printVisitor::LeaveSelectionSet(int ref) {
  if (multiline()) {
    write('\n');
  } else if (space_ && !document_->SelectionSets[ref].SelectionRefs.empty()) {
    write(' ');
  }
  writeIndented("}");
}

void printVisitor::EnterField(int ref) {
  const ast::Field& field = document_->Fields[ref];
  if (field.Alias.IsDefined) {
    writeIndented(document_->Input.ByteSlice(field.Alias.Name));
    write(':');
    write(' ');
    write(document_->Input.ByteSlice(field.Name));
  } else {
    writeIndented(document_->Input.ByteSlice(field.Name));
  }
  if (!field.HasArguments && (field.HasSelections || field.HasDirectives)) write(' ');
}

void printVisitor::LeaveField(int ref) {
  // A field with directives got its separator from its last directive.
  if (document_->Fields[ref].HasDirectives) return;
  if (!SimpleWalker->SelectionsAfter.empty()) write(multiline() ? '\n' : ' ');
}

void printVisitor::EnterArgument(int ref) {
  write(IsFirstEntry(ArgumentRefs(*document_, parent()), ref) ? "(" : ", ");
  write(document_->ArgumentNameBytes(ref));
  write(':');
  write(' ');
  must(ast::PrintValueWith(*document_, document_->Arguments[ref].Value, *buf_));
}

void printVisitor::LeaveArgument(int ref) {
  const Node owner = parent();
  if (HasEntriesAfterFirst(ArgumentRefs(*document_, owner), ref)) return;
  write(')');
  if (space_ && !multiline() && owner.Kind == ast::NodeKindField && document_->Fields[owner.Ref].HasSelections) {
    write(' ');
  }
}

void printVisitor::EnterFragmentSpread(int ref) {
  writeIndented("...");
  write(document_->FragmentSpreadNameBytes(ref));
  writeUnwalkedDirectives(document_->FragmentSpreads[ref].Directives, true);
}

void printVisitor::LeaveFragmentSpread(int ref) {
  const Node owner = parent();
  if (owner.Kind == ast::NodeKindSelectionSet && selectionsFollow(ast::SelectionKindFragmentSpread, ref, owner)) {
    write(multiline() ? '\n' : ' ');
  }
}

// Whether selections follow the first occurrence of this selection in the
// set. Selections follow the one being walked when the walker's view after
// it is not empty, and then they follow its first occurrence too; only the
// last selection of a set needs the document's scan.
bool printVisitor::selectionsFollow(ast::SelectionKind kind, int ref, Node set) const {
  return !SimpleWalker->SelectionsAfter.empty() || document_->SelectionsAfter(kind, ref, set);
}

void printVisitor::EnterInlineFragment(int ref) {
  writeIndented("...");
  if (document_->InlineFragmentHasTypeCondition(ref)) {
    write(" on ");
    write(document_->InlineFragmentTypeConditionName(ref));
    write(' ');
  } else if (document_->InlineFragments[ref].HasDirectives) {
    write(' ');
  }
}

void printVisitor::LeaveInlineFragment(int ref) {
  const Node owner = parent();
  if (owner.Kind == ast::NodeKindSelectionSet && selectionsFollow(ast::SelectionKindInlineFragment, ref, owner)) {
    write(multiline() ? '\n' : ' ');
  }
}

void printVisitor::EnterFragmentDefinition(int ref) {
  write("fragment ");
  write(document_->FragmentDefinitionNameBytes(ref));
  write(" on ");
  write(document_->FragmentDefinitionTypeName(ref));
  write(' ');
  writeUnwalkedDirectives(document_->FragmentDefinitions[ref].Directives, false);
}

void printVisitor::LeaveFragmentDefinition(int ref) {
  if (!document_->FragmentDefinitions[ref].HasSelections) {
    write("{}");
    mustHaveSelections();
  }
  writeRootSeparator(Node{ast::NodeKindFragmentDefinition, ref});
}

// ---- Type-system nodes -------------------------------------------------------------

void printVisitor::EnterSchemaDefinition(int) { write("schema "); }

void printVisitor::leaveSchema(const ast::SchemaDefinition& schema, Node node) {
  if (schema.RootOperationTypeDefinitions.Refs.empty()) {
    write("{}");  // no root operation type opened the braces
  } else {
    closeBlock();
  }
  writeRootSeparator(node);
}

void printVisitor::LeaveSchemaDefinition(int ref) {
  leaveSchema(document_->SchemaDefinitions[ref], Node{ast::NodeKindSchemaDefinition, ref});
}

void printVisitor::EnterSchemaExtension(int) { write("extend schema "); }

void printVisitor::LeaveSchemaExtension(int ref) {
  leaveSchema(document_->SchemaExtensions[ref].SchemaDefinition, Node{ast::NodeKindSchemaExtension, ref});
}

void printVisitor::EnterRootOperationTypeDefinition(int ref) {
  if (document_->RootOperationTypeDefinitionIsFirstInSchemaDefinition(ref, parent())) openBlock();
  const ast::RootOperationTypeDefinition& def = document_->RootOperationTypeDefinitions[ref];
  writeIndented(OperationKeyword(def.OperationType));
  write(':');
  write(' ');
  write(document_->Input.ByteSlice(def.NamedType.Name));
}

void printVisitor::LeaveRootOperationTypeDefinition(int ref) {
  if (!document_->RootOperationTypeDefinitionIsLastInSchemaDefinition(ref, parent())) {
    write(multiline() ? '\n' : ' ');
  }
}

// Object and interface types and their extensions: keyword, name and the
// interfaces implemented; the arguments of their fields stand in parentheses.
void printVisitor::enterImplementingType(std::string_view keyword, const ast::Description& description,
                                         ast::ByteSliceReference name, const ast::TypeList& interfaces) {
  writeDefinitionHead(description, true, keyword, name);
  write(' ');
  writeImplements(interfaces);
  inputValueDefinitionOpener_ = "(";
  inputValueDefinitionCloser_ = ")";
}

void printVisitor::EnterObjectTypeDefinition(int ref) {
  const ast::ObjectTypeDefinition& def = document_->ObjectTypeDefinitions[ref];
  enterImplementingType("type ", def.Description, def.Name, def.ImplementsInterfaces);
}

void printVisitor::LeaveObjectTypeDefinition(int ref) {
  writeRootSeparator(Node{ast::NodeKindObjectTypeDefinition, ref});
}

void printVisitor::EnterObjectTypeExtension(int ref) {
  const ast::ObjectTypeDefinition& def = document_->ObjectTypeExtensions[ref].ObjectTypeDefinition;
  enterImplementingType("extend type ", def.Description, def.Name, def.ImplementsInterfaces);
}

void printVisitor::LeaveObjectTypeExtension(int ref) {
  writeRootSeparator(Node{ast::NodeKindObjectTypeExtension, ref});
}

void printVisitor::EnterInterfaceTypeDefinition(int ref) {
  const ast::InterfaceTypeDefinition& def = document_->InterfaceTypeDefinitions[ref];
  enterImplementingType("interface ", def.Description, def.Name, def.ImplementsInterfaces);
}

void printVisitor::LeaveInterfaceTypeDefinition(int ref) {
  writeRootSeparator(Node{ast::NodeKindInterfaceTypeDefinition, ref});
}

void printVisitor::EnterInterfaceTypeExtension(int ref) {
  const ast::InterfaceTypeDefinition& def = document_->InterfaceTypeExtensions[ref].InterfaceTypeDefinition;
  enterImplementingType("extend interface ", def.Description, def.Name, def.ImplementsInterfaces);
}

void printVisitor::LeaveInterfaceTypeExtension(int ref) {
  writeRootSeparator(Node{ast::NodeKindInterfaceTypeExtension, ref});
}

// Scalars, unions and enums: keyword and name, a blank before directives.
template <class Definition>
void printVisitor::enterNamedType(std::string_view keyword, const Definition& def) {
  writeDefinitionHead(def.Description, true, keyword, def.Name);
  if (def.HasDirectives) write(' ');
}

#define QUORB_ASTPRINTER_NAMED(Kind, keyword, record)                          \
  void printVisitor::Enter##Kind(int ref) { enterNamedType(keyword, record); } \
  void printVisitor::Leave##Kind(int ref) { writeRootSeparator(Node{ast::NodeKind##Kind, ref}); }

QUORB_ASTPRINTER_NAMED(ScalarTypeDefinition, "scalar ", document_->ScalarTypeDefinitions[ref])
QUORB_ASTPRINTER_NAMED(ScalarTypeExtension, "extend scalar ",
                       document_->ScalarTypeExtensions[ref].ScalarTypeDefinition)
QUORB_ASTPRINTER_NAMED(UnionTypeDefinition, "union ", document_->UnionTypeDefinitions[ref])
QUORB_ASTPRINTER_NAMED(UnionTypeExtension, "extend union ", document_->UnionTypeExtensions[ref].UnionTypeDefinition)
QUORB_ASTPRINTER_NAMED(EnumTypeDefinition, "enum ", document_->EnumTypeDefinitions[ref])
QUORB_ASTPRINTER_NAMED(EnumTypeExtension, "extend enum ", document_->EnumTypeExtensions[ref].EnumTypeDefinition)
#undef QUORB_ASTPRINTER_NAMED

// Input objects: the description is followed by a line break only in
// multi-line mode; their fields stand in braces.
void printVisitor::enterInputObject(std::string_view keyword, const ast::InputObjectTypeDefinition& def) {
  writeDefinitionHead(def.Description, multiline(), keyword, def.Name);
  write(' ');
  inputValueDefinitionOpener_ = "{";
  inputValueDefinitionCloser_ = "}";
}

void printVisitor::EnterInputObjectTypeDefinition(int ref) {
  enterInputObject("input ", document_->InputObjectTypeDefinitions[ref]);
}

void printVisitor::LeaveInputObjectTypeDefinition(int ref) {
  writeRootSeparator(Node{ast::NodeKindInputObjectTypeDefinition, ref});
}

void printVisitor::EnterInputObjectTypeExtension(int ref) {
  enterInputObject("extend input ", document_->InputObjectTypeExtensions[ref].InputObjectTypeDefinition);
}

void printVisitor::LeaveInputObjectTypeExtension(int ref) {
  writeRootSeparator(Node{ast::NodeKindInputObjectTypeExtension, ref});
}

void printVisitor::EnterFieldDefinition(int ref) {
  if (document_->FieldDefinitionIsFirst(ref, parent())) openBlock();
  const ast::FieldDefinition& def = document_->FieldDefinitions[ref];
  writeNestedDescription(def.Description);
  writeIndented(document_->Input.ByteSlice(def.Name));
}

void printVisitor::LeaveFieldDefinition(int ref) {
  if (!document_->FieldDefinitions[ref].HasDirectives) writeFieldType(ref);
  if (document_->FieldDefinitionIsLast(ref, parent())) {
    closeBlock();
    return;
  }
  write(multiline() ? '\n' : ' ');
}

void printVisitor::EnterInputValueDefinition(int ref) {
  const Node owner = parent();
  const bool on_lines = ListsInputValuesOnLines(owner.Kind);
  if (document_->InputValueDefinitionIsFirst(ref, owner)) write(inputValueDefinitionOpener_);
  if (multiline() && on_lines) write('\n');
  const ast::InputValueDefinition& def = document_->InputValueDefinitions[ref];
  writeNestedDescription(def.Description);
  if (on_lines) {
    writeIndented(document_->Input.ByteSlice(def.Name));
  } else {
    write(document_->Input.ByteSlice(def.Name));
  }
  write(':');
  write(' ');
  must(ast::PrintTypeWith(*document_, def.Type, *buf_));
  if (def.DefaultValue.IsDefined) {
    write(" = ");
    must(ast::PrintValueWith(*document_, def.DefaultValue.Value, *buf_));
  }
}

void printVisitor::LeaveInputValueDefinition(int ref) {
  const Node owner = parent();
  if (document_->InputValueDefinitionIsLast(ref, owner)) {
    if (multiline() && ListsInputValuesOnLines(owner.Kind)) write('\n');
    write(inputValueDefinitionCloser_);
  } else if (owner.Kind == ast::NodeKindFieldDefinition) {
    write(", ");
  } else if (!multiline()) {
    write(' ');
  }
}

void printVisitor::EnterUnionMemberType(int ref) {
  const Node owner = parent();
  if (document_->UnionMemberTypeIsFirst(ref, owner)) write(" = ");
  write(document_->TypeNameBytes(ref));
  if (!document_->UnionMemberTypeIsLast(ref, owner)) write(" | ");
}

void printVisitor::LeaveUnionMemberType(int) {}

void printVisitor::EnterEnumValueDefinition(int ref) {
  if (document_->EnumValueDefinitionIsFirst(ref, parent())) {
    write(" {");
    if (multiline()) write('\n');
  }
  const ast::EnumValueDefinition& def = document_->EnumValueDefinitions[ref];
  writeNestedDescription(def.Description);
  writeIndented(document_->Input.ByteSlice(def.EnumValue));
}

void printVisitor::LeaveEnumValueDefinition(int ref) {
  if (document_->EnumValueDefinitionIsLast(ref, parent())) {
    closeBlock();
    return;
  }
  write(multiline() ? '\n' : ' ');
}

void printVisitor::EnterDirectiveDefinition(int ref) {
  const ast::DirectiveDefinition& def = document_->DirectiveDefinitions[ref];
  writeDefinitionHead(def.Description, true, "directive @", def.Name);
  isFirstDirectiveLocation_ = true;
  isRepeatable_ = def.Repeatable.IsRepeatable;
  inputValueDefinitionOpener_ = "(";
  inputValueDefinitionCloser_ = ")";
}

void printVisitor::LeaveDirectiveDefinition(int ref) {
  // A definition without locations still keeps its keyword.
  if (isFirstDirectiveLocation_ && isRepeatable_) write(" repeatable");
  writeRootSeparator(Node{ast::NodeKindDirectiveDefinition, ref});
}

void printVisitor::EnterDirectiveLocation(ast::DirectiveLocation location) {
  if (isFirstDirectiveLocation_) {
    if (isRepeatable_) write(" repeatable");
    write(" on ");
    isFirstDirectiveLocation_ = false;
  } else {
    write(" | ");
  }
  write(ast::LiteralString(location));
}

void printVisitor::LeaveDirectiveLocation(ast::DirectiveLocation) {}

}  // namespace quorb::pkg::astprinter
