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
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The record form of the results: one single-entry map per step, in order,
// label to nanoseconds. Steps with the same label stay separate entries.
using ResultMap = std::vector<std::map<std::string, int64_t>>;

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

  // One `Step` per recorded step, in order, with its duration.
  virtual Results GetResults() const = 0;

  // `WriteResults` to standard output.
  virtual Error ShowResults() const = 0;

  // Sets the timer running and opens a step starting now. Throws
  // Fault("tikmer already running") when it runs.
  virtual void Start() = 0;

  // Closes the open step with `label` and opens the next one at the same
  // instant, so consecutive steps leave no gap. Throws
  // Fault("tikmer not running") when the timer is stopped.
  virtual void Step(std::string_view label) = 0;

  // Stops the timer and drops the open step. Throws
  // Fault("tikmer already stopped") when the timer is stopped. A stopped
  // timer may be started again; the new run appends to the steps.
  virtual void Stop() = 0;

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

}  // namespace quorb::tikmer

#endif  // QUORB_TIKMER_TIKMER_H_
