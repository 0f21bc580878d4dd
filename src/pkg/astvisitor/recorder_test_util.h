// A visitor for the package's tests that records every callback.
#ifndef QUORB_PKG_ASTVISITOR_RECORDER_TEST_UTIL_H_
#define QUORB_PKG_ASTVISITOR_RECORDER_TEST_UTIL_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/astvisitor/visitor.h"

namespace quorb::pkg::astvisitor::testing {

// Records "<enter|leave> <Kind> <ref>" per callback (ref 0 for documents,
// the location number for directive locations), followed by what `context`
// adds; then calls `hook` with the event text without context and the ref.
class Recorder : public AllNodesVisitor {
 public:
  std::vector<std::string> events;
  std::function<std::string()> context;
  std::function<void(std::string_view event, int ref)> hook;

#define QUORB_RECORDER_METHODS(Stem, List, PARAMS, ARGS)                 \
  void Enter##Stem PARAMS override { Record("enter " #Stem, Arg ARGS); } \
  void Leave##Stem PARAMS override { Record("leave " #Stem, Arg ARGS); }
  QUORB_ASTVISITOR_KINDS(QUORB_RECORDER_METHODS)
#undef QUORB_RECORDER_METHODS

 private:
  static int Arg(int ref) { return ref; }
  static int Arg(ast::DirectiveLocation location) { return static_cast<int>(location); }
  static int Arg(ast::Document*, ast::Document*) { return 0; }

  void Record(std::string_view what, int ref) {
    std::string event = fmt::format("{} {}", what, ref);
    events.push_back(context ? event + " " + context() : event);
    if (hook) hook(event, ref);
  }
};

}  // namespace quorb::pkg::astvisitor::testing

#endif  // QUORB_PKG_ASTVISITOR_RECORDER_TEST_UTIL_H_
