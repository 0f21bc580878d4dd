/*
 * Rebuilds a schema document from introspection data. ParseSchema sets up a Run for each call,
 * which walks the types and then the directives and adds their records to a new document. Within a
 * definition the parts are imported before the whole, because the import of the whole takes the
 * refs of its parts. The first failure ends the walk and travels up as an Error or Expected;
 * ParseSchema then returns the wrapped cause instead of the partly filled document. The parser and
 * the scratch document are used for default values alone.
 */
#include "pkg/introspection/converter.h"

#include <exception>
#include <string>
#include <vector>

#include "libs/pkgerrors/with_stack.h"
#include "pkg/astimport/importer.h"
#include "pkg/astparser/parser.h"
#include "pkg/introspection/text.h"
#include "pkg/operationreport/report.h"

namespace quorb::pkg::introspection {

using ast::Document;

// One conversion: the document being built and the converter's parser.
class JsonConverter::Run {
 public:
  // Keeps references only, so the document, the parser and the scratch document must outlive the
  // Run.
  Run(Document& doc, astparser::Parser& parser, Document& scratch) : doc_(doc), parser_(parser), scratch_(scratch) {}

  // Adds the schema definition first, then types and directives in list order. An absent list is
  // skipped like an empty one.
  Error Schema(const introspection::Schema& schema) {
    auto [query, mutation, subscription] = schema.TypeNames();
    doc_.ImportSchemaDefinition(query, mutation, subscription);
    if (schema.Types) {
      for (const FullType& t : *schema.Types) {
        if (Error err = Type(t)) return err;
      }
    }
    if (schema.Directives) {
      for (const introspection::Directive& d : *schema.Directives) {
        if (Error err = Directive(d)) return err;
      }
    }
    return Error();
  }

 private:
  // Description or reason text as GraphQL string content.
  std::string Content(std::string_view text) { return EncodeStringContent(text).content; }

  // Collects the refs of fields, members or values in local vectors, then imports the definition
  // that holds them. An error on the way returns before that import, so the definition itself is
  // not added.
  Error Type(const FullType& t) {
    switch (t.Kind) {
      case TypeKind::SCALAR:
        doc_.ImportScalarTypeDefinition(t.Name, Content(t.Description));
        return Error();
      case TypeKind::OBJECT: {
        std::vector<int32_t> fields;
        if (Error err = Fields(t.Fields, fields)) return err;
        std::vector<int32_t> interfaces;
        if (Error err = TypeRefs(t.Interfaces, interfaces)) return err;
        doc_.ImportObjectTypeDefinition(t.Name, Content(t.Description), fields, interfaces);
        return Error();
      }
      case TypeKind::INTERFACE: {
        std::vector<int32_t> fields;
        if (Error err = Fields(t.Fields, fields)) return err;
        doc_.ImportInterfaceTypeDefinition(t.Name, Content(t.Description), fields);
        return Error();
      }
      case TypeKind::UNION: {
        std::vector<int32_t> members;
        if (Error err = TypeRefs(t.PossibleTypes, members)) return err;
        doc_.ImportUnionTypeDefinition(t.Name, Content(t.Description), members);
        return Error();
      }
      case TypeKind::ENUM: {
        std::vector<int32_t> values;
        if (t.EnumValues) {
          for (const EnumValue& v : *t.EnumValues) {
            std::vector<int32_t> directives;
            // The flag decides, not the reason: a reason on a value that is not marked deprecated
            // is dropped.
            if (v.IsDeprecated) directives.push_back(Deprecated(v.DeprecationReason));
            values.push_back(doc_.ImportEnumValueDefinition(v.Name, Content(v.Description), directives));
          }
        }
        doc_.ImportEnumTypeDefinition(t.Name, Content(t.Description), values);
        return Error();
      }
      case TypeKind::INPUT_OBJECT: {
        std::vector<int32_t> fields;
        if (Error err = InputValues(t.InputFields, fields)) return err;
        doc_.ImportInputObjectTypeDefinition(t.Name, Content(t.Description), fields);
        return Error();
      }
      default:
        return Error();  // LIST, NON_NULL and unknown kinds make nothing
    }
  }

  // Appends one ref for each field to `refs`, in list order; an absent list adds none and is no
  // error. The type, the arguments and the deprecation directive of a field are made first, since
  // its import needs their refs.
  Error Fields(const std::optional<std::vector<Field>>& list, std::vector<int32_t>& refs) {
    if (!list) return Error();
    refs.reserve(list->size());
    for (const Field& f : *list) {
      auto type = TypeRefOf(f.Type);
      if (!type) return type.error();
      std::vector<int32_t> args;
      if (Error err = InputValues(f.Args, args)) return err;
      std::vector<int32_t> directives;
      if (f.IsDeprecated) directives.push_back(Deprecated(f.DeprecationReason));
      refs.push_back(doc_.ImportFieldDefinition(f.Name, Content(f.Description), *type, args, directives));
    }
    return Error();
  }

  // Serves field arguments, directive arguments and input object fields alike. A bad type
  // reference or default value stops at that entry.
  Error InputValues(const std::optional<std::vector<InputValue>>& list, std::vector<int32_t>& refs) {
    if (!list) return Error();
    refs.reserve(list->size());
    for (const InputValue& v : *list) {
      auto type = TypeRefOf(v.Type);
      if (!type) return type.error();
      auto def = DefaultValue(v.DefaultValue);
      if (!def) return def.error();
      refs.push_back(doc_.ImportInputValueDefinition(v.Name, Content(v.Description), *type, *def));
    }
    return Error();
  }

  // Resolves the interfaces of an object or the members of a union, keeping their order.
  Error TypeRefs(const std::optional<std::vector<TypeRef>>& list, std::vector<int32_t>& refs) {
    if (!list) return Error();
    refs.reserve(list->size());
    for (const TypeRef& r : *list) {
      auto type = TypeRefOf(r);
      if (!type) return type.error();
      refs.push_back(*type);
    }
    return Error();
  }

  Error Directive(const introspection::Directive& d) {
    std::vector<int32_t> args;
    if (Error err = InputValues(d.Args, args)) return err;
    // Never destroyed: schemas are converted while a host exits.
    static const std::vector<std::string>& kNoLocations = *new std::vector<std::string>();
    doc_.ImportDirectiveDefinition(d.Name, Content(d.Description), args, d.Locations ? *d.Locations : kNoLocations);
    return Error();
  }

  // The type records of a reference chain, innermost first; the outermost
  // record's ref.
  Expected<int32_t> TypeRefOf(const TypeRef& ref) {
    // One buffer serves all references. This works because TypeRefOf does not call itself, so no
    // chain still in use is overwritten.
    chain_.clear();
    const TypeRef* r = &ref;
    for (;;) {
      // Checked before the push, so a chain holds at most kMaxTypeRefDepth entries, the named type
      // included. The loop thus ends on overly deep input too.
      if (static_cast<int>(chain_.size()) >= kMaxTypeRefDepth) {
        return Unexpected(libs::pkgerrors::Errorf("type reference nested deeper than {} levels", kMaxTypeRefDepth));
      }
      chain_.push_back(r);
      // Any kind other than the two wrappers ends the chain, and its name is what counts from
      // there on.
      if (r->Kind != TypeKind::LIST && r->Kind != TypeKind::NON_NULL) break;
      if (r->OfType == nullptr) {
        return Unexpected(libs::pkgerrors::Errorf("type reference of kind {} without ofType", String(r->Kind)));
      }
      r = r->OfType.get();
    }
    if (!r->Name) {
      return Unexpected(libs::pkgerrors::Errorf("type reference of kind {} without name", String(r->Kind)));
    }
    int32_t type = doc_.AddNamedType(*r->Name);
    // Wraps from the inside out, skipping the last entry, which is the named type. For [User!] the
    // chain is LIST, NON_NULL, OBJECT: i takes 1 and makes User!, then 0 and makes the list around
    // it. With a single entry the test fails at once and the named type is returned as it is.
    for (size_t i = chain_.size() - 1; i-- > 0;) {
      type = chain_[i]->Kind == TypeKind::LIST ? doc_.AddListType(type) : doc_.AddNonNullType(type);
    }
    return type;
  }

  // Parses the default's text as a GraphQL value in the scratch document and imports the result
  // into the document being built. An absent text is not an error and skips the parser.
  Expected<ast::DefaultValue> DefaultValue(const std::optional<std::string>& text) {
    if (!text) return ast::DefaultValue{};
    // Clears what the previous default value left before the new text goes in.
    scratch_.Reset();
    if (Error err = scratch_.Input.ResetInputBytes(*text)) return Unexpected(err);
    operationreport::Report report;
    parser_.PrepareImport(scratch_, report);
    const ast::Value value = parser_.ParseValue();
    // Must come before the import, so that the value of a failed parse never reaches doc_.
    if (report.HasErrors()) return Unexpected(report.AsError());
    ast::DefaultValue def;
    def.IsDefined = true;
    // The parsed value refers to records in scratch_, which the next default value resets, so it
    // is carried over into doc_ here.
    def.Value = astimport::Importer().ImportValue(value, scratch_, doc_);
    return def;
  }

  // Builds the directive from the inside out: string, value, argument, directive. Without a reason
  // it has no arguments.
  int32_t Deprecated(const std::optional<std::string>& reason) {
    if (!reason) return doc_.ImportDirective("deprecated", {});
    const StringContent content = EncodeStringContent(*reason);
    // The text and its block flag come from the same encoding and are handed on together.
    const int32_t str = doc_.ImportStringValue(content.content, content.block);
    ast::Value v;
    v.Kind = ast::ValueKindString;
    v.Ref = str;
    const int32_t arg = doc_.ImportArgument("reason", v);
    const int32_t args[] = {arg};
    return doc_.ImportDirective("deprecated", args);
  }

  Document& doc_;
  astparser::Parser& parser_;
  Document& scratch_;
  std::vector<const TypeRef*> chain_;
};

JsonConverter::JsonConverter() = default;
// Defined here, where Parser is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it.
JsonConverter::~JsonConverter() = default;

Expected<ast::Document> JsonConverter::ParseSchema(const Data& data) {
  // Gives a thrown std::exception the same wrapped form as a returned error, so callers handle
  // both in one way.
  try {
    if (!parser_) {
      parser_ = std::make_unique<astparser::Parser>();
      scratch_ = std::make_unique<Document>();
    }
    Document doc;
    Run run(doc, *parser_, *scratch_);
    if (Error err = run.Schema(data.Schema)) {
      return Unexpected(libs::pkgerrors::Wrap(err, "failed to convert graphql schema"));
    }
    return doc;
  } catch (const std::exception& e) {
    // Texts past the document model's 32-bit offsets, or no memory.
    return Unexpected(
        libs::pkgerrors::Wrap(libs::pkgerrors::New(e.what()), "failed to convert graphql schema"));
  }
}

}  // namespace quorb::pkg::introspection
