// Operations, fragments, selections, values and type references.
#include "pkg/astparser/parser.h"

namespace quorb::pkg::astparser {

namespace keyword = lexer::keyword;
namespace identkeyword = lexer::identkeyword;

namespace {

// The offset of a token's first byte: a string's range holds its content
// alone, which starts after the opening quote, or for a block string after
// its three quotes and the blanks and line breaks that were trimmed.
uint32_t TokenStart(const ast::Input& input, const lexer::token::Token& t) {
  // A content range that starts at offset 11 gives 10, the offset of the opening quote.
  if (t.Keyword == keyword::STRING) return t.Literal.Start - 1;
  if (t.Keyword == keyword::BLOCKSTRING) {
    const ast::BlockStringFrame frame = input.BlockStringFrameOf(t.Literal);
    // The trimmed lead and the three quotes are both stepped over: content at offset 20 behind a
    // lead of 5 bytes gives 20 - 5 - 3 = 12. A frame that is not marked opened falls through to
    // the content's own start.
    if (frame.opened) return t.Literal.Start - static_cast<uint32_t>(frame.lead.size()) - 3;
  }
  return t.Literal.Start;
}

}  // namespace

// Peeks to choose between the keyword form and the bare selection set, then reads the parts in
// source order into a local record. A wrong first token is consumed and reported, and no operation
// is added. Once the first token is accepted, the operation is appended even if its selection set
// fails, with HasSelections false, so callers must go by the error state and not by the presence
// of a record.
void Parser::parseOperationDefinition() {
  ast::OperationDefinition op;
  const Token& next = peek();
  if (next.Keyword == keyword::IDENT) {
    const IdentKeyword key = identKeywordToken(next);
    switch (key) {
      case identkeyword::QUERY:
        op.OperationType = ast::OperationTypeQuery;
        break;
      case identkeyword::MUTATION:
        op.OperationType = ast::OperationTypeMutation;
        break;
      case identkeyword::SUBSCRIPTION:
        op.OperationType = ast::OperationTypeSubscription;
        break;
      default:
        read();
        errUnexpectedIdentKey(next, key, {identkeyword::QUERY, identkeyword::MUTATION, identkeyword::SUBSCRIPTION});
        return;
    }
    read();
    // The name is optional, so `query { a }` and `query ($x: Int) { a }` both pass through here
    // with Name left at its default.
    if (peekEquals(keyword::IDENT)) op.Name = read().Literal;
    if (peekEquals(keyword::LPAREN)) {
      parseVariableDefinitionList(op.VariableDefinitions);
      // The flag follows the refs collected and not the parentheses seen, so it stays false when
      // the list yields no definition.
      op.HasVariableDefinitions = !op.VariableDefinitions.Refs.empty();
    }
    op.HasDirectives = parseDirectivesIfAny(op.Directives);
  } else if (next.Keyword == keyword::LBRACE) {
    // The shorthand form is a query. The brace is left unread because parseSelectionSet reads it
    // itself.
    op.OperationType = ast::OperationTypeQuery;
  } else {
    read();
    errUnexpectedToken(next, {keyword::IDENT, keyword::LBRACE});
    return;
  }
  const auto [set, found] = parseSelectionSet();
  op.SelectionSet = set;
  op.HasSelections = found;
  document_->OperationDefinitions.push_back(op);
  addRootNode(ast::NodeKindOperationDefinition, static_cast<int32_t>(document_->OperationDefinitions.size() - 1));
}

// Collects definitions for as long as a dollar sign comes next. Whatever ends the loop must be the
// closing parenthesis; any other token is consumed and reported.
void Parser::parseVariableDefinitionList(ast::VariableDefinitionList& list) {
  mustRead(keyword::LPAREN);
  while (peekEquals(keyword::DOLLAR)) {
    addRef(list.Refs, parseVariableDefinition());
    // Leaves before the closing check below, which would otherwise judge a token that a failed
    // definition left behind.
    if (hasErrors()) return;
  }
  const Token& next = peek();
  if (next.Keyword == keyword::RPAREN) {
    read();
    return;
  }
  read();
  errUnexpectedToken(next, {keyword::RPAREN, keyword::DOLLAR});
}

// Reads `$name: Type = default @directives` in that order into locals, then appends one record and
// returns its index. The default value and the directives are optional.
int32_t Parser::parseVariableDefinition() {
  const ast::Value variable = parseVariableValue();
  mustRead(keyword::COLON);
  const int32_t type = parseType();
  ast::DefaultValue default_value;
  if (peekEquals(keyword::EQUALS)) default_value = parseDefaultValue();
  ast::DirectiveList directives;
  const bool has_directives = parseDirectivesIfAny(directives);
  // Made in place, as leaf fields are.
  ast::VariableDefinition& def = document_->VariableDefinitions.emplace_back();
  def.VariableValue = variable;
  def.Type = type;
  def.DefaultValue = default_value;
  def.HasDirectives = has_directives;
  if (has_directives || !directives.Refs.empty()) document_->SetVariableDefinitionDirectiveRefs(def, directives.Refs);
  return static_cast<int32_t>(document_->VariableDefinitions.size() - 1);
}

ast::DefaultValue Parser::parseDefaultValue() {
  ast::DefaultValue value;
  // Set before the value is read, so a default whose value fails to parse still counts as defined;
  // the error state tells the two cases apart.
  value.IsDefined = true;
  mustRead(keyword::EQUALS);
  value.Value = parseValue();
  return value;
}

// Returns an index into Selections, or -1 when the next token can start neither a field nor a
// fragment. The target is parsed before its selection is appended, so inner selections get lower
// indexes than the one around them: in `{ a { b } }`, b takes 0 and a takes 1. This is why a set
// keeps a list of refs and not a range.
int32_t Parser::parseSelection() {
  const Token& next = peek();
  if (next.Keyword == keyword::IDENT) {
    const Token& name = read();
    const Keyword after = peekKeyword();
    // A field of a name alone, most fields of a query, is made here, without
    // a call; the others are read by parseField.
    const int32_t field = after != keyword::COLON && after != keyword::LPAREN && after != keyword::AT &&
                                  after != keyword::LBRACE
                              ? appendLeafField(name)
                              : parseField(name, after);
    document_->Selections.push_back(ast::Selection{ast::SelectionKindField, field});
    return static_cast<int32_t>(document_->Selections.size() - 1);
  }
  if (next.Keyword == keyword::SPREAD) {
    const Token& spread = read();
    return parseFragmentSelection(spread.TextPosition);
  }
  read();
  errUnexpectedToken(next, {keyword::IDENT, keyword::SPREAD});
  return -1;
}

// Returns the index of the set and true, or -1 and false on failure. It recurses through
// parseSelection for nested sets, so the nesting level is entered before the brace is read, and
// the scope object is made only once that level has been accepted.
std::pair<int32_t, bool> Parser::parseSelectionSet() {
  // The first selection waits in `first`: a set that selects one thing, as
  // most inner sets do, takes a list of one ref when it closes, and a set
  // takes a block of 8 refs at its second selection.
  ast::RefList refs;
  int32_t first = -1;
  bool has_first = false;
  if (!enterNesting(peek())) return {-1, false};
  NestingScope scope{this};
  mustRead(keyword::LBRACE);
  for (;;) {
    // One check covers three cases: a missing opening brace, a selection that failed in the
    // previous round, and an unexpected token reported by the default case.
    if (hasErrors()) return {-1, false};
    const Token& next = peek();
    switch (next.Keyword) {
      case keyword::IDENT:
      case keyword::SPREAD: {
        // Copied now because parseSelection may read a whole subtree, and a token reference does
        // not stay valid for that many reads.
        const ast::Position at = next.TextPosition;
        const int32_t selection = parseSelection();
        // A nonzero cap means a list has been taken. For `{ a b c }`, a is held in first, b takes
        // the list and stores both a and b, and c comes straight to this branch. The held ref must
        // be appended before the new one to keep source order.
        if (refs.cap != 0) {
          document_->Refs.Append(refs, selection);
        } else if (!has_first) {
          first = selection;
          has_first = true;
        } else {
          refs = document_->NewEmptyRefs();
          document_->Refs.Append(refs, first);
          document_->Refs.Append(refs, selection);
        }
        // The count is that of the document's whole Selections array, not of this set, and nested
        // selections have been added to it before their parent. The position reported is where the
        // current selection starts.
        if (document_->Selections.size() > maxSelections) [[unlikely]] tooManySelections(at);
        break;
      }
      case keyword::RBRACE: {
        // A selection set selects something: `{}` is refused at its closing
        // brace, since no document without the set prints back to the same
        // text.
        if (!has_first) [[unlikely]] {
          read();
          errUnexpectedToken(next, {keyword::IDENT, keyword::SPREAD});
          return {-1, false};
        }
        read();
        if (refs.cap == 0) refs = document_->Refs.NewListOfOne(first);
        // Made in place, as leaf fields are.
        ast::SelectionSet& set = document_->SelectionSets.emplace_back();
        copyRefs(set.SelectionRefs, refs);
        return {static_cast<int32_t>(document_->SelectionSets.size() - 1), true};
      }
      default:
        read();
        errUnexpectedToken(next, {keyword::RBRACE, keyword::IDENT, keyword::SPREAD});
        // This leaves the switch but not the loop; the error check at the top of the next round
        // ends the parse.
        break;
    }
  }
}


// Runs after the spread token has been read and decides by the next one: a name other than `on` is
// a named spread, while `on`, a directive or a brace starts an inline fragment. The word `on`
// therefore cannot be used as the name of a spread fragment.
int32_t Parser::parseFragmentSelection(const ast::Position& spread) {
  const Token& next = peek();
  ast::Selection selection{static_cast<ast::SelectionKind>(0), 0};
  const bool is_on = next.Keyword == keyword::IDENT && identKeywordToken(next) == identkeyword::ON;
  if (next.Keyword == keyword::IDENT && !is_on) {
    selection = ast::Selection{ast::SelectionKindFragmentSpread, parseFragmentSpread(spread)};
  } else if (is_on || next.Keyword == keyword::AT || next.Keyword == keyword::LBRACE) {
    selection = ast::Selection{ast::SelectionKindInlineFragment, parseInlineFragment(spread)};
  } else {
    read();
    errUnexpectedToken(next, {keyword::IDENT});
  }
  // Also reached after an unexpected token, with the placeholder of kind 0 and ref 0, so the
  // returned index points at a real element even then. The reported error is what marks it as
  // unusable.
  document_->Selections.push_back(selection);
  return static_cast<int32_t>(document_->Selections.size() - 1);
}

// Takes over after the first name has been read; next is the keyword peeked behind it. It is
// refreshed after each part, so each later test sees the token that now follows. For `a: b(x: 1)
// @d { c }` it goes from colon to parenthesis to at sign to brace.
int32_t Parser::parseField(const Token& first, Keyword next) {
  ast::Field field;
  // With an alias this is the offset of the alias, not of the field's name.
  field.Start = first.Literal.Start;
  if (next == keyword::COLON) {
    field.Alias.IsDefined = true;
    field.Alias.Name = first.Literal;
    read();
    // The colon shows that the first name was the alias, so the real name is the one that follows
    // it.
    field.Name = mustRead(keyword::IDENT).Literal;
    next = peekKeyword();
  } else {
    field.Name = first.Literal;
  }
  if (next == keyword::LPAREN || next == keyword::AT) {
    ast::FieldLists lists;
    if (next == keyword::LPAREN) {
      parseArgumentList(lists.Arguments);
      field.HasArguments = !lists.Arguments.Refs.empty();
      next = peekKeyword();
    }
    if (next == keyword::AT) {
      parseDirectiveList(lists.Directives);
      field.HasDirectives = !lists.Directives.Refs.empty();
      next = peekKeyword();
    }
    // Both lists go into one side record, made when a parenthesis or an at sign was seen; a field
    // with neither skips this step.
    field.Lists = document_->AddFieldLists(lists.Arguments.Refs, lists.Directives.Refs);
  }
  if (next == keyword::LBRACE) {
    const auto [set, found] = parseSelectionSet();
    field.SelectionSet = set;
    field.HasSelections = found;
  }
  // The field is built as a local and appended last. The nested selection set adds its own fields
  // to the same array, so a reference into it taken earlier could dangle when the array grows.
  document_->Fields.push_back(field);
  return static_cast<int32_t>(document_->Fields.size() - 1);
}

// Reads `name: value` pairs while a name comes next, then requires the closing parenthesis. Parsed
// refs are added to the caller's list in source order.
void Parser::parseArgumentList(ast::ArgumentList& list) {
  mustRead(keyword::LPAREN);
  while (peekEquals(keyword::IDENT)) {
    const Token& name = read();
    // The name's range is copied out because the value may be a long list or object that outlasts
    // the token.
    const ast::ByteSliceReference literal = name.Literal;
    mustRead(keyword::COLON);
    const ast::Value value = peekEquals(keyword::INTEGER) ? parseIntegerValue(nullptr) : parseValue();
    // Made in place, as leaf fields are.
    ast::Argument& argument = document_->Arguments.emplace_back();
    argument.Name = literal;
    copyValue(argument.Value, value);
    addRef(list.Refs, static_cast<int32_t>(document_->Arguments.size() - 1));
    if (hasErrors()) break;
  }
  mustRead(keyword::RPAREN);
}

// Reads directives until the next token is not an at sign, so it does nothing when there is none.
// Each one is appended after its arguments have been parsed and attached.
void Parser::parseDirectiveList(ast::DirectiveList& list) {
  while (peekEquals(keyword::AT)) {
    ast::Directive directive;
    read();
    directive.Name = mustRead(keyword::IDENT).Literal;
    if (peekEquals(keyword::LPAREN)) {
      ast::ArgumentList arguments;
      parseArgumentList(arguments);
      directive.HasArguments = !arguments.Refs.empty();
      if (directive.HasArguments) document_->SetDirectiveArgumentRefs(directive, arguments.Refs);
    }
    document_->Directives.push_back(directive);
    addRef(list.Refs, static_cast<int32_t>(document_->Directives.size() - 1));
    if (hasErrors()) return;
  }
}

int32_t Parser::parseFragmentSpread(const ast::Position& spread) {
  // The word `on` is refused here as well, although parseFragmentSelection has already sent it to
  // the inline fragment branch.
  const ast::ByteSliceReference name = mustReadExceptIdentKey(identkeyword::ON).Literal;
  ast::DirectiveList directives;
  const bool has_directives = parseDirectivesIfAny(directives);
  // Made in place, as leaf fields are.
  ast::FragmentSpread& fragment_spread = document_->FragmentSpreads.emplace_back();
  fragment_spread.Spread = spread;
  fragment_spread.FragmentName = name;
  fragment_spread.HasDirectives = has_directives;
  fragment_spread.Directives = directives;
  return static_cast<int32_t>(document_->FragmentSpreads.size() - 1);
}

int32_t Parser::parseInlineFragment(const ast::Position& spread) {
  ast::InlineFragment fragment;
  fragment.Spread = spread;
  // The type condition is optional: `... @d { a }` and `... { a }` leave it at its default.
  if (peekEqualsIdentKey(identkeyword::ON)) fragment.TypeCondition = parseTypeCondition();
  fragment.HasDirectives = parseDirectivesIfAny(fragment.Directives);
  if (peekEquals(keyword::LBRACE)) {
    const auto [set, found] = parseSelectionSet();
    fragment.SelectionSet = set;
    fragment.HasSelections = found;
  }
  document_->InlineFragments.push_back(fragment);
  return static_cast<int32_t>(document_->InlineFragments.size() - 1);
}

ast::TypeCondition Parser::parseTypeCondition() {
  ast::TypeCondition condition;
  condition.On = mustReadIdentKey(identkeyword::ON).TextPosition;
  condition.Type = parseNamedType();
  return condition;
}

// Split from appendNamedType so that parseType, which has already read the name token, can share
// the code that makes the record.
int32_t Parser::parseNamedType() { return appendNamedType(mustRead(keyword::IDENT)); }

int32_t Parser::appendNamedType(const Token& name) {
  ast::Type& type = document_->Types.emplace_back();
  type.TypeKind = ast::TypeKindNamed;
  type.Name = name.Literal;
  type.Position = name.TextPosition;
  // Ends the OfType chain: a named type wraps nothing, so code that walks inward stops at -1.
  type.OfType = -1;
  return static_cast<int32_t>(document_->Types.size() - 1);
}

// Reads `fragment Name on Type`, optional directives and a selection set in that order. As with
// operations, the record is appended and made a root node even when an earlier step reported an
// error.
void Parser::parseFragmentDefinition() {
  ast::FragmentDefinition fragment;
  fragment.FragmentLiteral = mustReadIdentKey(identkeyword::FRAGMENT).TextPosition;
  fragment.Name = mustRead(keyword::IDENT).Literal;
  fragment.TypeCondition = parseTypeCondition();
  if (peekEquals(keyword::AT)) parseDirectiveList(fragment.Directives);
  const auto [set, found] = parseSelectionSet();
  fragment.SelectionSet = set;
  fragment.HasSelections = found;
  document_->FragmentDefinitions.push_back(fragment);
  addRootNode(ast::NodeKindFragmentDefinition, static_cast<int32_t>(document_->FragmentDefinitions.size() - 1));
}

// ---- Values ---------------------------------------------------------------------------

ast::Value Parser::ParseValue() {
  // An entry point starts by taking over the report's state, so errors already in the report count
  // as failure here too. The recursive calls use parseValue and leave the flag alone.
  failed_ = report_->HasErrors();
  return parseValue();
}

// Chooses by peeking, and the helper for each kind reads its own tokens. In the returned Value,
// the ref's meaning depends on the kind: mostly an index into that kind's array, but the truth
// value itself for booleans and a plain 0 for null.
ast::Value Parser::parseValue() {
  const Token& next = peek();
  switch (next.Keyword) {
    case keyword::IDENT:
      switch (identKeywordToken(next)) {
        case identkeyword::TRUE:
        case identkeyword::FALSE:
          return parseBooleanValue();
        case identkeyword::NULL_:
          // Null has no record of its own, so it is consumed here and its ref carries no
          // information.
          read();
          return ast::Value{ast::ValueKindNull, 0, next.Literal.Start};
        default:
          // An identifier that is not true, false or null is taken as an enum value.
          return parseEnumValue();
      }
    case keyword::SUB:
      return parseNegativeNumberValue();
    case keyword::DOLLAR:
      return parseVariableValue();
    case keyword::STRING:
    case keyword::BLOCKSTRING:
      return parseStringValue();
    case keyword::INTEGER:
      return parseIntegerValue(nullptr);
    case keyword::FLOAT:
      return parseFloatValue(nullptr);
    case keyword::LBRACK:
      return parseValueList();
    case keyword::LBRACE:
      return parseObjectValue();
    default:
      read();
      errUnexpectedToken(next, {});
      return ast::Value{};
  }
}

ast::Value Parser::parseNegativeNumberValue() {
  const Token& sub = mustRead(keyword::SUB);
  const Token& next = peek();
  if (next.Keyword != keyword::INTEGER && next.Keyword != keyword::FLOAT) {
    read();
    errUnexpectedToken(next, {keyword::INTEGER, keyword::FLOAT});
    return ast::Value{};
  }
  // The sign must end where the number starts. In `-5` with the sign at character 5, the sign ends
  // at 6 and the digit starts at 6; in `- 5` the digit starts at 7 and is refused. The value
  // returned then keeps its kind but has ref -1.
  if (next.TextPosition.CharStart != sub.TextPosition.CharEnd) {
    read();
    errUnexpectedToken(next, {});
    return ast::Value{next.Keyword == keyword::INTEGER ? ast::ValueKindInteger : ast::ValueKindFloat, -1,
                      sub.Literal.Start};
  }
  // The sign token is passed on so that the number helper can mark the record negative and start
  // the value at the sign.
  return next.Keyword == keyword::INTEGER ? parseIntegerValue(&sub) : parseFloatValue(&sub);
}

// Integer and float values share one record shape: the number's text and
// its sign; the value's position is the sign's when there is one.
template <class Number>
ast::Value Parser::appendNumberValue(ast::RecordArray<Number>& numbers, ast::ValueKind kind,
                                     const Token& number, const Token* negative_sign) {
  Number& value = numbers.emplace_back();
  // The raw text leaves out the sign. For `-12` at offset 30 the record holds `12` with the
  // negative flag set, and the value's start is 30, not 31.
  value.SetRaw(number.Literal);
  uint32_t start = number.Literal.Start;
  if (negative_sign != nullptr) {
    value.SetNegative(true);
    start = negative_sign->Literal.Start;
  }
  return ast::Value{kind, static_cast<int32_t>(numbers.size() - 1), start};
}

ast::Value Parser::parseIntegerValue(const Token* negative_sign) {
  const Token& number = mustRead(keyword::INTEGER);
  return appendNumberValue(document_->IntValues, ast::ValueKindInteger, number, negative_sign);
}

ast::Value Parser::parseFloatValue(const Token* negative_sign) {
  const Token& number = mustRead(keyword::FLOAT);
  return appendNumberValue(document_->FloatValues, ast::ValueKindFloat, number, negative_sign);
}

// Serves both uses of a variable as a value and the name at the head of a variable definition. On
// failure the value still has the variable kind, with ref -1.
ast::Value Parser::parseVariableValue() {
  const Token& dollar = mustRead(keyword::DOLLAR);
  const Token& next = peek();
  if (next.Keyword != keyword::IDENT) {
    read();
    errUnexpectedToken(next, {keyword::IDENT});
    return ast::Value{ast::ValueKindVariable, -1, dollar.Literal.Start};
  }
  // The name must start where the dollar sign ends, so `$ id` is refused although both tokens are
  // valid by themselves.
  if (next.TextPosition.CharStart != dollar.TextPosition.CharEnd) {
    read();
    const Token& after = read();
    errUnexpectedToken(after, {keyword::IDENT});
    return ast::Value{ast::ValueKindVariable, -1, dollar.Literal.Start};
  }
  const Token& name = read();
  // The stored range is that of the name without the dollar sign, while the returned value starts
  // at the dollar sign.
  document_->VariableValues.push_back(ast::VariableValue{name.Literal});
  return ast::Value{ast::ValueKindVariable, static_cast<int32_t>(document_->VariableValues.size() - 1),
                    dollar.Literal.Start};
}

ast::Value Parser::parseBooleanValue() {
  const Token& t = read();
  const IdentKeyword key = identKeywordToken(t);
  int32_t ref = -1;
  if (key == identkeyword::TRUE) {
    // The ref is the truth value, 1 or 0, and not an index; -1 marks a word that is neither.
    ref = 1;
  } else if (key == identkeyword::FALSE) {
    ref = 0;
  } else {
    errUnexpectedIdentKey(t, key, {identkeyword::TRUE, identkeyword::FALSE});
  }
  return ast::Value{ast::ValueKindBoolean, ref, t.Literal.Start};
}

ast::Value Parser::parseEnumValue() {
  const Token& name = mustRead(keyword::IDENT);
  document_->EnumValues.push_back(ast::EnumValue{name.Literal});
  return ast::Value{ast::ValueKindEnum, static_cast<int32_t>(document_->EnumValues.size() - 1), name.Literal.Start};
}

ast::Value Parser::parseStringValue() {
  const Token& t = read();
  if (t.Keyword != keyword::STRING && t.Keyword != keyword::BLOCKSTRING) {
    errUnexpectedToken(t, {keyword::STRING, keyword::BLOCKSTRING});
  } else {
    refuseUnterminated(t);
  }
  // Appended after a wrong token too, so the ref is a real index in both cases. The record holds
  // the content range, while the value's start comes from TokenStart and points at the opening
  // quote.
  document_->StringValues.push_back(ast::StringValue{t.Keyword == keyword::BLOCKSTRING, t.Literal});
  return ast::Value{ast::ValueKindString, static_cast<int32_t>(document_->StringValues.size() - 1),
                    TokenStart(document_->Input, t)};
}

// Reads items until the closing bracket, so `[]` gives a record with no refs. Input that ends
// early cannot loop forever: parseValue reports the unexpected token and the error check returns
// ref -1.
ast::Value Parser::parseValueList() {
  if (!enterNesting(peek())) return ast::Value{ast::ValueKindList, -1, {}};
  NestingScope scope{this};
  ast::ListValue list;
  mustRead(keyword::LBRACK);
  while (!peekEquals(keyword::RBRACK)) {
    // Integers, the items of most long lists, are read without the call.
    const ast::Value item = peekEquals(keyword::INTEGER) ? parseIntegerValue(nullptr) : parseValue();
    // Items are copied in after they are parsed, so inner items come first. In an empty document
    // `[[1, 2], 3]` stores 1, 2, the inner list and 3 at 0 to 3; the inner list refers to 0 and 1,
    // the outer to 2 and 3.
    copyValue(document_->Values.emplace_back(), item);
    addRef(list.Refs, static_cast<int32_t>(document_->Values.size() - 1));
    if (hasErrors()) return ast::Value{ast::ValueKindList, -1, {}};
  }
  read();
  document_->ListValues.push_back(list);
  return ast::Value{ast::ValueKindList, static_cast<int32_t>(document_->ListValues.size() - 1), {}};
}

ast::Value Parser::parseObjectValue() {
  const Token& open = peek();
  // Saved before the fields are read, since the token does not outlast them and each return below
  // needs the offset.
  const uint32_t start = open.Literal.Start;
  if (!enterNesting(open)) return ast::Value{ast::ValueKindObject, -1, start};
  NestingScope scope{this};
  ast::ObjectValue object;
  object.LBRACE = mustRead(keyword::LBRACE).TextPosition;
  for (;;) {
    const Token& next = peek();
    if (next.Keyword == keyword::IDENT) {
      addRef(object.Refs, parseObjectField());
    } else if (next.Keyword == keyword::RBRACE) {
      object.RBRACE = read().TextPosition;
      document_->ObjectValues.push_back(object);
      return ast::Value{ast::ValueKindObject, static_cast<int32_t>(document_->ObjectValues.size() - 1), start};
    } else {
      read();
      errUnexpectedToken(next, {keyword::IDENT, keyword::RBRACE});
    }
    // Covers both a field that failed and the unexpected token reported just above. The partly
    // filled object is dropped without being appended.
    if (hasErrors()) return ast::Value{ast::ValueKindObject, -1, start};
  }
}

int32_t Parser::parseObjectField() {
  ast::ObjectField field;
  const Token& name = mustRead(keyword::IDENT);
  field.Name = name.Literal;
  field.Position = name.TextPosition;
  field.Colon = mustRead(keyword::COLON).TextPosition;
  // A nested object appends its fields during this call, before the current one: in `{a: {b: 1}}`,
  // b gets a lower index than a.
  field.Value = parseValue();
  document_->ObjectFields.push_back(field);
  return static_cast<int32_t>(document_->ObjectFields.size() - 1);
}

// ---- Type references ---------------------------------------------------------------------

int32_t Parser::ParseType() {
  failed_ = report_->HasErrors();
  return parseType();
}

// Builds a type from the inside out and returns the outermost index. Starting from an empty array,
// `[Int!]!` makes Int at 0, non-null at 1 wrapping 0, the list at 2 wrapping 1 and non-null at 3
// wrapping 2, and returns 3. Early failures return 0, which can also be a real index, so callers
// must check the error state.
int32_t Parser::parseType() {
  const Token& next = peek();
  int32_t ref;
  if (next.Keyword == keyword::IDENT) {
    ref = appendNamedType(read());
  } else if (next.Keyword == keyword::LBRACK) {
    if (!enterNesting(next)) return 0;
    NestingScope scope{this};
    // The inner type may take more reads than a token stays valid for.
    const ast::Position open = read().TextPosition;
    const int32_t inner = parseType();
    const ast::Position close = mustRead(keyword::RBRACK).TextPosition;
    ast::Type& type = document_->Types.emplace_back();
    type.TypeKind = ast::TypeKindList;
    type.Position = open;
    type.OfType = inner;
    ref = static_cast<int32_t>(document_->Types.size() - 1);
    // A list records both of its brackets; a non-null type, further down, records its bang and an
    // empty second position.
    document_->SetTypeMarks(ref, open, close);
  } else {
    read();
    errUnexpectedToken(next, {keyword::IDENT, keyword::LBRACK});
    return 0;
  }
  if (peekEquals(keyword::BANG)) {
    const Token& bang = read();
    // A type can be marked non-null once per level. For `Int!!` the second bang is reported and
    // the type is returned without a non-null wrapper.
    if (peekEquals(keyword::BANG)) {
      const Token& second = read();
      errUnexpectedToken(second, {});
      return ref;
    }
    const ast::Position bang_position = bang.TextPosition;
    // Taken by value before the append below, which may move the array. The wrapper starts where
    // the type it wraps starts, so `Int!` has the position of `Int`.
    const ast::Position position = document_->Types[static_cast<size_t>(ref)].Position;
    ast::Type& type = document_->Types.emplace_back();
    type.TypeKind = ast::TypeKindNonNull;
    type.OfType = ref;
    type.Position = position;
    ref = static_cast<int32_t>(document_->Types.size() - 1);
    document_->SetTypeMarks(ref, bang_position, ast::Position{});
  }
  return ref;
}

}  // namespace quorb::pkg::astparser
