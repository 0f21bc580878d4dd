/*
 * Turns a schema text into a document by recursive descent with one token of lookahead. The
 * document loop picks a method by keyword; it builds a node from the tokens and adds it to the
 * document or merges it as an extension. Syntax and lexer errors stop the parser: from then on
 * peeking gives Invalid tokens and reading no longer advances, so the loops run out. Duplicates
 * and failed merges are only recorded, and parsing goes on to find more. One recorded error of
 * either sort is enough for the caller to get the errors and no document.
 */
#include "gql/schema/schema_parser/schema_parser.h"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>
#include <vector>

#include "gql/gqltypes/gql_error.h"
#include "gql/schema/schema_combine/schema_combine.h"
#include "gql/schema/schema_errors/schema_errors.h"
#include "gql/schema/schema_lexer/schema_lexer.h"
#include "libs/log/log.h"

namespace quorb::gql::schema::schema_parser {

namespace {

using gqltypes::ErrorRef;
using libs::base::JsonValue;
using schema_lexer::Token;
using schema_lexer::TokenType;
namespace errs = schema_errors;
namespace combine = schema_combine;

// Directive definitions may name only these locations, in this exact upper-case spelling. A new
// location has to be added here before the parser accepts it.
constexpr std::string_view kLocations[] = {
    "QUERY",  "MUTATION",  "SUBSCRIPTION", "FIELD",     "FRAGMENT_DEFINITION", "FRAGMENT_SPREAD",
    "INLINE_FRAGMENT", "VARIABLE_DEFINITION", "SCHEMA", "SCALAR", "OBJECT", "FIELD_DEFINITION",
    "ARGUMENT_DEFINITION", "INTERFACE", "UNION", "ENUM", "ENUM_VALUE", "INPUT_OBJECT", "INPUT_FIELD_DEFINITION"};

bool ValidDirectiveLocation(std::string_view name) {
  for (auto l : kLocations) {
    if (l == name) return true;
  }
  return false;
}

// False for an empty text as well as for pure white space, which is how parseDescription treats
// both as no description.
bool HasNonSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return true;
  }
  return false;
}

// Good for a single run, since Run moves the collected errors out. The source must outlive the
// parser: the lexer keeps a pointer to it and content_ is a view of its text.
class Parser {
 public:
  // The log level is read once here, so a change of level during a parse has no effect on it.
  explicit Parser(const ast::Source& source)
      : lexer_(source), content_(source.Content), doc_(ast::NewSchemaDocument()),
        log_(libs::log::GetLevel() == "trace") {}

  Expected<ast::SchemaDocumentPtr> Run() {
    parseDocument();
    // Recorded duplicates count as much as syntax errors: the document is given up even if the
    // text was read to its end.
    if (!errors_.empty()) return Unexpected(gqltypes::AsError(gqltypes::GqlErrors(std::move(errors_))));
    return doc_;
  }

 private:
  // ------------------------------------------------------------ cursor

  const Token& peek() {
    // The lexer is not read again after a stop. The Invalid token is neither EOF nor a closing
    // bracket, so loops over tokens have to test stopped_ as well.
    if (stopped_) {
      invalid_ = lexer_.InvalidToken();
      return invalid_;
    }
    if (!peeked_) {
      auto [tok, err] = lexer_.ReadToken();
      // The reference handed out is to a member that later reads overwrite. Callers that need the
      // token beyond the next read copy it, as the expect methods do.
      peekToken_ = tok;
      peeked_ = true;
      if (err) {
        errors_.push_back(std::move(err));
        stopped_ = true;
      }
    }
    return peekToken_;
  }

  const Token& next() {
    // Returns the last consumed token again without advancing, so code that is unwinding gets a
    // stale token here rather than an Invalid one.
    if (stopped_) return prev_;
    if (peeked_) {
      peeked_ = false;
      prev_ = peekToken_;
    } else {
      auto [tok, err] = lexer_.ReadToken();
      prev_ = tok;
      if (err) {
        errors_.push_back(std::move(err));
        stopped_ = true;
      }
    }
    return prev_;
  }

  bool skip(TokenType kind) {
    // True means the token was there and has been consumed; otherwise nothing moved and no error
    // was recorded, which makes this the test for optional tokens.
    if (stopped_ || peek().Kind != kind) return false;
    next();
    return true;
  }

  // Reads an optional bracketed list. Without the opening token it does nothing and reports
  // nothing, and an empty pair of brackets is accepted. Each call of item must consume a token or
  // stop the parser, or the loop would not end: in "{ a: Int" the second call meets EOF, fails to
  // find a name and stops it.
  template <class Item>
  void many(TokenType open, TokenType close, Item&& item) {
    if (!skip(open)) return;
    while (!stopped_ && peek().Kind != close) item();
    // Consumes the closing token; after a stop this call does nothing.
    next();
  }

  void errorf(const Token& at, std::string message) {
    // The message goes in as an argument of "%s" because it can quote schema text, where a percent
    // sign must not be read as a format.
    errors_.push_back(gqltypes::ErrorLocf(at.Position.Line, at.Position.Column, at.Position.File,
                                          at.Position.Service, "", "%s", message));
    // Stopping does not silence later calls. An expect method reached while unwinding still adds
    // an error of its own, so recursive code has to return early to avoid a pile of them.
    stopped_ = true;
  }
  void error(ErrorRef e) {
    // Takes null as nothing to report, so the result of a merge can be passed straight in. It
    // leaves stopped_ alone, and parsing continues.
    if (e) errors_.push_back(std::move(e));
  }

  // Checks the kind but leaves the token unread, for callers that must look at its value before
  // deciding what to consume.
  Token peekExpectKind(TokenType kind) {
    Token tok = peek();
    if (tok.Kind == kind) return tok;
    errorf(tok, fmt::format("Expected {}, found {}", schema_lexer::String(kind), schema_lexer::String(tok.Kind)));
    return lexer_.InvalidToken();
  }
  Token nextExpectKind(TokenType kind) {
    Token tok = peek();
    if (tok.Kind == kind) return next();
    errorf(tok, fmt::format("Expected {}, found {}", schema_lexer::String(kind), schema_lexer::String(tok.Kind)));
    return lexer_.InvalidToken();
  }
  void nextExpectValue(std::string_view word) {
    Token tok = peek();
    // Keywords are ordinary literals to the lexer. The kind is tested too, so a quoted "on" does
    // not pass for the word.
    if (tok.Kind == TokenType::kLiteral && tok.Value == word) {
      next();
      return;
    }
    errorf(tok, fmt::format("Expected \"{}\", found {}", word, tok.String()));
  }
  std::string nextExpectLiteral() {
    Token tok = peek();
    // Copied into a string because the token's value is a view that expires as the lexer reads on.
    // On failure the result is empty and the parser has stopped.
    if (tok.Kind == TokenType::kLiteral) return std::string(next().Value);
    errorf(tok, fmt::format("Expected literal, found {}", tok.String()));
    return {};
  }
  void unexpectedError() {
    Token tok = peek();
    libs::log::Debug()
        .Str("kind", schema_lexer::Name(tok.Kind))
        .Str("tok", tok.Value)
        .Msg("unexpectedError");
    errorf(tok, fmt::format("Unexpected {}", tok.String()));
  }
  void tooDeep() {
    // Tells the enclosing levels of parseTypeDefinition that the error is already recorded, so
    // they skip their check for a closing bracket.
    too_deep_ = true;
    errorf(peek(), fmt::format("nesting deeper than {} levels", ast::kMaxNestingDepth));
  }

  void trace(std::string_view entry) {
    // Peeking may read a token ahead, but it is kept for the next call, so tracing does not change
    // what gets parsed.
    if (log_) libs::log::Trace().Str("token", peek().String()).Msg(entry);
  }

  // ------------------------------------------------------------ document

  void parseDocument() {
    for (;;) {
      const Token& tok = peek();
      if (tok.Kind == TokenType::kEOF) return;
      trace("parseDocument");
      // Covers a lexer error met by the peek above as well as a stop inside the previous
      // definition. Going on would report the Invalid token as a second, meaningless error.
      if (stopped_) return;
      std::vector<std::string> desc = parseDescription();
      bool extend = false;
      // Only the text is compared here; nextExpectLiteral then refuses a string that happens to
      // say "extend".
      if (peek().Value == "extend") {
        nextExpectLiteral();
        extend = true;
      }
      // Serves only to choose the method. The keyword stays unread, since each method takes its
      // node's position from it and then consumes it with a check of its kind.
      std::string_view word = peek().Value;
      if (word == "schema") {
        parseSchema(std::move(desc), extend);
      } else if (word == "scalar") {
        parseScalar(std::move(desc), extend);
      } else if (word == "type") {
        // The last argument is the number of the first field: the fields x and y get 1 and 2 in a
        // type, but 0 and 1 in an interface.
        parseObjectLike<ast::Type>(std::move(desc), extend, "type", "parseType", "OBJECT", 1);
      } else if (word == "interface") {
        parseObjectLike<ast::Interface>(std::move(desc), extend, "interface", "parseInterface", "INTERFACE", 0);
      } else if (word == "union") {
        parseUnion(std::move(desc), extend);
      } else if (word == "enum") {
        parseEnum(std::move(desc), extend);
      } else if (word == "input") {
        parseInput(std::move(desc), extend);
      } else if (word == "directive") {
        parseDirectiveDefinition(std::move(desc));
      } else {
        unexpectedError();
      }
    }
  }

  // Gives one entry per line of the string before a definition, or no entries when there is no
  // string or it is blank. A blank string is still consumed.
  std::vector<std::string> parseDescription() {
    std::vector<std::string> lines;
    TokenType k = peek().Kind;
    if (k != TokenType::kString && k != TokenType::kBlockString) return lines;
    std::string_view text = next().Value;
    if (!HasNonSpace(text)) return lines;
    size_t from = 0;
    for (;;) {
      // No token is read inside this loop, so the view of the string stays valid throughout.
      size_t nl = text.find('\n', from);
      std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
      // Tabs go from both ends first, then blanks from the right end only, so indentation by
      // blanks survives. The order shows in mixed endings: "a", tab, blank loses just the blank
      // and keeps the tab. A line with nothing left becomes an empty entry.
      size_t b = line.find_first_not_of('\t');
      line = b == std::string_view::npos ? std::string_view() : line.substr(b);
      size_t e = line.find_last_not_of('\t');
      line = line.substr(0, e == std::string_view::npos ? 0 : e + 1);
      e = line.find_last_not_of(' ');
      line = line.substr(0, e == std::string_view::npos ? 0 : e + 1);
      lines.emplace_back(line);
      // Tested after the line is stored, so a text ending in a newline gives a last empty entry:
      // "a\n" becomes "a" and "".
      if (nl == std::string_view::npos) break;
      from = nl + 1;
    }
    return lines;
  }

  // Stores a definition: extensions merge through `import`, duplicates of
  // plain definitions are refused with `duplicate`.
  template <class Node, class Map, class Import, class Duplicate>
  void store(Map& map, std::shared_ptr<Node> node, Import import, Duplicate duplicate) {
    // Comes before the name test because an extension is expected to share its name with a
    // definition.
    if (node->Extend) {
      error(import(*doc_, node));
    } else if (map.Has(node->Name)) {
      // The first definition stays in the map and the later one is dropped.
      error(duplicate(*node));
    } else {
      map.Add(std::move(node));
    }
  }

  template <class Node>
  std::shared_ptr<Node> head(std::vector<std::string> desc, bool extend, std::string_view keyword) {
    auto node = std::make_shared<Node>();
    // Taken before the keyword is consumed, so the node's position is that of "type" or "enum",
    // not of the description or of "extend" before it.
    node->Position = peek().DocPosition();
    node->Description = std::move(desc);
    node->Extend = extend;
    nextExpectValue(keyword);
    node->Name = nextExpectLiteral();
    return node;
  }

  void parseScalar(std::vector<std::string> desc, bool extend) {
    trace("parseScalar");
    auto node = head<ast::Scalar>(std::move(desc), extend, "scalar");
    node->Directives = parseDirectivesUsage("SCALAR");
    store(doc_->Scalars, std::move(node), combine::ImportScalarExtension,
          [](const ast::Scalar& n) { return errs::ErrorScalarAlreadyDefined(n); });
  }

  // Shared by object types and interfaces, which differ in the directive location, the first field
  // number, the error for a repeated field and the map they end up in. The braces are optional, so
  // a definition may have no fields.
  template <class Node>
  void parseObjectLike(std::vector<std::string> desc, bool extend, std::string_view keyword, std::string_view entry,
                       std::string_view location, int64_t first_index) {
    trace(entry);
    auto node = head<Node>(std::move(desc), extend, keyword);
    // Any literal right after the name has to be "implements"; "type A foo" fails here with that
    // word as the expected one.
    if (peek().Kind == TokenType::kLiteral) {
      nextExpectValue("implements");
      parseImplements(node->Implements);
    }
    if (peek().Kind == TokenType::kAtSign) node->Directives = parseDirectivesUsage(location);
    int64_t counter = first_index;
    many(TokenType::kCurlyBracketOpen, TokenType::kCurlyBracketClose, [&] {
      auto field = parseField("FIELD_DEFINITION");
      field->Parent = node->Name;
      field->Index = counter;
      // The first field of a name is kept. The counter moves only for kept fields, so the numbers
      // have no gaps even after a duplicate.
      if (!node->Fields.Has(field->Name)) {
        node->Fields.Add(std::move(field));
        ++counter;
      } else if constexpr (std::is_same_v<Node, ast::Type>) {
        error(errs::ErrorTypeDuplicatedField(*field));
      } else {
        error(errs::ErrorInterfaceDuplicatedField(*field));
      }
    });
    if constexpr (std::is_same_v<Node, ast::Type>) {
      store(doc_->Types, std::move(node), combine::ImportTypeExtension,
            [](const ast::Type& n) { return errs::ErrorTypeAlreadyDefined(n); });
    } else {
      store(doc_->Interfaces, std::move(node), combine::ImportInterfaceExtension,
            [](const ast::Interface& n) { return errs::ErrorInterfaceAlreadyDefined(n); });
    }
  }

  // Reads names separated by an ampersand or just by blanks, so "A & B C" gives three. They are
  // gathered apart and reach out only if the list ends without a repeat.
  void parseImplements(std::vector<std::string>& out) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    auto add = [&](std::string name) {
      if (!seen.insert(name).second) {
        // The repeated name is already consumed, so the position reported is that of the token
        // after it.
        error(errs::ErrorTypeInterfaceDuplicated(peek().DocPosition(), name));
        return false;
      }
      names.push_back(std::move(name));
      return true;
    };
    if (!add(nextExpectLiteral())) return;
    while (!stopped_) {
      TokenType k = peek().Kind;
      if (k != TokenType::kAmpersand && k != TokenType::kLiteral) break;
      skip(TokenType::kAmpersand);
      if (!add(nextExpectLiteral())) return;
    }
    out = std::move(names);
  }

  void parseInput(std::vector<std::string> desc, bool extend) {
    trace("parseInput");
    auto node = head<ast::Input>(std::move(desc), extend, "input");
    if (peek().Kind == TokenType::kAtSign) node->Directives = parseDirectivesUsage("INPUT_OBJECT");
    int64_t counter = 0;
    many(TokenType::kCurlyBracketOpen, TokenType::kCurlyBracketClose, [&] {
      auto field = parseField("INPUT_FIELD_DEFINITION");
      field->Parent = node->Name;
      field->Index = counter;
      // parseField has already looked for directives right after the type. Those written after a
      // default value, as in "a: Int = 1 @d", are still unread and are picked up below.
      if (peek().Kind == TokenType::kEqual) {
        nextExpectKind(TokenType::kEqual);
        field->DefaultValue = parseValue();
      }
      if (peek().Kind == TokenType::kAtSign) field->Directives = parseDirectivesUsage("INPUT_FIELD_DEFINITION");
      if (!node->Fields.Has(field->Name)) {
        node->Fields.Add(std::move(field));
        ++counter;
      } else {
        error(errs::ErrorInputDuplicatedField(*field));
      }
    });
    store(doc_->Inputs, std::move(node), combine::ImportInputExtension,
          [](const ast::Input& n) { return errs::ErrorInputAlreadyDefined(n); });
  }

  void parseEnum(std::vector<std::string> desc, bool extend) {
    trace("parseEnum");
    auto node = head<ast::Enum>(std::move(desc), extend, "enum");
    if (peek().Kind == TokenType::kAtSign) node->Directives = parseDirectivesUsage("ENUM");
    int64_t counter = 0;
    many(TokenType::kCurlyBracketOpen, TokenType::kCurlyBracketClose, [&] {
      auto value = std::make_shared<ast::EnumValue>();
      value->Index = counter;
      value->Description = parseDescription();
      value->Position = peek().DocPosition();
      value->Name = nextExpectLiteral();
      value->Directives = parseDirectivesUsage("ENUM_VALUE");
      // For "{ A A B }" the second A is reported and dropped, and B gets number 1.
      if (node->Values.Has(value->Name)) {
        error(errs::ErrorEnumDuplicatedValue(*value));
      } else {
        node->Values.Add(std::move(value));
        ++counter;
      }
    });
    store(doc_->Enums, std::move(node), combine::ImportEnumExtension,
          [](const ast::Enum& n) { return errs::ErrorEnumAlreadyDefined(n); });
  }

  void parseUnion(std::vector<std::string> desc, bool extend) {
    trace("parseUnion");
    auto node = head<ast::Union>(std::move(desc), extend, "union");
    if (peek().Kind == TokenType::kAtSign) node->Directives = parseDirectivesUsage("UNION");
    if (peek().Kind == TokenType::kEqual) {
      nextExpectKind(TokenType::kEqual);
      // A bar before the first member is allowed, which suits unions written with one member per
      // line.
      skip(TokenType::kVerticalBar);
      // Runs at least once, so an equals sign must be followed by a member. Without the equals
      // sign the union has no members and no error is raised.
      for (int64_t count = 0;; ++count) {
        // Members are names: a string or a dangling bar here is refused.
        auto member = std::make_shared<ast::UnionValue>();
        member->Position = peek().DocPosition();
        member->Name = nextExpectLiteral();
        member->Index = count;
        if (node->Values.Has(member->Name)) error(errs::ErrorUnionDuplicatedValue(*member));
        node->Values.Add(std::move(member));
        if (stopped_ || peek().Kind != TokenType::kVerticalBar) break;
        next();
      }
    }
    store(doc_->Unions, std::move(node), combine::ImportUnionExtension,
          [](const ast::Union& n) { return errs::ErrorUnionAlreadyDefined(n); });
  }

  void parseSchema(std::vector<std::string> desc, bool extend) {
    trace("parseSchema");
    auto node = ast::NewSchema();
    node->Description = std::move(desc);
    node->Extend = extend;
    node->Position = peek().DocPosition();
    nextExpectValue("schema");
    if (peek().Kind == TokenType::kAtSign) node->Directives = parseDirectivesUsage("SCHEMA");
    if (peek().Kind == TokenType::kCurlyBracketOpen) {
      peekExpectKind(TokenType::kCurlyBracketOpen);
      many(TokenType::kCurlyBracketOpen, TokenType::kCurlyBracketClose, [&] {
        auto [kind, type_name] = parseOperation();
        if (!node->Operations.Has(kind)) {
          node->Operations.Set(kind, std::move(type_name));
        } else {
          error(errs::ErrorSchemaDuplicatedOperation(peek().DocPosition(), kind));
        }
      });
    }
    // An empty position means that no schema block has been stored yet. The first block takes the
    // place whether or not it is an extension; after that, extensions are merged in and plain
    // blocks are refused.
    if (doc_->Schema->Position.IsEmpty()) {
      doc_->Schema = std::move(node);
    } else if (extend) {
      error(combine::ImportSchemaExtension(*doc_, *node));
    } else {
      error(errs::ErrorSchemaDefinitionDuplicated(*node));
    }
  }

  std::pair<std::string, std::string> parseOperation() {
    std::string kind = nextExpectLiteral();
    nextExpectKind(TokenType::kColon);
    if (kind == "query" || kind == "mutation" || kind == "subscription") {
      // Root types are names: a string here is refused.
      return {std::move(kind), nextExpectLiteral()};
    }
    // Stops the parser at the token after the colon: "schema { foo: Bar }" is reported at Bar.
    errorf(peek(), "invalid schema");
    return {std::move(kind), std::string()};
  }

  void parseDirectiveDefinition(std::vector<std::string> desc) {
    trace("parseDirectiveDefinition");
    auto def = std::make_shared<ast::DirectiveDefinition>();
    def->Description = std::move(desc);
    def->Position = peek().DocPosition();
    nextExpectValue("directive");
    nextExpectKind(TokenType::kAtSign);
    def->Name = nextExpectLiteral();
    if (peek().Kind == TokenType::kParenOpen) def->Args = parseArgs();
    // Either "repeatable" or "on" may stand here, so the token is only looked at. Leaving it
    // unread lets the check for "on" below consume it when "repeatable" is absent.
    Token tok = peekExpectKind(TokenType::kLiteral);
    if (tok.Value == "repeatable") {
      def->Repeatable = true;
      next();
    }
    nextExpectValue("on");
    skip(TokenType::kVerticalBar);
    for (;;) {
      std::string location = nextExpectLiteral();
      // A repeated or unlisted location drops the whole definition. The parser is not stopped, so
      // the document loop carries on at the token after the location.
      if (std::find(def->Locations.begin(), def->Locations.end(), location) != def->Locations.end()) {
        error(errs::ErrorDirectiveDuplicatedLocation(peek().DocPosition(), location));
        return;
      }
      if (!ValidDirectiveLocation(location)) {
        error(errs::ErrorInvalidDirectiveLocation(peek().DocPosition(), location));
        return;
      }
      def->Locations.push_back(std::move(location));
      if (stopped_ || peek().Kind != TokenType::kVerticalBar) break;
      next();
    }
    if (doc_->DirectiveDefinitions.Has(def->Name)) {
      error(errs::ErrorDirectiveDefinitionDuplicated(*def));
    } else {
      doc_->DirectiveDefinitions.Add(std::move(def));
    }
  }

  // Serves types, interfaces and inputs alike. The caller fills in the parent and the number,
  // because only it knows whether the field is kept.
  std::shared_ptr<ast::Field> parseField(std::string_view location) {
    trace("parseField");
    auto field = std::make_shared<ast::Field>();
    field->Description = parseDescription();
    field->Position = peek().DocPosition();
    field->Name = nextExpectLiteral();
    if (peek().Kind == TokenType::kParenOpen) field->Args = parseArgs();
    nextExpectKind(TokenType::kColon);
    parseTypeDefinition(field->Type, 0);
    field->Directives = parseDirectivesUsage(location);
    return field;
  }

  ast::ArgumentMap parseArgs() {
    trace("parseArgs");
    ast::ArgumentMap args;
    int64_t counter = 0;
    many(TokenType::kParenOpen, TokenType::kParenClose, [&] {
      trace("parseArg");
      ast::Argument arg;
      arg.Description = parseDescription();
      arg.Position = peek().DocPosition();
      arg.Name = nextExpectLiteral();
      nextExpectKind(TokenType::kColon);
      parseTypeDefinition(arg.Type, 0);
      if (peek().Kind == TokenType::kEqual) {
        next();
        arg.DefaultValue = parseValue();
      }
      if (peek().Kind == TokenType::kAtSign) arg.Directives = parseDirectivesUsage("ARGUMENT_DEFINITION");
      arg.Index = counter++;
      // The name is copied out first because the argument itself is moved away in the call that
      // uses the key.
      std::string key = arg.Name;
      args.Set(key, std::move(arg));
    });
    return args;
  }

  // Reads a type from the outside in. For "[Int!]!" the outer node holds a list and is required,
  // and the inner one holds the name Int and is required too. The depth is the number of lists
  // already open, and it bounds the recursion.
  void parseTypeDefinition(ast::TypeDefinition& out, int depth) {
    trace("parseTypeDefinition");
    out.Position = peek().DocPosition();
    // Copied because the recursive call overwrites the last consumed token.
    Token tok = next();
    if (tok.Kind == TokenType::kSquareBracketOpen) {
      if (depth >= ast::kMaxNestingDepth) {
        tooDeep();
        return;
      }
      out.List = std::make_shared<ast::TypeDefinition>();
      parseTypeDefinition(*out.List, depth + 1);
      // Too deep: one error, not one more per level unwound.
      if (too_deep_) return;
      nextExpectKind(TokenType::kSquareBracketClose);
    } else if (tok.Kind == TokenType::kLiteral) {
      out.TypeName = std::string(tok.Value);
    } else {
      // The offending token has been consumed, so the message names it while the position is that
      // of the token after it.
      errorf(peek(), fmt::format("invalid parse type: {} - {}", schema_lexer::String(tok.Kind), tok.Value));
      return;
    }
    // A bang belongs to the level just finished, which is why it is read after the closing
    // bracket.
    if (peek().Kind == TokenType::kBang) {
      next();
      out.Required = true;
    }
    if (log_) libs::log::Trace().Str("type", out.String()).Msg("parseTypeDefinition::done");
  }

  // Returns an empty list when no at sign follows, so callers need not test for one. The location
  // is only recorded with each directive; it is not checked here.
  ast::DirectiveList parseDirectivesUsage(std::string_view location) {
    ast::DirectiveList list;
    while (!stopped_ && peek().Kind == TokenType::kAtSign) {
      auto d = std::make_shared<ast::Directive>();
      d->Position = peek().DocPosition();
      nextExpectKind(TokenType::kAtSign);
      d->Name = nextExpectLiteral();
      trace("parseDirectiveUsageArgs");
      int64_t counter = 0;
      many(TokenType::kParenOpen, TokenType::kParenClose, [&] {
        trace("parseDirectiveUsageArg");
        ast::DirectiveArgument arg;
        arg.Description = parseDescription();
        arg.Position = peek().DocPosition();
        arg.Name = nextExpectLiteral();
        nextExpectKind(TokenType::kColon);
        if (auto v = parseValue()) arg.Value = std::move(*v);
        arg.Index = counter++;
        std::string key = arg.Name;
        d->Args.Set(key, std::move(arg));
      });
      d->Location = std::string(location);
      list.push_back(std::move(d));
    }
    return list;
  }

  // Keeps a value in two forms: the parsed tree, and the source text exactly as written, with
  // quotes and inner blanks. If "[1, 2]" starts at byte 10, its last token ends at 16 and those
  // six bytes are copied.
  std::shared_ptr<ast::Value> parseValue() {
    size_t start = peek().Position.StartByte;
    auto value = std::make_shared<ast::Value>();
    value->Generic = parseGeneric(0);
    size_t end = prev_.Position.EndByte;
    // When nothing was consumed, the last token may end before the start; the unsigned difference
    // would then wrap round to a huge length.
    if (end >= start) value->Str = std::string(content_.substr(start, end - start));
    return value;
  }

  // Lists and objects are built recursively, and any other token is handed on as its text, with no
  // conversion by kind. Commas need no handling because the lexer skips them.
  JsonValue parseGeneric(int depth) {
    trace("parse");
    TokenType k = peek().Kind;
    if (k == TokenType::kSquareBracketOpen || k == TokenType::kCurlyBracketOpen) {
      // Tested before the bracket is consumed, so hostile nesting ends in an error and not in an
      // exhausted stack.
      if (depth >= ast::kMaxNestingDepth) {
        tooDeep();
        return JsonValue();
      }
    }
    if (k == TokenType::kSquareBracketOpen) {
      trace("parseValueList");
      JsonValue::Array items;
      many(TokenType::kSquareBracketOpen, TokenType::kSquareBracketClose,
           [&] { items.push_back(parseGeneric(depth + 1)); });
      return JsonValue(std::move(items));
    }
    if (k == TokenType::kCurlyBracketOpen) {
      trace("parseValueObject");
      JsonValue::Object members;
      many(TokenType::kCurlyBracketOpen, TokenType::kCurlyBracketClose, [&] {
        TokenType pk = peek().Kind;
        // A string before a key is read and discarded, so { "note" a: 1 } has the single member a.
        if (pk == TokenType::kString || pk == TokenType::kBlockString) next();
        std::string key = nextExpectLiteral();
        nextExpectKind(TokenType::kColon);
        // A repeated key replaces the earlier value without an error.
        members.insert_or_assign(std::move(key), parseGeneric(depth + 1));
      });
      return JsonValue(std::move(members));
    }
    // The end of the text is no value: an unclosed list would otherwise
    // take it as items forever.
    if (k == TokenType::kEOF) {
      unexpectedError();
      return JsonValue();
    }
    return JsonValue(next().Value);
  }

  schema_lexer::Lexer lexer_;
  // The same text the lexer reads, so byte offsets of tokens can be used on it directly.
  std::string_view content_;
  ast::SchemaDocumentPtr doc_;
  std::vector<ErrorRef> errors_;
  // Once set it is not cleared again; it freezes both peeking and reading.
  bool stopped_ = false;
  bool too_deep_ = false;
  bool log_ = false;
  // Says whether peekToken_ holds a token that has been read from the lexer but not yet consumed.
  bool peeked_ = false;
  Token peekToken_;
  // The last consumed token. Its end byte tells parseValue where a value's text stops.
  Token prev_;
  // Gives peek something to return a reference to after a stop.
  Token invalid_;
};

}  // namespace

// Builds a new parser for each call, so nothing carries over from one text to the next.
Expected<ast::SchemaDocumentPtr> Parse(const ast::Source& source) {
  Parser p(source);
  return p.Run();
}

}  // namespace quorb::gql::schema::schema_parser
