#include "pkg/astprinter/printer.h"

#include <algorithm>
#include <span>

#include "pkg/ast/printing.h"
#include "pkg/astvisitor/walker.h"

namespace quorb::pkg::astprinter {

using ast::Node;

namespace {

// The depth at which a selection set stops the print, in the walkers' units.
constexpr int kMaxDepth = astvisitor::kMaxWalkDepth;

// Where a list's entry stands is told by its ref, as the document's
// neighbour operations tell it, so that a list that holds one ref twice
// (rewrites can make one) prints as it always has: an entry is "first" when
// it is the ref at the front, "last" when it is the ref at the back.
//
// Whether entries follow the first occurrence of `ref`, which `list` holds:
// they do whenever the last entry is another ref; only a ref that is also
// the last entry needs the scan, once per list.
[[gnu::noinline]] bool FirstOccurrenceIsNotLast(std::span<const int32_t> list, int32_t ref) {
  return static_cast<size_t>(std::find(list.begin(), list.end(), ref) - list.begin()) + 1 < list.size();
}
[[gnu::always_inline]] inline bool HasEntriesAfterFirst(std::span<const int32_t> list, int32_t ref) {
  return list.back() != ref || (list.size() > 1 && FirstOccurrenceIsNotLast(list, ref));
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

// What a directive list writes after its last directive.
enum class After : uint8_t { kNothing, kBlank, kLineOrBlank };

// The print of one document into the printer's buffer, in multi-line mode
// or not, with blanks or not (they do not apply in multi-line mode).
template <bool kMultiline, bool kSpace>
class DocumentPrint {
 public:
  DocumentPrint(const ast::Document& d, TextBuffer& out, std::string_view indent, bool skip_description)
      : d_(d), out_(out), indent_(indent), skip_description_(skip_description) {}

  Error Run() {
    last_root_ = ast::InvalidNode;
    for (auto it = d_.RootNodes.rbegin(); it != d_.RootNodes.rend(); ++it) {
      if (it->Kind != ast::NodeKindUnknown) {
        last_root_ = *it;
        break;
      }
    }
    for (size_t i = 0; i < d_.RootNodes.size(); ++i) {
      if (!root(d_.RootNodes[i])) break;
    }
    return std::move(err_);
  }

 private:
  // ---- Output ----------------------------------------------------------------------

  [[gnu::always_inline]] void write(std::string_view bytes) { out_.Append(bytes); }
  [[gnu::always_inline]] void write(char c) { out_.Append(c); }
  // A line break in multi-line mode, a blank otherwise.
  [[gnu::always_inline]] void lineOrBlank() { write(kMultiline ? '\n' : ' '); }
  // `units` indentation units in multi-line mode, nothing otherwise.
  [[gnu::always_inline]] void indent(int units) {
    if (kMultiline) {
      for (int i = 0; i < units; ++i) write(indent_);
    }
  }
  void after(After what) {
    switch (what) {
      case After::kNothing:
        break;
      case After::kBlank:
        write(' ');
        break;
      case After::kLineOrBlank:
        lineOrBlank();
        break;
    }
  }
  void value(const ast::Value& v) { ast::AppendValue(d_, v, out_); }
  void type(int32_t ref) { ast::AppendType(d_, ref, out_); }
  std::string_view bytes(ast::ByteSliceReference ref) const { return d_.Input.ByteSlice(ref); }
  std::span<const int32_t> view(const ast::RefList& list) const { return d_.Refs.View(list); }

  void emptySelectionSet() {
    if (!err_) err_ = libs::pkgerrors::New(std::string(kErrEmptySelectionSet));
  }

  // ---- Root definitions ------------------------------------------------------------

  // False when the print stopped.
  bool root(Node node) {
    const int32_t ref = node.Ref;
    bool ends_open = false;
    switch (node.Kind) {
      case ast::NodeKindOperationDefinition:
        if (!operation(ref)) return false;
        break;
      case ast::NodeKindFragmentDefinition:
        if (!fragmentDefinition(ref)) return false;
        break;
      case ast::NodeKindSchemaDefinition:
        schema("schema ", d_.SchemaDefinitions[ref]);
        break;
      case ast::NodeKindSchemaExtension:
        schema("extend schema ", d_.SchemaExtensions[ref].SchemaDefinition);
        break;
      case ast::NodeKindObjectTypeDefinition:
        fieldsType("type ", d_.ObjectTypeDefinitions[ref]);
        ends_open = NoFields(d_.ObjectTypeDefinitions[ref]);
        break;
      case ast::NodeKindObjectTypeExtension:
        fieldsType("extend type ", d_.ObjectTypeExtensions[ref].ObjectTypeDefinition);
        ends_open = NoFields(d_.ObjectTypeExtensions[ref].ObjectTypeDefinition);
        break;
      case ast::NodeKindInterfaceTypeDefinition:
        fieldsType("interface ", d_.InterfaceTypeDefinitions[ref]);
        ends_open = NoFields(d_.InterfaceTypeDefinitions[ref]);
        break;
      case ast::NodeKindInterfaceTypeExtension:
        fieldsType("extend interface ", d_.InterfaceTypeExtensions[ref].InterfaceTypeDefinition);
        ends_open = NoFields(d_.InterfaceTypeExtensions[ref].InterfaceTypeDefinition);
        break;
      case ast::NodeKindScalarTypeDefinition:
        scalar("scalar ", d_.ScalarTypeDefinitions[ref]);
        break;
      case ast::NodeKindScalarTypeExtension:
        scalar("extend scalar ", d_.ScalarTypeExtensions[ref].ScalarTypeDefinition);
        break;
      case ast::NodeKindUnionTypeDefinition:
        unionType("union ", d_.UnionTypeDefinitions[ref]);
        break;
      case ast::NodeKindUnionTypeExtension:
        unionType("extend union ", d_.UnionTypeExtensions[ref].UnionTypeDefinition);
        break;
      case ast::NodeKindEnumTypeDefinition:
        enumType("enum ", d_.EnumTypeDefinitions[ref]);
        ends_open = NoValues(d_.EnumTypeDefinitions[ref]);
        break;
      case ast::NodeKindEnumTypeExtension:
        enumType("extend enum ", d_.EnumTypeExtensions[ref].EnumTypeDefinition);
        ends_open = NoValues(d_.EnumTypeExtensions[ref].EnumTypeDefinition);
        break;
      case ast::NodeKindInputObjectTypeDefinition:
        inputObject("input ", d_.InputObjectTypeDefinitions[ref]);
        ends_open = NoInputFields(d_.InputObjectTypeDefinitions[ref]);
        break;
      case ast::NodeKindInputObjectTypeExtension:
        inputObject("extend input ", d_.InputObjectTypeExtensions[ref].InputObjectTypeDefinition);
        ends_open = NoInputFields(d_.InputObjectTypeExtensions[ref].InputObjectTypeDefinition);
        break;
      case ast::NodeKindDirectiveDefinition:
        directiveDefinition(d_.DirectiveDefinitions[ref]);
        break;
      default:
        return true;  // not printed (a removed definition among them)
    }
    // After a root definition: nothing after the last one, else a blank
    // (two line breaks in multi-line mode).
    open_root_before_ = ends_open;
    if (node == last_root_) return true;
    if (kMultiline) {
      write("\n\n");
    } else {
      write(' ');
    }
    return true;
  }

  // ---- Executable definitions ------------------------------------------------------

  bool operation(int32_t ref) {
    const ast::OperationDefinition& op = d_.OperationDefinitions[ref];
    const std::string_view name = bytes(op.Name);
    switch (op.OperationType) {
      case ast::OperationTypeQuery:
        // The short form, unless the definition before would take its braces.
        if (!name.empty() || op.HasVariableDefinitions || op.HasDirectives || open_root_before_) write("query");
        break;
      case ast::OperationTypeMutation:
      case ast::OperationTypeSubscription:
        write(ast::OperationKeyword(op.OperationType));
        break;
      default:
        break;
    }
    if (!name.empty()) {
      write(' ');
      write(name);
      if (!op.HasVariableDefinitions) write(' ');
    }
    if (op.HasVariableDefinitions) variableDefinitions(view(op.VariableDefinitions.Refs));
    if (op.HasDirectives) directives(view(op.Directives.Refs), [] {}, After::kBlank);
    if (op.HasSelections) return selectionSet(op.SelectionSet, 1);
    write("{}");
    emptySelectionSet();
    return true;
  }

  void variableDefinitions(std::span<const int32_t> list) {
    for (const int32_t ref : list) {
      const ast::VariableDefinition& def = d_.VariableDefinitions[ref];
      if (list.front() == ref) write('(');
      value(def.VariableValue);
      write(": ");
      type(def.Type);
      if (def.DefaultValue.IsDefined) {
        write(" = ");
        value(def.DefaultValue.Value);
      }
      const bool more = HasEntriesAfterFirst(list, ref);
      if (def.HasDirectives) {
        write(' ');
        directives(view(d_.VariableDefinitionDirectiveRefs(def)), [] {}, more ? After::kNothing : After::kBlank);
      }
      if (more) {
        write(", ");
      } else {
        write(')');
        if (kSpace && !kMultiline) write(' ');
      }
    }
  }

  bool fragmentDefinition(int32_t ref) {
    const ast::FragmentDefinition& def = d_.FragmentDefinitions[ref];
    write("fragment ");
    write(bytes(def.Name));
    write(" on ");
    write(d_.FragmentDefinitionTypeName(ref));
    write(' ');
    for (const int32_t directive : view(def.Directives.Refs)) {
      (void)d_.PrintDirective(directive, out_);
      write(' ');
    }
    if (def.HasSelections) return selectionSet(def.SelectionSet, 1);
    write("{}");
    emptySelectionSet();
    return true;
  }

  // The set at `depth`: the number of nodes that enclose it, counted as the
  // walkers count them, which also gives the indentation of its selections
  // (depth + 1 units) and of its closing brace (depth - 1). False when the
  // print stopped.
  //
  // The functions below run for every selection. They read the document and
  // the buffer through locals and read what they need of a record before
  // they write: a store of text bytes may alias any memory, so what they
  // read from members or records after one would be read again.
  bool selectionSet(int32_t set, int depth) {
    if (depth >= kMaxDepth) [[unlikely]] {
      err_ = libs::pkgerrors::Errorf("nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    const ast::Document& d = d_;
    TextBuffer& out = out_;
    const std::span<const int32_t> list = d.Refs.View(d.SelectionSets[set].SelectionRefs);
    const ast::Selection* const selections = d.Selections.data();
    if (list.empty()) emptySelectionSet();
    if (kMultiline) {
      out.Append("{\n");
    } else if (kSpace && !list.empty()) {
      out.Append("{ ");
    } else {
      out.Append('{');
    }
    for (size_t i = 0; i < list.size(); ++i) {
      const ast::Selection selection = selections[list[i]];
      switch (selection.Kind) {
        case ast::SelectionKindField:
          if (!field(selection.Ref, depth, i + 1 < list.size())) return false;
          break;
        case ast::SelectionKindFragmentSpread:
          fragmentSpread(selection.Ref, depth, list, i);
          break;
        case ast::SelectionKindInlineFragment:
          if (!inlineFragment(selection.Ref, depth, list, i)) return false;
          break;
        default:
          break;  // passed over
      }
    }
    if (kMultiline) {
      out.Append('\n');
      indent(depth - 1);
      out.Append('}');
    } else if (kSpace && !list.empty()) {
      out.Append(" }");
    } else {
      out.Append('}');
    }
    return true;
  }

  // Whether selections follow the first occurrence of the selection at `i`:
  // they do when it is not the last; the last one needs a scan for an
  // earlier occurrence.
  bool selectionsFollow(std::span<const int32_t> list, size_t i, ast::SelectionKind kind, int32_t ref) const {
    if (i + 1 < list.size()) return true;
    for (size_t j = 0; j < i; ++j) {
      const ast::Selection& s = d_.Selections[list[j]];
      if (s.Kind == kind && s.Ref == ref) return true;
    }
    return false;
  }

  bool field(int32_t ref, int set_depth, bool more_selections) {
    const ast::Document& d = d_;
    TextBuffer& out = out_;
    const ast::Field& record = d.Fields[ref];
    const bool has_alias = record.Alias.IsDefined;
    const ast::ByteSliceReference alias = record.Alias.Name;
    const ast::ByteSliceReference name = record.Name;
    const bool has_arguments = record.HasArguments;
    const bool has_directives = record.HasDirectives;
    const ast::RefList arguments_list = d.FieldArgumentRefs(record);
    const ast::RefList directive_list = d.FieldDirectiveRefs(record);
    const bool has_selections = record.HasSelections;
    const int32_t selection_set = record.SelectionSet;
    indent(set_depth + 1);
    if (has_alias) {
      out.Append(d.Input.ByteSlice(alias));
      out.Append(": ");
    }
    out.Append(d.Input.ByteSlice(name));
    if (!has_arguments && (has_selections || has_directives)) out.Append(' ');
    if (!arguments_list.empty()) arguments(d.Refs.View(arguments_list), kSpace && !kMultiline && has_selections);
    if (has_directives) {
      const After last = has_selections ? After::kBlank : (more_selections ? After::kLineOrBlank : After::kNothing);
      directives(d.Refs.View(directive_list), [] {}, last);
    }
    if (has_selections && !selectionSet(selection_set, set_depth + 2)) return false;
    // A field with directives got its separator from its last directive.
    if (!has_directives && more_selections) out.Append(kMultiline ? '\n' : ' ');
    return true;
  }

  void fragmentSpread(int32_t ref, int set_depth, std::span<const int32_t> list, size_t i) {
    const ast::FragmentSpread& spread = d_.FragmentSpreads[ref];
    indent(set_depth + 1);
    write("...");
    write(bytes(spread.FragmentName));
    for (const int32_t directive : view(spread.Directives.Refs)) {
      write(' ');
      (void)d_.PrintDirective(directive, out_);
    }
    if (selectionsFollow(list, i, ast::SelectionKindFragmentSpread, ref)) lineOrBlank();
  }

  bool inlineFragment(int32_t ref, int set_depth, std::span<const int32_t> list, size_t i) {
    const ast::InlineFragment& fragment = d_.InlineFragments[ref];
    indent(set_depth + 1);
    write("...");
    if (d_.InlineFragmentHasTypeCondition(ref)) {
      write(" on ");
      write(d_.InlineFragmentTypeConditionName(ref));
      write(' ');
    } else if (fragment.HasDirectives) {
      write(' ');
    }
    if (fragment.HasDirectives) {
      directives(view(fragment.Directives.Refs), [] {}, i + 1 < list.size() ? After::kBlank : After::kNothing);
    }
    if (fragment.HasSelections && !selectionSet(fragment.SelectionSet, set_depth + 2)) return false;
    if (selectionsFollow(list, i, ast::SelectionKindInlineFragment, ref)) lineOrBlank();
    return true;
  }

  // "(a: 1, b: 2)"; `blank` adds a blank after the closing parenthesis.
  void arguments(std::span<const int32_t> list, bool blank) {
    const ast::Document& d = d_;
    TextBuffer& out = out_;
    const ast::Argument* const arguments = d.Arguments.data();
    for (const int32_t ref : list) {
      const ast::ByteSliceReference name = arguments[ref].Name;
      const ast::Value& value = arguments[ref].Value;
      out.Append(list.front() == ref ? std::string_view("(") : std::string_view(", "));
      out.Append(d.Input.ByteSlice(name));
      out.Append(": ");
      ast::AppendValue(d, value, out);
      if (!HasEntriesAfterFirst(list, ref)) {
        out.Append(')');
        if (blank) out.Append(' ');
      }
    }
  }

  // Directives separated by blanks; `before` writes what stands before the
  // first, `last` what follows the last.
  template <class Before>
  void directives(std::span<const int32_t> list, Before before, After last) {
    const ast::Document& d = d_;
    TextBuffer& out = out_;
    for (const int32_t ref : list) {
      const ast::Directive& record = d.Directives[ref];
      const ast::ByteSliceReference name = record.Name;
      const bool has_arguments = record.HasArguments;
      const ast::RefList arguments_list = d.DirectiveArgumentRefs(record);
      if (list.front() == ref) before();
      out.Append('@');
      out.Append(d.Input.ByteSlice(name));
      if (has_arguments) arguments(d.Refs.View(arguments_list), false);
      if (list.back() != ref) {
        out.Append(' ');
      } else {
        after(last);
      }
    }
  }

  // ---- Type-system definitions -----------------------------------------------------

  // A top-level description, then a line break where `break_after`.
  void description(const ast::Description& description, bool break_after) {
    if (!description.IsDefined || skip_description_) return;
    (void)d_.PrintDescription(description, std::string_view(), 0, out_);
    if (break_after) write('\n');
  }

  // The description of a field, argument, input field or enum value on its
  // own indented lines, when it has one.
  void nestedDescription(const ast::Description& description) {
    if (!description.IsDefined || skip_description_) return;
    (void)d_.PrintDescription(description, kMultiline ? indent_ : std::string_view(), 2, out_);
    write('\n');
  }

  // "{" and "}" of a block of definitions: a line break inside the braces in
  // multi-line mode, a blank with the blank option.
  void openBlock() {
    write('{');
    if (kMultiline) {
      write('\n');
    } else if (kSpace) {
      write(' ');
    }
  }
  void closeBlock() {
    if (kMultiline) {
      write('\n');
    } else if (kSpace) {
      write(' ');
    }
    write('}');
  }

  void schema(std::string_view keyword, const ast::SchemaDefinition& def) {
    write(keyword);
    if (def.HasDirectives) directives(view(def.Directives.Refs), [] {}, After::kBlank);
    const std::span<const int32_t> list = view(def.RootOperationTypeDefinitions.Refs);
    for (const int32_t ref : list) {
      if (list.front() == ref) openBlock();
      const ast::RootOperationTypeDefinition& root = d_.RootOperationTypeDefinitions[ref];
      indent(2);
      write(ast::OperationKeyword(root.OperationType));
      write(": ");
      write(bytes(root.NamedType.Name));
      if (list.back() != ref) lineOrBlank();
    }
    if (list.empty()) {
      write("{}");  // no root operation type opened the braces
    } else {
      closeBlock();
    }
  }

  // Object and interface types and their extensions: keyword, name, the
  // interfaces implemented, directives and fields, whose arguments stand in
  // parentheses.
  template <class Def>
  void fieldsType(std::string_view keyword, const Def& def) {
    description(def.Description, true);
    write(keyword);
    write(bytes(def.Name));
    write(' ');
    const std::span<const int32_t> interfaces = view(def.ImplementsInterfaces.Refs);
    if (!interfaces.empty()) {
      write("implements ");
      for (size_t i = 0; i < interfaces.size(); ++i) {
        if (i > 0) write(" & ");
        type(interfaces[i]);
      }
      write(' ');
    }
    if (def.HasDirectives) directives(view(def.Directives.Refs), [] {}, After::kBlank);
    if (!def.HasFieldDefinitions) return;
    const std::span<const int32_t> list = view(def.FieldsDefinition.Refs);
    for (const int32_t ref : list) {
      if (list.front() == ref) openBlock();
      fieldDefinition(ref);
      if (list.back() == ref) {
        closeBlock();
      } else {
        lineOrBlank();
      }
    }
  }

  void fieldDefinition(int32_t ref) {
    const ast::FieldDefinition& def = d_.FieldDefinitions[ref];
    nestedDescription(def.Description);
    indent(2);
    write(bytes(def.Name));
    if (def.HasArgumentsDefinitions) {
      const std::span<const int32_t> list = view(def.ArgumentsDefinition.Refs);
      for (const int32_t argument : list) {
        if (list.front() == argument) write('(');
        inputValueDefinition(argument, false);
        if (list.back() == argument) {
          write(')');
        } else {
          write(", ");
        }
      }
    }
    // The type goes before the first directive; without directives, last.
    if (def.HasDirectives) {
      directives(view(def.Directives.Refs),
                 [&] {
                   write(": ");
                   type(def.Type);
                   write(' ');
                 },
                 After::kNothing);
    } else {
      write(": ");
      type(def.Type);
    }
  }

  // An argument definition, or on a line of its own (`on_lines`) an input
  // field or a directive definition's argument.
  void inputValueDefinition(int32_t ref, bool on_lines) {
    const ast::InputValueDefinition& def = d_.InputValueDefinitions[ref];
    if (kMultiline && on_lines) write('\n');
    nestedDescription(def.Description);
    if (on_lines) indent(2);
    write(bytes(def.Name));
    write(": ");
    type(def.Type);
    if (def.DefaultValue.IsDefined) {
      write(" = ");
      value(def.DefaultValue.Value);
    }
    if (def.HasDirectives) directives(view(def.Directives.Refs), [&] { write(' '); }, After::kNothing);
  }

  // Input values on lines of their own between `open` and `close`: the
  // fields of input objects and the arguments of directive definitions.
  void inputValuesOnLines(std::span<const int32_t> list, char open, char close) {
    for (const int32_t ref : list) {
      if (list.front() == ref) write(open);
      inputValueDefinition(ref, true);
      if (list.back() == ref) {
        if (kMultiline) write('\n');
        write(close);
      } else if (!kMultiline) {
        write(' ');
      }
    }
  }

  // Scalars, unions and enums: description, keyword and name, a blank before
  // directives.
  template <class Def>
  void namedTypeHead(std::string_view keyword, const Def& def) {
    description(def.Description, true);
    write(keyword);
    write(bytes(def.Name));
    if (def.HasDirectives) {
      write(' ');
      directives(view(def.Directives.Refs), [] {}, After::kNothing);
    }
  }

  void scalar(std::string_view keyword, const ast::ScalarTypeDefinition& def) { namedTypeHead(keyword, def); }

  void unionType(std::string_view keyword, const ast::UnionTypeDefinition& def) {
    namedTypeHead(keyword, def);
    if (!def.HasUnionMemberTypes) return;
    const std::span<const int32_t> list = view(def.UnionMemberTypes.Refs);
    for (const int32_t ref : list) {
      if (list.front() == ref) write(" = ");
      write(d_.TypeNameBytes(ref));
      if (list.back() != ref) write(" | ");
    }
  }

  void enumType(std::string_view keyword, const ast::EnumTypeDefinition& def) {
    namedTypeHead(keyword, def);
    if (!def.HasEnumValuesDefinition) return;
    const std::span<const int32_t> list = view(def.EnumValuesDefinition.Refs);
    for (const int32_t ref : list) {
      if (list.front() == ref) {
        write(" {");
        if (kMultiline) write('\n');
      }
      const ast::EnumValueDefinition& value_def = d_.EnumValueDefinitions[ref];
      nestedDescription(value_def.Description);
      indent(2);
      write(bytes(value_def.EnumValue));
      if (value_def.HasDirectives) {
        directives(view(value_def.Directives.Refs), [&] { write(' '); }, After::kNothing);
      }
      if (list.back() == ref) {
        closeBlock();
      } else {
        lineOrBlank();
      }
    }
  }

  // Input objects: the description is followed by a line break only in
  // multi-line mode; their fields stand in braces.
  void inputObject(std::string_view keyword, const ast::InputObjectTypeDefinition& def) {
    description(def.Description, kMultiline);
    write(keyword);
    write(bytes(def.Name));
    write(' ');
    if (def.HasDirectives) directives(view(def.Directives.Refs), [] {}, After::kBlank);
    if (def.HasInputFieldsDefinition) inputValuesOnLines(view(def.InputFieldsDefinition.Refs), '{', '}');
  }

  void directiveDefinition(const ast::DirectiveDefinition& def) {
    description(def.Description, true);
    write("directive @");
    write(bytes(def.Name));
    if (def.HasArgumentsDefinitions) inputValuesOnLines(view(def.ArgumentsDefinition.Refs), '(', ')');
    const bool repeatable = def.Repeatable.IsRepeatable;
    bool first = true;
    ast::DirectiveLocationIterable locations = def.DirectiveLocations.Iterable();
    while (locations.Next()) {
      if (locations.Value() == ast::DirectiveLocationUnknown) continue;
      if (first) {
        if (repeatable) write(" repeatable");
        write(" on ");
        first = false;
      } else {
        write(" | ");
      }
      write(ast::LiteralString(locations.Value()));
    }
    // A definition without locations still keeps its keyword.
    if (first && repeatable) write(" repeatable");
  }

  const ast::Document& d_;
  TextBuffer& out_;
  const std::string_view indent_;
  const bool skip_description_;
  Error err_;
  Node last_root_;
  // The root definition printed last ends where braces would continue it.
  bool open_root_before_ = false;
};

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
  if (data_ == nullptr) Grow(1024);
  pos_ = data_.get();
}

char* TextBuffer::Grow(size_t n) {
  const size_t len = static_cast<size_t>(pos_ - data_.get());
  size_t cap = data_ == nullptr ? 1024 : static_cast<size_t>(end_ - data_.get());
  while (cap - len < n) cap *= 2;
  Reallocate(cap);
  return pos_;
}

void TextBuffer::Reallocate(size_t cap) {
  const size_t len = static_cast<size_t>(pos_ - data_.get());
  cap = std::max(cap, len);
  std::unique_ptr<char[]> data(new char[cap]);
  if (len > 0) std::memcpy(data.get(), data_.get(), len);
  data_ = std::move(data);
  pos_ = data_.get() + len;
  end_ = data_.get() + cap;
}

void TextBuffer::AppendFreeBlockString(std::string_view content) { (void)ast::WriteFreeBlockString(content, *this); }

Error Printer::PrintToBuffer(const ast::Document* document) {
  buf_.Clear();
  if (document == nullptr) return libs::pkgerrors::New("document must not be nil");
  if (has_indent_) return DocumentPrint<true, false>(*document, buf_, indent_, skipDescription_).Run();
  if (space_) return DocumentPrint<false, true>(*document, buf_, indent_, skipDescription_).Run();
  return DocumentPrint<false, false>(*document, buf_, indent_, skipDescription_).Run();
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

}  // namespace quorb::pkg::astprinter
