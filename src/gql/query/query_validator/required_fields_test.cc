/*
 * Runs the required-fields checker on small queries and compares its report with exact text. The
 * table cases take one path: `fixture::Parse` reads the query, a fresh checker walks it against
 * the shared schema, and `Errors` flattens the report into lines of message and path. The other
 * tests pass a document that was not inlined, reuse one checker across failing and good calls,
 * reach the error ceiling, or use the pooled entry point. Whole strings are compared, so the order
 * of errors and missing names is tested too.
 */
#include "gql/query/query_validator/required_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/query/query_validator/test_fixture.h"
#include "pkg/astparser/parser.h"

namespace quorb::gql::query::query_validator {
namespace {

namespace ast = pkg::ast;

// `User` asks for two fields so that their order can be seen, `Pet` for one. `Query`, `Mutation`
// and `Node` are not in the map, so sets on those types give no error.
ent::types::RequireFieldsConfig Required() {
  ent::types::RequireFieldsConfig required;
  required["User"] = {"id", "name"};
  required["Pet"] = {"id"};
  return required;
}

// The errors as "<message> @<path>" lines.
std::string Errors(const pkg::operationreport::Report& report) {
  // A report without errors gives an empty string. Internal errors are added at the end, so an
  // unexpected one breaks the comparison instead of passing unseen.
  std::string out;
  for (const auto& e : report.ExternalErrors) {
    if (!out.empty()) out += "\n";
    out += e.Message + " @" + e.Path.DotDelimitedString();
    EXPECT_TRUE(e.Locations.empty());
  }
  if (!report.InternalErrors.empty()) out += "internal: " + report.Error();
  return out;
}

// The default map is a temporary that lives until the caller's full expression ends, so the
// pointer given to `Check` stays valid throughout the call.
std::string CheckQuery(std::string_view query, std::string_view operation_name = "",
                       const ent::types::RequireFieldsConfig& required = Required()) {
  auto doc = fixture::Parse(query);
  RequiredFieldsChecker checker;
  checker.Check(operation_name, fixture::Schema().Def.get(), doc.get(), &required);
  return Errors(checker.Report());
}

struct RequiredCase {
  std::string_view name;
  std::string_view query;
  std::string_view operation;
  std::string_view want;
};

TEST(RequiredFieldsCheckerTest, MissingFieldsPerSelectionSet) {
  // Wants with two lines follow the order of the walk: `query.me.friends` comes before
  // `query.me.pet.owner`, while the sets of `me` and `pet` are complete and give nothing. An
  // inline fragment adds no step to the path, so the `Pet` fragment under `node` is reported at
  // `query.node`. In the `fragment U` case the `id` selected on `Node` beside the fragment does
  // not count for the fragment's set.
  const RequiredCase cases[] = {
      {"one missing", "{ me { name } }", "",
       "selection set of the 'User' type is missing following required fields [id] @query.me"},
      {"both missing, configured order, no blank", "{ me { email } }", "",
       "selection set of the 'User' type is missing following required fields [id,name] @query.me"},
      {"all present", "{ me { name id email } }", "", ""},
      {"an alias on a required field counts by name", "{ me { ident: id label: name } }", "", ""},
      {"every offending set, each with its path", "{ me { id name friends { name } pet { id owner { name } } } }",
       "",
       "selection set of the 'User' type is missing following required fields [id] @query.me.friends\n"
       "selection set of the 'User' type is missing following required fields [id] @query.me.pet.owner"},
      {"aliases in the path", "{ boss: me { id name best: friends(first: 1) { id } } }", "",
       "selection set of the 'User' type is missing following required fields [name] @query.boss.best"},
      {"types never selected yield nothing", "{ search(text: \"x\") { id name } }", "", ""},
      {"mutation path", "mutation { rename(name: \"x\") { name } }", "",
       "selection set of the 'User' type is missing following required fields [id] @mutation.rename"},
      {"fields inside an inline fragment count for the fragment's set",
       "{ node(id: 1) { ... on User { id name } ... on Pet { name } } }", "",
       "selection set of the 'Pet' type is missing following required fields [id] @query.node"},
      {"a required field only inside a contained inline fragment is missing",
       "{ me { id name pet { name ... on Pet @tag(label: \"x\") { id } } } }", "",
       "selection set of the 'Pet' type is missing following required fields [id] @query.me.pet"},
      {"named operation: only its sets", "query A { me { name } } query B { me { id } }", "B",
       "selection set of the 'User' type is missing following required fields [name] @query.me"},
      {"no operation name: every operation", "query A { me { name } } query B { me { id } }", "",
       "selection set of the 'User' type is missing following required fields [id] @query.me\n"
       "selection set of the 'User' type is missing following required fields [name] @query.me"},
      {"an inline fragment made from a named fragment is checked",
       "{ node(id: 1) { id ...U } } fragment U on User { name }", "",
       "selection set of the 'User' type is missing following required fields [id] @query.node"},
      {"a fragment used in two places: an error at each",
       "{ me { id name friends { ...F } } node(id: 2) { ... on User { id name friends { ...F } } } } "
       "fragment F on User { name }",
       "",
       "selection set of the 'User' type is missing following required fields [id] @query.me.friends\n"
       "selection set of the 'User' type is missing following required fields [id] @query.node.friends"},
  };
  for (const RequiredCase& c : cases) {
    EXPECT_EQ(CheckQuery(c.query, c.operation), c.want) << c.name;
  }
}

TEST(RequiredFieldsCheckerTest, FragmentDefinitionsThemselvesAreNotExamined) {
  // A document that did not go through inlining: the fragment's own set is
  // not examined, the operation's sets are.
  auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString("{ me { id ...U } } fragment U on User { email }");
  ASSERT_FALSE(report.HasErrors()) << report.Error();
  const auto required = Required();
  RequiredFieldsChecker checker;
  checker.Check("", fixture::Schema().Def.get(), &doc, &required);
  // The set of `me` holds `id` and a spread, so `name` is missing. Examining the set of `U`, which
  // has just `email`, would add a second line with `[id,name]`.
  EXPECT_EQ(Errors(checker.Report()),
            "selection set of the 'User' type is missing following required fields [name] @query.me");
}

TEST(RequiredFieldsCheckerTest, NothingToCheckAndAbsentDocuments) {
  auto doc = fixture::Parse("{ me { email } }");
  RequiredFieldsChecker checker;
  const ent::types::RequireFieldsConfig empty;
  checker.Check("", fixture::Schema().Def.get(), doc.get(), &empty);
  // The query lacks both `User` fields, so the empty report comes from the empty map and not from
  // a complete selection.
  EXPECT_FALSE(checker.Report().HasErrors());
  checker.Check("", fixture::Schema().Def.get(), doc.get(), nullptr);
  EXPECT_FALSE(checker.Report().HasErrors());

  const auto required = Required();
  checker.Check("", nullptr, doc.get(), &required);
  EXPECT_FALSE(checker.Report().HasErrors());
  EXPECT_EQ(checker.OwnReport().Error(), "internal: RequiredFieldsChecker: definition is nil. Aborting check");
  checker.Check("", fixture::Schema().Def.get(), nullptr, &required);
  EXPECT_FALSE(checker.Report().HasErrors());
  // Exact equality also shows that the message about the definition, left by the call before, is
  // gone.
  EXPECT_EQ(checker.OwnReport().Error(), "internal: RequiredFieldsChecker: operation is nil. Aborting check");

  // The checker is reusable after all of that.
  checker.Check("", fixture::Schema().Def.get(), doc.get(), &required);
  EXPECT_EQ(Errors(checker.Report()),
            "selection set of the 'User' type is missing following required fields [id,name] @query.me");
  EXPECT_FALSE(checker.OwnReport().HasErrors());
}

TEST(RequiredFieldsCheckerTest, SharedSetsStopAtTheErrorCeiling) {
  // Each fragment uses the next in two places: the last one's set stands in
  // 2^12 places, each lacking id.
  std::string q = "{ me { id name ...F0 } }";
  const int levels = 12;
  for (int i = 0; i < levels; ++i) {
    // The sets on the way select `id name` on `User` and `id` on `Pet`, so the only offending set
    // is the last fragment's `pet { name }`.
    q += " fragment F" + std::to_string(i) + " on User { friends { id name ...F" + std::to_string(i + 1) +
         " } pet { id owner { id name ...F" + std::to_string(i + 1) + " } } }";
  }
  q += " fragment F" + std::to_string(levels) + " on User { pet { name } }";
  auto doc = fixture::Parse(q);
  const auto required = Required();
  RequiredFieldsChecker checker;
  checker.Check("", fixture::Schema().Def.get(), doc.get(), &required);
  const auto& errors = checker.Report().ExternalErrors;
  // There are 4096 offending places, so a count of 100 shows that the walk stopped. The assertion
  // also guards the `front()` calls below.
  ASSERT_EQ(errors.size(), kMaxRequiredFieldsErrors);
  EXPECT_EQ(errors.front().Message, "selection set of the 'Pet' type is missing following required fields [id]");
  // The walk goes depth first and `friends` stands before `pet`, so the first offender lies down
  // twelve `friends` steps, one per level.
  EXPECT_EQ(errors.front().Path.DotDelimitedString(),
            "query.me.friends.friends.friends.friends.friends.friends.friends.friends.friends.friends.friends.friends."
            "pet");
}

TEST(RequiredFieldsCheckerTest, PooledCheckGivesGraphQLErrors) {
  auto doc = fixture::Parse("{ me { name friends { id name } pet { name } } }");
  std::vector<gqltypes::ErrorRef> errors;
  CheckRequiredFields("", *fixture::Schema().Def, *doc, Required(), "MISSING_REQUIRED_FIELD", errors);
  // `me` and `pet` lack `id` and `friends` is complete, which makes two errors.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]->Serialize(),
            R"({"message":"selection set of the 'User' type is missing following required fields [id]","path":["query","me"]})");
  // The serialized text shows no reason, so it is read from the error object.
  EXPECT_EQ(errors[0]->GetReason(), "MISSING_REQUIRED_FIELD");
  EXPECT_EQ(errors[1]->Serialize(),
            R"({"message":"selection set of the 'Pet' type is missing following required fields [id]","path":["query","me","pet"]})");
}

}  // namespace
}  // namespace quorb::gql::query::query_validator
