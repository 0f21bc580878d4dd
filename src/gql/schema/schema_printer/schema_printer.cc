/*
 * Writes a schema document as text by appending to one string. The document method walks the
 * groups in a fixed order and hands the shared pieces, such as descriptions, types, arguments and
 * applied directives, to small methods that append to the same string. Printing is not read-only:
 * each applied-directive list it writes is left in the document in sorted order. Printing a single
 * directive uses only the directive part and changes nothing in its input.
 */
#include "gql/schema/schema_printer/schema_printer.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <vector>

namespace quorb::gql::schema::schema_printer {

namespace {

namespace ast = schema_ast;

class Printer {
 public:
  std::string out;

  // A description as a block string, each line after `indent`; empty lines
  // bare. Triple quotes in the text are escaped.
  void description(const std::vector<std::string>& lines, std::string_view indent) {
    // No lines means no block at all, so callers need not check first.
    if (lines.empty()) return;
    out += indent;
    out += "\"\"\"\n";
    for (const auto& line : lines) {
      if (!line.empty()) {
        out += indent;
        appendEscaped(line);
      }
      out += '\n';
    }
    out += indent;
    out += "\"\"\"\n";
  }

  // Puts a backslash before each run of three quotes, so a"""b becomes a\"""b. The search resumes
  // after the three quotes, so runs do not overlap: of five quotes, the first three are escaped
  // and the last two are copied as they are.
  void appendEscaped(std::string_view line) {
    for (size_t at = 0;;) {
      size_t q = line.find("\"\"\"", at);
      if (q == std::string_view::npos) {
        out.append(line.substr(at));
        return;
      }
      out.append(line.substr(at, q - at));
      out += "\\\"\"\"";
      at = q + 3;
    }
  }

  // Appends to the given string, which must not be the printer's own output, because the two are
  // swapped while an argument description is written.
  void directiveText(const ast::Directive& d, std::string& to) {
    to += '@';
    to += d.Name;
    if (d.Args.empty()) return;
    to += '(';
    bool first = true;
    for (const auto& p : d.Args.Indexed()) {
      if (!first) to += ", ";
      first = false;
      // The description method writes only to out, so the strings trade places for that call. The
      // second swap must follow directly, or the rest of the directive would land in the wrong
      // string.
      std::swap(out, to);
      description(p.Val->Description, "");
      std::swap(out, to);
      to += p.Val->Name;
      to += ": ";
      to += p.Val->Value.Str;
    }
    to += ')';
  }

  // Sorts the list by directive text (texts made once) and writes each
  // directive after a blank.
  void directives(ast::DirectiveList& list) {
    if (list.empty()) return;
    std::vector<std::string> texts(list.size());
    for (size_t i = 0; i < list.size(); ++i) directiveText(*list[i], texts[i]);
    // Sorting positions instead of the directives keeps each text paired with its directive and
    // leaves the comparison without any text building. Directives with equal texts are all kept,
    // and their relative order does not show in the output.
    std::vector<size_t> order(list.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return texts[a] < texts[b]; });
    ast::DirectiveList sorted;
    sorted.reserve(list.size());
    for (size_t i : order) {
      sorted.push_back(list[i]);
      out += ' ';
      out += texts[i];
    }
    // The sorted order is stored back into the document, which is why the list is taken by mutable
    // reference.
    list = std::move(sorted);
  }

  // Walks the list nesting in a loop rather than by recursion. For [Int!]! the levels are the
  // outer list and Int: one opening bracket and the name go out first, then the loop runs from the
  // inside out, adding "!" for Int, "]" for the list and "!" for the list.
  void type(const ast::TypeDefinition& t) {
    std::vector<const ast::TypeDefinition*> levels;
    for (const ast::TypeDefinition* p = &t; p; p = p->List.get()) levels.push_back(p);
    out.append(levels.size() - 1, '[');
    out += levels.back()->TypeName;
    for (size_t i = levels.size(); i-- > 0;) {
      // The innermost level is the named type, which has no bracket to close.
      if (i + 1 < levels.size()) out += ']';
      if (levels[i]->Required) out += '!';
    }
  }

  void implements(const std::vector<std::string>& names) {
    if (names.empty()) return;
    out += " implements ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out += " & ";
      out += names[i];
    }
  }

  // Arguments stay on one line unless one has a description, which starts a new line indented by
  // two tabs. Two plain arguments print as (a: Int, b: Int). If only b is described, the text
  // breaks right after the comma and the closing parenthesis gets its own line.
  void arguments(ast::ArgumentMap& args) {
    if (args.empty()) return;
    out += '(';
    auto list = args.Indexed();
    for (size_t i = 0; i < list.size(); ++i) {
      ast::Argument& a = *list[i].Val;
      if (!a.Description.empty()) {
        out += '\n';
        description(a.Description, "\t\t");
        out += "\t\t";
      }
      out += a.Name;
      out += ": ";
      type(a.Type);
      if (a.DefaultValue) {
        out += " = ";
        out += a.DefaultValue->Str;
      }
      directives(a.Directives);
      if (i + 1 < list.size()) {
        out += ',';
        // A described argument begins with a line break, so a blank here would be left at the end
        // of the line.
        if (list[i + 1].Val->Description.empty()) out += ' ';
      } else if (!a.Description.empty()) {
        out += "\n\t";
      }
    }
    out += ')';
  }

  // Serves object types, inputs and interfaces alike. A part that a field lacks, such as arguments
  // or a default, prints nothing, and an empty map prints no braces, as for an extension that only
  // adds directives.
  void fields(ast::FieldMap& fields) {
    if (fields.empty()) return;
    out += " {\n";
    for (const auto& p : fields.Ordered()) {
      ast::Field& f = *p.Val;
      description(f.Description, "\t");
      out += '\t';
      out += f.Name;
      arguments(f.Args);
      out += ": ";
      type(f.Type);
      if (f.DefaultValue) {
        out += " = ";
        out += f.DefaultValue->Str;
      }
      directives(f.Directives);
      out += '\n';
    }
    out += '}';
  }

  // Works for any node with a Description and an Extend mark. The keyword brings its own trailing
  // blank.
  template <class Node>
  void head(Node& n, std::string_view keyword, std::string_view name) {
    description(n.Description, "");
    if (n.Extend) out += "extend ";
    out += keyword;
    out += name;
  }

  void document(ast::SchemaDocument& doc) {
    // The position decides whether a schema block is printed, since the parser supplies a Schema
    // object even when the text had no such block.
    if (doc.Schema && !doc.Schema->Position.IsEmpty()) {
      ast::Schema& s = *doc.Schema;
      description(s.Description, "");
      if (s.Extend) out += "extend ";
      out += "schema";
      directives(s.Directives);
      if (!s.Operations.empty()) {
        out += " {\n";
        // The fixed list sets the order of the operations; a kind that is not declared gives null
        // and is skipped.
        for (std::string_view kind : {"query", "mutation", "subscription"}) {
          if (const std::string* name = s.Operations.Get(kind)) {
            out += '\t';
            out += kind;
            out += ": ";
            out += *name;
            out += '\n';
          }
        }
        out += '}';
      }
      out += "\n\n";
    }
    for (const auto& p : doc.Scalars.Ordered()) {
      head(*p.Val, "scalar ", p.Key);
      directives(p.Val->Directives);
      out += '\n';
    }
    // Each entry ends its own line, and a group that printed something adds one empty line. Empty
    // groups add nothing, so an empty document prints as an empty string.
    if (!doc.Scalars.empty()) out += '\n';
    for (const auto& p : doc.Enums.Ordered()) {
      ast::Enum& e = *p.Val;
      head(e, "enum ", p.Key);
      directives(e.Directives);
      if (!e.Values.empty()) {
        out += " {\n";
        for (const auto& v : e.Values.Ordered()) {
          description(v.Val->Description, "\t");
          out += '\t';
          out += v.Val->Name;
          directives(v.Val->Directives);
          out += '\n';
        }
        out += '}';
      }
      out += '\n';
    }
    if (!doc.Enums.empty()) out += '\n';
    for (const auto& p : doc.Types.Ordered()) {
      ast::Type& t = *p.Val;
      head(t, "type ", t.Name);
      implements(t.Implements);
      directives(t.Directives);
      fields(t.Fields);
      out += '\n';
    }
    if (!doc.Types.empty()) out += '\n';
    for (const auto& p : doc.Inputs.Ordered()) {
      head(*p.Val, "input ", p.Key);
      directives(p.Val->Directives);
      fields(p.Val->Fields);
      out += '\n';
    }
    if (!doc.Inputs.empty()) out += '\n';
    for (const auto& p : doc.Interfaces.Ordered()) {
      head(*p.Val, "interface ", p.Key);
      implements(p.Val->Implements);
      directives(p.Val->Directives);
      fields(p.Val->Fields);
      out += '\n';
    }
    if (!doc.Interfaces.empty()) out += '\n';
    for (const auto& p : doc.Unions.Ordered()) {
      ast::Union& u = *p.Val;
      head(u, "union ", p.Key);
      directives(u.Directives);
      if (!u.Values.empty()) {
        out += " = ";
        bool first = true;
        for (const auto& m : u.Values.Ordered()) {
          if (!first) out += " | ";
          first = false;
          out += m.Val->Name;
        }
      }
      out += '\n';
    }
    if (!doc.Unions.empty()) out += '\n';
    // Each definition ends with its own empty line, so this group needs no separator after the
    // loop.
    for (const auto& p : doc.DirectiveDefinitions.Ordered()) {
      ast::DirectiveDefinition& d = *p.Val;
      description(d.Description, "");
      out += "directive @";
      out += p.Key;
      if (!d.Args.empty()) {
        out += "(\n";
        // Unlike field arguments, these go one to a line without commas, whether or not they have
        // descriptions.
        for (const auto& a : d.Args.Indexed()) {
          description(a.Val->Description, "\t");
          out += '\t';
          out += a.Val->Name;
          out += ": ";
          type(a.Val->Type);
          if (a.Val->DefaultValue) {
            out += " = ";
            out += a.Val->DefaultValue->Str;
          }
          directives(a.Val->Directives);
          out += '\n';
        }
        out += ')';
      }
      if (!d.Locations.empty()) {
        out += d.Repeatable ? " repeatable on " : " on ";
        // Locations are written in the order the list holds them, without sorting. A repeatable
        // directive on SCALAR ends in " repeatable on SCALAR".
        for (size_t i = 0; i < d.Locations.size(); ++i) {
          if (i) out += " | ";
          out += d.Locations[i];
        }
      }
      out += "\n\n";
    }
  }
};

}  // namespace

std::string PrintString(schema_ast::SchemaDocument& doc) {
  Printer p;
  p.document(doc);
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // text would be copied.
  return std::move(p.out);
}

std::string PrintDirective(const schema_ast::Directive& d) {
  Printer p;
  // A separate string is needed because directiveText swaps its target with the printer's output.
  std::string text;
  p.directiveText(d, text);
  return text;
}

}  // namespace quorb::gql::schema::schema_printer
