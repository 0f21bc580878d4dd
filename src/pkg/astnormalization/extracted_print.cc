// The text of variable extraction worked out from the document it would be
// parsed from (PrintExtractedVariables in astnormalization.h).
//
// The stored query text of a request is the print of its operation after
// ExtractVariables, run on a document parsed from the print of the request's
// normalized operation. That document is the normalized one as a tree: the
// parse gives every place its own nodes, where the normalized document lets
// places share selection sets. So the walk here goes down the normalized
// document as a tree, meets each place in the order the extraction walker
// would meet the parsed document's nodes, does at each what the extraction
// rules would do there, and writes what the printer would write for the
// rewritten node, without changing the document:
//   - variable definitions: list coercion, the default moved into the
//     variables, input-field defaults injected (the rules' own code, on the
//     variables JSON); their defaults are not written;
//   - fields: the arguments the schema gives a default and the field leaves
//     out become generated variables first, then each literal argument in
//     order (a value holding variables gives up its variable-free parts);
//     non-null uses of variables are noted;
//   - after the selections, a variable whose default moved and that a
//     non-null place uses becomes non-null; the generated variables follow
//     the operation's own.
// The operation's selection set is written into a buffer of its own and the
// head after it, since the generated variables are known only then.
//
// Whatever the extraction or the parse could report, and whatever this walk
// does not take on, ends it with false, so that the caller takes the long
// way and gets its outcome (and its log lines): type-system definitions,
// fragment definitions and spreads (inlining leaves none), unknown kinds,
// lists whose print repeats an entry at its start or end, node flags that
// the print would not reproduce, fields or types the schema lacks, nesting
// near the parser's bound, variables JSON that is not an object, a name
// budget exceeded, a failed rule.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ast/printing.h"
#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astnormalization/extraction.h"
#include "pkg/astprinter/printer.h"
#include "pkg/astvisitor/selection_walk.h"

namespace quorb::pkg::astnormalization {

namespace {

using ast::Document;
using ast::Node;
using ast::Value;
using astprinter::TextBuffer;
using astvisitor::DefinitionFields;

// The nesting of selection sets, list and object values and list types
// beyond which the walk leaves the document to the parse, which refuses
// more than 128 levels of them (astparser::kMaxNestingDepth); a margin
// below it, so that nothing here has to count as the parser counts.
constexpr int kMaxNesting = 96;

// What a directive list writes after its last directive (as the printer).
enum class After : uint8_t { kNothing, kBlank };

// Whether the print of the list writes each entry once in its place: the
// printer tells the first and the last entry by their refs, so a list that
// holds its first ref again later, or its last ref earlier, prints
// otherwise.
bool PrintsPlainly(std::span<const int32_t> list) {
  if (list.size() < 2) return true;
  const int32_t front = list.front();
  const int32_t back = list.back();
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i] == front) return false;
  }
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i] == back) return false;
  }
  return true;
}

// The list of a node as the print writes it and a parse of the print reads
// it back: a flagged list with entries; false for a flag that disagrees
// with the list (the print would differ from the node).
bool ListOf(bool flagged, std::span<const int32_t> refs, std::span<const int32_t>* out) {
  if (flagged != !refs.empty()) return false;
  if (!PrintsPlainly(refs)) return false;
  *out = refs;
  return true;
}

class ExtractedPrint {
 public:
  bool Run(const Document& doc, const Document& schema, const libs::base::JsonValue* variables, size_t printed_length,
           std::string& out) {
    d_ = &doc;
    schema_ = &schema;
    stopped_ = false;
    defaults_.clear();
    if (!types_.Begin(schema)) return false;
    size_t operations = 0;
    Node last_root = ast::InvalidNode;
    seen_.assign(doc.OperationDefinitions.size(), false);
    for (const Node& root : doc.RootNodes) {
      if (root.Kind == ast::NodeKindUnknown) continue;
      // An operation listed twice would be two operations once parsed.
      if (root.Kind != ast::NodeKindOperationDefinition || seen_[static_cast<size_t>(root.Ref)]) return false;
      seen_[static_cast<size_t>(root.Ref)] = true;
      ++operations;
      last_root = root;
    }
    if (operations == 0) return false;
    // With one operation nothing reads the values of the generated
    // variables (the variables JSON is read only at the operation's own
    // definitions, before any is made), so they are checked, not rendered.
    render_values_ = operations > 1;
    if (variables != nullptr && !variables->IsNull() && !variables->IsObject()) return false;
    state_.vars.Load(variables != nullptr && variables->IsObject() ? &variables->AsObject() : nullptr);
    if (state_.vars.LoadFailed()) return false;
    state_.names.Begin(static_cast<uint64_t>(printed_length));
    state_.definitions.Reset();
    out.clear();
    for (const Node& root : doc.RootNodes) {
      if (root.Kind == ast::NodeKindUnknown) continue;
      if (!Operation(root.Ref, out)) return false;
      if (!(root == last_root)) out += ' ';
    }
    return true;
  }

  // Lets go of the walk's variables, whatever way it ended.
  void Release() { state_.vars.Trim(); }

 private:
  // ---- Operations --------------------------------------------------------------

  // Appends the rewritten operation to `text`.
  bool Operation(int32_t ref, std::string& text) {
    const Document& d = *d_;
    const ast::OperationDefinition& op = d.OperationDefinitions[ref];
    std::span<const int32_t> variables;
    std::span<const int32_t> directives;
    if (!ListOf(op.HasVariableDefinitions, d.Refs.View(op.VariableDefinitions.Refs), &variables) ||
        !ListOf(op.HasDirectives, d.Refs.View(op.Directives.Refs), &directives) || !op.HasSelections) {
      return false;
    }
    std::string_view root_type;
    std::string_view keyword;
    switch (op.OperationType) {
      case ast::OperationTypeQuery:
        root_type = schema_->Index.QueryTypeName;
        break;
      case ast::OperationTypeMutation:
        root_type = schema_->Index.MutationTypeName;
        keyword = "mutation";
        break;
      case ast::OperationTypeSubscription:
        root_type = schema_->Index.SubscriptionTypeName;
        keyword = "subscription";
        break;
      default:
        return false;
    }
    Node type;
    if (!types_.Type(root_type, &type, &error_)) return false;

    operation_ = ref;
    generated_.clear();
    moved_.clear();
    non_null_.clear();
    // The variable definitions: the rules in the order they are
    // registered on the extraction walker.
    for (const int32_t v : variables) {
      const ast::VariableDefinition& def = d.VariableDefinitions[v];
      std::span<const int32_t> var_directives;
      if (!ListOf(def.HasDirectives, d.Refs.View(def.Directives.Refs), &var_directives) ||
          TypeNesting(def.Type) > kMaxNesting ||
          (def.DefaultValue.IsDefined && ValueNesting(def.DefaultValue.Value) > kMaxNesting) ||
          !DirectivesShallow(var_directives, 0)) {
        return false;
      }
      bool moved = false;
      if (internal::CoerceVariableValue(d, *schema_, state_, ref, v) ||
          internal::MoveVariableDefault(d, state_, v, &moved)) {
        return false;
      }
      if (moved) moved_.push_back(v);
      if (internal::InjectInputFieldDefaults(d, *schema_, state_, v)) return false;
    }
    if (!DirectivesShallow(directives, 0)) return false;

    body_.Clear();
    if (!SelectionSet(op.SelectionSet, type, 1)) return false;
    // Searched once per variable definition: sorted, so that an operation
    // of many definitions and uses costs no more than their number times
    // its logarithm.
    std::sort(moved_.begin(), moved_.end());
    std::sort(non_null_.begin(), non_null_.end());

    // The head, as the printer writes the rewritten operation.
    TextBuffer& out = head_;
    out.Clear();
    const std::string_view name = d.Input.ByteSlice(op.Name);
    const bool has_variables = !variables.empty() || !generated_.empty();
    if (keyword.empty()) {
      if (!name.empty() || has_variables || !directives.empty()) out.Append("query");
    } else {
      out.Append(keyword);
    }
    if (!name.empty()) {
      out.Append(' ');
      out.Append(name);
      if (!has_variables) out.Append(' ');
    }
    if (has_variables) {
      const size_t count = variables.size() + generated_.size();
      for (size_t i = 0; i < count; ++i) {
        out.Append(i == 0 ? std::string_view("(") : std::string_view(", "));
        if (i < variables.size()) {
          const int32_t v = variables[i];
          const ast::VariableDefinition& def = d.VariableDefinitions[v];
          ast::AppendValue(d, def.VariableValue, out);
          out.Append(": ");
          ast::AppendType(d, def.Type, out);
          if (BecomesNonNull(v)) out.Append('!');
          if (def.HasDirectives) {
            out.Append(' ');
            Directives(d.Refs.View(def.Directives.Refs), i + 1 < count ? After::kNothing : After::kBlank);
          }
        } else {
          const Generated& g = generated_[i - variables.size()];
          out.Append('$');
          Name(out, g);
          out.Append(": ");
          ast::AppendType(*schema_, g.type, out);
        }
      }
      out.Append(") ");
    }
    if (!directives.empty()) Directives(directives, After::kBlank);
    // Copied once, into a text of the size it ends with.
    const std::string_view head = out.View();
    const std::string_view body = body_.View();
    text.reserve(text.size() + head.size() + body.size() + 1);
    text.append(head);
    text.append(body);
    return true;
  }

  // Whether the extraction makes the variable definition `v` non-null: its
  // default moved into the variables and a non-null place uses it.
  bool BecomesNonNull(int32_t v) const {
    if (!std::binary_search(moved_.begin(), moved_.end(), v)) return false;
    const Document& d = *d_;
    const int32_t type = d.VariableDefinitions[v].Type;
    if (d.Types[type].TypeKind == ast::TypeKindNonNull) return false;
    const std::string_view name = d.VariableDefinitionNameBytes(v);
    return std::binary_search(non_null_.begin(), non_null_.end(), name);
  }

  // ---- Selections -------------------------------------------------------------------

  // The set whose fields are selected on `type`, written into body_;
  // `nesting` counts it with the sets around it.
  bool SelectionSet(int32_t set, Node type, int nesting) {
    if (nesting > kMaxNesting) return false;
    const Document& d = *d_;
    const std::span<const int32_t> list = d.Refs.View(d.SelectionSets[set].SelectionRefs);
    if (list.empty()) return false;
    body_.Append("{ ");
    for (size_t i = 0; i < list.size(); ++i) {
      const ast::Selection selection = d.Selections[list[i]];
      switch (selection.Kind) {
        case ast::SelectionKindField:
          if (!Field(selection.Ref, type, nesting, i + 1 < list.size())) return false;
          break;
        case ast::SelectionKindInlineFragment:
          if (!InlineFragment(selection.Ref, type, nesting, list, i)) return false;
          break;
        default:
          return false;
      }
    }
    body_.Append(" }");
    return true;
  }

  bool Field(int32_t ref, Node declaring, int nesting, bool more) {
    constexpr std::string_view kTypename = "__typename";
    const Document& d = *d_;
    const Document& schema = *schema_;
    const ast::Field& field = d.Fields[ref];
    const std::span<const int32_t> arguments = d.Refs.View(field.Arguments.Refs);
    std::span<const int32_t> directives;
    if (!PrintsPlainly(arguments) || !ListOf(field.HasDirectives, d.Refs.View(field.Directives.Refs), &directives)) {
      return false;
    }
    const std::string_view name = d.Input.ByteSlice(field.Name);
    DefinitionFields::Field found;
    const DefinitionFields::Result result = types_.FindField(d, nullptr, ref, declaring, &found);
    int32_t definition = -1;
    Node type;
    switch (result) {
      case DefinitionFields::Result::kFound:
        definition = found.field_definition;
        break;
      case DefinitionFields::Result::kAbsent:
        if (name != kTypename) return false;
        break;
      case DefinitionFields::Result::kUnknown:
        return false;
    }
    if (!types_.FieldType(name, declaring, result, found, &type, &error_)) return false;

    // Entering the field: the arguments the schema gives a default and the
    // field leaves out, and the non-null places of the variables it uses.
    const size_t defaults_start = defaults_.size();
    if (definition >= 0) {
      for (const int32_t argument_definition : schema.FieldDefinitionArgumentsDefinitions(definition)) {
        const std::string_view argument_name = schema.InputValueDefinitionNameBytes(argument_definition);
        const int32_t argument_type = schema.InputValueDefinitionType(argument_definition);
        int32_t given = -1;
        for (const int32_t a : arguments) {
          if (d.ArgumentNameBytes(a) == argument_name) {
            given = a;
            break;
          }
        }
        if (given >= 0) {
          const Value value = d.ArgumentValue(given);
          if (d.ValueContainsVariable(value)) {
            internal::CollectNonNullVariables(d, schema, value, argument_type, 0, non_null_);
          }
          continue;
        }
        if (!schema.InputValueDefinitionHasDefaultValue(argument_definition)) continue;
        const Value default_value = schema.InputValueDefinitionDefaultValue(argument_definition);
        if (!NewVariable(schema, default_value, argument_type)) {
          if (stopped_) return false;
          continue;
        }
        defaults_.push_back(Default{argument_name, generated_.size() - 1});
      }
    }

    TextBuffer& out = body_;
    if (field.Alias.IsDefined) {
      out.Append(d.Input.ByteSlice(field.Alias.Name));
      out.Append(": ");
    }
    out.Append(name);
    const bool has_arguments = !arguments.empty() || defaults_.size() > defaults_start;
    if (!has_arguments && (field.HasSelections || !directives.empty())) out.Append(' ');
    if (has_arguments) {
      bool first = true;
      for (const int32_t a : arguments) {
        out.Append(first ? std::string_view("(") : std::string_view(", "));
        first = false;
        out.Append(d.ArgumentNameBytes(a));
        out.Append(": ");
        if (!Argument(d.ArgumentValue(a), definition, d.ArgumentNameBytes(a), nesting)) return false;
      }
      for (size_t i = defaults_start; i < defaults_.size(); ++i) {
        out.Append(first ? std::string_view("(") : std::string_view(", "));
        first = false;
        out.Append(defaults_[i].argument);
        out.Append(": $");
        Name(out, generated_[defaults_[i].generated]);
      }
      out.Append(')');
      if (field.HasSelections) out.Append(' ');
    }
    defaults_.resize(defaults_start);
    if (!directives.empty()) {
      if (!DirectivesShallow(directives, nesting)) return false;
      DirectivesInto(out, directives, field.HasSelections || more ? After::kBlank : After::kNothing);
    }
    if (field.HasSelections && !SelectionSet(field.SelectionSet, type, nesting + 1)) return false;
    if (directives.empty() && more) out.Append(' ');
    return true;
  }

  bool InlineFragment(int32_t ref, Node declaring, int nesting, std::span<const int32_t> list, size_t i) {
    const Document& d = *d_;
    const ast::InlineFragment& fragment = d.InlineFragments[ref];
    std::span<const int32_t> directives;
    if (!ListOf(fragment.HasDirectives, d.Refs.View(fragment.Directives.Refs), &directives) ||
        !fragment.HasSelections) {
      return false;
    }
    Node type = declaring;
    TextBuffer& out = body_;
    out.Append("...");
    if (d.InlineFragmentHasTypeCondition(ref)) {
      const std::string_view condition = d.InlineFragmentTypeConditionName(ref);
      if (!types_.Type(condition, &type, &error_)) return false;
      out.Append(" on ");
      out.Append(condition);
      out.Append(' ');
    } else if (!directives.empty()) {
      out.Append(' ');
    }
    if (!directives.empty()) {
      if (!DirectivesShallow(directives, nesting)) return false;
      DirectivesInto(out, directives, i + 1 < list.size() ? After::kBlank : After::kNothing);
    }
    if (!SelectionSet(fragment.SelectionSet, type, nesting + 1)) return false;
    // The parse gives a fragment listed twice two nodes: in the rewritten
    // list only a later entry makes a separator.
    if (i + 1 < list.size()) out.Append(' ');
    return true;
  }

  // ---- Arguments and values ---------------------------------------------------------

  // A field argument's value as the extraction leaves it: a variable stays,
  // a literal of an argument the field's definition declares becomes a
  // generated variable, a value holding variables gives up its
  // variable-free parts; anything else stays as written.
  bool Argument(const Value& value, int32_t field_definition, std::string_view argument_name, int nesting) {
    if (ValueNesting(value) + nesting > kMaxNesting) return false;
    const Document& d = *d_;
    const Document& schema = *schema_;
    int32_t argument_definition = -1;
    if (value.Kind != ast::ValueKindVariable && field_definition >= 0) {
      for (const int32_t a : schema.FieldDefinitionArgumentsDefinitions(field_definition)) {
        if (schema.InputValueDefinitionNameBytes(a) == argument_name) {
          argument_definition = a;
          break;
        }
      }
    }
    if (argument_definition < 0) {
      ast::AppendValue(d, value, body_);
      return true;
    }
    const int32_t type = schema.InputValueDefinitionType(argument_definition);
    if (!d.ValueContainsVariable(value)) return Replace(value, type);
    Traverse(value, type, 0);
    return !stopped_;
  }

  // A variable-free value: a generated variable, or the value as written
  // when it cannot be rendered.
  bool Replace(const Value& value, int32_t type) {
    if (!NewVariable(*d_, value, type)) {
      if (stopped_) return false;
      ast::AppendValue(*d_, value, body_);
      return true;
    }
    body_.Append('$');
    Name(body_, generated_.back());
    return true;
  }

  // A value that holds variables, with its variable-free list items and
  // input-object fields replaced as the extraction replaces them.
  void Traverse(const Value& value, int32_t type, int depth) {
    const Document& d = *d_;
    const Document& schema = *schema_;
    TextBuffer& out = body_;
    if (depth > internal::kMaxVariablesDepth) {
      ast::AppendValue(d, value, out);
      return;
    }
    if (value.Kind == ast::ValueKindList) {
      int32_t list_type = type;
      if (list_type >= 0 && schema.Types[list_type].TypeKind == ast::TypeKindNonNull) {
        list_type = schema.Types[list_type].OfType;
      }
      if (list_type < 0 || schema.Types[list_type].TypeKind != ast::TypeKindList) {
        ast::AppendValue(d, value, out);
        return;
      }
      const int32_t element = schema.Types[list_type].OfType;
      out.Append('[');
      bool first = true;
      for (const int32_t item : d.Refs.View(d.ListValues[value.Ref].Refs)) {
        if (!first) out.Append(',');
        first = false;
        const Value v = d.Values[item];
        if (v.Kind == ast::ValueKindVariable) {
          ast::AppendValue(d, v, out);
        } else if (v.Kind == ast::ValueKindObject || d.ValueContainsVariable(v)) {
          Traverse(v, element, depth + 1);
        } else if (!Replace(v, element)) {
          return;
        }
        if (stopped_) return;
      }
      out.Append(']');
      return;
    }
    if (value.Kind == ast::ValueKindObject) {
      const auto [node, found] = schema.Index.FirstNodeByNameBytes(schema.ResolveTypeNameBytes(type));
      if (!found || node.Kind != ast::NodeKindInputObjectTypeDefinition) {
        ast::AppendValue(d, value, out);
        return;
      }
      out.Append('{');
      bool first = true;
      for (const int32_t f : d.Refs.View(d.ObjectValues[value.Ref].Refs)) {
        if (!first) out.Append(',');
        first = false;
        const std::string_view field_name = d.ObjectFieldNameBytes(f);
        out.Append(field_name);
        out.Append(": ");
        const Value v = d.ObjectFields[f].Value;
        const int32_t field_definition = v.Kind == ast::ValueKindVariable
                                             ? -1
                                             : schema.InputObjectTypeDefinitionInputValueDefinitionByName(node.Ref, field_name);
        if (field_definition < 0) {
          ast::AppendValue(d, v, out);
        } else if (d.ValueContainsVariable(v)) {
          Traverse(v, schema.InputValueDefinitionType(field_definition), depth + 1);
        } else if (!Replace(v, schema.InputValueDefinitionType(field_definition))) {
          return;
        }
        if (stopped_) return;
      }
      out.Append('}');
      return;
    }
    ast::AppendValue(d, value, out);
  }

  // A generated variable for the value (of `value_doc`) of the schema type
  // `type`, as the extraction makes one: the operation's next free name,
  // taken when the value renders. False when it does not render (the name
  // stays free), or with stopped_ when the names' budget is spent or the
  // variables JSON refuses the value.
  bool NewVariable(const Document& value_doc, const Value& value, int32_t type) {
    const std::string_view name = state_.names.Peek(*d_, operation_);
    if (render_values_) {
      auto rendered = internal::RenderValue(value_doc, value);
      if (!rendered) return false;
      if (state_.vars.Set(name, *rendered)) {
        stopped_ = true;
        return false;
      }
    } else if (!internal::Renderable(value_doc, value)) {
      return false;
    }
    // A generated name is one letter written one or more times.
    generated_.push_back(Generated{name.front(), name.size(), type});
    if (state_.names.Commit()) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  // ---- Directives -------------------------------------------------------------------

  // Directives as the printer writes them (their arguments are never
  // extracted).
  void DirectivesInto(TextBuffer& out, std::span<const int32_t> list, After last) {
    const Document& d = *d_;
    for (size_t i = 0; i < list.size(); ++i) {
      const ast::Directive& directive = d.Directives[list[i]];
      out.Append('@');
      out.Append(d.Input.ByteSlice(directive.Name));
      if (directive.HasArguments) {
        const std::span<const int32_t> arguments = d.Refs.View(directive.Arguments.Refs);
        for (size_t j = 0; j < arguments.size(); ++j) {
          out.Append(j == 0 ? std::string_view("(") : std::string_view(", "));
          out.Append(d.ArgumentNameBytes(arguments[j]));
          out.Append(": ");
          ast::AppendValue(d, d.ArgumentValue(arguments[j]), out);
          if (j + 1 == arguments.size()) out.Append(')');
        }
      }
      if (i + 1 < list.size() || last == After::kBlank) out.Append(' ');
    }
  }
  void Directives(std::span<const int32_t> list, After last) { DirectivesInto(head_, list, last); }

  // Whether the directives print plainly and their values stay below the
  // nesting bound at `nesting`.
  bool DirectivesShallow(std::span<const int32_t> list, int nesting) const {
    const Document& d = *d_;
    for (const int32_t ref : list) {
      const ast::Directive& directive = d.Directives[ref];
      const std::span<const int32_t> arguments = d.Refs.View(directive.Arguments.Refs);
      if (directive.HasArguments != !arguments.empty() || !PrintsPlainly(arguments)) return false;
      for (const int32_t a : arguments) {
        if (ValueNesting(d.ArgumentValue(a)) + nesting > kMaxNesting) return false;
      }
    }
    return true;
  }

  // ---- Nesting -----------------------------------------------------------------------

  // The list and object levels of a value, up to just past the bound.
  int ValueNesting(const Value& value) const {
    if (value.Kind != ast::ValueKindList && value.Kind != ast::ValueKindObject) return 0;
    return ValueNesting(value, 1);
  }
  int ValueNesting(const Value& value, int level) const {
    if (level > kMaxNesting) return level;
    const Document& d = *d_;
    int deepest = level;
    if (value.Kind == ast::ValueKindList) {
      for (const int32_t item : d.Refs.View(d.ListValues[value.Ref].Refs)) {
        const Value v = d.Values[item];
        if (v.Kind == ast::ValueKindList || v.Kind == ast::ValueKindObject) {
          deepest = std::max(deepest, ValueNesting(v, level + 1));
        }
      }
    } else {
      for (const int32_t f : d.Refs.View(d.ObjectValues[value.Ref].Refs)) {
        const Value v = d.ObjectFields[f].Value;
        if (v.Kind == ast::ValueKindList || v.Kind == ast::ValueKindObject) {
          deepest = std::max(deepest, ValueNesting(v, level + 1));
        }
      }
    }
    return deepest;
  }
  int TypeNesting(int32_t type) const {
    int lists = 0;
    for (int32_t t = type; t >= 0 && lists <= kMaxNesting; t = d_->Types[t].OfType) {
      if (d_->Types[t].TypeKind == ast::TypeKindList) ++lists;
    }
    return lists;
  }

  struct Generated {
    char letter;  // the name: `letter` written `length` times
    size_t length;
    int32_t type;  // of the schema
  };
  static void Name(TextBuffer& out, const Generated& g) { out.AppendRepeated(g.letter, g.length); }
  // An argument left out that takes a generated variable for its default.
  struct Default {
    std::string_view argument;
    size_t generated;  // index into generated_
  };

  const Document* d_ = nullptr;
  const Document* schema_ = nullptr;
  astvisitor::WalkerTypes types_;
  // What a failed lookup would report: the walk only learns that it failed.
  operationreport::ExternalError error_;
  internal::ExtractionState state_;
  bool render_values_ = false;
  bool stopped_ = false;
  int32_t operation_ = -1;
  std::vector<Generated> generated_;
  std::vector<Default> defaults_;
  std::vector<int32_t> moved_;
  std::vector<std::string_view> non_null_;
  std::vector<bool> seen_;
  TextBuffer body_;  // the operation's selection set
  TextBuffer head_;  // the operation's head
};

}  // namespace

bool PrintExtractedVariables(const ast::Document& operation, const ast::Document& definition,
                             const libs::base::JsonValue* variables, size_t printed_length, std::string& out) {
  // Its buffers and the schema's field index are kept for the thread's
  // next call. The index answers as the schema document handed in would:
  // it is built again for a document at another address, of another
  // Generation (taken anew by every document made, reset or copied) or of
  // other sizes, and each answer is checked against the document.
  thread_local ExtractedPrint print;
  try {
    const bool done = print.Run(operation, definition, variables, printed_length, out);
    print.Release();
    return done;
  } catch (const std::exception&) {
    print.Release();
    return false;
  }
}

}  // namespace quorb::pkg::astnormalization
