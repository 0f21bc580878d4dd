#include "gql/query/query_analyzer/query_analyzer.h"
#include "gql/query/query_analyzer/response_analyzer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config_service/config.h"
#include "gql/query/query_analyzer/output_text.h"
#include "gql/query/query_parser/pipeline_fixture.h"
#include "gql/query/query_parser/query_parser.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "gql/schema/schema_parser/schema_parser.h"
#include "gql/schema/schema_utils/schema_utils.h"
#include "pkg/astparser/parser.h"
#include "testutil/heap_bytes/heap_bytes.h"
#include "testutil/small_stack.h"

namespace quorb::gql::query::query_analyzer {
namespace {

constexpr std::string_view kSchema = R"(
directive @pii on FIELD_DEFINITION
directive @cost on FIELD_DEFINITION
interface Node { id: ID! }
type User implements Node { id: ID! name: String @pii email: String @pii @cost friends(first: Int): [User!]! pet: Pet }
type Dog implements Node { id: ID! barks: Boolean }
union Pet = Dog
type Query { me: User @cost node(id: ID!): Node users: [User] }
type Mutation { rename(name: String!): User }
)";

const schema::schema_builder::Schema& Fixture(std::string_view sdl = kSchema) { return query_parser::fixture::BuiltSchema(sdl); }

query_parser::DocumentHandle Pipeline(std::string_view query, std::string_view sdl = kSchema) {
  return query_parser::fixture::PipelineDocument(query, sdl);
}

struct Case {
  std::string_view name;
  std::string_view operation_name;
  std::string_view query;
  std::string_view want;
};

TEST(AnalyzeRequestTest, Measures) {
  config_service::Config settings;
  settings.Observe.emplace();
  settings.Observe->FieldTags = config_service::List<config_service::FieldTag>(
      std::vector<config_service::FieldTag>{{"", "me", "root"}, {"User", "email", "pii"}, {"User", "id", "ident"}, {"", "me", "cost"}});
  const std::vector<Case> cases = {
      {"typename only", "", "{ __typename }",
       "name= type=query root=Query depth=1 height=1 directives=0 aliases=0 rootQ=1 rootM=0 |types |paths query:1 "
       "query.__typename:1 |tags |map data=Query///query/set"},
      {"nesting, aliases and tags", "", "query Q { a: me { name friends { id email } } }",
       "name=Q type=query root=Query depth=3 height=5 directives=0 aliases=1 rootQ=1 rootM=0 |types User:2 |paths "
       "query:1 query.me:1 query.me.friends:1 query.me.friends.email:1 query.me.friends.id:1 query.me.name:1 |tags "
       "cost=query.me,query.me.friends.email ident=query.me.friends.id pii=query.me.name,query.me.friends.email "
       "root=query.me |map data=Query///query/set data.a=User/me/Query/query.me/set "
       "data.a.friends=User/friends/User/query.me.friends/set data.a.friends.email=String/email/User/query.me.friends.email/leaf "
       "data.a.friends.id=ID/id/User/query.me.friends.id/leaf data.a.name=String/name/User/query.me.name/leaf"},
      {"inline fragment on an interface field", "",
       "{ node(id: 1) { ... on User { name } ... on Dog { barks } id } }",
       "name= type=query root=Query depth=2 height=4 directives=0 aliases=0 rootQ=1 rootM=0 |types Dog:1 Node:1 "
       "User:1 |paths query:1 query.node:1 query.node.barks:1 query.node.id:1 query.node.name:1 |tags |map "
       "data=Query///query/set data.node=Node/node/Query/query.node/set data.node.barks=Boolean/barks/Dog/query.node.barks/leaf "
       "data.node.id=ID/id/Node/query.node.id/leaf data.node.name=String/name/User/query.node.name/leaf"},
      {"mutation root count and directives", "", "mutation($s: Boolean!) { rename(name: \"x\") { id @skip(if: $s) } }",
       "name= type=mutation root=Mutation depth=2 height=2 directives=1 aliases=0 rootQ=0 rootM=1 |types User:1 "
       "|paths mutation:1 mutation.rename:1 mutation.rename.id:1 |tags ident=mutation.rename.id |map data=Mutation///mutation/set "
       "data.rename=User/rename/Mutation/mutation.rename/set data.rename.id=ID/id/User/mutation.rename.id/leaf"},
      {"one operation is measured whatever the name", "Other", "{ users { id } }",
       "name= type=query root=Query depth=2 height=2 directives=0 aliases=0 rootQ=1 rootM=0 |types User:1 |paths "
       "query:1 query.users:1 query.users.id:1 |tags ident=query.users.id |map data=Query///query/set "
       "data.users=User/users/Query/query.users/set data.users.id=ID/id/User/query.users.id/leaf"},
      {"two named operations and no name", "", "query A { me { id } } query B { users { id } }",
       "name= type= root= depth=0 height=0 directives=0 aliases=0 rootQ=0 rootM=0 |types |paths |tags |map"},
      {"the named one of two", "B", "query A { me { id } } query B { __typename }",
       "name=B type=query root=Query depth=1 height=1 directives=0 aliases=0 rootQ=1 rootM=0 |types |paths query:1 "
       "query.__typename:1 |tags |map data=Query///query/set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Pipeline(c.query);
    pkg::operationreport::Report report;
    const RequestVisitorOutput out = AnalyzeRequest(c.operation_name, *doc, *Fixture().Doc, &settings, &report);
    EXPECT_EQ(report.Error(), "");
    EXPECT_EQ(OutputText(out), c.want);
  }
}

// The measures written as a plain recursive walk over the schema
// document's own collections, in the form of `OutputText`, with the
// report's text after " |errors ". The analyzer's results must read
// exactly the same for every document.
class PlainMeasure {
 public:
  PlainMeasure(const pkg::ast::Document& doc, const schema::schema_ast::SchemaDocument& schema,
               const config_service::Config* settings)
      : doc_(doc), schema_(schema), settings_(settings) {}

  std::string Run(std::string_view operation_name) {
    std::vector<int32_t> ops;
    for (const pkg::ast::Node& node : doc_.RootNodes) {
      if (node.Kind == pkg::ast::NodeKindOperationDefinition) ops.push_back(node.Ref);
    }
    for (const int32_t op : ops) {
      if (ops.size() == 1 || doc_.Input.ByteSlice(doc_.OperationDefinitions[op].Name) == operation_name) Operation(op);
    }
    std::string s = "name=" + name_ + " type=" + type_ + " root=" + root_ + " depth=" + std::to_string(depth_) +
                    " height=" + std::to_string(height_) + " directives=" + std::to_string(directives_) +
                    " aliases=" + std::to_string(aliases_) + " rootQ=" + std::to_string(root_queries_) +
                    " rootM=" + std::to_string(root_mutations_);
    s += " |types";
    for (const auto& [k, v] : types_) s += " " + k + ":" + std::to_string(v);
    s += " |paths";
    for (const auto& [k, v] : paths_) s += " " + k + ":" + std::to_string(v);
    s += " |tags";
    for (const auto& [k, v] : tags_) {
      s += " " + k + "=";
      for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    }
    s += " |map";
    for (const auto& [k, v] : map_) s += " " + k + "=" + v;
    return s + " |errors " + errors_;
  }

 private:
  using Level = std::optional<std::string>;

  Level& LevelAt(size_t level) {
    if (level >= levels_.size()) levels_.resize(level + 1);
    return levels_[level];
  }

  void Error(const std::string& message) { errors_ += (errors_.empty() ? "internal: " : "\ninternal: ") + message; }

  void Operation(int32_t ref) {
    const pkg::ast::OperationDefinition& op = doc_.OperationDefinitions[ref];
    name_ = doc_.Input.ByteSlice(op.Name);
    type_ = pkg::ast::OperationKeyword(op.OperationType);
    root_ = schema::schema_utils::GetRootOperationTypeName(schema_, type_);
    map_["data"] = root_ + "///" + type_ + "/set";
    ++paths_[type_];
    const bool has_set = op.HasSelections && op.SelectionSet >= 0;
    const int roots = has_set ? static_cast<int>(doc_.SelectionSets[op.SelectionSet].SelectionRefs.size()) : 0;
    if (type_ == "query") root_queries_ = roots;
    if (type_ == "mutation") root_mutations_ = roots;
    root_checked_ = false;
    LevelAt(0) = root_;
    if (!has_set) return;
    depth_ = std::max(depth_, 1);
    Set(op.SelectionSet, 1, schema_.Types.Get(root_), root_, nullptr, type_, "data");
  }

  void Set(int32_t set, size_t level, const schema::schema_ast::Type* object, const std::string& object_key,
           const schema::schema_ast::Field* parent, const std::string& name_path, const std::string& alias_path) {
    for (const int32_t sel_ref : doc_.Refs.View(doc_.SelectionSets[set].SelectionRefs)) {
      const pkg::ast::Selection& sel = doc_.Selections[sel_ref];
      if (sel.Kind == pkg::ast::SelectionKindField) {
        Field(sel.Ref, level, object, object_key, parent, name_path, alias_path);
      } else if (sel.Kind == pkg::ast::SelectionKindInlineFragment) {
        const pkg::ast::InlineFragment& fragment = doc_.InlineFragments[sel.Ref];
        if (fragment.TypeCondition.Type != -1) {
          const std::string type(doc_.InlineFragmentTypeConditionName(sel.Ref));
          ++types_[type];
          if (!fragment.HasSelections) continue;
          const Level saved = LevelAt(level - 1);
          LevelAt(level - 1) = type;
          Set(fragment.SelectionSet, level, object, object_key, parent, name_path, alias_path);
          LevelAt(level - 1) = saved;
        } else if (fragment.HasSelections) {
          Set(fragment.SelectionSet, level, object, object_key, parent, name_path, alias_path);
        }
      } else {
        Error("spread fragment is not supported");
      }
    }
  }

  void Field(int32_t ref, size_t level, const schema::schema_ast::Type* object, const std::string& object_key,
             const schema::schema_ast::Field* parent, const std::string& name_path, const std::string& alias_path) {
    const pkg::ast::Field& field = doc_.Fields[ref];
    const std::string name(doc_.FieldNameBytes(ref));
    if (!root_checked_) {
      (void)schema::schema_parser::GetFieldDefinition(schema_, type_);
      root_checked_ = true;
    }
    const std::string np = name_path + "." + name;
    const std::string ap = alias_path + "." + std::string(doc_.FieldAliasOrNameBytes(ref));
    ++paths_[np];
    ++height_;
    directives_ += static_cast<int>(doc_.FieldDirectiveRefs(field).size());
    const schema::schema_ast::Field* definition = object != nullptr ? object->Fields.Get(name) : nullptr;
    if (definition != nullptr) {
      for (const auto& directive : definition->Directives) tags_[directive->Name].push_back(np);
      if (settings_ != nullptr && settings_->Observe && settings_->Observe->FieldTags.Present()) {
        const std::string parent_type(parent != nullptr ? parent->Type.Name() : "");
        for (const config_service::FieldTag& tag : settings_->Observe->FieldTags) {
          if (tag.Type == parent_type && tag.Field == definition->Name && !definition->Directives.Has(tag.Tag)) {
            tags_[tag.Tag].push_back(np);
          }
        }
      }
    }
    if (field.Alias.IsDefined) ++aliases_;

    const schema::schema_ast::Field* found = nullptr;
    std::string enclosing;
    if (name != "__typename") {
      const Level& type = LevelAt(level - 1);
      if (!type) {
        Error("enclosing type for field " + name + " not found");
      } else {
        enclosing = *type;
        if (object != nullptr && *type == object_key) {
          found = definition;
        } else if (const schema::schema_ast::Type* t = schema_.Types.Get(*type)) {
          found = t->Fields.Get(name);
        }
        if (found == nullptr) {
          if (const schema::schema_ast::Interface* iface = schema_.Interfaces.Get(*type)) found = iface->Fields.Get(name);
        }
        if (found == nullptr) Error("definition for field " + *type + "." + name + " is not found");
      }
    }
    if (found != nullptr) {
      map_[ap] = std::string(found->Type.Name()) + "/" + name + "/" + enclosing + "/" + np + "/" +
                 (field.HasSelections ? "set" : "leaf");
    }
    if (!field.HasSelections) return;
    if (found != nullptr) {
      LevelAt(level) = std::string(found->Type.Name());
      ++types_[std::string(found->Type.Name())];
    }
    depth_ = std::max(depth_, static_cast<int>(level) + 1);
    const std::string child_key(definition != nullptr ? definition->Type.Name() : "");
    Set(field.SelectionSet, level + 1, definition != nullptr ? schema_.Types.Get(child_key) : nullptr, child_key,
        definition, np, ap);
  }

  const pkg::ast::Document& doc_;
  const schema::schema_ast::SchemaDocument& schema_;
  const config_service::Config* settings_;
  std::string name_, type_, root_, errors_;
  int depth_ = 0, height_ = 0, directives_ = 0, aliases_ = 0, root_queries_ = 0, root_mutations_ = 0;
  bool root_checked_ = false;
  std::map<std::string, int> types_, paths_;
  std::map<std::string, std::vector<std::string>> tags_;
  std::map<std::string, std::string> map_;
  std::vector<Level> levels_;
};

// A schema with interfaces, a union, directives on definitions and a long
// field name, and settings tagging some of its fields.
constexpr std::string_view kWalkSchema = R"(
directive @pii on FIELD_DEFINITION
directive @cost on FIELD_DEFINITION
interface Node { id: ID! }
interface Actor { login: String @pii avatarUrl(size: Int = 32): String url: String }
type User implements Node & Actor { id: ID! login: String @pii avatarUrl(size: Int = 32): String url: String
  name: String @cost friends(first: Int): [User!]! repositories(first: Int): [Repository] }
type Organization implements Node & Actor { id: ID! login: String avatarUrl(size: Int = 32): String url: String
  members(first: Int): [User] }
type Repository implements Node { id: ID! name: String nameWithOwner: String stargazerCount: Int @cost owner: Actor
  issues(first: Int): [[Issue!]]! }
type Issue implements Node { id: ID! title: String author: Actor labels: [Label] }
type Label { name: String color: String }
union SearchResult = User | Organization | Repository | Issue
type Query { viewer: User node(id: ID!): Node search(query: String!): [SearchResult]
  repository(owner: String!, name: String!): Repository aVeryLongFieldNameIndeedForHashing: Repository @cost }
type Mutation { star(id: ID!): Repository }
)";

config_service::Config WalkSettings() {
  config_service::Config settings;
  settings.Observe.emplace();
  settings.Observe->FieldTags = config_service::List<config_service::FieldTag>(std::vector<config_service::FieldTag>{
      {"", "viewer", "root"}, {"User", "login", "pii"}, {"User", "id", "ident"}, {"Repository", "owner", "who"},
      {"Actor", "login", "actor"}, {"", "aVeryLongFieldNameIndeedForHashing", "long"}});
  return settings;
}

// The analyzer (schema lookups by number, an explicit stack, paths and
// hashes carried along, outputs and buffers reused) agrees with the plain
// walk on documents that exercise every lookup: interfaces and unions,
// type conditions on other types than the field's, on types the schema
// lacks and on none, fields the schema lacks, aliases, "__typename",
// directives on definitions and tags from settings, lists, several
// operations and documents left as parsed (spreads kept).
TEST(AnalyzeRequestTest, AgreesWithAPlainWalk) {
  constexpr std::string_view sdl = kWalkSchema;
  const config_service::Config settings = WalkSettings();
  struct Text {
    std::string_view operation_name;
    std::string_view query;
  };
  // Through the query pipeline (spreads inlined, as requests reach the
  // analyzer).
  const std::vector<Text> piped = {
      {"", "{ __typename }"},
      {"", "query Q { me: viewer { login name friends(first: 2) { id login friends { id } } } }"},
      {"", R"(query Dashboard($q: String!) {
  viewer { ...UserParts friends(first: 3) { ...UserParts } }
  repo: repository(owner: "a", name: "b") { ...RepoParts issues(first: 3) { id title author { ...ActorParts } labels { name color } } }
  search(query: $q) { __typename ... on User { ...UserParts } ... on Organization { ...ActorParts members(first: 3) { id login } }
    ... on Repository { ...RepoParts } ... on Issue { id title } }
  node(id: "1") { id ... on User { ...ActorParts } ... on Repository { stargazerCount owner { login } } }
}
fragment UserParts on User { id login name avatarUrl(size: 64) url }
fragment ActorParts on Actor { login avatarUrl url }
fragment RepoParts on Repository { id name nameWithOwner stargazerCount owner { ...ActorParts ... on User { name } } })"},
      {"", "{ node(id: 1) { ... on Actor { login ... on Organization { members { login } } } ... { id } } }"},
      {"", "{ search(query: \"x\") { ... on Node { id } ... on Issue { author { __typename login } } } }"},
      {"", "{ aVeryLongFieldNameIndeedForHashing { owner { login url } issues { id } } }"},
      {"", "{ a: viewer { id } b: viewer { id name } viewer { friends { repositories { owner { login } } } } }"},
      {"S", "mutation S { star(id: 1) { id @skip(if: true) owner { avatarUrl(size: 2) } } }"},
      {"B", "query A { viewer { id } } query B { node(id: 2) { id } }"},
  };
  // As parsed: what only a document that skipped the pipeline holds.
  const std::vector<Text> parsed = {
      {"", "{ viewer { ... on Ghost { id name } ... { login } bogus } }"},
      {"", "{ node(id: 1) { ... on User { friends { ... on Organization { members { id } } } } } }"},
      {"", "{ viewer { ...F id } search(query: \"\") { name } } fragment F on User { id }"},
      {"", "{ viewer { friends { friends { friends { friends { id } } } } } }"},
      {"X", "query X { viewer { id } } query X { node(id: 1) { id } } query Y { search(query: \"\") { __typename } }"},
      {"", "mutation { star(id: 1) { issues { labels { name } } } }"},
      // A field the schema lacks, with a selection under it.
      {"", "{ viewer { id } bogus { id login } node(id: 1) { id } }"},
  };
  const schema::schema_builder::Schema& schema = Fixture(sdl);
  ASSERT_NE(schema.Doc->Lookup, nullptr);
  // A copy of the document has no lookup of its own: the analyzer makes one.
  const schema::schema_ast::SchemaDocument copy = *schema.Doc;
  RequestVisitorOutput reused;
  const auto check = [&](const Text& t, const pkg::ast::Document& doc) {
    SCOPED_TRACE(t.query);
    for (const config_service::Config* with : std::initializer_list<const config_service::Config*>{nullptr, &settings}) {
      const std::string want = PlainMeasure(doc, *schema.Doc, with).Run(t.operation_name);
      for (const schema::schema_ast::SchemaDocument* against :
           std::initializer_list<const schema::schema_ast::SchemaDocument*>{schema.Doc.get(), &copy}) {
        pkg::operationreport::Report report;
        AnalyzeRequest(t.operation_name, doc, *against, with, &report, reused);
        EXPECT_EQ(OutputText(reused) + " |errors " + report.Error(), want);
      }
      // The positions' types left for later: made on first read into the
      // map the measuring would have written, entry for entry in its order
      // and byte for byte in its store; a copy taken before carries them.
      pkg::operationreport::Report eager_report;
      pkg::operationreport::Report deferred_report;
      RequestVisitorOutput eager;
      RequestVisitorOutput deferred;
      AnalyzeRequest(t.operation_name, doc, *schema.Doc, with, &eager_report, eager);
      AnalyzeRequest(t.operation_name, doc, *schema.Doc, with, &deferred_report, deferred, true);
      EXPECT_EQ(deferred_report.Error(), eager_report.Error());
      EXPECT_TRUE(deferred.DeferredTypes.Pending());
      EXPECT_TRUE(deferred.PathTypeMap.empty());
      const RequestVisitorOutput copy = deferred;
      for (const RequestVisitorOutput* o : std::initializer_list<const RequestVisitorOutput*>{&deferred, &copy}) {
        const TextMap<typeInfo>& map = o->PathTypes();
        EXPECT_FALSE(o->DeferredTypes.Pending());
        ASSERT_EQ(map.size(), eager.PathTypeMap.size());
        for (size_t i = 0; i < map.size(); ++i) {
          EXPECT_EQ(map.Entry(i), eager.PathTypeMap.Entry(i)) << i;
          EXPECT_EQ(map.Find(map.Entry(i).first), &map.Entry(i).second) << i;  // hashed as its text
        }
        EXPECT_EQ(OutputText(*o), OutputText(eager));
      }
      EXPECT_EQ(deferred.PathTypeMap.RetainedBytes(), eager.PathTypeMap.RetainedBytes());
    }
  };
  for (const Text& t : piped) check(t, *Pipeline(t.query, sdl));
  for (const Text& t : parsed) {
    auto [doc, parse_report] = pkg::astparser::ParseGraphqlDocumentString(t.query);
    ASSERT_FALSE(parse_report.HasErrors()) << parse_report.Error();
    check(t, doc);
  }
}

// Documents made at random over the walk schema, as a client writes them
// and as the analyzer meets them parsed: fields of every type and ones the
// schema lacks (with sets below them), the same fields again under aliases
// and in lists of like blocks (their sets in the same order or another,
// wider than a few fields), inline fragments on object types, interfaces,
// union members, a type the schema lacks and on none, "__typename" and
// directives. Each agrees with the plain walk, measured into one output
// reused for them all, and the positions left for later make the map the
// measuring would have made.
class DocumentMaker {
 public:
  explicit DocumentMaker(uint32_t seed) : rng_(seed) {}

  std::string Make() {
    if (Pick(6) == 0) return "mutation M { star(id: 1) " + Join(Set("Repository", 1)) + " }";
    return (Pick(3) == 0 ? "query Q " : "") + Join(Set("Query", 0));
  }

 private:
  struct FieldDef {
    std::string_view name;
    std::string_view type;  // empty: no set
  };

  static const std::vector<FieldDef>& Fields(std::string_view type) {
    static const std::map<std::string_view, std::vector<FieldDef>> fields = {
        {"Query", {{"viewer", "User"}, {"node", "Node"}, {"search", "SearchResult"}, {"repository", "Repository"},
                   {"aVeryLongFieldNameIndeedForHashing", "Repository"}, {"bogus", "User"}}},
        {"User", {{"id", ""}, {"login", ""}, {"avatarUrl", ""}, {"url", ""}, {"name", ""}, {"friends", "User"},
                  {"repositories", "Repository"}, {"bogus", ""}}},
        {"Organization", {{"id", ""}, {"login", ""}, {"avatarUrl", ""}, {"url", ""}, {"members", "User"}}},
        {"Repository", {{"id", ""}, {"name", ""}, {"nameWithOwner", ""}, {"stargazerCount", ""}, {"owner", "Actor"},
                        {"issues", "Issue"}}},
        {"Issue", {{"id", ""}, {"title", ""}, {"author", "Actor"}, {"labels", "Label"}}},
        {"Label", {{"name", ""}, {"color", ""}}},
        {"Actor", {{"login", ""}, {"avatarUrl", ""}, {"url", ""}}},
        {"Node", {{"id", ""}}},
        {"SearchResult", {}},
        {"Ghost", {{"id", ""}, {"name", ""}, {"friends", "User"}}},
    };
    return fields.at(type);
  }

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  static std::string Join(const std::vector<std::string>& items) {
    std::string out = "{";
    for (const std::string& item : items) out += " " + item;
    return out + " }";
  }

  std::string Directive() {
    switch (Pick(6)) {
      case 0:
        return " @skip(if: false)";
      case 1:
        return " @include(if: true)";
      default:
        return "";
    }
  }

  // The selections of a set on `type`.
  std::vector<std::string> Set(std::string_view type, int depth) {
    static constexpr std::string_view kConditions[] = {"User", "Organization", "Repository", "Issue",
                                                      "Actor", "Node", "Ghost"};
    const std::vector<FieldDef>& fields = Fields(type);
    std::vector<std::string> items;
    const int n = fields.empty() ? 0 : 1 + Pick(depth >= 3 ? 3 : 10);
    for (int i = 0; i < n; ++i) {
      const FieldDef& f = fields[static_cast<size_t>(Pick(static_cast<int>(fields.size())))];
      if (!f.type.empty() && depth >= 4) continue;
      std::string field = std::string(f.name) + Directive();
      if (f.type.empty()) {
        items.push_back(Pick(5) == 0 ? "a" + std::to_string(i) + ": " + field : field);
        continue;
      }
      std::vector<std::string> below = Set(f.type, depth + 1);
      if (below.empty()) below.push_back("__typename");
      // Like blocks: the field again under aliases, its set as it was or
      // in another order.
      const int copies = Pick(3) == 0 ? 2 + Pick(10) : 1;
      for (int c = 0; c < copies; ++c) {
        if (c > 0 && Pick(3) == 0) std::shuffle(below.begin(), below.end(), rng_);
        items.push_back((copies > 1 || Pick(4) == 0 ? "b" + std::to_string(i) + "_" + std::to_string(c) + ": " : "") +
                        field + " " + Join(below));
      }
    }
    if (Pick(4) == 0) items.push_back("__typename");
    if (depth < 4 && Pick(3) == 0) {
      const bool on_type = Pick(5) != 0;
      const std::string_view condition = kConditions[Pick(static_cast<int>(std::size(kConditions)))];
      std::vector<std::string> inner = Set(on_type ? condition : type, depth + 1);
      if (inner.empty()) inner.push_back("__typename");
      items.push_back(std::string("...") + (on_type ? " on " + std::string(condition) : "") + " " + Join(inner));
    }
    if (items.empty()) items.push_back("__typename");
    return items;
  }

  std::mt19937 rng_;
};

TEST(AnalyzeRequestTest, AgreesWithAPlainWalkOnGeneratedDocuments) {
  const schema::schema_builder::Schema& schema = Fixture(kWalkSchema);
  const config_service::Config settings = WalkSettings();
  DocumentMaker maker(20251217);
  RequestVisitorOutput reused;
  RequestVisitorOutput deferred;
  for (int n = 0; n < 300; ++n) {
    const std::string query = maker.Make();
    SCOPED_TRACE(query);
    auto [doc, parse_report] = pkg::astparser::ParseGraphqlDocumentString(query);
    ASSERT_FALSE(parse_report.HasErrors()) << parse_report.Error();
    const config_service::Config* with = n % 2 == 0 ? &settings : nullptr;
    const std::string want = PlainMeasure(doc, *schema.Doc, with).Run("");
    pkg::operationreport::Report report;
    AnalyzeRequest("", doc, *schema.Doc, with, &report, reused);
    ASSERT_EQ(OutputText(reused) + " |errors " + report.Error(), want);
    pkg::operationreport::Report deferred_report;
    AnalyzeRequest("", doc, *schema.Doc, with, &deferred_report, deferred, true);
    EXPECT_EQ(deferred_report.Error(), report.Error());
    const TextMap<typeInfo>& map = deferred.PathTypes();
    ASSERT_EQ(map.size(), reused.PathTypeMap.size());
    for (size_t i = 0; i < map.size(); ++i) ASSERT_EQ(map.Entry(i), reused.PathTypeMap.Entry(i)) << i;
    EXPECT_EQ(OutputText(deferred), OutputText(reused));
  }
}

// A document's measures taken from another document's, which differs from
// it only in the names of its aliases (renamed at random among a few
// names, so that alias paths that were apart meet and ones that met part),
// read exactly as its own measuring: every text, and the map of positions
// entry for entry in insertion order. A document with a field more is
// refused.
TEST(AnalyzeRequestTest, AliasesOfAnotherDocumentGiveWhatMeasuringGives) {
  const schema::schema_builder::Schema& schema = Fixture(kWalkSchema);
  const config_service::Config settings = WalkSettings();
  DocumentMaker maker(20261217);
  std::mt19937 rng(7);
  constexpr std::string_view kNames[] = {"x", "y", "id", "login", "a0", "b1_0", "aLongerAliasThanEightBytes"};
  const auto rename = [&](const std::string& query) {
    // The generator's aliases are "a<n>: " and "b<n>_<c>: ".
    std::string out;
    for (size_t i = 0; i < query.size();) {
      const bool start = (query[i] == 'a' || query[i] == 'b') && (i == 0 || query[i - 1] == ' ');
      size_t end = i + 1;
      while (start && end < query.size() && (std::isdigit(static_cast<unsigned char>(query[end])) || query[end] == '_')) {
        ++end;
      }
      if (start && end > i + 1 && end < query.size() && query[end] == ':') {
        out += kNames[std::uniform_int_distribution<size_t>(0, std::size(kNames) - 1)(rng)];
        i = end;
        continue;
      }
      out += query[i++];
    }
    return out;
  };
  int served = 0;
  int aliased = 0;
  for (int n = 0; n < 400; ++n) {
    const std::string query = maker.Make();
    const std::string variant = rename(query);
    SCOPED_TRACE(query + "\n" + variant);
    auto [doc, parse_report] = pkg::astparser::ParseGraphqlDocumentString(query);
    auto [other, other_report] = pkg::astparser::ParseGraphqlDocumentString(variant);
    ASSERT_FALSE(parse_report.HasErrors() || other_report.HasErrors());
    const config_service::Config* with = n % 2 == 0 ? &settings : nullptr;
    RequestVisitorOutput measured;
    PositionsWithoutAliases positions;
    pkg::operationreport::Report report;
    const bool recorded = AnalyzeRequest("", doc, *schema.Doc, with, &report, measured, positions);
    // Only a measuring without problems records.
    ASSERT_EQ(recorded, !report.HasErrors());
    if (!recorded) continue;
    RequestVisitorOutput want;
    pkg::operationreport::Report want_report;
    AnalyzeRequest("", other, *schema.Doc, with, &want_report, want);
    ASSERT_FALSE(want_report.HasErrors());
    RequestVisitorOutput out;
    ASSERT_TRUE(AnalyzeAliasesOf(measured, positions, "", other, *schema.Doc, out));
    ++served;
    aliased += want.AliasesCount > 0;
    EXPECT_EQ(OutputText(out), OutputText(want));
    const TextMap<typeInfo>& map = out.PathTypes();
    ASSERT_EQ(map.size(), want.PathTypeMap.size());
    for (size_t i = 0; i < map.size(); ++i) ASSERT_EQ(map.Entry(i), want.PathTypeMap.Entry(i)) << i;
    // Held by its holder, a shared output's maps are read where they are,
    // and still after everyone else let go of it; the same again.
    {
      auto held = std::make_shared<RequestVisitorOutput>(measured);
      (void)held->TypeCounts.begin(), (void)held->PathCounts.begin(), (void)held->Tags.begin();
      RequestVisitorOutput viewing;
      ASSERT_TRUE(AnalyzeAliasesOf(*held, positions, "", other, *schema.Doc, viewing, held));
      EXPECT_TRUE(viewing.TypeCounts.Viewing() && viewing.PathCounts.Viewing() && viewing.Tags.Viewing());
      held.reset();
      const RequestVisitorOutput copied = viewing;
      EXPECT_EQ(OutputText(viewing), OutputText(want));
      EXPECT_EQ(OutputText(copied), OutputText(want));
      viewing.Reset();
      EXPECT_EQ(OutputText(copied), OutputText(want));
    }
    // The measured document itself, and a field more: refused.
    RequestVisitorOutput again;
    ASSERT_TRUE(AnalyzeAliasesOf(measured, positions, "", doc, *schema.Doc, again));
    EXPECT_EQ(OutputText(again), OutputText(measured));
    auto [more, more_report] = pkg::astparser::ParseGraphqlDocumentString(
        variant.substr(0, variant.rfind('}')) + " extra }");
    ASSERT_FALSE(more_report.HasErrors());
    RequestVisitorOutput refused;
    EXPECT_FALSE(AnalyzeAliasesOf(measured, positions, "", more, *schema.Doc, refused));
    EXPECT_EQ(refused.Height, 0);
  }
  EXPECT_GE(served, 60);
  EXPECT_GE(aliased, 30);
}

// What a miss's measuring holds while it runs, a field: its records (the
// positions left for later, the alias texts) and one name path an entry,
// not room sized by the document's field count for maps that a document of
// many aliases of one field, or of many like blocks, barely fills.
TEST(AnalyzeRequestTest, HeapHeldDuringACallFollowsWhatIsRecorded) {
  const schema::schema_builder::Schema& schema = Fixture(kWalkSchema);
  const auto repeat = [](std::string_view head, std::string_view unit, std::string_view tail, int times) {
    std::string text(head);
    for (int i = 0; i < times; ++i) text += fmt::format(fmt::runtime(unit), i);
    return text + std::string(tail);
  };
  constexpr int kTimes = 20000;
  // What each field's records take, about: a 56-byte position, and, for
  // aliased leaves, the alias in a text that grows by doubling (up to three
  // times, as it moves). Like blocks share their fields' sites.
  struct Case {
    std::string name;
    std::string query;
    int fields;
    int64_t held_per_field;
  };
  const std::vector<Case> cases = {
      {"aliases of one field", repeat("{ ", "a{}: viewer {{ id }} ", "}", kTimes), 2 * kTimes, 100},
      {"aliased leaves", repeat("{ viewer { ", "l{}: login ", "} }", kTimes), kTimes + 1, 200},
      {"like blocks", repeat("{ search(query: \"x\") { ", "... on User {{ id login url }} ", "} }", kTimes),
       3 * kTimes + 1, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [doc, parse_report] = pkg::astparser::ParseGraphqlDocumentString(c.query);
    ASSERT_FALSE(parse_report.HasErrors()) << parse_report.Error();
    RequestVisitorOutput out;
    pkg::operationreport::Report report;
    const int64_t before = testutil::StartHeapPeak();
        AnalyzeRequest("", doc, *schema.Doc, nullptr, &report, out, true);
    const int64_t peak = testutil::HeapPeak() - before;
    EXPECT_FALSE(report.HasErrors()) << report.Error();
    EXPECT_LE(peak, c.held_per_field * c.fields) << double(peak) / c.fields << " bytes a field";
    const int64_t path_counts = out.PathCounts.RetainedBytes();
    EXPECT_LE(path_counts, 64 * 1024) << "name paths: " << out.PathCounts.size();
  }
}

TEST(AnalyzeRequestTest, RootTypeNamedInSchemaDefinition) {
  constexpr std::string_view sdl = "schema { query: RootQuery } type RootQuery { hello: String }";
  auto doc = Pipeline("{ hello }", sdl);
  const RequestVisitorOutput out = AnalyzeRequest("", *doc, *Fixture(sdl).Doc, nullptr, nullptr);
  EXPECT_EQ(out.OperationTypeName, "RootQuery");
  EXPECT_EQ(out.OperationType, "query");
  EXPECT_EQ(out.PathTypeMap.at("data.hello"), (typeInfo{"String", "hello", "RootQuery", "query.hello", true}));
}

TEST(AnalyzeRequestTest, Failures) {
  // A spread left in the document and a field the schema lacks.
  auto [doc, parse_report] = pkg::astparser::ParseGraphqlDocumentString("{ me { ...F bogus } } fragment F on User { id }");
  ASSERT_FALSE(parse_report.HasErrors());
  pkg::operationreport::Report report;
  const RequestVisitorOutput out = AnalyzeRequest("", doc, *Fixture().Doc, nullptr, &report);
  EXPECT_EQ(report.Error(), "internal: spread fragment is not supported\ninternal: definition for field User.bogus is not found");
  EXPECT_EQ(out.Height, 2);

  // No root type for the operation: raised once a field is measured.
  constexpr std::string_view sdl = "type Query { a: Int }";
  auto [mutation, r2] = pkg::astparser::ParseGraphqlDocumentString("mutation { a }");
  ASSERT_FALSE(r2.HasErrors());
  try {
    AnalyzeRequest("", mutation, *Fixture(sdl).Doc, nullptr, nullptr);
    ADD_FAILURE() << "no raise";
  } catch (const schema::schema_parser::FieldLookupError& e) {
    EXPECT_STREQ(e.what(), "unknown root operation: mutation");
  }
}

TEST(AnalyzeRequestTest, DeepInlinedDocumentOnHostStack) {
  std::string q = "{ me { ...F0 } }";
  const int levels = 200;
  for (int i = 0; i < levels; ++i) {
    q += " fragment F" + std::to_string(i) + " on User { friends { ...F" + std::to_string(i + 1) + " } }";
  }
  q += " fragment F" + std::to_string(levels) + " on User { id }";
  auto doc = Pipeline(q);
  RequestVisitorOutput out;
  ASSERT_TRUE(testutil::RunOnStack(256 * 1024, [&] { out = AnalyzeRequest("", *doc, *Fixture().Doc, nullptr, nullptr); }));
  EXPECT_EQ(out.Depth, levels + 2);
  EXPECT_EQ(out.Height, levels + 2);
}

// An operation or fragment without a selection set (the parser refuses
// "{ }", rewrites can leave one without): its set number must not be read.
TEST(AnalyzeRequestTest, EmptySelectionSets) {
  auto empty = Pipeline("{ me { id } }");
  empty->OperationDefinitions[0].HasSelections = false;
  EXPECT_EQ(OutputText(AnalyzeRequest("", *empty, *Fixture().Doc, nullptr, nullptr)),
            "name= type=query root=Query depth=0 height=0 directives=0 aliases=0 rootQ=0 rootM=0 |types |paths "
            "query:1 |tags |map data=Query///query/set");

  auto [doc, parse_report] = pkg::astparser::ParseGraphqlDocumentString(
      "query A { me { id ... on User { id } } } query B { me { id } }");
  ASSERT_FALSE(parse_report.HasErrors());
  doc.InlineFragments[0].HasSelections = false;
  doc.OperationDefinitions[1].HasSelections = false;
  pkg::operationreport::Report report;
  EXPECT_EQ(OutputText(AnalyzeRequest("B", doc, *Fixture().Doc, nullptr, &report)),
            "name=B type=query root=Query depth=0 height=0 directives=0 aliases=0 rootQ=0 rootM=0 |types |paths "
            "query:1 |tags |map data=Query///query/set");
  const RequestVisitorOutput a = AnalyzeRequest("A", doc, *Fixture().Doc, nullptr, &report);
  EXPECT_EQ(report.Error(), "");
  EXPECT_EQ(a.Height, 2);
  EXPECT_EQ(a.TypeCounts.at("User"), 2);  // the field's type and the fragment
}


// An output measured into again reads exactly as a new one, for the
// response analysis too; one that measured a huge request is not kept in
// the pool.
TEST(AnalyzeRequestTest, ReusedOutput) {
  config_service::Config settings;
  settings.Observe.emplace();
  settings.Observe->FieldTags = config_service::List<config_service::FieldTag>(
      std::vector<config_service::FieldTag>{{"User", "email", "pii"}, {"", "users", "list"}});
  auto big = Pipeline(
      "query Big { a: me { name email friends { id email pet { ... on Dog { barks } } } } users { id name } "
      "node(id: 1) { ... on User { email } } }");
  auto small = Pipeline("query Small { a: me { email } }");
  RequestVisitorOutput out;
  AnalyzeRequest("", *big, *Fixture().Doc, &settings, nullptr, out);
  const std::string big_dump = OutputText(out);
  AnalyzeRequest("", *small, *Fixture().Doc, &settings, nullptr, out);
  const RequestVisitorOutput fresh = AnalyzeRequest("", *small, *Fixture().Doc, &settings, nullptr);
  EXPECT_EQ(OutputText(out), OutputText(fresh));
  EXPECT_EQ(OutputText(out),
            "name=Small type=query root=Query depth=2 height=2 directives=0 aliases=1 rootQ=1 rootM=0 |types User:1 "
            "|paths query:1 query.me:1 query.me.email:1 |tags cost=query.me,query.me.email pii=query.me.email |map "
            "data=Query///query/set data.a=User/me/Query/query.me/set data.a.email=String/email/User/query.me.email/leaf");
  constexpr std::string_view body =
      R"({"data":{"a":{"email":"e","name":"n","friends":[{"id":"1"}]},"users":[{"id":"2"}]}})";
  EXPECT_EQ(AnalyzeResponse(out, body), AnalyzeResponse(fresh, body));
  AnalyzeRequest("", *big, *Fixture().Doc, &settings, nullptr, out);
  EXPECT_EQ(OutputText(out), big_dump);
  EXPECT_TRUE(out.Reusable());

  std::string huge = "{";
  for (int i = 0; i < 3000; ++i) huge += " f" + std::to_string(i) + ": me { id }";
  huge += " }";
  PooledOutput slot;
  pkg::operationreport::Report report;
  AnalyzeRequest("", *Pipeline(huge), *Fixture().Doc, nullptr, &report, slot.emplace());
  EXPECT_EQ(report.Error(), "");
  EXPECT_EQ(slot->PathTypeMap.size(), 6001u);
  EXPECT_FALSE(slot->Reusable());
  const PooledOutput copy = slot;  // deep
  slot.reset();
  EXPECT_FALSE(slot);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Height, 6000);
  // The huge output was dropped: the pool hands out outputs worth keeping.
  PooledOutput next;
  EXPECT_TRUE(next.emplace().Reusable());
  EXPECT_EQ(next->PathTypeMap.size(), 0u);
}

// A copy of an output holds its own texts: it reads as measured after the
// original is measured again and dropped.
TEST(AnalyzeRequestTest, CopiesHoldTheirOwnTexts) {
  auto first = Pipeline("query First { a: me { email friends { id name pet { ... on Dog { barks } } } } }");
  auto second = Pipeline("mutation Second { rename(name: \"x\") { id } }");
  const std::string first_dump = OutputText(AnalyzeRequest("", *first, *Fixture().Doc, nullptr, nullptr));
  auto out = std::make_unique<RequestVisitorOutput>();
  AnalyzeRequest("", *first, *Fixture().Doc, nullptr, nullptr, *out);
  const RequestVisitorOutput copy = *out;
  RequestVisitorOutput assigned;
  AnalyzeRequest("", *second, *Fixture().Doc, nullptr, nullptr, assigned);
  assigned = *out;
  AnalyzeRequest("", *second, *Fixture().Doc, nullptr, nullptr, *out);
  RequestVisitorOutput moved = std::move(*out);
  out.reset();
  EXPECT_EQ(OutputText(copy), first_dump);
  EXPECT_EQ(OutputText(assigned), first_dump);
  EXPECT_EQ(copy.PathTypeMap.at("data.a.friends.pet.barks"),
            (typeInfo{"Boolean", "barks", "Dog", "query.me.friends.pet.barks", true}));
  EXPECT_EQ(OutputText(moved), OutputText(AnalyzeRequest("", *second, *Fixture().Doc, nullptr, nullptr)));
}

// A shared output stays as measured for every slot holding it: a holder
// that measures again, is emptied or is assigned gets an output of its own.
TEST(AnalyzeRequestTest, SharedOutput) {
  auto first = Pipeline("query First { a: me { email friends { id } } }");
  auto second = Pipeline("mutation Second { rename(name: \"x\") { id } }");
  const std::string first_dump = OutputText(AnalyzeRequest("", *first, *Fixture().Doc, nullptr, nullptr));
  const std::string second_dump = OutputText(AnalyzeRequest("", *second, *Fixture().Doc, nullptr, nullptr));

  PooledOutput slot;
  EXPECT_FALSE(slot.Share());
  AnalyzeRequest("", *first, *Fixture().Doc, nullptr, nullptr, slot.emplace());
  PooledOutput shared = slot.Share();
  const PooledOutput again = shared.Share();
  ASSERT_TRUE(shared);
  EXPECT_EQ(&*shared, &*slot);
  EXPECT_EQ(&*again, &*slot);

  AnalyzeRequest("", *second, *Fixture().Doc, nullptr, nullptr, slot.emplace());
  EXPECT_NE(&*slot, &*shared);
  EXPECT_EQ(OutputText(*slot), second_dump);
  EXPECT_EQ(OutputText(*shared), first_dump);

  PooledOutput copy = shared;  // deep
  EXPECT_NE(&*copy, &*shared);
  EXPECT_EQ(OutputText(*copy), first_dump);
  shared = slot;  // deep: `again` keeps the first output
  EXPECT_EQ(OutputText(*shared), second_dump);
  EXPECT_EQ(OutputText(*again), first_dump);
  shared = again.Share();
  shared = again;  // already the same output: nothing to copy
  EXPECT_EQ(&*shared, &*again);
  slot.reset();
  shared.reset();
  EXPECT_EQ(OutputText(*again), first_dump);
  // The last holder of an output measures into it again in place.
  copy = again;
  PooledOutput last = std::move(copy);
  const RequestVisitorOutput* storage = &*last;
  AnalyzeRequest("", *second, *Fixture().Doc, nullptr, nullptr, last.emplace());
  EXPECT_EQ(&*last, storage);
  EXPECT_EQ(OutputText(*last), second_dump);
  EXPECT_EQ(OutputText(*again), first_dump);
}

// An output whose maps read a kept output's (measures shared by texts that
// differ in their aliases) holds the kept one while any slot holds it, and
// lets go of it when given back to its pool; the pool's next output holds
// maps of its own.
TEST(AnalyzeRequestTest, OutputsReadingAKeptOutputHoldItUntilGivenBack) {
  auto doc = Pipeline("query First { a: me { email x: friends { id } } users { y: id } }");
  auto other = Pipeline("query First { b: me { email c: friends { id } } users { d: id } }");
  const std::string want = OutputText(AnalyzeRequest("", *other, *Fixture().Doc, nullptr, nullptr));
  const std::string want_doc = OutputText(AnalyzeRequest("", *doc, *Fixture().Doc, nullptr, nullptr));
  auto kept = std::make_shared<RequestVisitorOutput>();
  PositionsWithoutAliases positions;
  ASSERT_TRUE(AnalyzeRequest("", *doc, *Fixture().Doc, nullptr, nullptr, *kept, positions));
  const std::weak_ptr<RequestVisitorOutput> alive = kept;
  for (int round = 0; round < 3; ++round) {
    {
      PooledOutput slot;
      ASSERT_TRUE(AnalyzeAliasesOf(*kept, positions, "", *other, *Fixture().Doc, slot.emplace(), kept));
      const PooledOutput shared = slot.Share();
      slot.reset();
      EXPECT_GT(alive.use_count(), 1);  // held by the output's maps
      EXPECT_EQ(OutputText(*shared), want);
    }
    EXPECT_EQ(alive.use_count(), 1) << "an output in the pool holds nothing it read";
    PooledOutput next;
    AnalyzeRequest("", *doc, *Fixture().Doc, nullptr, nullptr, next.emplace());
    EXPECT_FALSE(next->TypeCounts.Viewing() || next->PathCounts.Viewing() || next->Tags.Viewing());
    EXPECT_EQ(OutputText(*next), want_doc);
  }
  kept.reset();
  EXPECT_TRUE(alive.expired());
}

// Positions left for later are made once, by whichever of the threads
// reading at once comes first; an output given back to its pool before
// anybody read them lets go of the schema's lookup.
TEST(AnalyzeRequestTest, DeferredPositionsMadeOnceForReadersOnManyThreads) {
  auto doc = Pipeline("query First { a: me { email friends { id pet { ... on Dog { barks } } } } users { id } }");
  const std::string want = OutputText(AnalyzeRequest("", *doc, *Fixture().Doc, nullptr, nullptr));
  for (int round = 0; round < 20; ++round) {
    PooledOutput slot;
    AnalyzeRequest("", *doc, *Fixture().Doc, nullptr, nullptr, slot.emplace(), true);
    ASSERT_TRUE(slot->DeferredTypes.Pending());
    const PooledOutput shared = slot.Share();
    std::vector<const TextMap<typeInfo>*> read(8, nullptr);
    std::vector<std::thread> readers;
    for (size_t t = 0; t < read.size(); ++t) {
      readers.emplace_back([&, t] { read[t] = &shared->PathTypes(); });
    }
    for (std::thread& r : readers) r.join();
    for (const TextMap<typeInfo>* map : read) EXPECT_EQ(map, &shared->PathTypeMap);
    EXPECT_EQ(OutputText(*shared), want);
  }
  const long before = Fixture().Doc->Lookup.use_count();
  {
    PooledOutput slot;
    AnalyzeRequest("", *doc, *Fixture().Doc, nullptr, nullptr, slot.emplace(), true);
    EXPECT_EQ(Fixture().Doc->Lookup.use_count(), before + 1);
  }
  EXPECT_EQ(Fixture().Doc->Lookup.use_count(), before);
}

}  // namespace
}  // namespace quorb::gql::query::query_analyzer
