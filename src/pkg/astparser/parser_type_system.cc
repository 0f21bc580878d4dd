// Schema definitions, type definitions, directive definitions and
// extensions.
#include <fmt/format.h>

#include "pkg/astparser/parser.h"

namespace quorb::pkg::astparser {

namespace keyword = lexer::keyword;
namespace identkeyword = lexer::identkeyword;

namespace {

// What a separated list (union members, directive locations, implemented
// interfaces) read last.
enum class Last { kStart, kName, kSeparator };

// Both string forms can serve as a description, so every check for a leading description goes
// through this helper and parseDescription records which form it was.
bool IsString(Keyword k) { return k == keyword::STRING || k == keyword::BLOCKSTRING; }

// The words that open a definition of a document.
bool OpensDefinition(IdentKeyword k) {
  // Operations and fragments are listed beside the type system words because a document may mix
  // them, and either kind can follow an `implements` list. Only parseImplementsInterfaces asks
  // this question; the union and directive location lists end at any name that follows a name.
  switch (k) {
    case identkeyword::QUERY:
    case identkeyword::MUTATION:
    case identkeyword::SUBSCRIPTION:
    case identkeyword::FRAGMENT:
    case identkeyword::SCHEMA:
    case identkeyword::SCALAR:
    case identkeyword::TYPE:
    case identkeyword::INTERFACE:
    case identkeyword::UNION:
    case identkeyword::ENUM:
    case identkeyword::INPUT:
    case identkeyword::DIRECTIVE:
    case identkeyword::EXTEND:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Handles a root definition that starts with a description. The description is read first and the
// definition keyword is only peeked, because the parse method it dispatches to consumes that
// keyword itself. The caller must have seen a string token next, since parseDescription reads
// without checking. The description lives on this stack frame and is passed by pointer, so it is
// valid only until the chosen method returns.
void Parser::parseRootDescription() {
  const ast::Description description = parseDescription();
  const Token& next = peek();
  if (next.Keyword != keyword::IDENT) {
    // The offending token is consumed before it is reported, so the reader has moved past it.
    // `next` is still used after this one read; the same pattern recurs wherever a token is
    // rejected below.
    read();
    errUnexpectedToken(next, {keyword::IDENT});
    return;
  }
  const IdentKeyword key = identKeywordToken(next);
  switch (key) {
    case identkeyword::SCALAR:
      parseScalarTypeDefinition(&description);
      return;
    case identkeyword::TYPE:
      parseObjectTypeDefinition(&description);
      return;
    case identkeyword::INTERFACE:
      parseInterfaceTypeDefinition(&description);
      return;
    case identkeyword::UNION:
      parseUnionTypeDefinition(&description);
      return;
    case identkeyword::ENUM:
      parseEnumTypeDefinition(&description);
      return;
    case identkeyword::INPUT:
      parseInputObjectTypeDefinition(&description);
      return;
    case identkeyword::DIRECTIVE:
      parseDirectiveDefinition(&description);
      return;
    case identkeyword::SCHEMA:
      parseSchemaDefinition();  // schema definitions carry no description
      return;
    case identkeyword::EXTEND:
      parseExtension();
      return;
    default:
      // The identifier is a valid token but not a word that opens a definition here, so the error
      // names the keyword found along with the ones expected.
      read();
      errUnexpectedIdentKey(next, key,
                            {identkeyword::TYPE, identkeyword::INPUT, identkeyword::SCALAR, identkeyword::INTERFACE,
                             identkeyword::UNION, identkeyword::ENUM, identkeyword::DIRECTIVE});
      return;
  }
}

// Reads the next token as a description without checking its kind, so callers must first peek a
// STRING or BLOCKSTRING. IsDefined is what separates an empty description from an absent one, as
// the content of `""` alone could not.
ast::Description Parser::parseDescription() {
  const Token& t = read();
  refuseUnterminated(t);
  ast::Description description;
  description.IsDefined = true;
  description.IsBlockString = t.Keyword == keyword::BLOCKSTRING;
  description.Content = t.Literal;
  description.Position = t.TextPosition;
  return description;
}

// Reads an optional description and leaves the token after it unread. False means the next token
// was neither a string nor an identifier; it has then been consumed and reported. True after a
// string says nothing about what follows, so the caller still has to check the name. Without a
// string, `description` is left as the caller passed it.
bool Parser::parseLeadingDescription(ast::Description& description) {
  const Token& next = peek();
  if (IsString(next.Keyword)) {
    description = parseDescription();
  } else if (next.Keyword != keyword::IDENT) {
    read();
    errUnexpectedToken(next, {});
    return false;
  }
  return true;
}

// Reads the shared opening of fields and input values, such as `"text" name`. On false the error
// is already reported and `name` is unset, so callers give up on the entry without storing it.
bool Parser::parseDescriptionAndName(ast::Description& description, ast::ByteSliceReference& name) {
  if (!parseLeadingDescription(description)) return false;
  // After a description the name must be a name too.
  const Token& t = read();
  if (t.Keyword != keyword::IDENT) {
    errUnexpectedToken(t, {keyword::IDENT});
    return false;
  }
  name = t.Literal;
  return true;
}

// ---- Schema ---------------------------------------------------------------------------

ast::SchemaDefinition Parser::readSchemaDefinition() {
  // Shared by `schema` and `extend schema`: both have the same body after the optional `extend`,
  // so the extension simply wraps the definition returned here.
  ast::SchemaDefinition schema;
  schema.SchemaLiteral = mustReadIdentKey(identkeyword::SCHEMA).TextPosition;
  schema.HasDirectives = parseDirectivesIfAny(schema.Directives);
  parseRootOperationTypeDefinitionList(schema.RootOperationTypeDefinitions);
  return schema;
}

void Parser::parseSchemaDefinition() {
  // Kept by value: the definition may take more reads than a token stays
  // valid for.
  const ast::ByteSliceReference keyword_literal = peek().Literal;
  // A schema has no name of its own, so the literal of its keyword is handed to addNamedRootNode
  // where type definitions pass their name. It has to be taken before this call, which consumes
  // the keyword.
  const ast::SchemaDefinition schema = readSchemaDefinition();
  addNamedRootNode(document_->SchemaDefinitions, schema, ast::NodeKindSchemaDefinition, keyword_literal);
}

void Parser::parseSchemaExtension(const ast::Position& extend) {
  ast::SchemaExtension extension;
  extension.ExtendLiteral = extend;
  extension.SchemaDefinition = readSchemaDefinition();
  // Stored by hand and registered through addRootNode, without a name, unlike the type extensions
  // below. The node's ref is the index of the element just pushed, so the push must come first.
  document_->SchemaExtensions.push_back(extension);
  addRootNode(ast::NodeKindSchemaExtension, static_cast<int32_t>(document_->SchemaExtensions.size() - 1));
}

void Parser::parseRootOperationTypeDefinitionList(ast::RootOperationTypeDefinitionList& list) {
  // No peek guards this brace, so the operation list is mandatory, whereas the braced bodies of
  // types are optional. An empty pair `{}` passes: the loop does not run and Refs stays empty.
  list.LBrace = mustRead(keyword::LBRACE).TextPosition;
  while (peekEquals(keyword::IDENT)) {
    const auto [operation, key] =
        mustReadOneOf({identkeyword::QUERY, identkeyword::MUTATION, identkeyword::SUBSCRIPTION});
    ast::RootOperationTypeDefinition def;
    def.Colon = mustRead(keyword::COLON).TextPosition;
    const Token& name = mustRead(keyword::IDENT);
    def.NamedType.TypeKind = ast::TypeKindNamed;
    def.NamedType.Name = name.Literal;
    // A named type wraps no other type, and -1 marks that there is no inner ref, as 0 would be a
    // valid index.
    def.NamedType.OfType = -1;
    // Chosen by the switch together with the operation type, and stays null when the keyword is
    // none of the three, so that nothing is indexed for such an entry.
    std::string* index_name = nullptr;
    switch (key) {
      case identkeyword::QUERY:
        def.OperationType = ast::OperationTypeQuery;
        index_name = &document_->Index.QueryTypeName;
        break;
      case identkeyword::MUTATION:
        def.OperationType = ast::OperationTypeMutation;
        index_name = &document_->Index.MutationTypeName;
        break;
      case identkeyword::SUBSCRIPTION:
        def.OperationType = ast::OperationTypeSubscription;
        index_name = &document_->Index.SubscriptionTypeName;
        break;
      default:
        break;
    }
    document_->RootOperationTypeDefinitions.push_back(def);
    // Lists hold indexes into the document's vectors rather than the elements. With two operations
    // already stored, the push makes the size 3 and the ref added is 2.
    addRef(list.Refs, static_cast<int32_t>(document_->RootOperationTypeDefinitions.size() - 1));
    // The index gets its own copy of the type name. A later entry for the same operation
    // overwrites the earlier one: after `query: A` and then `query: B` the index holds B, while
    // both entries stay in the document.
    if (shouldIndex && index_name != nullptr) index_name->assign(bytes(name.Literal));
    // The reads above are not checked one by one, so an error from any of them ends the loop here,
    // after the entry has been stored.
    if (hasErrors()) return;
  }
  const Token& next = peek();
  if (next.Keyword == keyword::RBRACE) {
    list.RBrace = read().TextPosition;
    return;
  }
  read();
  errUnexpectedToken(next, {});
}

// ---- Object and interface types --------------------------------------------------------------

template <class Definition>
void Parser::readImplementingTypeBody(Definition& def) {
  // Common part of object and interface types, run once the caller has consumed the `type` or
  // `interface` keyword. The order is fixed: name, `implements`, directives, fields. Each part
  // after the name is optional, so `type A` alone is complete.
  def.Name = mustRead(keyword::IDENT).Literal;
  if (peekEqualsIdentKey(identkeyword::IMPLEMENTS)) parseImplementsInterfaces(def.ImplementsInterfaces);
  def.HasDirectives = parseDirectivesIfAny(def.Directives);
  if (peekEquals(keyword::LBRACE)) {
    parseBracedDefinitionList<&Parser::parseFieldDefinition>(def.FieldsDefinition);
    // True only when at least one field was read. For `type A {}` the brace positions are recorded
    // but the flag stays false, so it does not tell whether braces were present.
    def.HasFieldDefinitions = !def.FieldsDefinition.Refs.empty();
  }
}

// Builds the definition without storing it, so that parseObjectTypeDefinition can register it as
// is and parseObjectTypeExtension can wrap it. The other kinds of type split their read and parse
// methods the same way. A null description means none was written.
ast::ObjectTypeDefinition Parser::readObjectTypeDefinition(const ast::Description* description) {
  ast::ObjectTypeDefinition def;
  if (description != nullptr) def.Description = *description;
  def.TypeLiteral = mustReadIdentKey(identkeyword::TYPE).TextPosition;
  readImplementingTypeBody(def);
  return def;
}

void Parser::parseObjectTypeDefinition(const ast::Description* description) {
  const ast::ObjectTypeDefinition def = readObjectTypeDefinition(description);
  addNamedRootNode(document_->ObjectTypeDefinitions, def, ast::NodeKindObjectTypeDefinition, def.Name);
}

void Parser::parseObjectTypeExtension(const ast::Position& extend) {
  ast::ObjectTypeExtension extension;
  extension.ExtendLiteral = extend;
  // An extension has no description, hence the null. The inner definition is kept inside the
  // extension and is not added to ObjectTypeDefinitions, so only the extension becomes a root
  // node.
  extension.ObjectTypeDefinition = readObjectTypeDefinition(nullptr);
  addNamedRootNode(document_->ObjectTypeExtensions, extension, ast::NodeKindObjectTypeExtension,
                   extension.ObjectTypeDefinition.Name);
}

ast::InterfaceTypeDefinition Parser::readInterfaceTypeDefinition(const ast::Description* description) {
  ast::InterfaceTypeDefinition def;
  if (description != nullptr) def.Description = *description;
  def.InterfaceLiteral = mustReadIdentKey(identkeyword::INTERFACE).TextPosition;
  readImplementingTypeBody(def);
  return def;
}

void Parser::parseInterfaceTypeDefinition(const ast::Description* description) {
  const ast::InterfaceTypeDefinition def = readInterfaceTypeDefinition(description);
  addNamedRootNode(document_->InterfaceTypeDefinitions, def, ast::NodeKindInterfaceTypeDefinition, def.Name);
}

void Parser::parseInterfaceTypeExtension(const ast::Position& extend) {
  ast::InterfaceTypeExtension extension;
  extension.ExtendLiteral = extend;
  // Goes through the same reader as a plain interface, so an extension accepts `implements`,
  // directives and fields in the same order.
  extension.InterfaceTypeDefinition = readInterfaceTypeDefinition(nullptr);
  addNamedRootNode(document_->InterfaceTypeExtensions, extension, ast::NodeKindInterfaceTypeExtension,
                   extension.InterfaceTypeDefinition.Name);
}

// Reads the names after `implements`, with `&` between them optional. A leading `&` is accepted,
// since only a separator directly after another is rejected: `& A & B` and `A B` both give two
// refs, while `A & & B` fails at the second `&`. The first token is consumed unchecked, so the
// caller must have peeked `implements`.
void Parser::parseImplementsInterfaces(ast::TypeList& list) {
  read();  // "implements"
  Last last = Last::kStart;
  for (;;) {
    const Token& next = peek();
    if (next.Keyword == keyword::IDENT) {
      // Names may follow each other without `&`, but a word that opens a
      // definition there opens the next definition (`type A implements I`
      // and then `type B { ... }`); after `&` every name is an interface.
      if (last == Last::kName && OpensDefinition(identKeywordToken(next))) return;
      read();
      addRef(list.Refs, appendNamedType(next));
      last = Last::kName;
    } else if (next.Keyword == keyword::AND) {
      read();
      if (last == Last::kSeparator) errUnexpectedToken(next, {});
      last = Last::kSeparator;
    } else {
      // A trailing `&` promises another name, so `implements A & {` is an error at the brace.
      // After a name the token is left unread, as it starts the directives, the fields or the next
      // definition.
      if (last == Last::kSeparator) {
        read();
        errUnexpectedToken(next, {});
      }
      return;
    }
    if (hasErrors()) return;
  }
}

// Reads `{ entry entry ... }` for fields and enum values. ParseEntry is a member function fixed at
// compile time that parses one entry, stores it in the document and returns its index, or -1 when
// it stored nothing. It is called with the entry's first token still unread, be that a description
// or a name, and has to consume input or report an error, or the loop would not advance.
template <int32_t (Parser::*ParseEntry)(), class List>
void Parser::parseBracedDefinitionList(List& list) {
  list.LBRACE = mustRead(keyword::LBRACE).TextPosition;
  for (;;) {
    const Token& next = peek();
    if (next.Keyword == keyword::IDENT || IsString(next.Keyword)) {
      const int32_t ref = (this->*ParseEntry)();
      // A negative ref is the mark of a failed entry and must not reach the list, where refs are
      // used as indexes.
      if (ref >= 0) addRef(list.Refs, ref);
      if (hasErrors()) return;
    } else if (next.Keyword == keyword::RBRACE) {
      list.RBRACE = read().TextPosition;
      return;
    } else {
      // Covers the end of input as well as stray tokens, so an unclosed list ends with an error
      // instead of looping.
      read();
      errUnexpectedToken(next, {});
      return;
    }
  }
}

// Parses `name(args): Type @directives` with an optional description and returns the index of the
// stored field. Arguments are stored in InputValueDefinitions while the field is still a local, so
// the field itself is pushed last and its ref is taken straight after the push.
int32_t Parser::parseFieldDefinition() {
  ast::FieldDefinition def;
  if (!parseDescriptionAndName(def.Description, def.Name)) return -1;
  if (peekEquals(keyword::LPAREN)) {
    parseInputValueDefinitionList(def.ArgumentsDefinition, keyword::RPAREN);
    // As with the other Has flags, an empty `()` leaves this false although the parentheses'
    // positions were recorded.
    def.HasArgumentsDefinitions = !def.ArgumentsDefinition.Refs.empty();
  }
  def.Colon = mustRead(keyword::COLON).TextPosition;
  def.Type = parseType();
  def.HasDirectives = parseDirectivesIfAny(def.Directives);
  document_->FieldDefinitions.push_back(def);
  return static_cast<int32_t>(document_->FieldDefinitions.size() - 1);
}

// Serves both argument lists in parentheses and input object fields in braces; `closing` selects
// which token ends the list. The opening token is consumed unchecked, so callers must have peeked
// the matching one. For input objects the LPAREN and RPAREN fields hold the positions of the
// braces.
void Parser::parseInputValueDefinitionList(ast::InputValueDefinitionList& list, Keyword closing) {
  list.LPAREN = read().TextPosition;
  while (!peekEquals(closing)) {
    const Token& next = peek();
    if (next.Keyword == keyword::IDENT || IsString(next.Keyword)) {
      const int32_t ref = parseInputValueDefinition();
      if (ref >= 0) addRef(list.Refs, ref);
      // Checked after each entry because the entry parser can report an error and still return a
      // valid ref.
      if (hasErrors()) break;
    } else {
      read();
      errUnexpectedToken(next, {});
      break;
    }
  }
  list.RPAREN = read().TextPosition;
}

int32_t Parser::parseInputValueDefinition() {
  ast::InputValueDefinition def;
  if (!parseDescriptionAndName(def.Description, def.Name)) return -1;
  def.Colon = mustRead(keyword::COLON).TextPosition;
  def.Type = parseType();
  // The default value comes before the directives, as in `size: Int = 10 @a`. With the two steps
  // swapped, the `=` would still be unread when the directives are looked for.
  if (peekEquals(keyword::EQUALS)) def.DefaultValue = parseDefaultValue();
  def.HasDirectives = parseDirectivesIfAny(def.Directives);
  document_->InputValueDefinitions.push_back(def);
  return static_cast<int32_t>(document_->InputValueDefinitions.size() - 1);
}

// ---- Unions ---------------------------------------------------------------------------------

ast::UnionTypeDefinition Parser::readUnionTypeDefinition(const ast::Description* description) {
  ast::UnionTypeDefinition def;
  if (description != nullptr) def.Description = *description;
  def.UnionLiteral = mustReadIdentKey(identkeyword::UNION).TextPosition;
  def.Name = mustRead(keyword::IDENT).Literal;
  def.HasDirectives = parseDirectivesIfAny(def.Directives);
  // The member list is present only after `=`, so `union U` and `union U @a` are complete without
  // it. Once `=` has been read, parseUnionMemberTypes requires at least one member.
  if (peekEquals(keyword::EQUALS)) {
    def.Equals = read().TextPosition;
    parseUnionMemberTypes(def.UnionMemberTypes);
    def.HasUnionMemberTypes = !def.UnionMemberTypes.Refs.empty();
  }
  return def;
}

void Parser::parseUnionTypeDefinition(const ast::Description* description) {
  const ast::UnionTypeDefinition def = readUnionTypeDefinition(description);
  addNamedRootNode(document_->UnionTypeDefinitions, def, ast::NodeKindUnionTypeDefinition, def.Name);
}

void Parser::parseUnionTypeExtension(const ast::Position& extend) {
  ast::UnionTypeExtension extension;
  extension.ExtendLiteral = extend;
  // The null description is fixed here as for every other extension, and members are optional, so
  // `extend union U @a` adds directives alone.
  extension.UnionTypeDefinition = readUnionTypeDefinition(nullptr);
  addNamedRootNode(document_->UnionTypeExtensions, extension, ast::NodeKindUnionTypeExtension,
                   extension.UnionTypeDefinition.Name);
}

// Reads `A | B` with an optional leading `|`. Unlike interfaces, names must be separated, so a
// second name in a row ends the list without being consumed: in `union U = A | B type C` the word
// `type` is left for the next definition. Directly after `|` any identifier is taken as a member,
// even a keyword.
void Parser::parseUnionMemberTypes(ast::TypeList& list) {
  Last last = Last::kStart;
  for (;;) {
    const Token& next = peek();
    if (next.Keyword == keyword::IDENT) {
      if (last == Last::kName) return;  // the name belongs to what follows
      read();
      addRef(list.Refs, appendNamedType(next));
      last = Last::kName;
    } else if (next.Keyword == keyword::PIPE) {
      read();
      if (last == Last::kSeparator) errUnexpectedToken(next, {});
      last = Last::kSeparator;
    } else {
      // Stopping is fine only after a name. At the start or after a `|` a member is still owed, so
      // `union U =` followed by a brace and `union U = A |` at the end of input are both errors.
      if (last == Last::kName) return;
      read();
      errUnexpectedToken(next, {});
      return;
    }
    if (hasErrors()) return;
  }
}

// ---- Enums ---------------------------------------------------------------------------------------

ast::EnumTypeDefinition Parser::readEnumTypeDefinition(const ast::Description* description) {
  ast::EnumTypeDefinition def;
  if (description != nullptr) def.Description = *description;
  def.EnumLiteral = mustReadIdentKey(identkeyword::ENUM).TextPosition;
  def.Name = mustRead(keyword::IDENT).Literal;
  def.HasDirectives = parseDirectivesIfAny(def.Directives);
  if (peekEquals(keyword::LBRACE)) {
    // Shares the brace loop with field definitions; only the entry parser differs.
    parseBracedDefinitionList<&Parser::parseEnumValueDefinition>(def.EnumValuesDefinition);
    def.HasEnumValuesDefinition = !def.EnumValuesDefinition.Refs.empty();
  }
  return def;
}

void Parser::parseEnumTypeDefinition(const ast::Description* description) {
  const ast::EnumTypeDefinition def = readEnumTypeDefinition(description);
  addNamedRootNode(document_->EnumTypeDefinitions, def, ast::NodeKindEnumTypeDefinition, def.Name);
}

void Parser::parseEnumTypeExtension(const ast::Position& extend) {
  ast::EnumTypeExtension extension;
  extension.ExtendLiteral = extend;
  extension.EnumTypeDefinition = readEnumTypeDefinition(nullptr);
  addNamedRootNode(document_->EnumTypeExtensions, extension, ast::NodeKindEnumTypeExtension,
                   extension.EnumTypeDefinition.Name);
}

// Parses one enum value with its optional description and directives. The brace loop calls this
// only on a string or an identifier, so the -1 path is not taken from there; a description without
// a name is caught by mustRead instead, and the loop's hasErrors() check then stops the list.
int32_t Parser::parseEnumValueDefinition() {
  ast::EnumValueDefinition def;
  if (!parseLeadingDescription(def.Description)) return -1;
  def.EnumValue = mustRead(keyword::IDENT).Literal;
  def.HasDirectives = parseDirectivesIfAny(def.Directives);
  document_->EnumValueDefinitions.push_back(def);
  return static_cast<int32_t>(document_->EnumValueDefinitions.size() - 1);
}

// ---- Input objects and scalars ---------------------------------------------------------------

ast::InputObjectTypeDefinition Parser::readInputObjectTypeDefinition(const ast::Description* description) {
  ast::InputObjectTypeDefinition def;
  if (description != nullptr) def.Description = *description;
  def.InputLiteral = mustReadIdentKey(identkeyword::INPUT).TextPosition;
  def.Name = mustRead(keyword::IDENT).Literal;
  def.HasDirectives = parseDirectivesIfAny(def.Directives);
  if (peekEquals(keyword::LBRACE)) {
    // The brace is passed as the closing token, which makes `{ a: Int b: Int }` parse by the same
    // rules as an argument list, defaults and directives included.
    parseInputValueDefinitionList(def.InputFieldsDefinition, keyword::RBRACE);
    def.HasInputFieldsDefinition = !def.InputFieldsDefinition.Refs.empty();
  }
  return def;
}

void Parser::parseInputObjectTypeDefinition(const ast::Description* description) {
  const ast::InputObjectTypeDefinition def = readInputObjectTypeDefinition(description);
  addNamedRootNode(document_->InputObjectTypeDefinitions, def, ast::NodeKindInputObjectTypeDefinition, def.Name);
}

void Parser::parseInputObjectTypeExtension(const ast::Position& extend) {
  ast::InputObjectTypeExtension extension;
  extension.ExtendLiteral = extend;
  extension.InputObjectTypeDefinition = readInputObjectTypeDefinition(nullptr);
  addNamedRootNode(document_->InputObjectTypeExtensions, extension, ast::NodeKindInputObjectTypeExtension,
                   extension.InputObjectTypeDefinition.Name);
}

// A scalar has no body, so the definition ends after its directives and whatever comes next is
// left unread.
ast::ScalarTypeDefinition Parser::readScalarTypeDefinition(const ast::Description* description) {
  ast::ScalarTypeDefinition def;
  if (description != nullptr) def.Description = *description;
  def.ScalarLiteral = mustReadIdentKey(identkeyword::SCALAR).TextPosition;
  def.Name = mustRead(keyword::IDENT).Literal;
  def.HasDirectives = parseDirectivesIfAny(def.Directives);
  return def;
}

void Parser::parseScalarTypeDefinition(const ast::Description* description) {
  const ast::ScalarTypeDefinition def = readScalarTypeDefinition(description);
  addNamedRootNode(document_->ScalarTypeDefinitions, def, ast::NodeKindScalarTypeDefinition, def.Name);
}

void Parser::parseScalarTypeExtension(const ast::Position& extend) {
  ast::ScalarTypeExtension extension;
  extension.ExtendLiteral = extend;
  extension.ScalarTypeDefinition = readScalarTypeDefinition(nullptr);
  addNamedRootNode(document_->ScalarTypeExtensions, extension, ast::NodeKindScalarTypeExtension,
                   extension.ScalarTypeDefinition.Name);
}

// ---- Directive definitions -------------------------------------------------------------------

void Parser::parseDirectiveDefinition(const ast::Description* description) {
  // Follows the order `directive @name(args) repeatable on LOCATIONS`, where the arguments and
  // `repeatable` are optional. It both reads and stores the definition, without a separate read
  // method, because parseExtension has no directive form that would share it.
  ast::DirectiveDefinition def;
  if (description != nullptr) def.Description = *description;
  def.DirectiveLiteral = mustReadIdentKey(identkeyword::DIRECTIVE).TextPosition;
  def.At = mustRead(keyword::AT).TextPosition;
  def.Name = mustRead(keyword::IDENT).Literal;
  if (peekEquals(keyword::LPAREN)) {
    parseInputValueDefinitionList(def.ArgumentsDefinition, keyword::RPAREN);
    def.HasArgumentsDefinitions = !def.ArgumentsDefinition.Refs.empty();
  }
  // `repeatable` and `on` arrive as identifiers rather than as token kinds of their own, so they
  // are matched by identifier keyword. This one is peeked first because it may be absent; `on` is
  // required.
  if (peekEqualsIdentKey(identkeyword::REPEATABLE)) {
    def.Repeatable.IsRepeatable = true;
    def.Repeatable.Position = mustReadIdentKey(identkeyword::REPEATABLE).TextPosition;
  }
  def.On = mustReadIdentKey(identkeyword::ON).TextPosition;
  parseDirectiveLocations(def.DirectiveLocations);
  addNamedRootNode(document_->DirectiveDefinitions, def, ast::NodeKindDirectiveDefinition, def.Name);
}

// Follows the separator rules of union members: a leading `|` is allowed, a doubled or trailing
// one is an error, and a name right after a name ends the list unread. Instead of collecting refs,
// it records each location in the set through SetFromRaw, which also decides whether the name is a
// known location.
void Parser::parseDirectiveLocations(ast::DirectiveLocations& locations) {
  Last last = Last::kStart;
  for (;;) {
    const Token& next = peek();
    if (next.Keyword == keyword::IDENT) {
      if (last == Last::kName) return;
      read();
      if (Error err = locations.SetFromRaw(bytes(next.Literal))) {
        // Added even after an earlier error.
        addExternalError(operationreport::ExternalError{
            fmt::format("invalid directive location: {}", bytes(next.Literal)),
            {},
            {{next.TextPosition.LineStart, next.TextPosition.CharStart}}});
        if (reportInternalErrors) addInternalError(err);
        // Returns at once, so locations after an invalid one are neither read nor checked, while
        // those before it remain set.
        return;
      }
      last = Last::kName;
    } else if (next.Keyword == keyword::PIPE) {
      read();
      if (last == Last::kSeparator) errUnexpectedToken(next, {});
      last = Last::kSeparator;
    } else {
      if (last == Last::kName) return;
      read();
      errUnexpectedToken(next, {});
      return;
    }
    if (hasErrors()) return;
  }
}

// ---- Extensions ------------------------------------------------------------------------------------

void Parser::parseExtension() {
  // Only the position of `extend` is kept, to be stored in the extension node. The word after it
  // is peeked and not consumed, because the read methods shared with plain definitions expect to
  // read their own keyword.
  const ast::Position extend = mustReadIdentKey(identkeyword::EXTEND).TextPosition;
  const Token& next = peek();
  if (next.Keyword != keyword::IDENT) {
    read();
    errUnexpectedToken(next, {keyword::IDENT});
    return;
  }
  const IdentKeyword key = identKeywordToken(next);
  switch (key) {
    case identkeyword::SCHEMA:
      parseSchemaExtension(extend);
      return;
    case identkeyword::SCALAR:
      parseScalarTypeExtension(extend);
      return;
    case identkeyword::TYPE:
      parseObjectTypeExtension(extend);
      return;
    case identkeyword::INTERFACE:
      parseInterfaceTypeExtension(extend);
      return;
    case identkeyword::UNION:
      parseUnionTypeExtension(extend);
      return;
    case identkeyword::ENUM:
      parseEnumTypeExtension(extend);
      return;
    case identkeyword::INPUT:
      parseInputObjectTypeExtension(extend);
      return;
    default:
      // Reached for identifiers that name no extendable kind, `directive` among them. The word is
      // consumed and reported, and no node is added.
      read();
      errUnexpectedIdentKey(next, key,
                            {identkeyword::SCHEMA, identkeyword::TYPE, identkeyword::INTERFACE, identkeyword::SCALAR,
                             identkeyword::UNION, identkeyword::ENUM, identkeyword::INPUT, identkeyword::EXTEND});
      return;
  }
}

}  // namespace quorb::pkg::astparser
