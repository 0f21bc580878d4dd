// The canonical access text of a document, compact and indented.
//
// The compact text is hashed for allow lists, so it is exact to the byte and
// independent of the order in which blocks and rules were parsed or merged:
// blocks and rules print sorted. The text is written into one buffer; a part
// that turns out to print nothing is cut off again.
#include <fmt/format.h>

#include "gql/access/access_ast/access_ast.h"

namespace quorb::gql::access::access_ast {

namespace {

class Printer {
 public:
  Printer(std::string& out, bool indented, bool errors) : out_(out), indented_(indented), errors_(errors) {}

  void Document(const AccessDocument& doc) {
    PrintOperations(doc.Operations);
    if (!doc.Types.empty()) {
      Separator();
      size_t i = 0;
      for (const TypeMapPair& p : doc.Types.Ordered()) {
        const TypeDefinition& t = *p.Val;
        out_ += "type ";
        out_ += t.Name;
        if (t.SelectionSet != nullptr) Body(t.SelectionSet, false, errors_);
        if (++i < doc.Types.size()) Separator();
      }
    }
    if (!doc.Inputs.empty()) {
      Separator();
      size_t i = 0;
      for (const InputMapPair& p : doc.Inputs.Ordered()) {
        const InputDefinition& in = *p.Val;
        out_ += "input ";
        out_ += in.Name;
        const bool noted = errors_ && !in.Error.empty();
        if (noted) Note(in.Error);
        if (in.SelectionSet != nullptr) Body(in.SelectionSet, true, errors_ && !noted);
        if (++i < doc.Inputs.size()) Separator();
      }
    }
  }

 private:
  void Separator() { out_ += indented_ ? "\n\n" : "\n"; }
  void Break() { out_ += indented_ ? '\n' : ' '; }
  void Tabs(int64_t n) { out_.append(static_cast<size_t>(n), '\t'); }
  void Note(std::string_view note) {
    out_ += " (* ";
    out_ += note;
    out_ += ')';
  }
  void DepthText(int64_t depth) {
    if (depth != kDefaultDepth) fmt::format_to(std::back_inserter(out_), "(depth:{})", depth);
  }

  // The blocks print as query, subscription, mutation, then any other keys
  // in descending byte order.
  void PrintOperations(const OperationMap& ops) {
    const size_t n = ops.size();
    if (n == 0) return;
    static constexpr std::string_view kFirst[] = {"query", "subscription", "mutation"};
    size_t i = 0;
    for (std::string_view key : kFirst) {
      if (const OperationDefinition* op = ops.Find(key)) PrintOperation(key, *op, i++ == n - 1);
    }
    for (auto it = ops.Ordered().rbegin(); it != ops.Ordered().rend(); ++it) {
      if (it->Key == "query" || it->Key == "subscription" || it->Key == "mutation") continue;
      PrintOperation(it->Key, *it->Val, i++ == n - 1);
    }
  }

  void PrintOperation(std::string_view key, const OperationDefinition& op, bool last) {
    const bool noted = errors_ && !op.Error.empty();
    if (noted) {
      out_ += key;
      Note(op.Error);
    }
    if (op.SelectionSet == nullptr) return;
    const size_t mark = out_.size();
    if (!noted) out_ += key;
    const size_t body = out_.size();
    Body(op.SelectionSet, false, errors_);
    if (out_.size() == body) {
      out_.resize(mark);
      return;
    }
    if (!last) Separator();
  }

  // The body of a block: the wildcard form, or the block's rules.
  void Body(const SelectionSet* set, bool input, bool errors) {
    if (set->FullSelection) {
      out_ += " {";
      Break();
      if (indented_) out_ += '\t';
      out_ += '*';
      DepthText(*set->FullSelection);
      Break();
      out_ += '}';
      return;
    }
    Selection(set, 0, input, errors);
  }

  static bool Listed(const Field& f, bool input, bool errors) { return f.Error.empty() || errors || input; }

  // The rules of a set at depth `depth`: " {" ... "}", or nothing.
  void Selection(const SelectionSet* set, int64_t depth, bool input, bool errors) {
    if (set == nullptr || set->Fields.empty()) return;
    const size_t mark = out_.size();
    out_ += " {";
    Break();
    const size_t first = out_.size();
    bool any = false;
    auto print_rule = [&](const Field& f) {
      if (!Listed(f, input, errors)) return;
      const size_t before = out_.size();
      if (any) Break();
      if (Rule(f, depth, input, errors)) {
        any = true;
      } else {
        out_.resize(before);
      }
    };
    // Rules print by name; a map read from the JSON form may hold keys that
    // differ from its rules' names.
    std::span<const FieldMapPair> rules = set->Fields.Ordered();
    bool by_name = true;
    for (size_t i = 1; i < rules.size() && by_name; ++i) by_name = rules[i - 1].Val->Name <= rules[i].Val->Name;
    if (by_name) {
      for (const FieldMapPair& p : rules) print_rule(*p.Val);
    } else {
      std::vector<const Field*> sorted;
      sorted.reserve(rules.size());
      for (const FieldMapPair& p : rules) sorted.push_back(p.Val);
      std::stable_sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->Name < b->Name; });
      for (const Field* f : sorted) print_rule(*f);
    }
    if (!any || out_.size() == first) {
      out_.resize(mark);
      return;
    }
    if (indented_) out_ += '\n';
    if (indented_) {
      Tabs(depth);
    } else {
      out_ += ' ';
    }
    out_ += '}';
  }

  // One rule; false when the rule is left out (its own set is present,
  // carries no wildcard and prints nothing).
  bool Rule(const Field& f, int64_t depth, bool input, bool errors) {
    if (indented_) Tabs(depth + 1);
    out_ += f.Name;
    if (f.Arguments.present()) {
      out_ += '(';
      if (indented_) out_ += '\n';
      for (size_t i = 0; i < f.Arguments.size(); ++i) {
        const ArgumentDefinition& a = f.Arguments[i];
        const bool last = i + 1 == f.Arguments.size();
        if (indented_) Tabs(depth + 2);
        out_ += a.Name;
        out_ += ": ";
        out_ += a.InputType;
        if (errors && !a.Error.empty()) Note(a.Error);
        if (!last) out_ += ',';
        if (indented_) {
          out_ += '\n';
        } else if (!last) {
          out_ += ' ';
        }
      }
      if (indented_) Tabs(depth + 1);
      out_ += ')';
    }
    if (f.SelectionSet != nullptr && f.SelectionSet->FullSelection) {
      out_ += " {";
      Break();
      if (indented_) Tabs(depth + 2);
      out_ += '*';
      DepthText(*f.SelectionSet->FullSelection);
      Break();
      if (indented_) Tabs(depth + 1);
      out_ += '}';
      return true;
    }
    const bool noted = errors && !f.Error.empty();
    if (noted) {
      Note(f.Error);
    } else if (f.TypeName) {
      out_ += ": ";
      out_ += *f.TypeName;
    }
    const size_t before = out_.size();
    Selection(f.SelectionSet, depth + 1, input, errors && !noted);
    return f.SelectionSet == nullptr || out_.size() != before;
  }

  std::string& out_;
  const bool indented_;
  const bool errors_;
};

}  // namespace

void AppendCanonicalText(const AccessDocument* doc, bool indented, bool errors, std::string& out) {
  if (doc != nullptr) Printer(out, indented, errors).Document(*doc);
}

std::string Stringify(const AccessDocument* doc, bool indented, bool errors) {
  std::string out;
  AppendCanonicalText(doc, indented, errors, out);
  return out;
}

std::string AccessDocument::String() const { return Stringify(this, false, false); }

std::string AccessDocument::FullString(bool errors) const { return Stringify(this, true, errors); }

}  // namespace quorb::gql::access::access_ast
