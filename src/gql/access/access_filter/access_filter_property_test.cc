// Seeded random queries under random access rules. Whatever the filter
// keeps must be allowed by an oracle that reads the rules path by path, and
// nothing the rules forbid may leak through fields, arguments, input values,
// variable values or variable defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gql/access/access_filter/access_filter.h"
#include "gql/access/access_parser/access_parser.h"
#include "libs/base/json_writer.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"

namespace quorb::gql::access::access_filter {
namespace {

namespace ast = pkg::ast;
using access_ast::AccessDocument;
using access_ast::SelectionSet;
using libs::base::JsonValue;

// ---- Random access texts -------------------------------------------------------

class Gen {
 public:
  // The standard fixes the output of `std::mt19937` for a given seed, so a seed named in a failure
  // can be run again. Rules and query draw from the same `Gen`, so adding, dropping or moving one
  // draw changes whatever is drawn after it.
  explicit Gen(uint32_t seed) : rng_(seed) {}
  // Gives 0 to n - 1; `n` must be positive, since a remainder by zero is undefined. The plain
  // remainder depends on the engine alone, whereas sequences from the standard distributions
  // differ between library implementations.
  int Int(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  // `Int(100)` gives 0 to 99, so 0 percent is never true and 100 percent always is; either way one
  // draw is spent.
  bool Chance(int percent) { return Int(100) < percent; }
  // The result refers into `v`. Callers here pass a temporary vector, so the string must be copied
  // or appended within the same full expression. `v` must not be empty.
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(Int(static_cast<int>(v.size())))];
  }

 private:
  std::mt19937 rng_;
};

// Writes the text of one access document. With `wildcards` false it emits no `*` and no type
// reference, and gives each field rule an argument list, which is what lets `CheckOne` demand that
// no secret name survives.
struct RulesGen {
  Gen& g;
  bool wildcards;

  std::string Wildcard() {
    switch (g.Int(5)) {
      case 0:
        return "*";
      default:
        // The depth runs from -1 to 2. A budget of -1 is already spent at the wildcard's own
        // level, so there the oracle allows only `__typename`.
        return "*(depth: " + std::to_string(g.Int(4) - 1) + ")";
    }
  }

  std::string Args() {
    // Without wildcards every rule lists its arguments with a real input
    // block, so that no argument or input field escapes examination.
    if (!wildcards || g.Chance(50)) {
      std::vector<std::string> names = {"p", "q"};
      std::string s = "(";
      // The rules name `p`, or `p` and `q`, and never `secretArg`, so a query's `secretArg` has to
      // go wherever such a list governs the field.
      int n = 1 + g.Int(2);
      for (int i = 0; i < n; ++i) {
        if (i) s += ", ";
        // `Missing` has no input block, which exercises the case where the argument is kept and
        // reported. `I3` is defined only when wildcards are on, so the other mode picks from `I1`
        // and `I2`.
        std::string type = wildcards ? g.Pick(std::vector<std::string>{"I1", "I2", "I3", "Missing"})
                                     : g.Pick(std::vector<std::string>{"I1", "I2"});
        s += names[static_cast<size_t>(i)] + ": " + type;
      }
      return s + ")";
    }
    return "";
  }

  std::string Set(int depth) {
    std::string s = "{ ";
    if (wildcards && g.Chance(20)) s += Wildcard() + " ";
    // The same name can be drawn more than once in a set, so the rules may hold repeated fields.
    const int n = 1 + g.Int(3);
    for (int i = 0; i < n; ++i) {
      s += g.Pick(std::vector<std::string>{"a", "b", "c"});
      const int body = g.Int(10);
      // `depth < 3` ends the recursion. At depth 3 a draw of 0 to 2 falls through: with wildcards
      // it becomes a type reference, without them a plain field rule.
      if (body < 3 && depth < 3) {
        s += Args() + " " + Set(depth + 1);
      } else if (body < 5 && wildcards) {
        // A type reference allows any arguments: only where secrets may pass.
        s += ": " + g.Pick(std::vector<std::string>{"T1", "T2", "T3"});
      } else if (body < 6 && wildcards) {
        s += Args() + " { " + Wildcard() + " }";
      } else {
        s += Args();
      }
      s += " ";
    }
    return s + "}";
  }

  std::string Text() {
    // The type blocks start at depth 1 and 2, so they nest less deeply than the query block.
    std::string s = "query " + Set(0) + "\ntype T1 " + Set(1) + "\ntype T2 " + Set(2) +
                    "\ninput I1 { x y { z } }\ninput I2 { x }";
    // The oracle looks input fields up by name only, so under `I3` it accepts no field of an input
    // object.
    if (wildcards) s += "\ninput I3 { * }";
    return s;
  }
};

// ---- Random queries --------------------------------------------------------------

struct QueryGen {
  Gen& g;
  // `Value` fills these two while `Set` writes the body. They are not cleared, so each query needs
  // a fresh `QueryGen`.
  std::vector<std::string> vars;  // declared variables
  std::string defs;               // their definitions

  std::string Object(int depth) {
    std::string s = "{";
    std::vector<std::string> keys = {"x", "y", "secretIn"};
    bool first = true;
    for (const std::string& k : keys) {
      if (!g.Chance(60)) continue;
      if (!first) s += ", ";
      first = false;
      s += k + ": ";
      // `y` nests down to depth 2, where it becomes a number. `x` is only ever a number, which
      // matters because an input rule without a set, like `x` in `I1`, lets through whatever lies
      // below it.
      s += (k == "y" && depth < 2) ? Object(depth + 1) : std::to_string(g.Int(9));
    }
    // `secretDeep` appears only in nested objects, so finding it means looking below the first
    // level. `first` is still true when no key was drawn, and then no comma may precede it.
    if (depth > 0 && g.Chance(50)) s += std::string(first ? "" : ", ") + "secretDeep: 1";
    return s + "}";
  }

  std::string Literal() {
    switch (g.Int(4)) {
      case 0:
        return std::to_string(g.Int(9));
      case 1:
        return "[" + Object(0) + ", " + Object(0) + "]";
      default:
        return Object(0);
    }
  }

  std::string Value() {
    if (g.Chance(40)) {
      // The name comes from the current count, so each variable is new and is used in exactly one
      // place. Dropping that one argument must therefore drop the definition too.
      const std::string name = "v" + std::to_string(vars.size());
      vars.push_back(name);
      defs += (defs.empty() ? "" : ", ") + std::string("$") + name + ": In";
      // The default comes from `Literal`, which never declares a variable. `defs` therefore does
      // not grow in the middle of a definition, and a default never refers to another variable.
      if (g.Chance(30)) defs += " = " + Literal();
      return "$" + name;
    }
    return Literal();
  }

  std::string Args() {
    if (!g.Chance(40)) return "";
    std::string s = "(";
    std::vector<std::string> names = {"p", "q", "secretArg"};
    int n = 1 + g.Int(3);
    // Names are taken in order, so an argument never repeats and `secretArg` appears only when
    // three are drawn.
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + names[static_cast<size_t>(i)] + ": " + Value();
    return s + ")";
  }

  std::string Set(int depth) {
    std::string s = "{ ";
    const int n = 1 + g.Int(4);
    for (int i = 0; i < n; ++i) {
      const int kind = g.Int(20);
      // A fragment passes `depth` on unchanged because it adds no field level. Nesting of
      // fragments is thus limited by chance, not by `depth`: up to four selections, each a
      // fragment with probability 3 in 20. At depth 4 these draws become `__typename` instead.
      if (kind < 3 && depth < 4) {
        s += g.Chance(50) ? "... on T " : "... ";
        s += Set(depth);
      } else if (kind < 5) {
        s += g.Chance(30) ? "t: __typename" : "__typename";
      } else {
        // The alias can be `__typename` or an allowed name on top of a forbidden field, as in
        // `__typename: secretF` or `a: secretF`. A filter that looked at aliases would let those
        // through.
        if (g.Chance(25)) s += g.Pick(std::vector<std::string>{"a", "x1", "__typename", "other"}) + ": ";
        s += g.Pick(std::vector<std::string>{"a", "b", "c", "secretF"});
        s += Args();
        if (depth < 4 && g.Chance(50)) s += " " + Set(depth + 1);
      }
      s += " ";
    }
    return s + "}";
  }

  JsonValue Json(int depth) {
    // Null and lists occur only at the top, so a list's items are objects or null and the nested
    // `y` is an object.
    if (depth == 0 && g.Chance(10)) return JsonValue();
    if (depth == 0 && g.Chance(20)) {
      JsonValue::Array items;
      items.push_back(Json(1));
      if (g.Chance(30)) items.push_back(JsonValue());
      return JsonValue(std::move(items));
    }
    JsonValue::Object o;
    if (g.Chance(70)) o["x"] = JsonValue(1);
    if (g.Chance(50)) o["secretIn"] = JsonValue(2);
    if (depth < 2 && g.Chance(60)) o["y"] = Json(depth + 1);
    // `z` is the one field `I1` allows inside `y`, so decoded values cover a nested field that is
    // kept as well as the secret ones that are not.
    if (depth > 0 && g.Chance(40)) o["z"] = JsonValue(3);
    return JsonValue(std::move(o));
  }

  std::pair<std::string, JsonValue> Make() {
    // The body must be written first, since writing it is what fills `defs` and `vars`, which the
    // lines below read.
    std::string body = Set(0);
    std::string q = "query Q" + (defs.empty() ? std::string() : "(" + defs + ")") + " " + body;
    JsonValue::Object values;
    for (const std::string& v : vars) {
      // About one variable in five gets no value, leaving only its default, if it has one.
      if (g.Chance(80)) values[v] = Json(0);
    }
    return {q, JsonValue(std::move(values))};
  }
};

// ---- The oracle: the rules read path by path -----------------------------------

struct Verdict {
  bool allowed = false;
  const access_ast::Field* rule = nullptr;  // the rule naming the field, if any
};

// An empty set is not the same as a null one. For input values a null set allows everything, while
// this one allows no object field; for fields it supplies no named rule.
const SelectionSet kEmpty{};

// The rule's own set comes before the type block. Null means nothing is allowed below except
// `__typename`.
const SelectionSet* RulesBelow(const AccessDocument& d, const access_ast::Field& rule) {
  if (rule.SelectionSet != nullptr) return rule.SelectionSet;
  if (rule.TypeName) {
    if (const auto* t = d.Types.Find(*rule.TypeName)) return t->SelectionSet;
  }
  return nullptr;
}

// Whether the field reached by these names (from the query's root) is
// allowed: a wildcard in force allows every field of its remaining depth
// (and its own level's rules only filter arguments); otherwise a rule must
// name the field, and its own set or type block governs what is below.
Verdict Allowed(const AccessDocument& d, const std::vector<std::string>& names) {
  // The generated operations are all queries, so only the `query` block is consulted.
  const auto* op = d.Operations.Find("query");
  if (op == nullptr) return {};
  const SelectionSet* rules = op->SelectionSet;
  bool wildcard = rules != nullptr && rules->FullSelection.has_value();
  int64_t budget = wildcard ? *rules->FullSelection : 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    // This must precede the wildcard and rule tests, because `__typename` stays even with a spent
    // budget or no rules. It is allowed only as the last name, so a field below it is refused.
    if (names[i] == "__typename") return {last, nullptr};
    const access_ast::Field* rule = rules != nullptr ? rules->Fields.Find(names[i]) : nullptr;
    if (wildcard) {
      // With a budget of 1 at this level, the path b, c is allowed: b is met at 1 and c at 0. A
      // further d is met at -1 and refused.
      if (budget < 0) return {};
      // The rule is still returned under a wildcard, because a field named beside `*` has its
      // arguments filtered by that rule.
      if (last) return {true, rule};
      // Under a wildcard a named rule's own set is not followed. Replacing the rules with an empty
      // set means deeper fields have no rule, so their arguments are unrestricted.
      rules = &kEmpty;
      --budget;
      continue;
    }
    if (rule == nullptr) return {};
    if (last) return {true, rule};
    rules = RulesBelow(d, *rule);
    wildcard = rules != nullptr && rules->FullSelection.has_value();
    budget = wildcard ? *rules->FullSelection : 0;
  }
  return {};
}

// ---- Reading a filtered document ---------------------------------------------------

struct FieldSeen {
  std::vector<std::string> names;
  std::vector<std::string> aliases;  // alias or name per level
  // True when the field has no selections; the check for recorded removals looks at leaves only.
  bool leaf = false;
  // Index into `Fields` of the document that was read; it means nothing in another parse of the
  // same text.
  int32_t ref = -1;
};

// Depth-first walk in which `names` and `aliases` act as stacks holding the path to the current
// set, restored on return. Any selection that is not an inline fragment is read as a field, so the
// document must hold no fragment spreads.
void Collect(const ast::Document& doc, int32_t set, std::vector<std::string>& names, std::vector<std::string>& aliases,
             std::vector<FieldSeen>& out) {
  for (int32_t sel_ref : doc.Refs.View(doc.SelectionSets[set].SelectionRefs)) {
    const ast::Selection& sel = doc.Selections[sel_ref];
    if (sel.Kind == ast::SelectionKindInlineFragment) {
      const ast::InlineFragment& f = doc.InlineFragments[sel.Ref];
      // Fragments hand on the same path, so their fields appear directly under the enclosing
      // field.
      if (f.HasSelections) Collect(doc, f.SelectionSet, names, aliases, out);
      continue;
    }
    const ast::Field& f = doc.Fields[sel.Ref];
    const std::string name(doc.Input.ByteSlice(f.Name));
    const std::string alias = f.Alias.IsDefined ? std::string(doc.Input.ByteSlice(f.Alias.Name)) : name;
    names.push_back(name);
    aliases.push_back(alias);
    // The path is copied here, before the field's children extend it, so parents come out ahead of
    // their children.
    out.push_back({names, aliases, !f.HasSelections, sel.Ref});
    if (f.HasSelections) Collect(doc, f.SelectionSet, names, aliases, out);
    names.pop_back();
    aliases.pop_back();
  }
}

std::vector<FieldSeen> Fields(const ast::Document& doc) {
  std::vector<FieldSeen> out;
  for (const ast::Node& n : doc.RootNodes) {
    if (n.Kind != ast::NodeKindOperationDefinition) continue;
    std::vector<std::string> names, aliases;
    Collect(doc, doc.OperationDefinitions[n.Ref].SelectionSet, names, aliases, out);
  }
  return out;
}

// The variables a value, directives, arguments or selection set of `doc`
// use, at any depth.
void UsedInValue(const ast::Document& doc, const ast::Value& v, std::set<std::string>& used) {
  if (v.Kind == ast::ValueKindVariable) {
    // Names are collected rather than refs, so that uses can be compared with definitions, which
    // are separate records.
    used.insert(std::string(doc.VariableValueNameBytes(v.Ref)));
  } else if (v.Kind == ast::ValueKindList) {
    for (int32_t item : doc.Refs.View(doc.ListValues[v.Ref].Refs)) UsedInValue(doc, doc.Values[item], used);
  } else if (v.Kind == ast::ValueKindObject) {
    for (int32_t f : doc.Refs.View(doc.ObjectValues[v.Ref].Refs)) UsedInValue(doc, doc.ObjectFields[f].Value, used);
  }
}

void UsedInArguments(const ast::Document& doc, const ast::ArgumentList& args, std::set<std::string>& used) {
  for (int32_t a : doc.Refs.View(args.Refs)) UsedInValue(doc, doc.Arguments[a].Value, used);
}

// A variable used only in a directive still counts as used, so its definition has to stay.
void UsedInDirectives(const ast::Document& doc, const ast::DirectiveList& dirs, std::set<std::string>& used) {
  for (int32_t d : doc.Refs.View(dirs.Refs)) {
    if (doc.Directives[d].HasArguments) UsedInArguments(doc, ast::ArgumentList{doc.DirectiveArgumentRefs(doc.Directives[d])}, used);
  }
}

// Unlike `Collect`, this walk also visits the arguments and directives at each level, those of
// inline fragments included.
void UsedInSet(const ast::Document& doc, int32_t set, std::set<std::string>& used) {
  for (int32_t sel_ref : doc.Refs.View(doc.SelectionSets[set].SelectionRefs)) {
    const ast::Selection& sel = doc.Selections[sel_ref];
    if (sel.Kind == ast::SelectionKindInlineFragment) {
      const ast::InlineFragment& f = doc.InlineFragments[sel.Ref];
      if (f.HasDirectives) UsedInDirectives(doc, f.Directives, used);
      if (f.HasSelections) UsedInSet(doc, f.SelectionSet, used);
    } else if (sel.Kind == ast::SelectionKindField) {
      const ast::Field& f = doc.Fields[sel.Ref];
      if (f.HasArguments) UsedInArguments(doc, ast::ArgumentList{doc.FieldArgumentRefs(f)}, used);
      if (f.HasDirectives) UsedInDirectives(doc, ast::DirectiveList{doc.FieldDirectiveRefs(f)}, used);
      if (f.HasSelections) UsedInSet(doc, f.SelectionSet, used);
    }
  }
}

std::string Key(const std::vector<std::string>& parts) {
  std::string s;
  // A GraphQL name cannot contain `/`, so different paths give different keys: a, b gives `a/b/`.
  for (const auto& p : parts) s += p + "/";
  return s;
}

// Every input field of a decoded value is allowed by the input rules.
bool JsonAllowed(const JsonValue& v, const SelectionSet* rules) {
  // Null rules come from an input rule without a set and allow whatever is below.
  if (rules == nullptr || v.IsNull()) return true;
  if (v.IsArray()) {
    for (const JsonValue& item : v.AsArray()) {
      // A list adds no level: each item is held to the same rules.
      if (!JsonAllowed(item, rules)) return false;
    }
    return true;
  }
  if (!v.IsObject()) return true;
  for (const auto& [k, m] : v.AsObject()) {
    const auto* rule = rules->Fields.Find(k);
    // Under `I1` the value {"x":1,"y":{"z":3}} passes, while {"y":{"x":1}} fails because the set
    // of `y` names only `z`.
    if (rule == nullptr || !JsonAllowed(m, rule->SelectionSet)) return false;
  }
  return true;
}

// Judges a reparsed output document together with the filtered variables. It holds references, so
// the rules, document and variables must outlive it.
struct Checker {
  const AccessDocument& rules;
  const ast::Document& doc;
  const JsonValue& vars;

  // Returns the first definition of that name in any operation, which is unambiguous here because
  // the generator writes a single operation. The pointer is into `doc`.
  const ast::VariableDefinition* Definition(std::string_view name) const {
    for (const ast::Node& n : doc.RootNodes) {
      if (n.Kind != ast::NodeKindOperationDefinition) continue;
      const auto& op = doc.OperationDefinitions[n.Ref];
      if (!op.HasVariableDefinitions) continue;
      for (int32_t d : doc.Refs.View(op.VariableDefinitions.Refs)) {
        if (doc.VariableValueNameBytes(doc.VariableDefinitions[d].VariableValue.Ref) == name) {
          return &doc.VariableDefinitions[d];
        }
      }
    }
    return nullptr;
  }

  bool ValueAllowed(const ast::Value& v, const SelectionSet* set) const {
    if (set == nullptr) return true;
    switch (v.Kind) {
      case ast::ValueKindVariable: {
        const std::string_view name = doc.VariableValueNameBytes(v.Ref);
        // The given value and the default are both checked, since either may supply the argument.
        // A variable without a value goes straight on to its default.
        if (const JsonValue* j = vars.Find(name); j != nullptr && !JsonAllowed(*j, set)) return false;
        const ast::VariableDefinition* def = Definition(name);
        return def == nullptr || !def->DefaultValue.IsDefined || ValueAllowed(def->DefaultValue.Value, set);
      }
      case ast::ValueKindList:
        for (int32_t item : doc.Refs.View(doc.ListValues[v.Ref].Refs)) {
          if (!ValueAllowed(doc.Values[item], set)) return false;
        }
        return true;
      case ast::ValueKindObject:
        for (int32_t f : doc.Refs.View(doc.ObjectValues[v.Ref].Refs)) {
          const auto* rule = set->Fields.Find(doc.Input.ByteSlice(doc.ObjectFields[f].Name));
          if (rule == nullptr || !ValueAllowed(doc.ObjectFields[f].Value, rule->SelectionSet)) return false;
        }
        return true;
      default:
        return true;
    }
  }

  // Arguments of a field kept by a rule: listed, and their input allowed.
  std::string ArgumentsProblem(const ast::Field& f, const access_ast::Field* rule) const {
    // A rule without an argument list restricts no arguments, and neither does a field that no
    // rule names.
    if (rule == nullptr || rule->Arguments.empty() || !f.HasArguments) return "";
    for (int32_t a : doc.Refs.View(doc.FieldArgumentRefs(f))) {
      const std::string_view name = doc.Input.ByteSlice(doc.Arguments[a].Name);
      const access_ast::ArgumentDefinition* def = nullptr;
      for (const auto& d : rule->Arguments) {
        if (d.Name == name) {
          def = &d;
          break;
        }
      }
      if (def == nullptr) return "argument not listed: " + std::string(name);
      const auto* block = rules.Inputs.Find(def->InputType);
      // An input type without a block leaves the argument unchecked. A block without a set is read
      // as `kEmpty`, because passing its null pointer on would allow everything.
      if (block != nullptr && !ValueAllowed(doc.Arguments[a].Value, block->SelectionSet ? block->SelectionSet : &kEmpty)) {
        return "input not allowed in " + std::string(name);
      }
    }
    return "";
  }
};

std::string Print(const ast::Document& doc) { return pkg::astprinter::PrintString(&doc, nullptr).first; }

struct RunResult {
  std::string text;
  JsonValue vars;
  FilterResult result;
};

// `vars` is taken by value, so the caller's copy stays as it was for comparison.
RunResult FilterOnce(const AccessDocument& rules, std::string_view query, JsonValue vars) {
  auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(query);
  // A gtest `ASSERT_` macro returns from a void function, so it cannot be used here; a parse error
  // is recorded and the run goes on.
  EXPECT_FALSE(report.HasErrors()) << query;
  FilterResult r = Filter(&rules, doc, &vars);
  return {Print(doc), std::move(vars), std::move(r)};
}

// Draws one set of rules and one query, filters the query and compares the result with the oracle.
// The assertions return from this function alone, so the caller has to look for a fatal failure
// itself.
void CheckOne(uint32_t seed) {
  Gen g(seed);
  const bool wildcards = g.Chance(60);
  RulesGen rg{g, wildcards};
  const std::string rules_text = rg.Text();
  std::vector<access_ast::Source> src = {access_ast::Source{"role", rules_text}};
  auto parsed = access_parser::Parse(src, [](std::string_view) { return true; });
  ASSERT_TRUE(parsed) << rules_text;
  const AccessDocument& rules = **parsed;
  std::string rules_json_before;
  // Taken before filtering and compared at the end, since access rules may be shared and must come
  // out unchanged.
  rules.MarshalGQL(rules_json_before);

  QueryGen qg{g, {}, {}};
  auto [query, vars] = qg.Make();
  const std::string ctx = "seed " + std::to_string(seed) + "\nrules:\n" + rules_text + "\nquery: " + query +
                          "\nvariables: " + *libs::base::MarshalJson(vars);

  // A separate parse, because `FilterOnce` edits its own document and the state before filtering
  // is needed below.
  auto [input_doc, input_report] = pkg::astparser::ParseGraphqlDocumentString(query);
  ASSERT_FALSE(input_report.HasErrors()) << ctx;
  const std::vector<FieldSeen> before = Fields(input_doc);

  RunResult out = FilterOnce(rules, query, vars);
  const std::string full_ctx = ctx + "\nfiltered: " + out.text + "\nvariables: " + *libs::base::MarshalJson(out.vars);

  // What callers skip on the filter's word: the print of a document it did
  // not edit, and the variables it cannot change.
  if (!out.result.Edited) {
    ASSERT_EQ(out.text, Print(input_doc)) << "edited without saying so\n" << full_ctx;
  }
  if (!MayEditVariables(&rules, input_doc, &vars)) {
    ASSERT_EQ(out.vars, vars) << "variables changed where they cannot\n" << full_ctx;
  }

  // The filtered text is a query the same filter leaves as it is.
  std::set<std::string> before_aliases;
  // Keyed by alias path. Sibling fields with the same alias share one entry, so their argument
  // names are pooled.
  std::map<std::string, std::set<std::string>> before_args;
  for (const FieldSeen& f : before) {
    before_aliases.insert(Key(f.aliases));
    const ast::Field& rec = input_doc.Fields[f.ref];
    if (rec.HasArguments) {
      for (int32_t a : input_doc.Refs.View(input_doc.FieldArgumentRefs(rec))) {
        before_args[Key(f.aliases)].insert(std::string(input_doc.Input.ByteSlice(input_doc.Arguments[a].Name)));
      }
    }
  }
  std::set<std::string> after_aliases;
  // The text is empty when the operation kept nothing. `after_aliases` then stays empty, and each
  // original leaf must be covered by a record.
  if (!out.text.empty()) {
    auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(out.text);
    ASSERT_FALSE(report.HasErrors()) << full_ctx;
    Checker checker{rules, doc, out.vars};
    for (const FieldSeen& f : Fields(doc)) {
      after_aliases.insert(Key(f.aliases));
      // Names decide here, not aliases, so an allowed alias cannot excuse a forbidden field.
      const Verdict v = Allowed(rules, f.names);
      ASSERT_TRUE(v.allowed) << "field not allowed: " << Key(f.names) << "\n" << full_ctx;
      ASSERT_EQ(checker.ArgumentsProblem(doc.Fields[f.ref], v.rule), "") << Key(f.names) << "\n" << full_ctx;
      // Nothing is added.
      ASSERT_TRUE(before_aliases.count(Key(f.aliases))) << full_ctx;
      const ast::Field& rec = doc.Fields[f.ref];
      if (rec.HasArguments) {
        for (int32_t a : doc.Refs.View(doc.FieldArgumentRefs(rec))) {
          ASSERT_TRUE(before_args[Key(f.aliases)].count(std::string(doc.Input.ByteSlice(doc.Arguments[a].Name))))
              << full_ctx;
        }
      }
    }
    // Each operation defines exactly the variables it uses.
    for (const ast::Node& n : doc.RootNodes) {
      if (n.Kind != ast::NodeKindOperationDefinition) continue;
      const ast::OperationDefinition& op = doc.OperationDefinitions[n.Ref];
      std::set<std::string> used, defined;
      if (op.HasDirectives) UsedInDirectives(doc, op.Directives, used);
      if (op.HasSelections) UsedInSet(doc, op.SelectionSet, used);
      if (op.HasVariableDefinitions) {
        for (int32_t d : doc.Refs.View(op.VariableDefinitions.Refs)) {
          defined.insert(std::string(doc.VariableValueNameBytes(doc.VariableDefinitions[d].VariableValue.Ref)));
        }
      }
      // Equality works both ways: a definition whose last use was removed must be gone, and a
      // variable still in use must keep its definition.
      ASSERT_EQ(defined, used) << full_ctx;
    }
    // Filtering again changes nothing.
    RunResult again = FilterOnce(rules, out.text, out.vars);
    ASSERT_EQ(again.text, out.text) << full_ctx;
    ASSERT_EQ(again.vars, out.vars) << full_ctx;
    // Only removals are required to be absent. `MissingInputTypes` can be filled again, because
    // arguments of such types are kept and met a second time.
    ASSERT_TRUE(again.result.PrunedPaths.empty()) << full_ctx;
    ASSERT_TRUE(again.result.Messages.empty()) << full_ctx;
  }

  // Each removed leaf has a recorded prefix.
  std::vector<std::vector<std::string>> recorded;
  for (const auto& [key, paths] : out.result.PrunedPaths) {
    for (const auto& p : paths) recorded.push_back(p.Items());
  }
  for (const FieldSeen& f : before) {
    // Aliases tell whether a leaf survived. A removed leaf whose alias path matches a surviving
    // field is passed over.
    if (!f.leaf || after_aliases.count(Key(f.aliases))) continue;
    const bool has_prefix = std::any_of(recorded.begin(), recorded.end(), [&](const std::vector<std::string>& r) {
      // A removed parent is recorded once, so the record [a] covers the leaf [a, b]. The size test
      // must come first, because `std::equal` would otherwise read past the end of the shorter
      // `f.names`.
      return r.size() <= f.names.size() && std::equal(r.begin(), r.end(), f.names.begin());
    });
    ASSERT_TRUE(has_prefix) << "removed without a record: " << Key(f.names) << "\n" << full_ctx;
  }

  // Without wildcards nothing secret survives anywhere.
  if (!wildcards) {
    ASSERT_EQ(out.text.find("secret"), std::string::npos) << full_ctx;
    ASSERT_EQ(libs::base::MarshalJson(out.vars)->find("secret"), std::string::npos) << full_ctx;
  }

  std::string rules_json_after;
  rules.MarshalGQL(rules_json_after);
  ASSERT_EQ(rules_json_after, rules_json_before);
}

TEST(FilterPropertyTest, RandomQueriesUnderRandomRules) {
  for (uint32_t seed = 1; seed <= 1500; ++seed) {
    CheckOne(seed);
    // Stops at the first failing seed.
    if (HasFatalFailure()) return;
  }
}

// How a filtering runs: in place, walking every set, or on a document it
// may not change (edits go to a copy made at the first one).
enum class Way { kInPlace, kEverySet, kCopyOnEdit };

// What one filtering of `query` under `rules` gave, every part of it.
// `edit`: 1 empties the last selection set, 2 takes the first inline
// fragment's set away (shapes the parser refuses, which later steps may
// still hand over).
std::string Outcome(const AccessDocument& rules, std::string_view query, const JsonValue& vars, Way way,
                    int edit = 0) {
  auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(query);
  EXPECT_FALSE(report.HasErrors()) << query;
  // Reshaping happens before any filtering, so each way of running starts from the same altered
  // document. Edit 2 needs a query with at least one inline fragment.
  if (edit == 1) doc.SelectionSets.back().SelectionRefs = ast::RefList{};
  if (edit == 2) doc.InlineFragments.front().HasSelections = false;
  JsonValue copy = vars;
  FilterResult r;
  const ast::Document* filtered = &doc;
  // Declared outside the switch because `filtered` may point to it when the result is printed.
  ast::Document own;
  switch (way) {
    case Way::kInPlace:
      r = Filter(&rules, doc, &copy);
      break;
    case Way::kEverySet:
      r = internal::FilterWalkingEverySet(&rules, doc, &copy);
      break;
    case Way::kCopyOnEdit: {
      const std::string before = Print(doc);
      int copies = 0;
      r = FilterCopyOnEdit(
          &rules, doc,
          [&]() -> ast::Document& {
            ++copies;
            own.CopyFrom(doc);
            return own;
          },
          &copy);
      // The document read is left as it was; a copy is made at the first
      // edit only, and only when the call edits.
      EXPECT_EQ(Print(doc), before) << query;
      // One call to `edit` exactly when the result says `Edited`, so the flag and the copy cannot
      // disagree.
      EXPECT_EQ(copies, r.Edited ? 1 : 0) << query;
      if (copies > 0) filtered = &own;
      break;
    }
  }
  std::string out = Print(*filtered) + "\nvariables " + *libs::base::MarshalJson(copy);
  for (const auto& [key, paths] : r.PrunedPaths) {
    out += "\npruned " + std::to_string(static_cast<int>(key.Kind)) + " " + key.Name + ":";
    for (const auto& path : paths) out += " " + path.String();
  }
  for (const std::string& m : r.Messages) out += "\nmessage " + m;
  for (const auto& m : r.MissingInputTypes) out += "\nmissing " + m.Argument + " " + m.InputType;
  for (const std::string& v : r.RemovedVariables) out += "\nremoved " + v;
  // `CopyOnEditGivesTheOutcomeOfAnEditInPlace` searches for " edited 1 " with both spaces, so this
  // wording and order must change together with it.
  out += "\nread " + std::to_string(r.ReadVariables) + " edited " + std::to_string(r.Edited) + " dropped " +
         std::to_string(r.DroppedVariables.size());
  return out;
}

// Under a wildcard that names no field, a set that stays whole is read
// once without the rules; anything else is walked. Both ways give the same
// outcome: random queries under random rules, and the edges of a set kept
// whole (empty sets, fragments without a set, the wildcard's depth, a long
// chain, `__typename` with a set).
TEST(FilterPropertyTest, SetsKeptWholeAsTheFullWalkKeepsThem) {
  for (uint32_t seed = 1; seed <= 1500; ++seed) {
    Gen g(seed);
    RulesGen rg{g, true};
    const std::string rules_text = rg.Text();
    std::vector<access_ast::Source> src = {access_ast::Source{"role", rules_text}};
    auto rules = access_parser::Parse(src, [](std::string_view) { return true; });
    ASSERT_TRUE(rules) << rules_text;
    QueryGen qg{g, {}, {}};
    auto [query, vars] = qg.Make();
    ASSERT_EQ(Outcome(**rules, query, vars, Way::kInPlace), Outcome(**rules, query, vars, Way::kEverySet))
        << "seed " << seed << "\nrules:\n" << rules_text << "\nquery: " << query;
  }
  std::string deep = "a";
  // Gives 121 nested fields: far beyond `*(depth: 2)`, but within `*(depth: 400)` and
  // `kMaxFilterDepth`.
  for (int i = 0; i < 120; ++i) deep = "a { " + deep + " }";  // near the parser's nesting bound
  const std::vector<std::string> all_rules = {
      "query { * }", "query { *(depth: 0) }", "query { *(depth: 1) }", "query { *(depth: 2) }",
      "query { *(depth: -1) }", "query { a { * } }", "query { a { *(depth: 1) } b }", "query { * a(p: I1) }\ninput I1 { x }",
      "query { *(depth: 400) }"};
  const std::vector<std::pair<std::string, int>> queries = {
      {"{ a }", 0}, {"{ a { b } }", 0}, {"{ a { b { c } } }", 0}, {"{ a { b { c { d } } } }", 0},
      {"{ a { b } }", 1}, {"{ a { b { c } d } }", 1}, {"{ a { ... on T { c } b } }", 2},
      {"{ a { ... { b { c } } } }", 0}, {"{ a { ... on T { b } ... { c { d } } } }", 0},
      {"{ a { ... on T { b } ... { c { d } } } }", 2}, {"{ __typename { a } b }", 0},
      {"{ a { __typename { b { c } } } }", 0}, {"{ t: __typename a(p: {x: 1, y: 2}) { b } }", 0},
      {"query Q($v: In) { a(p: $v) { b } }", 0}, {"query Q { a } query R { b { c } }", 0}, {"{ " + deep + " }", 0}};
  // Under `query { * a(p: I1) }` with `I1 { x }`, this value makes the filter read the variable
  // and drop `y`, although the fields themselves are under a wildcard.
  const JsonValue vars(JsonValue::Object{{"v", JsonValue(JsonValue::Object{{"x", JsonValue(1)}, {"y", JsonValue(2)}})}});
  for (const std::string& rules_text : all_rules) {
    std::vector<access_ast::Source> src = {access_ast::Source{"role", rules_text}};
    auto rules = access_parser::Parse(src, [](std::string_view) { return true; });
    ASSERT_TRUE(rules) << rules_text;
    for (const auto& [query, edit] : queries) {
      // `EXPECT_EQ` rather than an assertion, so one run reports each pair of rules and query that
      // differs.
      EXPECT_EQ(Outcome(**rules, query, vars, Way::kInPlace, edit), Outcome(**rules, query, vars, Way::kEverySet, edit))
          << "rules: " << rules_text << "\nquery: " << query.substr(0, 200) << "\nedit: " << edit;
    }
  }
}

// A document the caller may not change (a parse other requests share) is
// filtered into a copy made at the first edit: the same outcome as in
// place, the document read left as it was, and no copy when nothing is
// removed. Random queries under random rules, with and without wildcards,
// variables under input rules included.
TEST(FilterPropertyTest, CopyOnEditGivesTheOutcomeOfAnEditInPlace) {
  int edited = 0;
  int kept = 0;
  for (uint32_t seed = 1; seed <= 1500; ++seed) {
    Gen g(seed);
    // Even seeds use wildcards and odd seeds do not, so both kinds of rules are covered equally.
    RulesGen rg{g, seed % 2 == 0};
    const std::string rules_text = rg.Text();
    std::vector<access_ast::Source> src = {access_ast::Source{"role", rules_text}};
    auto rules = access_parser::Parse(src, [](std::string_view) { return true; });
    ASSERT_TRUE(rules) << rules_text;
    QueryGen qg{g, {}, {}};
    auto [query, vars] = qg.Make();
    const std::string in_place = Outcome(**rules, query, vars, Way::kInPlace);
    ASSERT_EQ(in_place, Outcome(**rules, query, vars, Way::kCopyOnEdit))
        << "seed " << seed << "\nrules:\n" << rules_text << "\nquery: " << query;
    if (in_place.find(" edited 1 ") != std::string::npos) {
      ++edited;
    } else {
      ++kept;
    }
  }
  // Both kinds of outcome were met.
  EXPECT_GT(edited, 100);
  EXPECT_GT(kept, 100);
}

// Many threads filter their own documents under shared rules.
TEST(FilterPropertyTest, SharedRulesOnManyThreads) {
  std::vector<access_ast::Source> src = {access_ast::Source{
      "role", "query { a(p: I1) { b: T1 c { *(depth: 1) } } b } type T1 { a b(q: I2) } input I1 { x y { z } } input I2 { x }"}};
  auto rules = access_parser::Parse(src, [](std::string_view) { return true; });
  ASSERT_TRUE(rules);
  const std::string query = "query ($v: In) { a(p: $v, secretArg: 1) { b { a b(q: {x: 1, secretIn: 2}) secretF } c { d { e } } } }";
  // `secretArg` is not listed for `a`, `T1` names neither `secretF` nor a rule for `secretIn` in
  // `I2`, and the depth of 1 below `c` covers both `d` and `e`.
  const std::string want = "query($v: In){a(p: $v){b {a b(q: {x: 1})} c {d {e}}}}";
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is never resized, so no lock is needed.
  // Elements of `std::vector<bool>` would share storage and race.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Built anew each time, because filtering removes `secretIn` from it.
        JsonValue vars(JsonValue::Object{{"v", JsonValue(JsonValue::Object{{"secretIn", JsonValue(1)}, {"x", JsonValue(2)}})}});
        RunResult r = FilterOnce(**rules, query, vars);
        if (r.text != want || *libs::base::MarshalJson(r.vars) != R"({"v":{"x":2}})") ++bad[t];
      }
    });
  }
  // Joining comes first, so that the counts in `bad` are complete and visible to this thread.
  for (auto& th : threads) th.join();
  for (int n : bad) EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace quorb::gql::access::access_filter
