#include "tikmer/tikmer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iostream>
#include <optional>
#include <utility>

#include "libs/base/json_text.h"

namespace quorb::tikmer {
namespace {

// The labels the library's timers write. A step with one of them keeps
// only its place in this table; any other label is kept as text.
constexpr std::string_view kKnownLabels[] = {
    "get profile and user id",
    "check if introspection",
    "parse request",
    "analyze request",
    "check access",
    "check rate limit credits",
    "validation",
    "check operation name",
    "check request size",
    "check max depth",
    "check max height",
    "check max directives",
    "check max root queries",
    "check max root mutations",
    "check required fields presence",
    "update request body",
    "process analytics request",
    "response attach errors",
    "response reduct extensions",
    "get response body",
    "check max response size",
    "check pii",
    "update ratelimit",
    "process analytics response",
    "async - get user id",
    "async - sanitize query",
    "async - check if introspection",
    "async - parse request",
    "async - extract variables",
    "async - analyze request",
    "async - analyze response",
    "async - update ratelimit",
};
constexpr int16_t kUnknownLabel = -1;

// The known labels by a hash of their length and last two bytes, with
// linear probing: a step finds its label with one comparison instead of
// one per table entry.
constexpr size_t kLabelSlots = 128;
static_assert(std::size(kKnownLabels) < kLabelSlots / 2);

constexpr size_t LabelSlot(std::string_view label) {
  // Only for labels of two bytes or more.
  const size_t n = label.size();
  return (n + 4 * static_cast<unsigned char>(label[n - 1]) + 4 * static_cast<unsigned char>(label[n - 2])) %
         kLabelSlots;
}

struct LabelIndex {
  std::array<int16_t, kLabelSlots> slots{};
  size_t longest_probe = 0;  // the most slots past its own that a label sits
};

constexpr LabelIndex MakeLabelIndex() {
  LabelIndex index;
  index.slots.fill(kUnknownLabel);
  for (size_t i = 0; i < std::size(kKnownLabels); ++i) {
    size_t slot = LabelSlot(kKnownLabels[i]);
    size_t probe = 0;
    while (index.slots[slot] != kUnknownLabel) {
      slot = (slot + 1) % kLabelSlots;
      ++probe;
    }
    index.slots[slot] = static_cast<int16_t>(i);
    index.longest_probe = std::max(index.longest_probe, probe);
  }
  return index;
}
constexpr LabelIndex kLabelIndex = MakeLabelIndex();

constexpr bool AllKnownLabelsAreLong() {
  for (std::string_view label : kKnownLabels) {
    if (label.size() < 2) return false;
  }
  return true;
}
static_assert(AllKnownLabelsAreLong());

// Equal texts. The engine's labels are most often the very bytes of the
// table (the linker keeps one copy of equal string literals): the same
// place needs no byte comparison.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.data() == b.data() || std::memcmp(a.data(), b.data(), a.size()) == 0;
}

int16_t KnownLabel(std::string_view label) {
  if (label.size() < 2) return kUnknownLabel;
  size_t slot = LabelSlot(label);
  for (size_t probe = 0; probe <= kLabelIndex.longest_probe; ++probe) {
    const int16_t known = kLabelIndex.slots[slot];
    if (known == kUnknownLabel) return kUnknownLabel;
    if (SameText(kKnownLabels[known], label)) return known;
    slot = (slot + 1) % kLabelSlots;
  }
  return kUnknownLabel;
}

// One step: 24 bytes, so that a request's timer (kept with its record until
// post-processing) stays small. A label that is not a known one is kept
// in the timer's list of other labels.
struct StepRecord {
  int16_t known = kUnknownLabel;  // place in kKnownLabels, or kUnknownLabel
  bool closed = false;            // false while the step is open
  uint32_t other = 0;             // index into the timer's other labels when not a known one
  TimePoint start;
  TimePoint end;                  // meaningful once closed

  int64_t Nanoseconds() const {
    if (!closed) return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  }
};
static_assert(sizeof(StepRecord) <= 24);

// Room for the steps of a request's timer without growing.
constexpr size_t kReservedSteps = 32;

// "%fms": milliseconds with six decimals.
void AppendMilliseconds(std::string& out, int64_t nanoseconds) {
  fmt::format_to(std::back_inserter(out), "{:.6f}ms", static_cast<double>(nanoseconds) / 1e6);
}

// One report line: the label left-aligned in `width` bytes (never cut),
// " : ", the duration, a line break.
void AppendLine(std::string& out, std::string_view label, size_t width, int64_t nanoseconds) {
  out.append(label);
  if (label.size() < width) out.append(width - label.size(), ' ');
  out.append(" : ");
  AppendMilliseconds(out, nanoseconds);
  out.push_back('\n');
}

}  // namespace

StepLabel::StepLabel(std::string_view text) {
  if (text.empty()) return;
  std::shared_ptr<char[]> owned = std::make_shared_for_overwrite<char[]>(text.size());
  std::copy(text.begin(), text.end(), owned.get());
  view_ = std::string_view(owned.get(), text.size());
  owned_ = std::move(owned);
}

StepMap::StepMap(std::initializer_list<std::pair<std::string_view, int64_t>> entries) {
  for (const auto& [label, value] : entries) try_emplace(label, value);
}

StepMap::StepMap(const StepMap& other)
    : tree_(other.tree_ ? std::make_unique<Tree>(*other.tree_) : nullptr) {
  if (other.one_) one_.emplace(*other.one_);
}

// Copying a label never throws, so the inline entry is copied.
StepMap::StepMap(StepMap&& other) noexcept : tree_(std::move(other.tree_)) {
  if (other.one_) one_.emplace(*other.one_);
  other.one_.reset();
}

StepMap& StepMap::operator=(const StepMap& other) {
  if (this == &other) return *this;
  std::unique_ptr<Tree> tree = other.tree_ ? std::make_unique<Tree>(*other.tree_) : nullptr;
  one_.reset();
  if (other.one_) one_.emplace(*other.one_);
  tree_ = std::move(tree);
  return *this;
}

StepMap& StepMap::operator=(StepMap&& other) noexcept {
  if (this == &other) return *this;
  one_.reset();
  if (other.one_) one_.emplace(*other.one_);
  other.one_.reset();
  tree_ = std::move(other.tree_);
  return *this;
}

StepMap::const_iterator StepMap::find(std::string_view label) const {
  if (one_) return one_->first.View() == label ? begin() : end();
  if (!tree_) return end();
  return const_iterator(nullptr, tree_->find(label));
}

const int64_t& StepMap::at(std::string_view label) const {
  const_iterator it = find(label);
  if (it == end()) throw std::out_of_range("tikmer: no step labelled " + std::string(label));
  return it->second;
}

StepMap::Tree& StepMap::MakeTree() {
  if (!tree_) tree_ = std::make_unique<Tree>();
  if (one_) {
    tree_->emplace(one_->first, one_->second);
    one_.reset();
  }
  return *tree_;
}

std::pair<StepMap::Tree::iterator, bool> StepMap::try_emplace(std::string_view label, int64_t value) {
  Tree& tree = MakeTree();
  if (auto it = tree.find(label); it != tree.end()) return {it, false};
  return tree.emplace(StepLabel(label), value);
}

bool operator==(const StepMap& a, const StepMap& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && x.second == y.second;
         });
}

namespace {

class StepTimer final : public Timer {
 public:
  // An empty `now` reads the steady clock.
  explicit StepTimer(Clock now) : now_(std::move(now)) { steps_.reserve(kReservedSteps); }

  std::unique_ptr<Timer> Copy() const override { return std::make_unique<StepTimer>(*this); }

  ResultMap GetResultMap() const override {
    ResultMap out;
    UpdateResultMap(out);
    return out;
  }

  void UpdateResultMap(ResultMap& out) const override {
    const size_t kept = std::min(out.size(), steps_.size());
    for (size_t i = 0; i < kept; ++i) {
      const int64_t ns = steps_[i].Nanoseconds();
      if (!out[i].SetIfOnly(Label(steps_[i]), ns)) out[i] = StepMap::One(RecordLabel(steps_[i]), ns);
    }
    out.resize(kept);
    AppendNew(out);
  }

  void AppendResultMap(ResultMap& out) const override {
    if (out.size() > steps_.size()) {
      UpdateResultMap(out);
      return;
    }
    AppendNew(out);
  }

  Results GetResults() const override {
    Results out;
    out.Steps.reserve(steps_.size());
    for (const StepRecord& s : steps_) out.Steps.push_back({std::string(Label(s)), s.Nanoseconds()});
    return out;
  }

  Error ShowResults() const override { return WriteResults(std::cout); }

  TimePoint Start() override {
    if (running_) throw Fault("tikmer already running");
    running_ = true;
    const TimePoint t = Now();
    steps_.push_back(StepRecord{.start = t, .end = {}});
    return t;
  }

  TimePoint Step(std::string_view label) override {
    if (!running_) throw Fault("tikmer not running");
    const TimePoint t = Now();
    StepRecord& open = steps_.back();
    open.known = KnownLabel(label);
    if (open.known == kUnknownLabel) KeepOther(open, label);
    open.end = t;
    open.closed = true;
    steps_.push_back(StepRecord{.start = t, .end = {}});
    return t;
  }

  TimePoint Stop() override {
    if (!running_) throw Fault("tikmer already stopped");
    running_ = false;
    const TimePoint opened = steps_.back().start;
    steps_.pop_back();
    return opened;
  }

  void Reset() override {
    running_ = false;
    steps_.clear();
    others_.clear();
    if (steps_.capacity() > kReservedSteps) {
      steps_ = {};
      steps_.reserve(kReservedSteps);
    }
    if (others_.capacity() > kReservedSteps) others_ = {};
  }

  Error WriteResults(std::ostream& out) const override {
    size_t width = 0;
    for (const StepRecord& s : steps_) width = std::max(width, Label(s).size());

    // The report is built whole and written with one write.
    std::string report;
    size_t longest = 0;
    int64_t total = 0;
    for (const StepRecord& s : steps_) {
      size_t before = report.size();
      int64_t ns = s.Nanoseconds();
      AppendLine(report, Label(s), width, ns);
      longest = std::max(longest, report.size() - before);
      total += ns;
    }
    report.append(longest, '-');
    report.push_back('\n');
    AppendLine(report, "total", width, total);

    out.write(report.data(), static_cast<std::streamsize>(report.size()));
    out.flush();
    if (!out) return libs::pkgerrors::New("tikmer: writing the report failed");
    return Error();
  }

 private:
  TimePoint Now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }

  // Keeps a label that is not a known one for `open` (out of the steps'
  // usual path).
  [[gnu::noinline]] void KeepOther(StepRecord& open, std::string_view label) {
    open.other = static_cast<uint32_t>(others_.size());
    others_.emplace_back(label);
  }

  // The maps of the steps past the first out.size() (at most as many as
  // there are steps).
  void AppendNew(ResultMap& out) const {
    // Room for a few more: a record's timer is stopped after the request
    // side and again after the response side, with a few more steps.
    constexpr size_t kMoreSteps = 8;
    if (out.capacity() < steps_.size()) out.reserve(steps_.size() + kMoreSteps);
    for (size_t i = out.size(); i < steps_.size(); ++i) {
      out.emplace_back(std::in_place, RecordLabel(steps_[i]), steps_[i].Nanoseconds());
    }
  }

  std::string_view Label(const StepRecord& s) const {
    if (s.known != kUnknownLabel) return kKnownLabels[s.known];
    return s.closed ? std::string_view(others_[s.other]) : std::string_view();  // an open step has no label yet
  }

  // The label as the record keeps it: the known labels viewed, others
  // copied.
  StepLabel RecordLabel(const StepRecord& s) const {
    if (s.known != kUnknownLabel) return StepLabel::Static(kKnownLabels[s.known]);
    return StepLabel(Label(s));
  }

  std::vector<StepRecord> steps_;
  std::vector<std::string> others_;  // labels of closed steps that are not known ones
  Clock now_;  // empty for the steady clock
  bool running_ = false;
};

}  // namespace

void Results::MarshalGQL(std::ostream& out) const {
  std::string json = "{\"steps\":[";
  for (size_t i = 0; i < Steps.size(); ++i) {
    if (i > 0) json.push_back(',');
    json.append("{\"label\":");
    libs::base::AppendJsonString(json, Steps[i].Label);
    fmt::format_to(std::back_inserter(json), ",\"duration\":{}}}", Steps[i].Duration);
  }
  json.append("]}\n");
  out.write(json.data(), static_cast<std::streamsize>(json.size()));
  if (!out) throw Fault("tikmer: writing results failed");
}

Error Results::UnmarshalGQL(const libs::base::JsonValue& value) {
  using libs::pkgerrors::Errorf;
  using libs::pkgerrors::New;
  if (!value.IsObject()) return New("tikmer: results must be an object");
  const libs::base::JsonValue* steps = value.Find("steps");
  if (steps == nullptr || steps->IsNull()) return Error();
  if (!steps->IsArray()) return New("tikmer: \"steps\" must be a list");

  std::vector<tikmer::Step> read;
  read.reserve(steps->AsArray().size());
  size_t i = 0;
  for (const libs::base::JsonValue& item : steps->AsArray()) {
    if (!item.IsObject()) return Errorf("tikmer: step {} must be an object", i);
    const libs::base::JsonValue* label = item.Find("label");
    if (label == nullptr || !label->IsString()) return Errorf("tikmer: step {}: \"label\" must be a text", i);
    const libs::base::JsonValue* duration = item.Find("duration");
    std::optional<int64_t> ns;
    if (duration != nullptr && duration->IsNumber()) {
      ns = duration->AsInt64();
      // A whole number written with a fraction or exponent ("1.5e6").
      double d = duration->AsNumber();
      if (!ns && std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63) ns = static_cast<int64_t>(d);
    }
    if (!ns) return Errorf("tikmer: step {}: \"duration\" must be a whole number of nanoseconds", i);
    read.push_back({label->AsString(), *ns});
    ++i;
  }
  Steps.insert(Steps.end(), read.begin(), read.end());
  return Error();
}

std::unique_ptr<Timer> New() { return std::make_unique<StepTimer>(Clock()); }

std::span<const std::string_view> KnownLabels() { return kKnownLabels; }

std::unique_ptr<Timer> New(Clock now) { return std::make_unique<StepTimer>(std::move(now)); }

}  // namespace quorb::tikmer
