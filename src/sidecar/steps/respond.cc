#include "sidecar/steps/respond.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/json_text.h"
#include "libs/base/thread_owned.h"
#include "libs/jsonw/insert.h"
#include "libs/jsonw/plain.h"
#include "libs/jsonw/walk.h"
#include "libs/log/log.h"
#include "sidecar/engine_internal.h"

namespace quorb::sidecar::steps {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A body completed by the one-pass splice: pieces written one after the
// other, views of the body, of the texts to add and of fixed punctuation.
class PlainSplice {
 public:
  void Add(std::string_view piece) {
    if (piece.empty()) return;
    pieces_[count_++] = piece;  // at most kMaxPieces: see plainSplice
  }
  // The pieces in order; those of the body keep their order there and go
  // at or after their places (bytes are only inserted between them).
  std::span<const std::string_view> Pieces() const { return {pieces_.data(), count_}; }

 private:
  static constexpr size_t kMaxPieces = 16;
  std::array<std::string_view, kMaxPieces> pieces_;
  size_t count_ = 0;
};

// The body completed with the errors and the extensions block.
struct Completed {
  std::optional<PlainSplice> plain;                 // the one-pass splice
  std::optional<libs::jsonw::AppendReader> reader;  // the general one
  // Neither: the body unchanged.
};

// The one-pass splice of `body` when it gives the same bytes as the
// general splice below without a second look, or none. It serves bodies
// whose outer object reads member by member up to its closing brace, with
// at most one member named "errors" and one named "extensions", each of
// the kind that takes what is added (an array, an object). As the general
// splice does:
// - without an "extensions" member (and a block to add), the member goes
//   last, right before the brace, whatever followed the brace left out;
// - into an existing array or object, the texts go before its closing
//   bracket, after a comma when it holds anything (right after the opening
//   bracket of an empty array, before the closing brace of an empty
//   object);
// - a missing "errors" member goes last, after "extensions";
// - where nothing is made after the brace, the text after it is kept (one
//   final line feed left out), and must be white space.
// `errors` is empty when there are none to add, `block` when extensions
// are not written.
std::optional<PlainSplice> plainSplice(std::string_view body, std::string_view errors, std::string_view block) {
  struct Seen {
    int errors_members = 0;
    int extensions_members = 0;
    libs::jsonw::Found errors;
    libs::jsonw::Found extensions;
    int64_t last_end = -1;
  } seen;
  const auto note = [s = &seen](std::string_view name, const libs::jsonw::Found& value) {
    if (name == "errors") {
      ++s->errors_members;
      s->errors = value;
    } else if (name == "extensions") {
      ++s->extensions_members;
      s->extensions = value;
    }
    s->last_end = value.end;
    return true;
  };
  const bool add_errors = !errors.empty();
  const bool add_block = !block.empty();
  // Where the block goes, the walk must find an "extensions" member exactly
  // where ObjectEach does; it can find one only in a body that holds the
  // quoted name. Such a body is read once when it is plainly formed (both
  // then read it alike), the walk asked only of one that is not.
  const bool holds_name = add_block && libs::jsonw::HoldsQuotedName(body, "extensions");
  const bool plain = holds_name && libs::jsonw::PlainObjectEach(body, note);
  if (!plain) {
    seen = Seen{};
    if (libs::jsonw::ObjectEach(body, note)) return std::nullopt;
  }
  if (seen.errors_members > 1 || seen.extensions_members > 1) return std::nullopt;
  const bool into_errors = add_errors && seen.errors_members == 1;
  const bool into_extensions = add_block && seen.extensions_members == 1;
  if (into_errors && seen.errors.type != libs::jsonw::ValueType::Array) return std::nullopt;
  if (into_extensions && seen.extensions.type != libs::jsonw::ValueType::Object) return std::nullopt;
  // The general splice finds the member by the walk, which also reads the
  // member's value: one it cannot read is not found there.
  if (into_extensions && !plain && !libs::jsonw::HasTopLevelMember(body, "extensions")) return std::nullopt;
  // ObjectEach read the whole object: its closing brace is the first byte
  // after the last member (or the opening brace) that is not white space.
  const bool empty = seen.last_end < 0;
  const size_t open = body.find('{');
  size_t close = empty ? open + 1 : static_cast<size_t>(seen.last_end);
  while (close < body.size() && IsSpace(body[close])) ++close;
  if (close >= body.size() || body[close] != '}' || close != body.rfind('}')) return std::nullopt;
  // The general splice takes an object for empty by the byte before its
  // brace; a last value that ends in "{" (a malformed word) is left to it.
  size_t before = close;
  while (before > 0 && IsSpace(body[before - 1])) --before;
  if ((before > 0 && body[before - 1] == '{') != empty) return std::nullopt;
  const bool made_extensions = add_block && !into_extensions;
  // The general splice makes the member where the walk does not find it;
  // the walk reads a malformed body its own way, and may find a member
  // there that ObjectEach does not: such a body is left to it.
  if (made_extensions && holds_name && !plain && libs::jsonw::HasTopLevelMember(body, "extensions")) {
    return std::nullopt;
  }
  std::string_view tail = body.substr(close);  // the brace and what follows
  if (!made_extensions) {
    if (tail.back() == '\n') tail.remove_suffix(1);
    for (size_t i = 1; i < tail.size(); ++i) {
      if (!IsSpace(tail[i])) return std::nullopt;
    }
  }

  // Where the texts go inside existing containers, in text order.
  struct Insertion {
    size_t at;
    bool comma;
    std::string_view bytes;
  };
  auto into = [&body](const libs::jsonw::Found& container, std::string_view bytes) {
    const size_t end = static_cast<size_t>(container.end) - 1;  // its closing bracket
    size_t first = static_cast<size_t>(container.start) + 1;
    while (first < end && IsSpace(body[first])) ++first;
    if (first != end) return Insertion{end, true, bytes};
    return Insertion{container.type == libs::jsonw::ValueType::Array ? static_cast<size_t>(container.start) + 1 : end,
                     false, bytes};
  };
  std::array<Insertion, 2> inside{};
  size_t inside_count = 0;
  if (into_errors) inside[inside_count++] = into(seen.errors, errors);
  if (into_extensions) inside[inside_count++] = into(seen.extensions, block);
  if (inside_count == 2 && inside[1].at < inside[0].at) std::swap(inside[0], inside[1]);

  PlainSplice out;
  size_t pos = 0;
  for (size_t i = 0; i < inside_count; ++i) {
    out.Add(body.substr(pos, inside[i].at - pos));
    if (inside[i].comma) out.Add(",");
    out.Add(inside[i].bytes);
    pos = inside[i].at;
  }
  out.Add(body.substr(pos, close - pos));
  // Members made at the end of the object: "extensions", then "errors".
  bool members = !empty;
  if (made_extensions) {
    out.Add(members ? R"(,"extensions":{)" : R"("extensions":{)");
    out.Add(block);
    out.Add("}");
    members = true;
  }
  if (add_errors && !into_errors) {
    out.Add(members ? R"(,"errors":[)" : R"("errors":[)");
    out.Add(errors);
    out.Add("]");
  }
  out.Add(made_extensions ? std::string_view("}") : tail);
  return out;
}

// A buffer of the host thread for the texts of one answer, kept between
// answers unless it grew large.
class Scratch {
 public:
  explicit Scratch(std::string& buffer) : buffer_(buffer) { buffer_.clear(); }
  ~Scratch() {
    constexpr size_t kMaxKeptBytes = 64 * 1024;
    if (buffer_.capacity() > kMaxKeptBytes) std::string().swap(buffer_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string& operator*() { return buffer_; }

 private:
  std::string& buffer_;
};

// The host thread's buffers for the extensions block and the texts it
// takes from the record, for the errors' JSON, and for a status document.
struct AnswerBuffers {
  std::string block;
  std::string texts;
  std::string errors;
  std::string status;
};
// The calling thread's buffers, found once per answer.
struct ThreadAnswer;
AnswerBuffers& ThreadAnswerBuffers() {
  return libs::base::ThreadOwned<AnswerBuffers, ThreadAnswer>::Get();
}

// The bytes a JSON string holds as they are whatever the escaper's
// settings: printable ASCII but for '"', '\\', '<', '>' and '&'.
constexpr std::array<bool, 256> kVerbatimBytes = [] {
  std::array<bool, 256> verbatim{};
  for (int c = 0x20; c < 0x7f; ++c) verbatim[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return verbatim;
}();

// Appends `text` quoted as AppendJsonString quotes it. A short text that
// needs no escape (trace ids and statuses mostly are) is written straight
// into `out` between its quotes (not first into a buffer on the stack: the
// copy out of it would read in words what was just written in pieces, and
// wait for those writes).
void AppendQuoted(std::string& out, std::string_view text) {
  constexpr size_t kShort = 64;
  bool verbatim = text.size() <= kShort;
  for (size_t i = 0; verbatim && i < text.size(); ++i) verbatim = kVerbatimBytes[static_cast<unsigned char>(text[i])];
  if (!verbatim) {
    libs::base::AppendJsonString(out, text);
    return;
  }
  const size_t at = out.size();
  out.resize(at + text.size() + 2);
  char* const p = out.data() + at;
  p[0] = '"';
  if (!text.empty()) std::memcpy(p + 1, text.data(), text.size());
  p[text.size() + 1] = '"';
}

// What the general splice changed of a body that was the answer's own
// text, to be put back when it cannot go on: the bytes from `at` on.
struct PutBack {
  size_t at = 0;
  std::optional<std::string> tail;
};

// `block` and `texts` are buffers for the extensions block and the texts
// it is made of; a plain splice views them. A body without "extensions"
// that the plain splice cannot take gets an empty member written into the
// answer first, and `body` then views the answer's text.
Expected<Completed> appendDataToResponse(RequestData& rd, Answer& answer, std::string_view& body,
                                         const contracts::ServiceInfo& info, std::string& errors,
                                         std::string& block, std::string& texts, PutBack& put_back) {
  const bool has_errors = !rd.Errors.errors.empty();
  if (has_errors) {
    libs::log::Debug()
        .Str("trace_id", rd.ShortTraceID())
        .Int("error_count", static_cast<int64_t>(rd.Errors.errors.size()))
        .Msg("processResponse");
    rd.Errors.SerializeTo(errors);
  }
  const config_service::ConfigService* service = ServiceSection(info);
  const bool with_extensions = service != nullptr && service->EnableExtensionsOutput;
  if (with_extensions) {
    // The request's trace id and status join the stored extensions as the
    // block is written.
    AppendQuoted(texts, rd.QueryData.TraceID);
    const size_t status_at = texts.size();
    AppendQuoted(texts, rd.QueryData.Status);
    const std::string_view text = texts;
    const Extensions::Member extra[] = {{"trace_id", text.substr(0, status_at)}, {"status", text.substr(status_at)}};
    rd.appendExtensions.SerializeTo(block, extra);
  }
  if (!with_extensions && !has_errors) return Completed{};
  if (std::optional<PlainSplice> plain = plainSplice(body, errors, block)) return Completed{plain, std::nullopt};
  std::map<std::string, std::string> splice;
  if (with_extensions) {
    splice.emplace("extensions", block);
    if (!libs::jsonw::HasTopLevelMember(body, "extensions")) {
      const size_t close = body.rfind('}');
      if (close == std::string_view::npos) {
        return Unexpected(libs::pkgerrors::New("response body has no closing brace to take the extensions"));
      }
      // A comma only after a member: "{}" and "{ }" take the member alone.
      size_t last = close;
      while (last > 0 && IsSpace(body[last - 1])) --last;
      const bool empty_object = last > 0 && body[last - 1] == '{';
      if (answer.Holds(body)) put_back = PutBack{close, std::string(body.substr(close))};
      const std::string_view made[] = {body.substr(0, close),
                                       empty_object ? R"("extensions":{}})" : R"(,"extensions":{}})"};
      if (!answer.Write(made)) return Completed{};
      body = answer.Text();
    }
  }
  if (has_errors) splice.emplace("errors.[*]", errors);
  if (splice.empty()) return Completed{};
  Expected<libs::jsonw::AppendReader> reader = libs::jsonw::GetAppendReaderMap(body, splice);
  if (!reader) {
    libs::log::Error(libs::log::kLimited)
        .Str("trace_id", rd.ShortTraceID())
        .Err(reader.error())
        .Msg("appendDataToResponse");
    return Unexpected(reader.error());
  }
  return Completed{std::nullopt, std::move(*reader)};
}

struct Cut {
  int64_t start;
  int64_t end;
};

// The pieces of `body` that stay once the members of its "extensions"
// named in `names` (dotted paths below it) are cut out, in order; they go
// at or before their places.
std::vector<std::string_view> ReductExtensions(std::string_view body, const std::vector<std::string>& names) {
  std::vector<std::string_view> kept;
  if (body.empty() || names.empty()) {
    kept.push_back(body);
    return kept;
  }
  std::vector<Cut> cuts;
  std::string joined;
  // The walk fails only past kMaxWalkDepth levels, having reported all that
  // ended before; the members found there are cut all the same.
  (void)libs::jsonw::Walk(body, [&](libs::jsonw::WalkObject& o) {
    if (o.Keys.size() < 2 || o.Keys[0].kind != libs::jsonw::Segment::Kind::kName ||
        o.Keys[0].name != "extensions") {
      return;
    }
    joined.clear();
    for (size_t i = 1; i < o.Keys.size(); ++i) {
      if (i > 1) joined += '.';
      joined += libs::jsonw::KeyText(o.Keys[i]);
    }
    if (std::find(names.begin(), names.end(), joined) == names.end()) return;
    // From the key's opening quote (taking a comma before it) to just
    // after the value (taking a comma after it when none was taken
    // before); white space between is passed over, so members separated
    // by blanks are removed as cleanly as compact ones.
    int64_t start = o.KeyStart - 1;
    int64_t back = start;
    while (back > 0 && IsSpace(body[back - 1])) --back;
    bool moved = false;
    if (back > 0 && body[back - 1] == ',') {
      start = back - 1;
      moved = true;
    }
    int64_t end = o.ValEnd;
    if (end < static_cast<int64_t>(body.size()) && body[end] == '"' && o.ValStart > 0 && body[o.ValStart - 1] == '"') {
      ++end;
    }
    if (!moved) {
      int64_t ahead = end;
      while (ahead < static_cast<int64_t>(body.size()) && IsSpace(body[ahead])) ++ahead;
      if (ahead < static_cast<int64_t>(body.size()) && body[ahead] == ',') end = ahead + 1;
    }
    cuts.push_back({start, end});
  });
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.start < b.start; });
  int64_t pos = 0;
  for (const Cut& c : cuts) {
    if (c.start >= pos) {
      kept.push_back(body.substr(pos, c.start - pos));
      pos = c.end;
    } else {
      // Overlapping cuts: nothing between them; a comma right at the end
      // of the later cut goes with it.
      int64_t end = c.end;
      if (end < static_cast<int64_t>(body.size()) && body[end] == ',') ++end;
      pos = std::max(pos, end);
    }
  }
  kept.push_back(body.substr(std::min<int64_t>(pos, body.size())));
  return kept;
}

}  // namespace

void WriteAnswer(RequestData& rd, Output& out, std::string_view bytes) {
  if (!out.Write(bytes)) {
    libs::log::Error(libs::log::kLimited)
        .Str("trace_id", rd.ShortTraceID())
        .Msg("error copying body to response writer");
    rd.QueryData.ResponseSize = 0;
    return;
  }
  rd.QueryData.ResponseSize = static_cast<int32_t>(bytes.size());
}

void Respond(RequestData& rd, Output& out, std::string_view body) {
  Answer answer(out);
  Respond(rd, answer, body);
}

void Respond(RequestData& rd, Answer& answer, std::string_view body) {
  auto written = [&](bool ok) {
    if (!ok) {
      libs::log::Error(libs::log::kLimited)
          .Str("trace_id", rd.ShortTraceID())
          .Msg("error copying body to response writer");
      rd.QueryData.ResponseSize = 0;
      return;
    }
    rd.QueryData.ResponseSize = static_cast<int32_t>(answer.Text().size());
  };
  if (rd.AnalyticsOnly()) {
    written(answer.Write(body));
    return;
  }
  const contracts::ServiceInfo& info = *rd.info;
  AnswerBuffers& buffers = ThreadAnswerBuffers();
  Scratch errors(buffers.errors);
  Scratch block(buffers.block);
  Scratch texts(buffers.texts);
  std::string_view completed_body = body;
  PutBack put_back;
  Expected<Completed> completed =
      appendDataToResponse(rd, answer, completed_body, info, *errors, *block, *texts, put_back);
  if (!completed) {
    libs::log::Error(libs::log::kLimited)
        .Str("trace_id", rd.ShortTraceID())
        .Err(completed.error())
        .Msg("respond:appendDataToResponse");
    completed = Completed{};
    completed_body = body;
    if (put_back.tail) {
      // The body was the answer's text: it is made again.
      const std::string_view again[] = {answer.Text().substr(0, put_back.at), *put_back.tail};
      if (answer.Write(again)) completed_body = answer.Text();
    }
  }
  rd.Step("response attach errors");

  // The body and what is added are written into the host's buffer once.
  bool ok = !answer.Lost();
  if (ok && completed->plain) {
    ok = answer.Write(completed->plain->Pieces());
  } else if (ok && completed->reader) {
    std::vector<std::string_view> pieces;
    completed->reader->reader.AppendPieces(pieces);
    ok = answer.Write(pieces);
  } else if (ok) {
    ok = answer.Write(completed_body);
  }
  const config_service::ConfigService* service = ServiceSection(info);
  if (ok && service != nullptr && !service->ReductExtensionOutput.empty()) {
    // Members are cut from the answer where it lies.
    std::vector<std::string> names(service->ReductExtensionOutput.begin(), service->ReductExtensionOutput.end());
    ok = answer.Write(ReductExtensions(answer.Text(), names));
  }
  rd.Step("response reduct extensions");
  written(ok);
}

void RespondStatus(RequestData& rd, Output& out, std::string_view status) {
  Scratch body(ThreadAnswerBuffers().status);
  *body += R"({"status":)";
  libs::base::AppendJsonString(*body, status);
  *body += '}';
  Respond(rd, out, *body);
}

}  // namespace quorb::sidecar::steps
