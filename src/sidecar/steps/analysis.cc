#include "sidecar/steps/analysis.h"

#include <cctype>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "gql/query/query_analyzer/query_analyzer.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/log/log.h"
#include "pkg/operationreport/report.h"
#include "sidecar/engine.h"
#include "sidecar/steps/text.h"

namespace quorb::sidecar::steps {

namespace {

// The room a thread keeps for the next request's shape.
constexpr size_t kKeptShapeBytes = 64 * 1024;
// The longest print whose measures are kept by its shape alone (its text
// new): larger documents' measures are seldom worth their room.
constexpr size_t kShapeKeptPrintBytes = 32 * 1024;

// The thread's shapes of a request's document, their storage kept for the
// next request's: by ShapeOf, and without the aliases' names. `shape` is
// written only here; `shape_writes` counts its writes, so that a view of
// it handed on within the request (AnalysisShape) is known to stand.
thread_local std::string shape;                  // scratch
thread_local std::string shape_without_aliases;  // scratch
thread_local uint64_t shape_writes = 0;

// The aliases a print holds, as its plan places them.
struct PrintedAliases {
  std::string_view print;
  std::span<const pkg::astnormalization::ExtractionPlan::Alias> aliases;

  static std::string_view At(const void* context, size_t i) {
    const auto& self = *static_cast<const PrintedAliases*>(context);
    const auto& alias = self.aliases[i];
    return self.print.substr(alias.begin, alias.end - alias.begin);
  }
};

// `s` in upper case into `out`, whose storage is reused.
void UpperInto(std::string& out, std::string_view s) {
  out.assign(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace

bool AnalyzeRequest(Sidecar& engine, RequestData& rd, const gql::gqltypes::Request& request,
                    const cache::ParsedQuery* parsed) {
  std::shared_ptr<const cache::Analysis> kept;
  return AnalyzeRequest(engine, rd, request, parsed, kept);
}

bool AnalyzeRequest(Sidecar& engine, RequestData& rd, const gql::gqltypes::Request& request,
                    const cache::ParsedQuery* parsed, std::shared_ptr<const cache::Analysis>& kept, bool keep,
                    std::string_view* shape_of_print) {
  const ServiceInfo& info = *rd.info;
  if (shape_of_print != nullptr) *shape_of_print = {};
  // Measured in place; a record keeps no analysis that failed or raised.
  // An analysis only this record holds leaves the positions' types, which
  // only the response's counting reads, to be made when first read: on the
  // post-processing worker, off the host thread.
  // With `positions`, what the positions' map is made from apart from the
  // aliases is recorded there; `recorded` says whether it was.
  bool recorded = false;
  const auto measure = [&](bool defer_path_types,
                           gql::query::query_analyzer::PositionsWithoutAliases* positions = nullptr) -> bool {
    pkg::operationreport::Report report;
    try {
      if (positions != nullptr) {
        recorded = gql::query::query_analyzer::AnalyzeRequest(request.OperationName, *rd.queryDoc, *info.Schema->Doc,
                                                              info.Info.get(), &report, rd.analysis.emplace(),
                                                              *positions);
      } else {
        gql::query::query_analyzer::AnalyzeRequest(request.OperationName, *rd.queryDoc, *info.Schema->Doc,
                                                   info.Info.get(), &report, rd.analysis.emplace(), defer_path_types);
      }
    } catch (...) {
      rd.analysis.reset();
      throw;
    }
    if (!report.HasErrors()) return true;
    rd.analysis.reset();
    libs::log::Error(libs::log::kLimited)
        .Str("trace_id", rd.ShortTraceID())
        .Str("error", report.Error())
        .Msg("processRequest : request analysis");
    rd.RecordException("REQUEST_ANALYZE_ERROR", report.AsError(), false);
    return false;
  };
  // The document is the product's, unedited: its measures may be kept,
  // under its shape where the parse's print has its plan.
  cache::QueryCache& cache = engine.Cache();
  const bool shaped = parsed != nullptr && parsed->printed && parsed->plan;
  // A new text is looked up by its shape where measures of its size are
  // kept by their shape.
  const bool by_shape = shaped && parsed->printed->size() <= kShapeKeptPrintBytes;
  // Keeps this request's measures under `key` for the requests of
  // `probe`: in storage of their own size, not the pool's (grown by the
  // largest text measured on this thread), and weighed as the requests
  // that share them leave them: what they make of them lazily (the maps'
  // key order, the response side's count table) is made now.
  const auto keep_measures =
      [&](const cache::Key& key, const cache::Analysis::Probe& probe,
          std::shared_ptr<const gql::query::query_analyzer::PositionsWithoutAliases> positions) {
        rd.analysis.Fit();
        const gql::query::query_analyzer::RequestVisitorOutput& out = *rd.analysis;
        (void)out.TypeCounts.begin();
        (void)out.PathCounts.begin();
        (void)out.Tags.begin();
        (void)out.PathTypes().begin();
        (void)out.CountPlan.For(out.PathTypes());
        auto made = std::make_shared<cache::Analysis>();
        made->document = probe.document;
        made->shape = probe.shape;
        made->operation_name = request.OperationName;
        made->snapshot = probe.snapshot;
        made->without_aliases = probe.without_aliases;
        made->output = rd.analysis.Share();
        made->positions = std::move(positions);
        const cache::Analysis::Probe made_probe{made->document, made->shape, made->operation_name, made->snapshot,
                                                made->without_aliases};
        return cache.Insert(key, made_probe, std::shared_ptr<const cache::Analysis>(std::move(made)));
      };
  // A new text whose shape is not kept: the measures kept for its shape
  // without the aliases' names, with its own map of positions; kept from
  // the second text of that shape on.
  const auto by_aliases = [&]() -> bool {
    // Without aliases this key tells apart the same texts as the shape's
    // own, whose measures are kept from the shape's second text on:
    // nothing to gain from looking it up.
    if (parsed->plan->aliases.empty()) return measure(true);
    if (!cache::Analysis::ShapeWithoutAliases(*parsed->printed, *parsed->plan, shape_without_aliases)) {
      return measure(true);
    }
    const cache::Analysis::Probe probe{0, shape_without_aliases, request.OperationName, info.Generation.Value(),
                                       true};
    const cache::Key key = cache::Analysis::KeyOf(probe);
    if (const std::shared_ptr<const cache::Analysis> base = cache.Find<cache::Analysis>(key, probe)) {
      // The kept measures are shared and read-only: the request's output
      // reads their maps, holding them, instead of copying them. The
      // positions are keyed by the aliases the print holds, in its order,
      // which is the document's: its shape without them is the one measured.
      const PrintedAliases printed{*parsed->printed, parsed->plan->aliases};
      const gql::query::query_analyzer::DocumentAliases aliases{printed.aliases.size(), &PrintedAliases::At,
                                                                &printed};
      if (gql::query::query_analyzer::AnalyzeAliasesOf(*base->output, *base->positions, request.OperationName,
                                                       *rd.queryDoc, *info.Schema->Doc, rd.analysis.emplace(),
                                                       base, &aliases)) {
        return true;
      }
      return measure(true);
    }
    if (!cache.SeenBefore(key)) return measure(true);
    auto positions = std::make_shared<gql::query::query_analyzer::PositionsWithoutAliases>();
    if (!measure(true, positions.get())) return false;
    if (!recorded || !rd.analysis->Reusable()) return true;
    (void)keep_measures(key, probe, std::move(positions));
    return true;
  };
  if (parsed != nullptr && rd.queryDoc.get() == parsed->document.get() && cache.Enabled() && (keep || by_shape)) {
    bool failed = false;
    if (kept != nullptr) {
      cache.CountHits({cache::Kind::kAnalysis});
    } else {
      cache::Analysis::Probe probe{parsed->id, {}, request.OperationName, info.Generation.Value()};
      if (shaped) {
        cache::Analysis::ShapeOf(*parsed->printed, *parsed->plan, shape);
        ++shape_writes;
        if (shape_of_print != nullptr) *shape_of_print = shape;
        probe.document = 0;
        probe.shape = shape;
      }
      const cache::Key key = cache::Analysis::KeyOf(probe);
      kept = cache.Find<cache::Analysis>(key, probe);
      // Kept from the text's second request on, or from the second text
      // of its shape on (a shape sent once costs what it would without a
      // cache), where measures of the shape's size are worth keeping.
      if (kept == nullptr && (keep || cache.SeenBefore(key))) {
        if (!measure(false)) {
          failed = true;
        } else if (rd.analysis->Reusable()) {
          kept = keep_measures(key, probe, nullptr);
        }
      } else if (kept == nullptr && !(by_shape ? by_aliases() : measure(true))) {
        failed = true;
      }
    }
    if (failed) return false;
    if (shape.capacity() > kKeptShapeBytes) {
      std::string().swap(shape);
      ++shape_writes;
      if (shape_of_print != nullptr) *shape_of_print = {};
    }
    if (shape_without_aliases.capacity() > kKeptShapeBytes) std::string().swap(shape_without_aliases);
    // Another thread's measures may have been kept first: the same.
    if (kept != nullptr && (!rd.analysis || &*rd.analysis != &*kept->output)) rd.analysis = kept->output.Share();
    // Measures this request alone holds are not the text's to keep.
    if (!keep) kept.reset();
  } else {
    kept.reset();
    if (!measure(true)) return false;
  }
  const auto& a = *rd.analysis;
  if (!a.OperationName.empty()) rd.QueryData.OperationName = a.OperationName;
  UpperInto(rd.QueryData.OperationType, a.OperationType);
  rd.QueryData.Depth = a.Depth;
  rd.QueryData.Height = a.Height;
  rd.QueryData.Directives = a.DirectiveCount;
  rd.QueryData.Tags.clear();
  for (const auto& [tag, _] : a.Tags) rd.QueryData.Tags.emplace_back(tag);
  return true;
}

std::string_view AnalysisShape(const RequestContext& c) {
  if (c.analysis_shape.empty() || c.analysis_shape_of != c.parsed.get() || c.analysis_shape_writes != shape_writes) {
    return {};
  }
  return c.analysis_shape;
}

Next Analysis(RequestContext& c) {
  std::shared_ptr<const cache::Analysis> kept = c.plan != nullptr ? Borrow(c.plan->analysis) : nullptr;
  const bool analysed = AnalyzeRequest(c.engine, c.rd, c.request, c.parsed.get(), kept, c.keep, &c.analysis_shape);
  c.analysis_shape_of = c.parsed.get();
  c.analysis_shape_writes = shape_writes;
  if (!analysed) return Next::kStop;
  // A kept parse is worth a plan: the next request of the text finds its
  // products with one lookup.
  cache::QueryCache& cache = c.engine.Cache();
  if (c.plan == nullptr && c.keep && cache.Enabled() && c.parsed != nullptr && c.parsed.use_count() > 1 &&
      cache.Admits(cache::TextPlan::WeightOf(*c.text, *c.parsed, kept.get(), nullptr,
                                             c.request.OperationName.size()))) {
    auto made = std::make_shared<cache::TextPlan>();
    const cache::TextPlan::Probe probe =
        TextPlanProbe(c, c.text_key ? *c.text_key : cache::TextFacts::KeyOf({c.text->text}));
    const cache::Key key = cache::TextPlan::KeyOf(probe);
    made->key = key;
    made->text = c.text;
    made->parsed = c.parsed;
    made->operation_name = c.request.OperationName;
    made->snapshot = probe.snapshot;
    made->analysis = std::move(kept);
    c.plan = cache.Insert(key, probe, std::shared_ptr<const cache::TextPlan>(std::move(made)));
  }
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
