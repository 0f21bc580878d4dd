#include "sidecar/steps/access_filter.h"

#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gql/access/access_filter/access_filter.h"
#include "gql/access/access_parser/access_parser.h"
#include "gql/access/query_hash/query_hash.h"
#include "libs/log/log.h"
#include "pkg/astprinter/printer.h"
#include "sidecar/bindings/bindings.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"
#include "sidecar/steps/query_input.h"
#include "sidecar/steps/role_plan.h"
#include "sidecar/steps/shape_checks.h"

namespace quorb::sidecar {

using gql::access::access_ast::AccessDocument;

const AccessDocument* CallerAccessRules(std::span<const AccessDocument* const> docs,
                                        gql::access::access_ast::AccessDocumentPtr& merged) {
  if (docs.size() == 1) return docs.front();
  merged = gql::access::access_parser::MergeAccessDocuments(docs);
  return merged.get();
}

namespace steps {

namespace {

// The allow-list hash of the request's text: the one its plan holds, or
// else the one kept in the cache (when `keep`), which then joins the plan.
std::shared_ptr<const cache::AllowListHash> AllowListHashOf(RequestContext& state,
                                                            const cache::TextFacts& text, bool keep) {
  cache::QueryCache& cache = state.engine.Cache();
  if (state.plan != nullptr && state.plan->allow_hash != nullptr) {
    cache.CountHits({cache::Kind::kAllowHash});
    return state.plan->allow_hash;
  }
  std::shared_ptr<const cache::AllowListHash> hashed =
      cache::FindOrMake<cache::AllowListHash>(cache, keep, {text.id}, [&] {
        auto made = std::make_shared<cache::AllowListHash>();
        made->text = text.id;
        if (state.lexed_allow_hash) {
          // The parse's tokens gave the hash: the text is well formed
          // without a fragment.
          made->hash = *std::move(state.lexed_allow_hash);
          state.lexed_allow_hash.reset();
          return std::shared_ptr<const cache::AllowListHash>(std::move(made));
        }
        made->fragments = gql::access::query_hash::OperationsUseFragments(text.text);
        made->hash = made->fragments ? std::string() : gql::access::query_hash::HashQueryString(text.text);
        if (!made->hash) {
          const std::string error = made->hash.error().Text();
          made->failure = std::make_unique<const cache::AllowListHash::Failure>(cache::AllowListHash::Failure{
              libs::log::PreparedText(text.text), libs::log::PreparedText(error),
              2 * (text.text.size() + error.size())});  // quoted and bare forms
        }
        return std::shared_ptr<const cache::AllowListHash>(std::move(made));
      });
  const cache::TextPlan* plan = state.plan.get();
  if (plan != nullptr && keep && hashed.use_count() > 1 &&
      cache.Admits(cache::TextPlan::WeightOf(*plan->text, *plan->parsed, plan->analysis.get(), hashed.get(),
                                             plan->operation_name.size()))) {
    auto fuller = std::make_shared<cache::TextPlan>(*state.plan);
    fuller->allow_hash = hashed;
    const cache::TextPlan::Probe probe{
        {}, text.text, fuller->operation_name, fuller->parsed->schema, fuller->snapshot};
    const cache::Key key = fuller->key;
    // The fuller plan holds the very products the request borrowed.
    state.plan = cache.Replace(key, probe, std::shared_ptr<const cache::TextPlan>(std::move(fuller)));
  }
  return hashed;
}

// Whether the caller's first role's allow-list (`allowed`) holds the text's
// hash; a text without one is logged. `keep`: the text's hash is looked up
// and kept in the cache.
bool QueryAllowed(RequestContext& state, const cache::TextFacts& text, bool keep,
                  const contracts::TextMap<std::string>& allowed) {
  RequestData& rd = state.rd;
  if (allowed.empty()) return false;
  const std::shared_ptr<const cache::AllowListHash> hashed = AllowListHashOf(state, text, keep);
  if (hashed->fragments) {
    // Read again only for the line that says why it is not listed.
    auto e = libs::log::Error(libs::log::kLimited);
    if (!e.Enabled()) return false;
    const Expected<std::string> hash = gql::access::query_hash::HashQueryString(text.text);
    if (hash) return allowed.find(*hash) != allowed.end();  // never: a fragment leaves no hash
    e.Str("trace_id", rd.ShortTraceID()).Err(hash.error()).Str("query", text.text).Msg("HashQueryString");
    return false;
  }
  if (!hashed->hash) {
    const cache::AllowListHash::Failure& failure = *hashed->failure;
    libs::log::Error(libs::log::kLimited)
        .Str("trace_id", rd.ShortTraceID())
        .Err(hashed->hash.error(), failure.error)
        .Str("query", failure.logged)
        .Msg("HashQueryString");
    return false;
  }
  return allowed.find(*hashed->hash) != allowed.end();
}

// Deletes the members `names` from `variables` when they are an object, as
// the filter does for the variable definitions it removes; their storage
// goes back to the thread.
void RemoveVariables(std::span<const std::string> names, std::optional<libs::base::JsonValue>& variables) {
  if (names.empty() || !variables || !variables->IsObject()) return;
  libs::base::JsonValue::Object& members = variables->MutableObject();
  for (const std::string& name : names) {
    auto it = members.find(name);
    if (it != members.end()) bindings::KeepVariables(members.extract(it));
  }
}

}  // namespace

bool AllowListAsked(const RequestData& rd) {
  const ServiceInfo& info = *rd.info;
  return info.Info && info.Info->Access && !rd.accessRoles.empty() &&
         !rd.accessRoles.front()->AllowedOperations.empty();
}

namespace {

// The allow-list, then the filter; true when the request ends.
bool CheckAccess(RequestContext& state) {
  RequestData& rd = state.rd;
  gql::gqltypes::Request& request = state.request;
  cache::QueryCache& cache = state.engine.Cache();
  const ServiceInfo& info = *rd.info;
  if (!info.Info || !info.Info->Access) return false;
  bool allow_list_set = false;
  if (!rd.accessRoles.empty()) {
    const auto& allowed = rd.accessRoles.front()->AllowedOperations;
    if (QueryAllowed(state, *state.text, state.keep, allowed)) return false;
    allow_list_set = !allowed.empty();
  }
  // Most callers have one or two roles: no allocation for the list then.
  const AccessDocument* inline_docs[4];
  std::vector<const AccessDocument*> more_docs;
  size_t count = 0;
  for (const contracts::AccessRoleInfo* role : rd.accessRoles) {
    if (role->FullAccess) return false;
    if (!role->AccessDoc) continue;
    if (count < std::size(inline_docs)) {
      inline_docs[count] = role->AccessDoc.get();
    } else {
      if (more_docs.empty()) more_docs.assign(inline_docs, inline_docs + count);
      more_docs.push_back(role->AccessDoc.get());
    }
    ++count;
  }
  std::span<const AccessDocument* const> docs =
      more_docs.empty() ? std::span<const AccessDocument* const>(inline_docs, count) : more_docs;
  gql::access::access_ast::AccessDocumentPtr merged;
  const AccessDocument* rules = CallerAccessRules(docs, merged);
  if (rules == nullptr) {
    if (!allow_list_set) return false;
    rd.RecordGQLError(BlockingInvalidAccessError());
    return true;
  }

  state.access_filtering = true;
  // The rules are those of the caller's role names under the snapshot. The
  // filter's debug lines are kept with its outcome and written again.
  const bool keep = cache.Enabled() && rd.queryDocSource != 0;
  const cache::AccessOutcome::Probe probe{{rd.queryDocSource, info.Generation.Value(), rd.accessRoleNames},
                                          &request.Variables};
  std::shared_ptr<const cache::AccessOutcome> access;
  if (keep && state.role_plan != nullptr && state.role_plan->access != nullptr &&
      state.role_plan->access->Matches(probe)) {
    cache.CountHits({cache::Kind::kAccess});
    access = Borrow(state.role_plan->access);
  }
  cache::Key key;
  if (keep && access == nullptr) {
    key = cache::AccessOutcome::KeyOf(probe);
    access = cache.Find<cache::AccessOutcome>(key, probe);
  }
  if (access != nullptr) {
    access->debug.Replay();
    for (const auto& missing : access->missing_input_types) gql::access::access_filter::LogMissingInputType(missing);
    // An outcome of the values holds variables only where the filter
    // changed them; any other deletes the same names from any variables.
    if (access->after) {
      if (request.Variables) bindings::KeepVariables(*request.Variables);
      request.Variables = bindings::CopyVariables(*access->after);
    } else if (!access->read_variables) {
      RemoveVariables(access->removed_variables, request.Variables);
    }
  } else {
    // An outcome for this request alone, which nothing holds past the
    // request, lives in the request's context (RequestContext::own_access).
    std::shared_ptr<cache::AccessOutcome> made_kept = keep ? std::make_shared<cache::AccessOutcome>() : nullptr;
    cache::AccessOutcome* const made = keep ? made_kept.get() : &state.own_access.emplace();
    // The variables as they came, for the key of an outcome of their values
    // (the filter reads values only under input blocks): the filter edits a
    // copy made in the thread's storage, which takes the variables back
    // when the outcome is not kept.
    std::optional<libs::base::JsonValue> came;
    if (keep && request.Variables && gql::access::access_filter::MayReadVariableValues(rules)) {
      came = std::move(request.Variables);
      request.Variables = bindings::CopyVariables(*came);
    }
    libs::base::JsonValue* variables = request.Variables ? &*request.Variables : nullptr;
    // The parse's print: the filtered document's too when the filter edits
    // nothing.
    const std::string* unfiltered_print = nullptr;
    std::optional<std::string> own_print;
    cache::Key unfiltered_key;  // PrintKey of the parse's print, made with it
    if (state.parsed != nullptr && rd.queryDoc.get() == state.parsed->document.get() && state.parsed->printed) {
      unfiltered_print = &*state.parsed->printed;
      unfiltered_key = state.parsed->print_key;
    }
    // A parse that no later request shares (the cache did not keep it) is
    // filtered where it is, once nothing reads it as parsed: the query
    // input is made now, from the variables as the filter will leave them.
    // (A parse borrowed from the text's plan is the plan's: its count is 0.)
    if (state.parsed.use_count() == 1 && rd.queryDoc.get() == state.parsed->document.get() &&
        !gql::access::access_filter::MayEditVariables(rules, *rd.queryDoc, variables)) {
      QueryInput(state);
      // The product was made for this request alone (the cache did not keep
      // it, and it is let go of here): its print is taken, not copied.
      if (unfiltered_print != nullptr) {
        unfiltered_print = &own_print.emplace(std::move(const_cast<std::string&>(*unfiltered_print)));
      }
      state.parsed.reset();
    }
    // The filter reads the document where it is and asks for one to edit
    // only when it removes something: most requests pass whole, and a
    // shared parse is then not copied. A copy is read on from where the
    // filter stood in the shared document, which is held until the call
    // ends. A document no other holder holds is edited where it is.
    gql::query::query_parser::SharedDocument held;
    // The function holds one pointer, in its own room: nothing allocated.
    struct Editing {
      RequestData& rd;
      RequestContext& state;
      gql::query::query_parser::SharedDocument& held;
    } editing{rd, state, held};
    const std::function<pkg::ast::Document&()> edit = [e = &editing]() -> pkg::ast::Document& {
      if (e->rd.queryDoc.IsShared() && e->rd.queryDoc.Share().use_count() > 1) e->held = e->rd.queryDoc.Share();
      return e->rd.queryDoc.Edit(e->state.engine.QueryParser());
    };
    // Every document of the request's input shape passes these rules whole
    // (they read no value, and the shape holds all they read): nothing to
    // walk.
    const bool whole = ShapeFiltersWhole(state, rules);
    gql::access::access_filter::FilterResult result = [&] {
      if (whole) return gql::access::access_filter::FilterResult{};
      const libs::log::RecordDebugEvents recording(made->debug);
      return gql::access::access_filter::FilterCopyOnEdit(rules, *rd.queryDoc, edit, variables);
    }();
    if (!whole) NoteShapeFilter(state, rules, result);
    for (auto& member : result.DroppedVariables) bindings::KeepVariables(std::move(member));
    for (const std::string& message : result.Messages) made->errors.push_back(InvalidInputAccessError(message));
    for (auto& [op, paths] : result.PrunedPaths) {
      if (!paths.empty()) ++made->operations_pruned;
      for (gql::gqltypes::Path& path : paths) made->errors.push_back(InvalidAccessError(std::move(path)));
    }
    made->messages = std::move(result.Messages);
    made->missing_input_types = std::move(result.MissingInputTypes);
    made->read_variables = keep && result.ReadVariables;
    made->removed_variables = std::move(result.RemovedVariables);
    // The document: the one kept for these rules (whatever the variables),
    // or this request's.
    const auto fill = [&](cache::FilteredDocument& doc) {
      doc.document = probe.filtering.document;
      doc.snapshot = probe.filtering.snapshot;
      // The roles only tell a kept document's requests apart.
      if (keep) doc.roles.assign(rd.accessRoleNames.begin(), rd.accessRoleNames.end());
      doc.filtered = rd.queryDoc.Share();
      if (!result.Edited && unfiltered_print != nullptr) {
        // The outgoing query of this request alone is the parse's print,
        // which the parse the request still holds keeps: not copied.
        if (!keep && !own_print && state.parsed != nullptr) return;
        // Taken where this request owns it: one conditional expression of
        // both would be a const string, copied whichever side it took.
        if (own_print) {
          doc.printed = std::move(*own_print);
        } else {
          doc.printed = *unfiltered_print;
        }
        doc.print_key = unfiltered_key;
      } else {
        auto [printed, err] = pkg::astprinter::PrintString(doc.filtered.get(), nullptr, {pkg::astprinter::WithSpace});
        if (!err) {
          doc.printed = std::move(printed);
          doc.print_key = cache::PrintKey(*doc.printed);
        }
      }
    };
    if (!keep && !result.Edited && unfiltered_print != nullptr && !own_print && state.parsed != nullptr) {
      // Nothing past the request reads this document, which holds no
      // print: it lives in the request's context too.
      fill(state.own_filtered.emplace());
      made->document = std::shared_ptr<const cache::FilteredDocument>(std::shared_ptr<const cache::FilteredDocument>(),
                                                                       &*state.own_filtered);
    } else {
      made->document = cache::FindOrMake<cache::FilteredDocument>(cache, keep, probe.filtering, [&] {
        auto doc = std::make_shared<cache::FilteredDocument>();
        fill(*doc);
        return std::shared_ptr<const cache::FilteredDocument>(std::move(doc));
      });
    }
    // An outcome of the variables is kept from their second request on.
    if (keep && (!made->read_variables ||
                 cache.SeenBefore(ValuesKey(cache::Kind::kAccess, key).Add({}, came ? &*came : nullptr).Done()))) {
      if (made->read_variables) {
        made->before = std::exchange(came, std::nullopt);
        if (!SameVariables(made->before, request.Variables)) made->after = request.Variables;
      }
      // Found again with the variables as they came.
      cache::AccessOutcome::Probe kept = probe;
      kept.variables = &made->before;
      access = cache.Insert(key, kept, std::shared_ptr<const cache::AccessOutcome>(std::move(made_kept)));
    } else if (made_kept != nullptr) {
      access = std::move(made_kept);
    } else {
      // No count: the context holds it for the request.
      access = std::shared_ptr<const cache::AccessOutcome>(std::shared_ptr<const cache::AccessOutcome>(), made);
    }
    if (came) bindings::KeepVariables(*came);
  }
  if (rd.queryDoc.get() != access->document->filtered.get()) rd.queryDoc = access->document->filtered;
  rd.queryDocSource = keep ? access->document->id : 0;
  state.access = access;
  if (auto e = libs::log::Debug(); e.Enabled()) {
    std::vector<std::string> pruned = access->messages;
    for (size_t i = access->messages.size(); i < access->errors.size(); ++i) {
      pruned.push_back(access->errors[i]->Path.String());
    }
    e.Str("trace_id", rd.ShortTraceID()).Strs("pruned", pruned).Int("pruned_count", access->operations_pruned).Msg(
        "checkAccess");
  }
  for (const gql::gqltypes::ConstErrorRef& err : access->errors) rd.RecordGQLError(err);
  return false;
}

}  // namespace

Next AccessFilter(RequestContext& c) {
  FindRolePlan(c);
  FindShapeChecks(c);
  return CheckAccess(c) ? Next::kStop : Next::kGo;
}

}  // namespace steps

}  // namespace quorb::sidecar
