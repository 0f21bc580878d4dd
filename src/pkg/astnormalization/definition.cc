// Definition normalization: type extensions folded into their definitions
// and a schema definition supplied from the conventional root type names.
#include <exception>

#include "libs/pkgerrors/error.h"
#include "pkg/astnormalization/rules.h"

namespace quorb::pkg::astnormalization {

using ast::Document;
using ast::Node;

namespace internal {
namespace {

// One rule per extension kind: on entering an extension of a name, the
// first definition of the extension's kind under that name receives it;
// without one, the extension becomes a definition of its own (unless
// orphans are kept).
template <ast::NodeKind kDefinitionKind>
class ExtendVisitor : public Rule, public astvisitor::EnterDocumentVisitor {
 public:
  explicit ExtendVisitor(astvisitor::Walker* walker) : walker_(walker) {}
  // The document being walked is the one that gets changed. Here that is the schema itself, passed
  // by NormalizeDefinition in the operation's place.
  void EnterDocument(Document* operation, Document*) override { operation_ = operation; }

  // When true, an extension that finds no definition of its kind stays an extension instead of
  // being imported.
  bool keepExtensionOrphans = false;

 protected:
  // The kind is compared because nodes of several kinds can share a name, the extension among
  // them. The two callables supply the Document methods for the kind, which have a different name
  // for each. A name that the index does not hold is skipped altogether, without an import.
  template <class Extend, class Import>
  void Merge(std::string_view name, int32_t extension, Extend&& extend, Import&& import) {
    Document& doc = *operation_;
    auto [nodes, found] = doc.Index.NodesByNameBytes(name);
    if (!found || nodes.empty()) return;
    for (const Node& n : nodes) {
      if (n.Kind == kDefinitionKind) {
        extend(doc, n.Ref, extension);
        // Returning at once means that only the first matching definition is extended, and that
        // nodes is not read again after the document has changed.
        return;
      }
    }
    if (!keepExtensionOrphans) import(doc, extension);
  }

  astvisitor::Walker* walker_;
  Document* operation_ = nullptr;
};

// The pattern for the five classes after it: the callback reads the extension's name and hands
// Merge one lambda that folds the extension into a definition and one that imports it. The
// definition kind in the base must match the extension kind of the callback, since Merge passes
// the found ref to the kind's own Document method without a further check.
class ExtendObject final : public ExtendVisitor<ast::NodeKindObjectTypeDefinition>,
                           public astvisitor::EnterObjectTypeExtensionVisitor {
 public:
  using ExtendVisitor::ExtendVisitor;
  void EnterObjectTypeExtension(int ref) override {
    Merge(operation_->ObjectTypeExtensionNameBytes(ref), ref,
          [](Document& d, int32_t def, int32_t ext) { d.ExtendObjectTypeDefinitionByObjectTypeExtension(def, ext); },
          [](Document& d, int32_t ext) { d.ImportAndExtendObjectTypeDefinitionByObjectTypeExtension(ext); });
  }
};

// A type of the same name but another kind, such as an object type, is not extended by this rule.
class ExtendInputObject final : public ExtendVisitor<ast::NodeKindInputObjectTypeDefinition>,
                                public astvisitor::EnterInputObjectTypeExtensionVisitor {
 public:
  using ExtendVisitor::ExtendVisitor;
  void EnterInputObjectTypeExtension(int ref) override {
    Merge(operation_->InputObjectTypeExtensionNameBytes(ref), ref,
          [](Document& d, int32_t def, int32_t ext) {
            d.ExtendInputObjectTypeDefinitionByInputObjectTypeExtension(def, ext);
          },
          [](Document& d, int32_t ext) { d.ImportAndExtendInputObjectTypeDefinitionByInputObjectTypeExtension(ext); });
  }
};

// Extensions of enums follow the same path, with the enum's own extend and import methods.
class ExtendEnum final : public ExtendVisitor<ast::NodeKindEnumTypeDefinition>,
                         public astvisitor::EnterEnumTypeExtensionVisitor {
 public:
  using ExtendVisitor::ExtendVisitor;
  void EnterEnumTypeExtension(int ref) override {
    Merge(operation_->EnumTypeExtensionNameBytes(ref), ref,
          [](Document& d, int32_t def, int32_t ext) { d.ExtendEnumTypeDefinitionByEnumTypeExtension(def, ext); },
          [](Document& d, int32_t ext) { d.ImportAndExtendEnumTypeDefinitionByEnumTypeExtension(ext); });
  }
};

// Only interface definitions are extended here; object types that implement the interface are not
// touched by this rule.
class ExtendInterface final : public ExtendVisitor<ast::NodeKindInterfaceTypeDefinition>,
                              public astvisitor::EnterInterfaceTypeExtensionVisitor {
 public:
  using ExtendVisitor::ExtendVisitor;
  void EnterInterfaceTypeExtension(int ref) override {
    Merge(operation_->InterfaceTypeExtensionNameBytes(ref), ref,
          [](Document& d, int32_t def, int32_t ext) {
            d.ExtendInterfaceTypeDefinitionByInterfaceTypeExtension(def, ext);
          },
          [](Document& d, int32_t ext) { d.ImportAndExtendInterfaceTypeDefinitionByInterfaceTypeExtension(ext); });
  }
};

// Scalars have no fields to merge, yet they need a rule too, because a scalar extension can carry
// directives.
class ExtendScalar final : public ExtendVisitor<ast::NodeKindScalarTypeDefinition>,
                           public astvisitor::EnterScalarTypeExtensionVisitor {
 public:
  using ExtendVisitor::ExtendVisitor;
  void EnterScalarTypeExtension(int ref) override {
    Merge(operation_->ScalarTypeExtensionNameBytes(ref), ref,
          [](Document& d, int32_t def, int32_t ext) { d.ExtendScalarTypeDefinitionByScalarTypeExtension(def, ext); },
          [](Document& d, int32_t ext) { d.ImportAndExtendScalarTypeDefinitionByScalarTypeExtension(ext); });
  }
};

// A union extension can bring member types as well as directives; how they are joined is left to
// Document.
class ExtendUnion final : public ExtendVisitor<ast::NodeKindUnionTypeDefinition>,
                          public astvisitor::EnterUnionTypeExtensionVisitor {
 public:
  using ExtendVisitor::ExtendVisitor;
  void EnterUnionTypeExtension(int ref) override {
    Merge(operation_->UnionTypeExtensionNameBytes(ref), ref,
          [](Document& d, int32_t def, int32_t ext) { d.ExtendUnionTypeDefinitionByUnionTypeExtension(def, ext); },
          [](Document& d, int32_t ext) { d.ImportAndExtendUnionTypeDefinitionByUnionTypeExtension(ext); });
  }
};

// Done on leaving the document, because the extension callbacks still need each extension's ref
// and name during the walk.
class RemoveMergedTypeExtensions final : public Rule, public astvisitor::LeaveDocumentVisitor {
 public:
  void LeaveDocument(Document* operation, Document*) override { operation->RemoveMergedTypeExtensions(); }
};

// Works on leaving the document, when the extensions have been entered. A Query type that exists
// only as an extension can therefore count as a root type, having been imported as a definition by
// then.
class ImplicitSchemaDefinition final : public Rule, public astvisitor::LeaveDocumentVisitor {
 public:
  void LeaveDocument(Document* operation, Document*) override {
    Document& doc = *operation;
    // Each name is either the conventional one or empty if the schema has no object type of that
    // name. With only Query defined, mutation and subscription are empty.
    const std::string_view query = ObjectName(doc, ast::DefaultQueryTypeName);
    const std::string_view mutation = ObjectName(doc, ast::DefaultMutationTypeName);
    const std::string_view subscription = ObjectName(doc, ast::DefaultSubscriptionTypeName);
    const int32_t schema = doc.SchemaDefinitionRef();
    // A schema definition that names at least one root operation is left as written: schema {
    // query: Query } gains no mutation, even if a type Mutation exists. Only a missing definition,
    // or one without any root operation, is filled in.
    if (schema == -1) {
      doc.ImportSchemaDefinition(query, mutation, subscription);
    } else if (doc.SchemaDefinitions[schema].RootOperationTypeDefinitions.Refs.empty()) {
      doc.ReplaceRootOperationTypesOfSchemaDefinition(schema, query, mutation, subscription);
    }
  }

 private:
  // The name when an object type definition is filed under it; else empty.
  static std::string_view ObjectName(const Document& doc, std::string_view name) {
    auto [nodes, found] = doc.Index.NodesByNameBytes(name);
    if (!found) return {};
    for (const Node& n : nodes) {
      if (n.Kind == ast::NodeKindObjectTypeDefinition) return name;
    }
    return {};
  }
};

// Builds the rule, registers it through each of the given walker methods and then hands it to the
// rule list. The walker keeps only the raw pointer, which stays valid when the unique_ptr is
// moved.
template <class V, class... Registrations>
void Add(astvisitor::Walker* walker, RuleList& rules, Registrations... registrations) {
  auto v = std::make_unique<V>(walker);
  (void)std::initializer_list<int>{((walker->*registrations)(v.get()), 0)...};
  rules.push_back(std::move(v));
}

}  // namespace

// Each extension rule is registered for the document as well as for its own kind; without the
// first, operation_ would still be null when the extension callback dereferences it.
void setupDefinitionRules(astvisitor::Walker* w, RuleList& rules) {
  using W = astvisitor::Walker;
  Add<ExtendObject>(w, rules, &W::RegisterEnterDocumentVisitor, &W::RegisterEnterObjectTypeExtensionVisitor);
  Add<ExtendInputObject>(w, rules, &W::RegisterEnterDocumentVisitor, &W::RegisterEnterInputObjectTypeExtensionVisitor);
  Add<ExtendEnum>(w, rules, &W::RegisterEnterDocumentVisitor, &W::RegisterEnterEnumTypeExtensionVisitor);
  Add<ExtendInterface>(w, rules, &W::RegisterEnterDocumentVisitor, &W::RegisterEnterInterfaceTypeExtensionVisitor);
  Add<ExtendScalar>(w, rules, &W::RegisterEnterDocumentVisitor, &W::RegisterEnterScalarTypeExtensionVisitor);
  Add<ExtendUnion>(w, rules, &W::RegisterEnterDocumentVisitor, &W::RegisterEnterUnionTypeExtensionVisitor);
  // This rule and the next are built by hand because Add passes the walker to the constructor, and
  // neither of them takes one.
  auto remove = std::make_unique<RemoveMergedTypeExtensions>();
  w->RegisterLeaveDocumentVisitor(remove.get());
  rules.push_back(std::move(remove));
  auto implicit = std::make_unique<ImplicitSchemaDefinition>();
  w->RegisterLeaveDocumentVisitor(implicit.get());
  rules.push_back(std::move(implicit));
}

}  // namespace internal

// The rules are registered once and serve every later call, as each walk hands them its document
// anew. rules_ owns the visitors that the walker points to.
DefinitionNormalizer::DefinitionNormalizer() : walker_(std::make_unique<astvisitor::Walker>(48)) {
  internal::setupDefinitionRules(walker_.get(), rules_);
}

DefinitionNormalizer::~DefinitionNormalizer() = default;

// Changes the definition in place. An exception becomes an internal error in the report, and
// changes made before it remain, so the document should not be used after a reported error. With a
// null report the exception is swallowed silently.
void DefinitionNormalizer::NormalizeDefinition(Document* definition, operationreport::Report* report) {
  try {
    // No second document is passed, which suits these rules, as none of them reads that parameter.
    walker_->Walk(definition, nullptr, report);
  } catch (const std::exception& e) {
    // Text past the document model's 32-bit offsets, or no memory.
    if (report != nullptr) report->AddInternalError(libs::pkgerrors::Errorf("normalize definition: {}", e.what()));
  }
}

std::unique_ptr<DefinitionNormalizer> NewDefinitionNormalizer() { return std::make_unique<DefinitionNormalizer>(); }

}  // namespace quorb::pkg::astnormalization
