// Step timer: measures how long the named steps of a task take.
//
// The request engine gives every request a timer for the request side and
// one for post-processing, and after each stage closes a step with the
// stage's name. The recorded steps go into the query-data record as a list
// of one-entry maps, label to nanoseconds (`GetResultMap`); they can also be
// printed as a small text report and served as a GraphQL scalar (`Results`).
//
//   auto t = tikmer::New();
//   t->Start();
//   ParseRequest();   t->Step("parse request");
//   AnalyzeRequest(); t->Step("analyze request");
//   t->Stop();        // the time since the last Step is not recorded
//
// Misuse (starting a running timer, stepping or stopping a stopped one)
// throws `Fault`.
//
// Thread safety: a timer is not synchronised; it belongs to the one thread
// working on the stage it measures. `Copy` gives an independent timer.
#ifndef QUORB_TIKMER_TIKMER_H_
#define QUORB_TIKMER_TIKMER_H_

#include <chrono>
#include <cstdint>
#include <compare>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/json_value.h"
#include "libs/pkgerrors/error.h"

namespace quorb::tikmer {

// Timers read a monotonic clock: step durations must not jump when the wall
// clock is set.
using TimePoint = std::chrono::steady_clock::time_point;

// The clock of a timer: returns the current time. Tests pass a fake one.
using Clock = std::function<TimePoint()>;

// A misuse of a timer. `what()` is one of "tikmer already running",
// "tikmer not running", "tikmer already stopped"; a failed `MarshalGQL`
// write also throws it.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One measured step.
struct Step {
  std::string Label;     // JSON key "label"
  int64_t Duration = 0;  // JSON key "duration"; nanoseconds

  friend bool operator==(const Step&, const Step&) = default;
};

// The steps of a timer, also usable as a GraphQL scalar.
struct Results {
  std::vector<Step> Steps;  // JSON key "steps"

  // Writes the results as JSON and a line break:
  //   {"steps":[{"label":"parse","duration":1500000}]}
  // (durations in nanoseconds; an empty list is written as []). Throws
  // Fault when the stream fails.
  void MarshalGQL(std::ostream& out) const;

  // Reads a decoded GraphQL input value of the form MarshalGQL writes and
  // appends its steps: an object whose "steps" is a list of objects, each
  // with "label" (a text) and "duration" (a whole number of nanoseconds).
  // An absent or null "steps" appends nothing. A value of another shape is
  // an error naming the first offending step, and appends nothing.
  Error UnmarshalGQL(const libs::base::JsonValue& value);

  friend bool operator==(const Results&, const Results&) = default;
};

// The label of a step in the record form of the results. Immutable text:
// either viewed, where the text lives as long as the program (the labels
// the library's timers write), or held in a shared buffer. Copies share the
// text and never allocate.
class StepLabel {
 public:
  StepLabel() = default;
  // Holds a copy of `text`.
  explicit StepLabel(std::string_view text);
  // Views `text`, which must live as long as the program (a string
  // literal).
  static StepLabel Static(std::string_view text) {
    StepLabel l;
    l.view_ = text;
    return l;
  }

  std::string_view View() const noexcept { return view_; }
  operator std::string_view() const noexcept { return view_; }  // NOLINT: reads as text where text is wanted
  // Whether the label holds a copy of its text (not a view).
  bool HoldsCopy() const noexcept { return owned_ != nullptr; }

  friend bool operator==(const StepLabel& a, const StepLabel& b) noexcept { return a.view_ == b.view_; }
  friend auto operator<=>(const StepLabel& a, const StepLabel& b) noexcept { return a.view_ <=> b.view_; }

 private:
  std::string_view view_;                // the text: static, or in owned_
  std::shared_ptr<const char[]> owned_;  // null for static text
};

// One map of the record form of the results: label to nanoseconds, entries
// in ascending byte order of their labels, labels unique. A timer writes
// one entry per map, held inline without allocating; maps with other
// shapes (read from files, made by tests) keep their entries in a tree.
//
// References and iterators to entries returned by the mutating calls
// (`try_emplace`, `operator[]`) stay valid while the map lives, also when
// it is moved. Thread safety: as a standard container.
class StepMap {
 public:
  using key_type = StepLabel;
  using mapped_type = int64_t;
  using value_type = std::pair<const StepLabel, int64_t>;
  using size_type = size_t;

 private:
  struct Less {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a < b; }
  };
  using Tree = std::map<StepLabel, int64_t, Less>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = StepMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return one_ != nullptr ? *one_ : *it_; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (one_ != nullptr) {
        one_ = nullptr;
      } else {
        ++it_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.one_ == b.one_ && a.it_ == b.it_;
    }

   private:
    friend class StepMap;
    const_iterator(const value_type* one, Tree::const_iterator it) : one_(one), it_(it) {}
    const value_type* one_ = nullptr;  // the inline entry, until passed
    Tree::const_iterator it_{};        // value-initialised when there is no tree
  };
  using iterator = const_iterator;

  StepMap() = default;
  // The entries given; a label given twice keeps its first value.
  StepMap(std::initializer_list<std::pair<std::string_view, int64_t>> entries);
  // The map {label: nanoseconds}, held inline.
  static StepMap One(StepLabel label, int64_t nanoseconds) { return StepMap(std::in_place, std::move(label), nanoseconds); }
  // The same, made in place (for emplace_back).
  StepMap(std::in_place_t, StepLabel label, int64_t nanoseconds) : one_(std::in_place, std::move(label), nanoseconds) {}

  StepMap(const StepMap& other);
  StepMap(StepMap&& other) noexcept;
  StepMap& operator=(const StepMap& other);
  StepMap& operator=(StepMap&& other) noexcept;
  ~StepMap() = default;

  size_type size() const noexcept { return one_ ? 1 : tree_ ? tree_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  const_iterator begin() const {
    if (one_) return {&*one_, {}};
    return tree_ ? const_iterator(nullptr, tree_->begin()) : const_iterator();
  }
  const_iterator end() const { return tree_ ? const_iterator(nullptr, tree_->end()) : const_iterator(); }

  const_iterator find(std::string_view label) const;
  bool contains(std::string_view label) const { return find(label) != end(); }
  // The value of `label`; throws std::out_of_range when absent.
  const int64_t& at(std::string_view label) const;

  // Adds {label: value} unless `label` is present; the entry of `label`,
  // and whether it was added.
  std::pair<Tree::iterator, bool> try_emplace(std::string_view label, int64_t value = 0);
  // The value of `label`, added as 0 when absent.
  int64_t& operator[](std::string_view label) { return try_emplace(label).first->second; }
  void clear() noexcept {
    one_.reset();
    tree_.reset();
  }
  // Whether destroying the map frees no memory: no tree, and no entry or
  // one whose label is a view (the maps a timer writes for known labels).
  bool FreesNothing() const noexcept { return !tree_ && !(one_ && one_->first.HoldsCopy()); }

  // When this map is {label: anything}, held inline, sets its value and
  // returns true; otherwise returns false and changes nothing.
  bool SetIfOnly(std::string_view label, int64_t value) {
    if (!one_) return false;
    // The label a timer writes again is most often the very same text.
    const std::string_view held = one_->first.View();
    if ((held.data() != label.data() || held.size() != label.size()) && held != label) return false;
    one_->second = value;
    return true;
  }

  friend bool operator==(const StepMap& a, const StepMap& b);

 private:
  // Moves the inline entry, if any, into the tree (made when absent).
  Tree& MakeTree();

  std::optional<value_type> one_;  // the one entry, when inline; then no tree
  std::unique_ptr<Tree> tree_;     // the entries otherwise; null for none
};

// The record form of the results: one single-entry map per step, in order,
// label to nanoseconds. Steps with the same label stay separate entries.
using ResultMap = std::vector<StepMap>;

class Timer {
 public:
  virtual ~Timer() = default;

  // A deep copy: the same steps, clock and running state.
  virtual std::unique_ptr<Timer> Copy() const = 0;

  // One map {label: nanoseconds} per recorded step, in order.
  virtual ResultMap GetResultMap() const = 0;

  // Makes `out` equal to GetResultMap(), keeping the entries of `out` that
  // already name the step's label in place (a record updated at each stop
  // builds only the maps of the steps that are new).
  virtual void UpdateResultMap(ResultMap& out) const = 0;

  // Appends to `out` the maps of the steps past its first out.size(), for
  // an `out` whose maps are those of the timer's first steps as built
  // while it was stopped (a closed step keeps its label and duration): a
  // record updated at each stop builds each map once. Then the same as
  // UpdateResultMap. An `out` with more maps than there are steps is
  // updated as UpdateResultMap does.
  virtual void AppendResultMap(ResultMap& out) const = 0;

  // One `Step` per recorded step, in order, with its duration.
  virtual Results GetResults() const = 0;

  // `WriteResults` to standard output.
  virtual Error ShowResults() const = 0;

  // Sets the timer running and opens a step starting now; returns that
  // instant (as the timer's clock read it). Throws
  // Fault("tikmer already running") when it runs.
  virtual TimePoint Start() = 0;

  // Closes the open step with `label` and opens the next one at the same
  // instant, so consecutive steps leave no gap; returns that instant.
  // Throws Fault("tikmer not running") when the timer is stopped.
  virtual TimePoint Step(std::string_view label) = 0;

  // Stops the timer and drops the open step; returns the instant that step
  // opened (the end of the last step, or the start): the clock is not read.
  // Throws Fault("tikmer already stopped") when the timer is stopped. A
  // stopped timer may be started again; the new run appends to the steps.
  virtual TimePoint Stop() = 0;

  // Makes the timer new again: stopped, no steps, the same clock. The
  // storage of the steps is kept, for a timer reused by the next task.
  virtual void Reset() = 0;

  // Writes the text report, for example
  //
  //   parse      : 1.500000ms
  //   validation : 0.250000ms
  //   ------------------------
  //   total      : 1.750000ms
  //
  // Labels are padded with blanks to the byte length of the longest label
  // (a longer "total" is not cut); durations are milliseconds with six
  // decimals; the dash line is as long as the longest step line including
  // its line break. Returns an error when the stream fails.
  virtual Error WriteResults(std::ostream& out) const = 0;

  // Results are meant to be read after Stop. While the timer runs, the list
  // also holds the open step: empty label, duration 0.
};

// A new stopped timer with no steps, reading the steady clock.
std::unique_ptr<Timer> New();

// The same, reading `now` instead (the steady clock when `now` is empty).
std::unique_ptr<Timer> New(Clock now);

// The labels of the library's own steps. A step with one of them keeps no
// copy of its label, and the record form views the text listed here.
std::span<const std::string_view> KnownLabels();

}  // namespace quorb::tikmer

#endif  // QUORB_TIKMER_TIKMER_H_
