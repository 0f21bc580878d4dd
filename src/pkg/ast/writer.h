// Sinks for the printing operations of the document model.
#ifndef QUORB_PKG_AST_WRITER_H_
#define QUORB_PKG_AST_WRITER_H_

#include <string>
#include <string_view>

#include "libs/pkgerrors/error.h"

namespace quorb::pkg::ast {

// Accepts bytes and may report an error; printing stops at the first one.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view bytes) = 0;
};

// Appends to a string; never fails.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Error Write(std::string_view bytes) override {
    out_.append(bytes);
    return Error();
  }

 private:
  std::string& out_;
};

}  // namespace quorb::pkg::ast

#endif  // QUORB_PKG_AST_WRITER_H_
