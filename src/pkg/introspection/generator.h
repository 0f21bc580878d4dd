// The introspection generator: a schema document to introspection data.
//
// One walk over the document builds every type, field, argument, enum value
// and directive as the walk passes it, in document order. Nothing is sorted
// and nothing is added that the document does not define: no built-in
// scalar or directive is supplied and root types are never inferred from
// type names. Object, interface, union and enum types and fields whose
// names begin with "__" are left out; scalars, input objects, arguments,
// input fields, enum values and directives are kept whatever their name.
// Interfaces list the object types that implement them as "possibleTypes"
// and the interfaces they implement themselves (those of their extensions
// first); object types list their own implemented interfaces only.
//
// Texts are decoded: descriptions and deprecation reasons are the texts of
// their GraphQL strings (escapes resolved, block strings dedented), default
// values GraphQL value text ("{a: 1,b: [1,2]}", strings with their quotes
// and escapes). The data owns all its texts.
//
// A generator serves one walk at a time and may be reused; the schema
// document is only read, so several generators may read one document at
// once.
#ifndef QUORB_PKG_INTROSPECTION_GENERATOR_H_
#define QUORB_PKG_INTROSPECTION_GENERATOR_H_

#include <memory>

#include "pkg/ast/document.h"
#include "pkg/astvisitor/walker.h"
#include "pkg/introspection/data.h"
#include "pkg/operationreport/report.h"

namespace quorb::pkg::introspection {

class IntrospectionVisitor;

class Generator {
 public:
  Generator();
  ~Generator();
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // Replaces `data`'s schema by the one of `definition`. Failures go into
  // `report` (a default value that cannot be printed stops the walk with an
  // internal error; the walker reports its own); the caller treats a report
  // with errors as a failed generation.
  void Generate(ast::Document* definition, operationreport::Report* report, Data* data);

 private:
  std::unique_ptr<astvisitor::Walker> walker_;
  std::unique_ptr<IntrospectionVisitor> visitor_;
};

// A new generator (the same as `Generator()`, on the heap).
std::unique_ptr<Generator> NewGenerator();

// Completes generated data with what every GraphQL server answers without
// its schema text declaring it: the directives `include` and `skip`, each
// with the argument `if: Boolean!` and the locations FIELD,
// FRAGMENT_SPREAD and INLINE_FRAGMENT, put first (include, then skip). A
// directive of either name that the data already lists is kept as it is
// and not added again.
void AddSkipAndInclude(Data& data);

}  // namespace quorb::pkg::introspection

#endif  // QUORB_PKG_INTROSPECTION_GENERATOR_H_
