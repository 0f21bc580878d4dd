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
// The rewrite of a selection set never reads the variables JSON (with one
// operation nothing reads the generated variables' values; with several,
// only the heads of later operations do), so it is worked out once per
// document, in the walk that prints it (PrintWithPlan): the print, and a
// plan that keeps only the stretches where the rewrite differs from the
// print (a field's arguments), the generated variables (names as a letter
// and a length, written only into the final text) and the non-null uses.
// The heads, which the variables decide, are written per request
// (PrintExtractedVariables): the rules at the variable definitions, then
// the head, then each selection set copied from the print with the plan's
// edits, into a text made once at its final size.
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
#include <cstring>
#include <exception>
#include <memory>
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

// Directives as the printer writes them (their arguments are never
// extracted).
void DirectivesInto(const Document& d, TextBuffer& out, std::span<const int32_t> list, After last) {
  for (size_t i = 0; i < list.size(); ++i) {
    const ast::Directive& directive = d.Directives[list[i]];
    out.Append('@');
    out.Append(d.Input.ByteSlice(directive.Name));
    if (directive.HasArguments) {
      const std::span<const int32_t> arguments = d.Refs.View(d.DirectiveArgumentRefs(directive));
      for (size_t j = 0; j < arguments.size(); ++j) {
        out.Append(j == 0 ? std::string_view("(") : std::string_view(", "));
        out.Append(d.ArgumentNameBytes(arguments[j]));
        out.Append(": ");
        ast::AppendItem(d, d.ArgumentValue(arguments[j]), out);
        if (j + 1 == arguments.size()) out.Append(')');
      }
    }
    if (i + 1 < list.size() || last == After::kBlank) out.Append(' ');
  }
}

// The lists of a plan while the walk makes them.
struct PlanLists {
  std::vector<ExtractionPlan::Operation> operations;
  std::vector<ExtractionPlan::Edit> edits;
  std::vector<ExtractionPlan::Hole> holes;
  std::vector<ExtractionPlan::Alias> aliases;
  std::vector<ExtractionPlan::Generated> generated;
  std::vector<std::string_view> non_null;
  bool render_values = false;

  void Clear() {
    operations.clear();
    edits.clear();
    holes.clear();
    aliases.clear();
    generated.clear();
    non_null.clear();
  }
};

// Lays the lists out one after another in storage of `bytes` bytes (their
// sum, each rounded up to 8).
class Layout {
 public:
  template <class T>
  static size_t Size(const std::vector<T>& list) {
    static_assert(alignof(T) <= 8);
    return (list.size() * sizeof(T) + 7) / 8 * 8;
  }
  explicit Layout(std::byte* storage) : at_(storage) {}
  template <class T>
  std::span<const T> Place(const std::vector<T>& list) {
    T* placed = reinterpret_cast<T*>(at_);
    std::uninitialized_copy(list.begin(), list.end(), placed);
    at_ += Size(list);
    return std::span<const T>(placed, list.size());
  }
  std::string_view Place(std::string_view text) {
    char* placed = reinterpret_cast<char*>(at_);
    std::memcpy(placed, text.data(), text.size());
    at_ += text.size();
    return std::string_view(placed, text.size());
  }

 private:
  std::byte* at_;
};

// The walk that prints the document and makes its plan: the print into
// out_, and into the plan the extraction's rewrite of every stretch of a
// selection set where it differs from the print (a field's arguments).
class PlanWalk {
 public:
  bool Run(const Document& doc, const Document& schema, std::string& printed) {
    d_ = &doc;
    schema_ = &schema;
    // The plan is made in the walk's own lists and copied at the end into
    // one block of storage of its final size.
    plan_ = &lists_;
    stopped_ = false;
    defaults_.clear();
    lists_.Clear();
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
    // definitions, before any is made).
    lists_.render_values = operations > 1;
    // The names' budget is a function of the print's length, known at the
    // end: names only add bytes, so the budget is exceeded at the end
    // exactly when a name exceeded it on the way. Names are kept as their
    // shape meanwhile, so the walk costs no more than the document.
    names_.BeginUnbounded();
    out_.Clear();
    rewrite_.Clear();
    // A print is about as long as the text the document was read from:
    // room for that at once, rather than a buffer doubled up to it (the
    // walk's buffers and lists are kept for the thread's next walk).
    const size_t input = static_cast<size_t>(doc.Input.Length);
    out_.Reserve(input + input / 4);
    for (const Node& root : doc.RootNodes) {
      if (root.Kind == ast::NodeKindUnknown) continue;
      if (!Operation(root.Ref)) return false;
      if (!(root == last_root)) out_.Append(' ');
    }
    if (names_.Spent() > internal::NameGenerator::Budget(out_.Size())) return false;
    // Offsets into the print and the rewrite are 32 bits wide.
    if (out_.Size() > UINT32_MAX || rewrite_.Size() > UINT32_MAX) return false;
    printed.assign(out_.View());
    return true;
  }

  // The bytes the last walk wrote into the walk's buffers: its print and
  // rewrite, and the plan's lists, which follow the print's length.
  size_t WrittenBytes() const {
    const PlanLists& l = lists_;
    return out_.Size() + rewrite_.Size() + Layout::Size(l.operations) + Layout::Size(l.edits) +
           Layout::Size(l.holes) + Layout::Size(l.aliases) + Layout::Size(l.generated) + Layout::Size(l.non_null);
  }

  // The plan of the last walk that ran through.
  void Place(ExtractionPlan& plan, std::unique_ptr<std::byte[]>& storage, size_t& bytes) const {
    const PlanLists& l = lists_;
    bytes = Layout::Size(l.operations) + Layout::Size(l.edits) + Layout::Size(l.holes) + Layout::Size(l.aliases) +
            Layout::Size(l.generated) +
            Layout::Size(l.non_null) + rewrite_.Size();
    storage = std::make_unique_for_overwrite<std::byte[]>(bytes);
    Layout layout(storage.get());
    plan.operations = layout.Place(l.operations);
    plan.edits = layout.Place(l.edits);
    plan.holes = layout.Place(l.holes);
    plan.aliases = layout.Place(l.aliases);
    plan.generated = layout.Place(l.generated);
    plan.non_null = layout.Place(l.non_null);
    plan.rewrite = layout.Place(rewrite_.View());
    plan.render_values = l.render_values;
  }



 private:
  // ---- Operations --------------------------------------------------------------

  bool Operation(int32_t ref) {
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
    for (const int32_t v : variables) {
      const ast::VariableDefinition& def = d.VariableDefinitions[v];
      std::span<const int32_t> var_directives;
      if (!ListOf(def.HasDirectives, d.Refs.View(d.VariableDefinitionDirectiveRefs(def)), &var_directives) ||
          TypeNesting(def.Type) > kMaxNesting ||
          (def.DefaultValue.IsDefined && ValueNesting(def.DefaultValue.Value) > kMaxNesting) ||
          !DirectivesShallow(var_directives, 0)) {
        return false;
      }
      // A default moved into the variables JSON with a number the JSON's
      // reader refuses fails the extraction.
      if (def.DefaultValue.IsDefined && internal::HoldsNumberPastDouble(d, def.DefaultValue.Value)) return false;
    }
    if (!DirectivesShallow(directives, 0)) return false;

    // The head, as the printer writes it.
    TextBuffer& out = out_;
    const std::string_view name = d.Input.ByteSlice(op.Name);
    if (keyword.empty()) {
      if (!name.empty() || !variables.empty() || !directives.empty()) out.Append("query");
    } else {
      out.Append(keyword);
    }
    if (!name.empty()) {
      out.Append(' ');
      out.Append(name);
      if (variables.empty()) out.Append(' ');
    }
    const size_t variables_begin = out.Size();
    size_t variables_end = variables_begin;
    bool variables_plain = true;
    for (size_t i = 0; i < variables.size(); ++i) {
      const ast::VariableDefinition& def = d.VariableDefinitions[variables[i]];
      if (i == 0) out.Append('(');
      if (def.DefaultValue.IsDefined) variables_plain = false;
      ast::AppendItem(d, def.VariableValue, out);
      out.Append(": ");
      ast::AppendTypeItem(d, def.Type, out);
      if (def.DefaultValue.IsDefined) {
        out.Append(" = ");
        ast::AppendValue(d, def.DefaultValue.Value, out);
      }
      const bool more = i + 1 < variables.size();
      if (def.HasDirectives) {
        out.Append(' ');
        DirectivesInto(d, out, d.Refs.View(d.VariableDefinitionDirectiveRefs(def)), more ? After::kNothing : After::kBlank);
      }
      if (!more) variables_end = out.Size();
      out.Append(more ? std::string_view(", ") : std::string_view(") "));
    }
    const size_t directives_begin = out.Size();
    if (!directives.empty()) DirectivesInto(d, out, directives, After::kBlank);
    const size_t directives_end = out.Size();

    const size_t body_begin = out.Size();
    const size_t non_null_begin = plan_->non_null.size();
    delta_ = 0;
    if (!SelectionSet(op.SelectionSet, type, 1)) return false;
    const size_t body_end = out_.Size();
    // Searched once per variable definition whose default moved: sorted,
    // so that an operation of many definitions and uses costs no more
    // than their number times its logarithm.
    internal::SortNames(std::span<std::string_view>(plan_->non_null).subspan(non_null_begin));
    ExtractionPlan::Operation made;
    made.ref = ref;
    made.body_begin = static_cast<uint32_t>(body_begin);
    made.body_end = static_cast<uint32_t>(body_end);
    made.body_length = static_cast<uint64_t>(static_cast<int64_t>(body_end - body_begin) + delta_);
    made.edits_end = static_cast<uint32_t>(plan_->edits.size());
    made.generated_end = static_cast<uint32_t>(plan_->generated.size());
    made.non_null_end = static_cast<uint32_t>(plan_->non_null.size());
    made.variables_begin = static_cast<uint32_t>(variables_begin);
    made.variables_end = static_cast<uint32_t>(variables_end);
    made.directives_begin = static_cast<uint32_t>(directives_begin);
    made.directives_end = static_cast<uint32_t>(directives_end);
    made.variables_plain = variables_plain;
    plan_->operations.push_back(made);
    return true;
  }

  // ---- Selections -------------------------------------------------------------------

  // The set whose fields are selected on `type`; `nesting` counts it with
  // the sets around it.
  bool SelectionSet(int32_t set, Node type, int nesting) {
    if (nesting > kMaxNesting) return false;
    const Document& d = *d_;
    const std::span<const int32_t> list = d.Refs.View(d.SelectionSets[set].SelectionRefs);
    if (list.empty()) return false;
    out_.Append("{ ");
    for (size_t i = 0; i < list.size(); ++i) {
      const ast::Selection selection = d.Selections[list[i]];
      switch (selection.Kind) {
        case ast::SelectionKindField:
          switch (PlainLeaf(selection.Ref, type, i + 1 < list.size())) {
            case Leaf::kPrinted:
              break;
            case Leaf::kRefused:
              return false;
            case Leaf::kOther:
              if (!Field(selection.Ref, type, nesting, i + 1 < list.size())) return false;
              break;
          }
          break;
        case ast::SelectionKindInlineFragment:
          if (!InlineFragment(selection.Ref, type, nesting, list, i)) return false;
          break;
        default:
          return false;
      }
    }
    out_.Append(" }");
    return true;
  }

  // What Field does with a field that has no alias, arguments, directives
  // or selections and whose definition takes no arguments (most fields):
  // the same lookups and refusals, the same bytes, without the general
  // walk's frame. kOther, with nothing done, for any other field.
  enum class Leaf : uint8_t { kPrinted, kRefused, kOther };
  [[gnu::always_inline]] Leaf PlainLeaf(int32_t ref, Node declaring, bool more) {
    constexpr std::string_view kTypename = "__typename";
    const Document& d = *d_;
    const ast::Field& field = d.Fields[ref];
    if (field.Alias.IsDefined || field.HasArguments || field.HasDirectives || field.HasSelections ||
        (field.Lists >= 0 && (!d.FieldArgumentRefs(field).empty() || !d.FieldDirectiveRefs(field).empty()))) {
      return Leaf::kOther;
    }
    const std::string_view name = d.Input.ByteSlice(field.Name);
    DefinitionFields::Field found;
    const DefinitionFields::Result result = FindField(d, ref, name, declaring, &found);
    switch (result) {
      case DefinitionFields::Result::kFound:
        if (!schema_->FieldDefinitions[found.field_definition].ArgumentsDefinition.Refs.empty()) return Leaf::kOther;
        break;
      case DefinitionFields::Result::kAbsent:
        if (name != kTypename) return Leaf::kRefused;
        break;
      case DefinitionFields::Result::kUnknown:
        return Leaf::kRefused;
    }
    Node type;
    if (!types_.FieldType(name, declaring, result, found, &type, &error_)) return Leaf::kRefused;
    out_.Append(name);
    if (more) out_.Append(' ');
    return Leaf::kPrinted;
  }

  // WalkerTypes::FindField for the field `ref` of `d`, named `name`: the
  // document's record of it, else the index's answer. Written out here so
  // that it becomes part of the two callers: as a call, its frame cost
  // about as much as the lookup itself, once for every field.
  [[gnu::always_inline]] DefinitionFields::Result FindField(const Document& d, int32_t ref, std::string_view name,
                                                            Node declaring, DefinitionFields::Field* found) const {
    const DefinitionFields& fields = types_.Fields();
    if (fields.Recorded(d, ref, declaring, found)) return DefinitionFields::Result::kFound;
    return fields.FindBuilt(*schema_, declaring, name, found);
  }

  bool Field(int32_t ref, Node declaring, int nesting, bool more) {
    constexpr std::string_view kTypename = "__typename";
    const Document& d = *d_;
    const Document& schema = *schema_;
    // A copy: the print's byte stores may alias the document as far as the
    // compiler knows, so a reference's members would be read again after
    // each of them.
    const ast::Field field = d.Fields[ref];
    const std::span<const int32_t> arguments = d.Refs.View(d.FieldArgumentRefs(field));
    std::span<const int32_t> directives;
    if (!PrintsPlainly(arguments) ||
        !ListOf(field.HasDirectives, d.Refs.View(d.FieldDirectiveRefs(field)), &directives)) {
      return false;
    }
    const std::string_view name = d.Input.ByteSlice(field.Name);
    DefinitionFields::Field found;
    const DefinitionFields::Result result = FindField(d, ref, name, declaring, &found);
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
    // Each argument's definition as this loop meets it: the schema's first
    // of its name, for the first argument of that name (-1: none met;
    // kNoDefinition: none of that name).
    if (!arguments.empty()) given_definitions_.assign(arguments.size(), -1);
    if (definition >= 0) {
      // The definition's records read here, not through the document's
      // out-of-line accessors: most fields take no argument at all.
      const std::span<const int32_t> argument_definitions =
          schema.Refs.View(schema.FieldDefinitions[definition].ArgumentsDefinition.Refs);
      // Many arguments: the first given argument of each definition's
      // name found in one pass over them, so that a field given many
      // costs their number times the definition's arguments, not that for
      // each definition's argument it lacks.
      const bool many = arguments.size() > kFewArguments && !argument_definitions.empty();
      if (many) FirstGiven(arguments, argument_definitions);
      for (size_t j = 0; j < argument_definitions.size(); ++j) {
        const int32_t argument_definition = argument_definitions[j];
        const ast::InputValueDefinition& input = schema.InputValueDefinitions[argument_definition];
        const std::string_view argument_name = schema.Input.ByteSlice(input.Name);
        const int32_t argument_type = input.Type;
        size_t given = arguments.size();
        if (many) {
          given = first_given_[j];
        } else {
          for (size_t i = 0; i < arguments.size(); ++i) {
            if (d.ArgumentNameBytes(arguments[i]) == argument_name) {
              given = i;
              break;
            }
          }
        }
        if (given < arguments.size()) {
          if (given_definitions_[given] < 0) given_definitions_[given] = argument_definition;
          const Value value = d.ArgumentValue(arguments[given]);
          bool variables = value.Kind == ast::ValueKindVariable;
          if (Composite(value)) {
            // Walked once here for what the rewrite asks of it too.
            if (given_facts_.size() < arguments.size()) given_facts_.resize(arguments.size());
            const internal::ValueFacts& facts = given_facts_[given] =
                internal::ScanValue(d, value, kMaxNesting);
            variables = facts.nesting <= kMaxNesting ? facts.variables : d.ValueContainsVariable(value);
          }
          if (variables) {
            internal::CollectNonNullVariables(d, schema, value, argument_type, 0, plan_->non_null);
          }
          continue;
        }
        if (!schema.InputValueDefinitionHasDefaultValue(argument_definition)) continue;
        const Value default_value = schema.InputValueDefinitionDefaultValue(argument_definition);
        if (!NewVariable(true, default_value, argument_type, internal::Renderable(schema, default_value))) {
          if (stopped_) return false;
          continue;
        }
        defaults_.push_back(Default{argument_name, plan_->generated.size() - 1});
      }
    }

    TextBuffer& out = out_;
    if (field.Alias.IsDefined) {
      const auto begin = static_cast<uint32_t>(out.Size());
      out.Append(d.Input.ByteSlice(field.Alias.Name));
      plan_->aliases.push_back({begin, static_cast<uint32_t>(out.Size())});
      out.Append(": ");
    }
    out.Append(name);
    if (arguments.empty() && defaults_.size() == defaults_start && !field.HasArguments) {
      // Most fields: no arguments, the same bytes either way.
      if (field.HasSelections || field.HasDirectives) out.Append(' ');
    } else if (!Arguments(field, arguments, definition, defaults_start, nesting)) {
      return false;
    }
    if (!directives.empty()) {
      if (!DirectivesShallow(directives, nesting)) return false;
      DirectivesInto(d, out, directives, field.HasSelections || more ? After::kBlank : After::kNothing);
    }
    if (field.HasSelections && !SelectionSet(field.SelectionSet, type, nesting + 1)) return false;
    if (directives.empty() && more) out_.Append(' ');
    return true;
  }

  // The field's arguments as printed and as rewritten (an edit where they
  // differ); the defaults from `defaults_start` on are the field's.
  [[gnu::always_inline]] bool Arguments(const ast::Field& field, std::span<const int32_t> arguments, int32_t definition,
                 size_t defaults_start, int nesting) {
    const Document& d = *d_;
    TextBuffer& out = out_;
    const bool many = arguments.size() > kFewArguments;
    // As printed (with many, where each argument's print begins, its "("
    // or ", ", and where the last one ends) ...
    const size_t print_begin = out.Size();
    if (!field.HasArguments && (field.HasSelections || field.HasDirectives)) out.Append(' ');
    if (many) argument_begins_.clear();
    for (size_t i = 0; i < arguments.size(); ++i) {
      if (many) argument_begins_.push_back(out.Size());
      out.Append(i == 0 ? std::string_view("(") : std::string_view(", "));
      out.Append(d.ArgumentNameBytes(arguments[i]));
      out.Append(": ");
      ast::AppendItem(d, d.ArgumentValue(arguments[i]), out);
      if (i + 1 == arguments.size()) {
        if (many) argument_begins_.push_back(out.Size());
        out.Append(')');
        if (field.HasSelections) out.Append(' ');
      }
    }
    const size_t print_end = out.Size();
    // ... and as rewritten.
    TextBuffer& text = rewrite_;
    const size_t text_begin = text.Size();
    const size_t holes_begin = plan_->holes.size();
    const bool has_arguments = !arguments.empty() || defaults_.size() > defaults_start;
    if (!has_arguments && (field.HasSelections || field.HasDirectives)) text.Append(' ');
    if (has_arguments) {
      bool first = true;
      if (many) {
        if (!ManyArguments(arguments, definition, nesting)) return false;
        first = false;
      } else {
        for (size_t i = 0; i < arguments.size(); ++i) {
          const int32_t a = arguments[i];
          text.Append(first ? std::string_view("(") : std::string_view(", "));
          first = false;
          text.Append(d.ArgumentNameBytes(a));
          text.Append(": ");
          if (!Argument(d.ArgumentValue(a), definition, d.ArgumentNameBytes(a), given_definitions_[i], i,
                        nesting)) {
            return false;
          }
        }
      }
      for (size_t i = defaults_start; i < defaults_.size(); ++i) {
        text.Append(first ? std::string_view("(") : std::string_view(", "));
        first = false;
        text.Append(defaults_[i].argument);
        text.Append(": $");
        Name(plan_->generated[defaults_[i].generated]);
      }
      text.Append(')');
      if (field.HasSelections) text.Append(' ');
    }
    defaults_.resize(defaults_start);
    Edit(print_begin, print_end, text_begin, holes_begin);
    return true;
  }

  // The most arguments a field is given for which its walk searches the
  // given arguments for each of its definition's and writes each in the
  // rewrite (most fields). The walk of many is kept out of line, and the
  // few's written into the field's walk, which then costs no more than
  // before the many had their own.
  static constexpr size_t kFewArguments = 8;
  // given_definitions_ for an argument whose name its field's definition
  // lacks.
  static constexpr int32_t kNoDefinition = -2;

  // For a field given many arguments: into first_given_, the first given
  // argument of each of `argument_definitions`' names (the count of given
  // ones: none); into given_definitions_, kNoDefinition for each argument
  // whose name none has.
  [[gnu::noinline]] void FirstGiven(std::span<const int32_t> arguments, std::span<const int32_t> argument_definitions) {
    const Document& d = *d_;
    const Document& schema = *schema_;
    definition_names_.clear();
    for (const int32_t argument_definition : argument_definitions) {
      definition_names_.push_back(schema.Input.ByteSlice(schema.InputValueDefinitions[argument_definition].Name));
    }
    first_given_.assign(argument_definitions.size(), arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i) {
      const std::string_view given_name = d.ArgumentNameBytes(arguments[i]);
      bool named = false;
      for (size_t j = 0; j < definition_names_.size(); ++j) {
        if (definition_names_[j] != given_name) continue;
        named = true;
        if (first_given_[j] == arguments.size()) first_given_[j] = i;
      }
      if (!named) given_definitions_[i] = kNoDefinition;
    }
  }

  // The rewrite of many arguments, from "(" to the last one: those it
  // leaves as written (variables, names the definition lacks, a field
  // without a definition) are the print's bytes, copied with the ones
  // beside them in one piece.
  [[gnu::noinline]] bool ManyArguments(std::span<const int32_t> arguments, int32_t definition, int nesting) {
    const Document& d = *d_;
    TextBuffer& text = rewrite_;
    constexpr size_t kNone = SIZE_MAX;
    size_t standing = kNone;  // where the print's bytes still to copy begin
    for (size_t i = 0; i < arguments.size(); ++i) {
      const int32_t a = arguments[i];
      const Value value = d.ArgumentValue(a);
      const int32_t known = given_definitions_[i];
      if (value.Kind == ast::ValueKindVariable || definition < 0 || known == kNoDefinition) {
        if (Composite(value) && internal::ScanValue(d, value, kMaxNesting).nesting + nesting > kMaxNesting) {
          return false;
        }
        if (standing == kNone) standing = argument_begins_[i];
        continue;
      }
      if (standing != kNone) {
        text.Append(out_.View().substr(standing, argument_begins_[i] - standing));
        standing = kNone;
      }
      text.Append(i == 0 ? std::string_view("(") : std::string_view(", "));
      text.Append(d.ArgumentNameBytes(a));
      text.Append(": ");
      if (!Argument(value, definition, d.ArgumentNameBytes(a), known, i, nesting)) return false;
    }
    if (standing != kNone) text.Append(out_.View().substr(standing, argument_begins_.back() - standing));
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
    TextBuffer& out = out_;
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
      DirectivesInto(d, out, directives, i + 1 < list.size() ? After::kBlank : After::kNothing);
    }
    if (!SelectionSet(fragment.SelectionSet, type, nesting + 1)) return false;
    if (i + 1 < list.size()) {
      out_.Append(' ');
    } else if (std::find(list.begin(), list.end() - 1, list[i]) != list.end() - 1) {
      // The print writes a separator after the last entry when the list
      // holds it earlier too; the parse of the print gives each a node of
      // its own, and the last of those none.
      const size_t at = out_.Size();
      out_.Append(' ');
      Edit(at, at + 1, rewrite_.Size(), plan_->holes.size());
    }
    return true;
  }

  // The rewrite of the print's [print_begin, print_end) is what stands in
  // rewrite_ from text_begin with the holes from holes_begin: an edit of
  // the plan, unless the two are the same bytes.
  void Edit(size_t print_begin, size_t print_end, size_t text_begin, size_t holes_begin) {
    const size_t text_end = rewrite_.Size();
    const size_t holes_end = plan_->holes.size();
    if (holes_end == holes_begin && print_end - print_begin == text_end - text_begin &&
        out_.View().substr(print_begin, print_end - print_begin) ==
            rewrite_.View().substr(text_begin, text_end - text_begin)) {
      rewrite_.Truncate(text_begin);
      return;
    }
    int64_t names = 0;
    for (size_t h = holes_begin; h < holes_end; ++h) names += plan_->holes[h].length;
    delta_ += static_cast<int64_t>(text_end - text_begin) - static_cast<int64_t>(print_end - print_begin) + names;
    plan_->edits.push_back(ExtractionPlan::Edit{static_cast<uint32_t>(print_begin), static_cast<uint32_t>(print_end),
                                                static_cast<uint32_t>(text_begin), static_cast<uint32_t>(text_end),
                                                static_cast<uint32_t>(holes_end)});
  }

  // ---- Arguments and values ---------------------------------------------------------

  // A field argument's value as the extraction leaves it: a variable stays,
  // a literal of an argument the field's definition declares becomes a
  // generated variable, a value holding variables gives up its
  // variable-free parts; anything else stays as written. `known`: the
  // definition of the argument's name when the field's walk met it (the
  // schema's first of that name; a list or object value's facts are then
  // in given_facts_[`position`]), kNoDefinition where it knows there is
  // none, else -1 and it is looked up.
  [[gnu::always_inline]] bool Argument(const Value& value, int32_t field_definition, std::string_view argument_name, int32_t known,
                size_t position, int nesting) {
    const Document& d = *d_;
    const bool composite = Composite(value);
    internal::ValueFacts facts;
    if (composite) facts = known >= 0 ? given_facts_[position] : internal::ScanValue(d, value, kMaxNesting);
    if (facts.nesting + nesting > kMaxNesting) return false;
    const Document& schema = *schema_;
    int32_t argument_definition = -1;
    if (value.Kind != ast::ValueKindVariable && field_definition >= 0 && known >= 0) {
      argument_definition = known;
    } else if (value.Kind != ast::ValueKindVariable && field_definition >= 0 && known != kNoDefinition) {
      // The records read here, as in the field's walk: a field given many
      // arguments its definition lacks searches once for each.
      for (const int32_t a :
           schema.Refs.View(schema.FieldDefinitions[field_definition].ArgumentsDefinition.Refs)) {
        if (schema.Input.ByteSlice(schema.InputValueDefinitions[a].Name) == argument_name) {
          argument_definition = a;
          break;
        }
      }
    }
    if (argument_definition < 0) {
      ast::AppendItem(d, value, rewrite_);
      return true;
    }
    const int32_t type = schema.InputValueDefinitionType(argument_definition);
    if (!composite) return Replace(value, type);  // not a variable: those are written as they stand
    if (!facts.variables) return Replace(value, type, facts.renderable);
    Traverse(value, type, 0);
    return !stopped_;
  }

  static bool Composite(const Value& value) {
    return value.Kind == ast::ValueKindList || value.Kind == ast::ValueKindObject;
  }

  // A variable-free value: a generated variable, or the value as written
  // when it cannot be rendered (`renderable`: internal::Renderable's
  // answer for it).
  bool Replace(const Value& value, int32_t type) {
    return Replace(value, type, internal::Renderable(*d_, value));
  }
  bool Replace(const Value& value, int32_t type, bool renderable) {
    if (!NewVariable(false, value, type, renderable)) {
      if (stopped_) return false;
      ast::AppendValue(*d_, value, rewrite_);
      return true;
    }
    rewrite_.Append('$');
    Name(plan_->generated.back());
    return true;
  }

  // A value that holds variables, with its variable-free list items and
  // input-object fields replaced as the extraction replaces them.
  void Traverse(const Value& value, int32_t type, int depth) {
    const Document& d = *d_;
    const Document& schema = *schema_;
    TextBuffer& out = rewrite_;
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

  // A generated variable for the value (of the schema when `of_schema`,
  // else of the document) of the schema type `type`, as the extraction
  // makes one: the operation's next free name, taken when the value
  // renders (`renderable`: internal::Renderable's answer for it). False
  // when it does not render (the name stays free), or with stopped_ for a
  // name too long to keep or a number the variables JSON's reader refuses
  // (the extraction fails).
  bool NewVariable(bool of_schema, const Value& value, int32_t type, bool renderable) {
    const auto [letter, length] = names_.PeekShape(*d_, operation_);
    if (!renderable) return false;
    if (length > UINT32_MAX || internal::HoldsNumberPastDouble(of_schema ? *schema_ : *d_, value)) {
      stopped_ = true;
      return false;
    }
    plan_->generated.push_back(
        ExtractionPlan::Generated{value, type, static_cast<uint32_t>(length), letter, of_schema});
    (void)names_.Commit();  // unbounded: the budget is checked at the end
    return true;
  }

  // The name of `g` at the rewrite's end.
  void Name(const ExtractionPlan::Generated& g) {
    plan_->holes.push_back(ExtractionPlan::Hole{static_cast<uint32_t>(rewrite_.Size()), g.length, g.letter});
  }

  // ---- Directives and nesting --------------------------------------------------------

  // Whether the directives print plainly and their values stay below the
  // nesting bound at `nesting`.
  bool DirectivesShallow(std::span<const int32_t> list, int nesting) const {
    const Document& d = *d_;
    for (const int32_t ref : list) {
      const ast::Directive& directive = d.Directives[ref];
      const std::span<const int32_t> arguments = d.Refs.View(d.DirectiveArgumentRefs(directive));
      if (directive.HasArguments != !arguments.empty() || !PrintsPlainly(arguments)) return false;
      for (const int32_t a : arguments) {
        if (ValueNesting(d.ArgumentValue(a)) + nesting > kMaxNesting) return false;
      }
    }
    return true;
  }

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

  // An argument left out that takes a generated variable for its default.
  struct Default {
    std::string_view argument;
    size_t generated;  // index into the plan's generated variables
  };

  const Document* d_ = nullptr;
  const Document* schema_ = nullptr;
  PlanLists* plan_ = nullptr;
  PlanLists lists_;
  astvisitor::WalkerTypes types_;
  // What a failed lookup would report: the walk only learns that it failed.
  operationreport::ExternalError error_;
  internal::NameGenerator names_;
  bool stopped_ = false;
  int32_t operation_ = -1;
  // The operation's rewritten selection set's length less the print's.
  int64_t delta_ = 0;
  std::vector<Default> defaults_;
  // The definitions of the field's arguments, by place (Field, Arguments).
  std::vector<int32_t> given_definitions_;
  // The facts of a list or object value given at that position, as the
  // field's walk found them, where given_definitions_ holds a definition.
  std::vector<internal::ValueFacts> given_facts_;
  // For a field given many arguments: its definition's argument names, the
  // position of the first given argument of each (the count of given ones:
  // none), and where each given argument's print begins, then where the
  // last one ends.
  std::vector<std::string_view> definition_names_;
  std::vector<size_t> first_given_;
  std::vector<size_t> argument_begins_;
  std::vector<bool> seen_;
  TextBuffer out_;      // the print
  TextBuffer rewrite_;  // the rewritten stretches
};

// The stored text from a plan and the variables: the operations' heads as
// the extraction rules leave them for these variables, each followed by its
// selection set, the print's with the plan's edits.
class ExtractedText {
 public:
  bool Run(const ExtractionPlan& plan, std::string_view printed, const Document& doc, const Document& schema,
           const libs::base::JsonValue* variables, std::string& out) {
    if (variables != nullptr && !variables->IsNull() && !variables->IsObject()) return false;
    state_.vars.Load(variables != nullptr && variables->IsObject() ? &variables->AsObject() : nullptr);
    if (state_.vars.LoadFailed()) return false;
    state_.definitions.Reset();
    d_ = &doc;
    schema_ = &schema;
    heads_.Clear();
    pieces_.clear();
    buffered_from_ = 0;
    head_ends_.clear();
    // The heads first, since their rules may fail; then the text, made
    // once at its final size.
    uint64_t total = plan.operations.empty() ? 0 : plan.operations.size() - 1;
    uint32_t generated = 0;
    uint32_t non_null = 0;
    for (const ExtractionPlan::Operation& op : plan.operations) {
      if (!Head(plan, op, generated, non_null)) return false;
      EndBuffered();
      head_ends_.push_back(pieces_.size());
      total += op.body_length;
      generated = op.generated_end;
      non_null = op.non_null_end;
    }
    for (const Piece& p : pieces_) total += p.end - p.begin;
    out.clear();
    out.reserve(total);
    const std::string_view heads = heads_.View();
    size_t piece = 0;
    uint32_t edit = 0;
    uint32_t hole = 0;
    for (size_t i = 0; i < plan.operations.size(); ++i) {
      const ExtractionPlan::Operation& op = plan.operations[i];
      for (; piece < head_ends_[i]; ++piece) {
        const Piece& p = pieces_[piece];
        out.append((p.from_print ? printed : heads).substr(p.begin, p.end - p.begin));
      }
      size_t at = op.body_begin;
      for (; edit < op.edits_end; ++edit) {
        const ExtractionPlan::Edit& e = plan.edits[edit];
        out.append(printed.substr(at, e.print_begin - at));
        size_t t = e.text_begin;
        for (; hole < e.holes_end; ++hole) {
          const ExtractionPlan::Hole& h = plan.holes[hole];
          out.append(plan.rewrite.substr(t, h.at - t));
          out.append(h.length, h.letter);
          t = h.at;
        }
        out.append(plan.rewrite.substr(t, e.text_end - t));
        at = e.print_end;
      }
      out.append(printed.substr(at, op.body_end - at));
      if (i + 1 < plan.operations.size()) out += ' ';
    }
    return true;
  }

  // Lets go of the walk's variables, whatever way it ended, and of head
  // storage that a long head took.
  void Release() {
    state_.vars.Trim();
    if (heads_.Size() > kKeptHeadBytes) heads_ = TextBuffer();
    if (pieces_.capacity() > kKeptPieces) std::vector<Piece>().swap(pieces_);
    if (head_ends_.capacity() > kKeptPieces) std::vector<size_t>().swap(head_ends_);
  }

 private:
  // The rules at the operation's variable definitions, in the order they
  // are registered on the extraction walker, then its generated variables'
  // values (read by later operations' heads), then its head as the printer
  // writes the rewritten operation, appended to heads_.
  bool Head(const ExtractionPlan& plan, const ExtractionPlan::Operation& op,
            uint32_t generated_begin, uint32_t non_null_begin) {
    const Document& d = *d_;
    const ast::OperationDefinition& o = d.OperationDefinitions[op.ref];
    const std::span<const int32_t> variables = d.Refs.View(o.VariableDefinitions.Refs);
    const std::span<const int32_t> directives = d.Refs.View(o.Directives.Refs);
    moved_.clear();
    // Without defaults, and with no variables held, the rules at the
    // definitions have nothing to read or move.
    const bool rules_idle = op.variables_plain && state_.vars.HoldsNone();
    for (const int32_t v : rules_idle ? std::span<const int32_t>() : variables) {
      bool moved = false;
      // Coercion and the input fields' defaults read only a value the
      // variables hold: with none held, neither changes anything nor fails,
      // and their lookups of the variable's type are spared.
      if ((!state_.vars.HoldsNone() && internal::CoerceVariableValue(d, *schema_, state_, op.ref, v, true)) ||
          internal::MoveVariableDefault(d, state_, v, &moved)) {
        return false;
      }
      if (moved) moved_.push_back(v);
      if (!state_.vars.HoldsNone() && internal::InjectInputFieldDefaults(d, *schema_, state_, v)) return false;
    }
    const std::span<const ExtractionPlan::Generated> generated(plan.generated.data() + generated_begin,
                                                               op.generated_end - generated_begin);
    if (plan.render_values) {
      for (const ExtractionPlan::Generated& g : generated) {
        auto rendered = internal::RenderValue(g.of_schema ? *schema_ : d, g.value);
        if (!rendered) return false;
        name_.assign(g.length, g.letter);
        if (state_.vars.Set(name_, *rendered)) return false;
      }
    }
    std::sort(moved_.begin(), moved_.end());
    non_null_ = std::span<const std::string_view>(plan.non_null.data() + non_null_begin,
                                                  op.non_null_end - non_null_begin);
    // Many moved defaults and many names: each name is looked up in a
    // table of them instead of by a search that compares texts.
    indexed_ = moved_.size() >= kIndexedFrom && non_null_.size() >= kIndexedFrom;
    if (indexed_) {
      non_null_index_.Start(non_null_.size());
      for (size_t i = 0; i < non_null_.size(); ++i) {
        non_null_index_.Insert(internal::HashBytes(non_null_[i], 0), static_cast<int32_t>(i));
      }
    }

    TextBuffer& out = heads_;
    // The generated definitions' names may be most of a long query's head
    // (a name's length grows with the count): room for them at once, where a
    // buffer doubled up to them would copy them again at every doubling.
    if (!generated.empty()) {
      size_t room = 0;
      for (const ExtractionPlan::Generated& g : generated) room += g.length + kGeneratedBytes + TypeLength(g.type);
      out.Reserve(out.Size() + room);
    }
    std::string_view keyword;
    if (o.OperationType == ast::OperationTypeMutation) keyword = "mutation";
    if (o.OperationType == ast::OperationTypeSubscription) keyword = "subscription";
    const std::string_view name = d.Input.ByteSlice(o.Name);
    const bool has_variables = !variables.empty() || !generated.empty();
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
      const size_t count = variables.size() + generated.size();
      size_t i = 0;
      // Definitions without defaults are the print's bytes, but for the
      // blank after the last one's directives where generated ones follow.
      if (op.variables_plain && !variables.empty() &&
          (generated.empty() || !d.VariableDefinitions[variables.back()].HasDirectives)) {
        FromPrint(op.variables_begin, op.variables_end);
        i = variables.size();
      }
      for (; i < count; ++i) {
        out.Append(i == 0 ? std::string_view("(") : std::string_view(", "));
        if (i < variables.size()) {
          const int32_t v = variables[i];
          const ast::VariableDefinition& def = d.VariableDefinitions[v];
          ast::AppendItem(d, def.VariableValue, out);
          out.Append(": ");
          ast::AppendTypeItem(d, def.Type, out);
          if (BecomesNonNull(v)) out.Append('!');
          if (def.HasDirectives) {
            out.Append(' ');
            DirectivesInto(d, out, d.Refs.View(d.VariableDefinitionDirectiveRefs(def)),
                           i + 1 < count ? After::kNothing : After::kBlank);
          }
        } else {
          const ExtractionPlan::Generated& g = generated[i - variables.size()];
          out.Append('$');
          out.AppendRepeated(g.letter, g.length);
          out.Append(": ");
          ast::AppendType(*schema_, g.type, out);
        }
      }
      out.Append(") ");
    }
    if (!directives.empty()) FromPrint(op.directives_begin, op.directives_end);
    return true;
  }

  // The print's bytes [begin, end) stand next in the head: the text is
  // copied from the print once, when the stored text is made, rather than
  // into the head first (the definitions or directives of an operation
  // may be most of a long query).
  void FromPrint(size_t begin, size_t end) {
    EndBuffered();
    pieces_.push_back(Piece{true, begin, end});
  }
  // What the head wrote into heads_ since the last piece becomes a piece.
  void EndBuffered() {
    const size_t size = heads_.Size();
    if (size > buffered_from_) pieces_.push_back(Piece{false, buffered_from_, size});
    buffered_from_ = size;
  }

  // Whether the extraction makes the variable definition `v` non-null: its
  // default moved into the variables and a non-null place uses it.
  bool BecomesNonNull(int32_t v) const {
    if (!std::binary_search(moved_.begin(), moved_.end(), v)) return false;
    const Document& d = *d_;
    const int32_t type = d.VariableDefinitions[v].Type;
    if (d.Types[type].TypeKind == ast::TypeKindNonNull) return false;
    const std::string_view name = d.VariableDefinitionNameBytes(v);
    if (indexed_) {
      return non_null_index_.Find(internal::HashBytes(name, 0), [&](int32_t i) {
               return non_null_[static_cast<size_t>(i)] == name;
             }) >= 0;
    }
    return std::binary_search(non_null_.begin(), non_null_.end(), name);
  }

  // The fewest moved defaults and names for which non_null_index_ is made.
  static constexpr size_t kIndexedFrom = 32;
  // A generated definition's bytes besides its name and type: ", $" and ": ".
  static constexpr size_t kGeneratedBytes = 5;

  // The length of the schema's type `ref` as AppendType writes it.
  size_t TypeLength(int32_t ref) const {
    const Document& s = *schema_;
    size_t n = 0;
    for (int depth = 0; ref >= 0 && depth < kMaxNesting; ++depth) {
      switch (s.Types[ref].TypeKind) {
        case ast::TypeKindNamed:
          return n + s.TypeNameBytes(ref).size();
        case ast::TypeKindList:
          n += 2;
          break;
        case ast::TypeKindNonNull:
          n += 1;
          break;
        default:
          return n;
      }
      ref = s.Types[ref].OfType;
    }
    return n;
  }

  const Document* d_ = nullptr;
  const Document* schema_ = nullptr;
  internal::ExtractionState state_;
  std::vector<int32_t> moved_;
  std::span<const std::string_view> non_null_;
  // The places of non_null_'s names by their hash, when indexed_.
  internal::KeyTable non_null_index_;
  bool indexed_ = false;
  std::string name_;
  // A stretch of a head: bytes of the print or of heads_.
  struct Piece {
    bool from_print = false;
    size_t begin = 0;
    size_t end = 0;
  };
  // The most head bytes, and pieces, whose room is kept for the thread's
  // next call.
  static constexpr size_t kKeptHeadBytes = 64 * 1024;
  static constexpr size_t kKeptPieces = 4096;

  TextBuffer heads_;
  size_t buffered_from_ = 0;  // heads_'s bytes up to here are in pieces_
  std::vector<Piece> pieces_;
  std::vector<size_t> head_ends_;  // into pieces_, per operation
};

// The most bytes a print-and-plan walk may have written for its buffers to
// be kept for the thread's next walk: texts of up to a few megabytes print
// again into the room the last one grew.
constexpr size_t kKeptWalkBytes = size_t{4} << 20;

}  // namespace

bool PrintWithPlan(const ast::Document& operation, const ast::Document& definition, std::string& printed,
                   ExtractionPlan& plan) {
  // Its buffers and the schema's field index are kept for the thread's
  // next call. The index answers as the schema document handed in would:
  // it is built again for a document at another address, of another
  // Generation (taken anew by every document made, reset or copied) or of
  // other sizes, and each answer is checked against the document.
  //
  // Held through a pointer made once per thread: the walk's methods then
  // take the walk as an ordinary object, where one bound to the
  // thread-local itself computes its address again at each member it
  // touches.
  //
  // A walk that wrote more than kKeptWalkBytes (a text of megabytes, as
  // only hostile ones are) is let go of with its buffers once done: held on
  // to, they would stand beside everything the later steps of the same
  // request make of a text that size, and the next such text grows its own.
  thread_local std::unique_ptr<PlanWalk> walk;
  const auto trim = [] {
    if (walk != nullptr && walk->WrittenBytes() > kKeptWalkBytes) walk.reset();
  };
  try {
    if (walk == nullptr) walk = std::make_unique<PlanWalk>();
    PlanWalk& w = *walk;
    const bool done = w.Run(operation, definition, printed);
    if (done) w.Place(plan, plan.storage_, plan.bytes_);
    trim();
    return done;
  } catch (const std::exception&) {
    trim();
    return false;
  }
}

bool PrintExtractedVariables(const ExtractionPlan& plan, std::string_view printed, const ast::Document& operation,
                             const ast::Document& definition, const libs::base::JsonValue* variables,
                             std::string& out) {
  thread_local ExtractedText text;  // its buffers, kept for the thread's next call
  try {
    const bool done = text.Run(plan, printed, operation, definition, variables, out);
    text.Release();
    return done;
  } catch (const std::exception&) {
    text.Release();
    return false;
  }
}

}  // namespace quorb::pkg::astnormalization
