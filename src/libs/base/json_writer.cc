#include "libs/base/json_writer.h"

#include <charconv>
#include <utility>

#include "libs/base/json_scan.h"
#include "libs/base/small_vector.h"

namespace quorb::libs::base {
namespace {

template <class T>
void AppendInteger(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

// What the two re-writers of scanner events share: every member and
// value is written after the separator that the re-writer puts before it
// (`Self::Separate`), and a comma is due after every value; containers are
// opened and closed by `Self::Open` and `Self::Close`. Number literals are
// kept as they stand (they are valid JSON numbers and may carry more
// precision than a double); strings are re-escaped.
template <class Self>
class Rewriter {
 public:
  void BeginObject() { self().Open('{'); }
  void BeginArray() { self().Open('['); }
  void EndObject() { self().Close('}'); }
  void EndArray() { self().Close(']'); }
  void Key(std::string&& key) {
    self().Separate();
    AppendJsonString(out_, key);
    out_ += Self::kAfterKey;
    after_key_ = true;
  }
  void String(std::string&& s) {
    self().Separate();
    AppendJsonString(out_, s);
    need_comma_ = true;
  }
  void Number(std::string_view literal, double, std::optional<int64_t>) { Literal(literal); }
  void Bool(bool b) { Literal(b ? "true" : "false"); }
  void Null() { Literal("null"); }

 protected:
  explicit Rewriter(std::string& out) : out_(out) {}

  std::string& out_;
  bool need_comma_ = false;
  bool after_key_ = false;

 private:
  Self& self() { return static_cast<Self&>(*this); }
  void Literal(std::string_view text) {
    self().Separate();
    out_ += text;
    need_comma_ = true;
  }
};

// Re-writes scanner events as compact JSON.
class CompactHandler : public Rewriter<CompactHandler> {
 public:
  static constexpr std::string_view kAfterKey = ":";
  explicit CompactHandler(std::string& out) : Rewriter(out) {}

 private:
  friend class Rewriter<CompactHandler>;
  void Separate() {
    if (after_key_) {
      after_key_ = false;
    } else if (need_comma_) {
      out_ += ',';
    }
  }
  void Open(char c) {
    Separate();
    out_ += c;
    need_comma_ = false;
  }
  void Close(char c) {
    out_ += c;
    need_comma_ = true;
  }
};

// Re-writes scanner events with one member or element per line.
class IndentHandler : public Rewriter<IndentHandler> {
 public:
  static constexpr std::string_view kAfterKey = ": ";
  IndentHandler(std::string& out, std::string_view indent) : Rewriter(out), indent_(indent) {}

 private:
  friend class Rewriter<IndentHandler>;
  void NewLine() {
    out_ += '\n';
    for (int i = 0; i < depth_; ++i) out_ += indent_;
  }
  void Separate() {
    empty_ = false;
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (need_comma_) out_ += ',';
    if (depth_ > 0) NewLine();
  }
  void Open(char c) {
    Separate();
    out_ += c;
    ++depth_;
    need_comma_ = false;
    empty_ = true;
  }
  void Close(char c) {
    --depth_;
    // A container that got no member closes on the same line.
    if (!empty_) NewLine();
    out_ += c;
    need_comma_ = true;
    empty_ = false;
  }

  std::string_view indent_;
  int depth_ = 0;
  bool empty_ = false;  // the innermost open container has no member yet
};

}  // namespace

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  Separate();
  AppendJsonString(out_, s);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  Separate();
  AppendInteger(out_, v);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  Separate();
  AppendInteger(out_, v);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  Separate();
  if (Error err = AppendJsonFloat(out_, v)) Fail(std::move(err));
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  if (json.empty()) return Null();
  std::string compact;
  compact.reserve(json.size());
  CompactHandler h(compact);
  if (Error err = internal::ScanJson(json, h)) {
    Fail(pkgerrors::Errorf("json: invalid raw value: {}", err.Text()));
    return *this;
  }
  Separate();
  out_ += compact;
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Value(const JsonValue& root) {
  // Open containers with the position of their next child.
  struct Frame {
    const JsonValue* v;
    size_t index;
    JsonValue::Object::const_iterator it;
  };
  // Held inline to the usual depth of a request's variables: writing a
  // value allocates nothing then.
  SmallVector<Frame, 8> stack;
  auto visit = [&](const JsonValue& v) {
    switch (v.Kind()) {
      case JsonKind::kNull: Null(); break;
      case JsonKind::kBool: Bool(v.AsBool()); break;
      case JsonKind::kNumber: Double(v.AsNumber()); break;
      case JsonKind::kString: String(v.AsString()); break;
      case JsonKind::kArray:
        BeginArray();
        stack.push_back(Frame{&v, 0, {}});
        break;
      case JsonKind::kObject:
        BeginObject();
        stack.push_back(Frame{&v, 0, v.AsObject().begin()});
        break;
    }
  };
  visit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.v->IsArray()) {
      const auto& a = f.v->AsArray();
      if (f.index == a.size()) {
        stack.pop_back();
        EndArray();
        continue;
      }
      const JsonValue& child = a[f.index++];
      visit(child);  // may grow the stack: `f` is not used after this
    } else {
      if (f.it == f.v->AsObject().end()) {
        stack.pop_back();
        EndObject();
        continue;
      }
      const auto& [key, child] = *f.it;
      ++f.it;
      Key(key);
      visit(child);
    }
  }
  return *this;
}

Expected<std::string> MarshalJson(const JsonValue& v) {
  std::string out;
  JsonWriter w(out);
  w.Value(v);
  if (w.Err()) return Unexpected(w.Err());
  return out;
}

Expected<std::string> IndentJson(std::string_view json, std::string_view indent) {
  std::string out;
  out.reserve(json.size() * 2);
  IndentHandler h(out, indent);
  if (Error err = internal::ScanJson(json, h)) return Unexpected(std::move(err));
  return out;
}

void PrefixPrettyWriter(const std::function<bool(std::string_view)>& sink, std::string_view prefix,
                        std::string_view json) {
  std::string text;
  if (!prefix.empty()) {
    text += prefix;
    text += ": ";
  }
  auto pretty = IndentJson(json, "  ");
  if (!pretty) throw PrettyWriteFault(pretty.error().Text());
  text += *pretty;
  text += '\n';
  if (!sink(text)) throw PrettyWriteFault("write failed");
}

void PrefixPrettyWriter(std::FILE* out, std::string_view prefix, std::string_view json) {
  PrefixPrettyWriter(
      [out](std::string_view text) {
        return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
      },
      prefix, json);
}

}  // namespace quorb::libs::base
