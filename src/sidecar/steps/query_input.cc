#include "sidecar/steps/query_input.h"

#include <exception>

#include "sidecar/engine.h"

namespace quorb::sidecar::steps {

void QueryInput(RequestContext& c) {
  if (!c.query_input) return;
  const std::string_view start = *c.query_input;
  c.query_input.reset();
  try {
    c.engine.queryInputStep(c.rd, c.request, start, c);
  } catch (...) {
    c.query_input_fault = std::current_exception();
  }
}

}  // namespace quorb::sidecar::steps
