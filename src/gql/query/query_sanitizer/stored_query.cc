#include "gql/query/query_sanitizer/stored_query.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "libs/base/json_events.h"
#include "libs/base/json_writer.h"
#include "libs/log/log.h"
#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"
#include "pkg/operationreport/report.h"
#include "pkg/pool/object_pool.h"

namespace quorb::gql::query::query_sanitizer {

namespace ast = pkg::ast;
using libs::base::JsonValue;

namespace {

struct Pools {
  pkg::pool::ObjectPool<ast::Document> documents;
  pkg::pool::ObjectPool<pkg::astparser::Parser> parsers;
  pkg::pool::ObjectPool<pkg::operationreport::Report> reports;
};

Pools& GetPools() {
  // Never destroyed: documents may come back while the process exits.
  static auto* pools = new Pools();
  return *pools;
}

StoredDocument NewStoredDocument() {
  std::unique_ptr<ast::Document> doc = GetPools().documents.Get();
  doc->Reset();
  return StoredDocument(doc.release());
}

// A report from the pool, emptied when taken and when given back.
class PooledReport {
 public:
  PooledReport() : lease_(GetPools().reports) { lease_->Reset(); }
  ~PooledReport() { lease_->Reset(); }
  PooledReport(const PooledReport&) = delete;
  PooledReport& operator=(const PooledReport&) = delete;
  pkg::operationreport::Report& operator*() const { return *lease_; }
  pkg::operationreport::Report* operator->() const { return &*lease_; }

 private:
  pkg::pool::Lease<pkg::operationreport::Report> lease_;
};

bool HasSelections(const ast::Document& doc) {
  for (const ast::Node& root : doc.RootNodes) {
    if (root.Kind != ast::NodeKindOperationDefinition) continue;
    const int32_t set = doc.OperationDefinitions[root.Ref].SelectionSet;
    if (set != -1 && !doc.SelectionSets[set].SelectionRefs.empty()) return true;
  }
  return false;
}

}  // namespace

void DocumentRecycler::operator()(ast::Document* doc) const {
  if (doc == nullptr) return;
  GetPools().documents.Put(std::unique_ptr<ast::Document>(doc));
}

namespace {

// The kind of the root value of a JSON text, read as `ParseJson` reads it
// but without building the value.
class RootKind final : public libs::base::JsonEvents {
 public:
  void BeginObject() override { Root(libs::base::JsonKind::kObject); }
  void EndObject() override {}
  void BeginArray() override { Root(libs::base::JsonKind::kArray); }
  void EndArray() override {}
  void Key(std::string_view) override {}
  void String(std::string&&) override { Root(libs::base::JsonKind::kString); }
  void Number(double, std::optional<int64_t>) override { Root(libs::base::JsonKind::kNumber); }
  void Bool(bool) override { Root(libs::base::JsonKind::kBool); }
  void Null() override { Root(libs::base::JsonKind::kNull); }

  libs::base::JsonKind kind = libs::base::JsonKind::kNull;

 private:
  void Root(libs::base::JsonKind k) {
    if (!seen_) kind = k;
    seen_ = true;
  }
  bool seen_ = false;
};

std::optional<JsonValue> Given(const std::optional<JsonValue>& variables, Variables want) {
  if (want == Variables::kChecked) return std::nullopt;
  return variables;
}

// Reads the variables JSON that extraction wrote, which must be an object
// or null (null decodes into the new map as nothing); with
// `Variables::kDecoded` an object replaces `extracted`.
Error ReadVariablesJson(std::string_view json, Variables want, std::optional<JsonValue>& extracted) {
  using libs::base::JsonKind;
  JsonKind kind = JsonKind::kNull;
  if (want == Variables::kDecoded) {
    Expected<JsonValue> decoded = libs::base::ParseJson(json);
    if (!decoded) return decoded.error();
    kind = decoded->Kind();
    if (kind == JsonKind::kObject) extracted = std::move(*decoded);
  } else {
    RootKind root;
    if (Error err = libs::base::ReadJsonEvents(json, root)) return err;
    kind = root.kind;
  }
  if (kind != JsonKind::kObject && kind != JsonKind::kNull) {
    return libs::pkgerrors::Errorf("json: cannot unmarshal {} into a variables map", libs::base::JsonKindName(kind));
  }
  return Error();
}

}  // namespace

ExtractedVariables ExtractVariables(ast::Document* operation, const std::optional<JsonValue>& variables,
                                    const ast::Document& definition, Variables want) {
  PooledReport report;
  // The extraction only reads the schema document.
  pkg::astnormalization::ExtractVariables(operation, const_cast<ast::Document*>(&definition), &*report);
  if (report->HasErrors()) {
    libs::log::Warn(libs::log::kLimited)
        .Str("error", report->Error())
        .Msg("error extracting variables from query");
    return ExtractedVariables{std::string(), Given(variables, want)};
  }

  std::optional<JsonValue> extracted;
  if (want == Variables::kDecoded) extracted.emplace(JsonValue::Object());
  const std::string& json = operation->Input.Variables;
  if (!json.empty()) {
    if (Error err = ReadVariablesJson(json, want, extracted)) {
      libs::log::Warn(libs::log::kLimited)
          .Int("bytes", static_cast<int64_t>(json.size()))
          .Err(err)
          .Msg("error unmarshalling variables");
      return ExtractedVariables{std::string(), Given(variables, want)};
    }
  }

  auto [text, err] = pkg::astprinter::PrintString(operation, &definition, {pkg::astprinter::WithSpace});
  if (err) {
    libs::log::Warn(libs::log::kLimited).Err(err).Msg("error printing normalized query");
    return ExtractedVariables{std::string(), std::move(extracted)};
  }
  return ExtractedVariables{std::move(text), std::move(extracted)};
}

ParsedAndExtracted ParseAndExtractVariables(std::string_view query, const std::optional<JsonValue>& variables,
                                            const ast::Document& definition, Variables want) {
  ParsedAndExtracted out{std::string(query), NewStoredDocument(), Given(variables, want)};
  ast::Document& doc = *out.Operation;
  PooledReport report;
  if (Error err = doc.Input.ResetInputString(query)) {
    libs::log::Warn(libs::log::kLimited).Err(err).Msg("error parsing query");
    return out;
  }
  if (variables) {
    // A variables map that cannot be written (NaN, infinities) leaves the
    // document without variables JSON.
    if (auto json = libs::base::MarshalJson(*variables)) doc.Input.Variables = std::move(*json);
  }
  // A text whose parse would be refused past the ceiling, found so by a
  // scan that knows where (mostly many fields of a name and no more), is
  // not parsed up to it: the scan gives the parse's error.
  std::optional<std::string> refused = internal::SelectionCeilingError(query, kMaxSelections);
  if (!refused) {
    pkg::pool::Lease<pkg::astparser::Parser> parser(GetPools().parsers);
    parser->maxSelections = kMaxSelections;
    parser->Parse(doc, *report);
    if (report->HasErrors()) refused = report->Error();
  }
  if (refused) {
    libs::log::Warn(libs::log::kLimited).Str("error", *refused).Msg("error parsing query");
    return out;
  }
  if (doc.RootNodes.empty() || !HasSelections(doc)) return out;

  ExtractedVariables extracted = ExtractVariables(&doc, variables, definition, want);
  if (!extracted.Text.empty()) {
    out.Text = std::move(extracted.Text);
    out.Extracted = true;
  }
  out.Variables = std::move(extracted.Variables);
  return out;
}

std::optional<std::string> ExtractedTextOfPrint(const ast::Document& operation, std::string_view printed,
                                                const std::optional<JsonValue>& variables,
                                                const ast::Document& definition) {
  std::optional<PrintedWithPlan> made = PrintWithPlan(operation, definition);
  if (!made || made->printed != printed) return std::nullopt;
  return ExtractedTextOfPlan(made->plan, operation, printed, variables, definition);
}

std::optional<PrintedWithPlan> PrintWithPlan(const ast::Document& operation, const ast::Document& definition) {
  std::optional<PrintedWithPlan> made(std::in_place);
  if (!pkg::astnormalization::PrintWithPlan(operation, definition, made->printed, made->plan)) return std::nullopt;
  return made;
}

std::optional<std::string> ExtractedTextOfPlan(const pkg::astnormalization::ExtractionPlan& plan,
                                               const ast::Document& operation, std::string_view printed,
                                               const std::optional<JsonValue>& variables,
                                               const ast::Document& definition) {
  std::string text;
  if (!ExtractedTextOfPlanInto(plan, operation, printed, variables, definition, text)) return std::nullopt;
  return text;
}

bool ExtractedTextOfPlanInto(const pkg::astnormalization::ExtractionPlan& plan, const ast::Document& operation,
                             std::string_view printed, const std::optional<JsonValue>& variables,
                             const ast::Document& definition, std::string& out) {
  // The parse would read variables of another kind as no object and fall
  // back with a warning; an empty object reads as none.
  const JsonValue* given = variables ? &*variables : nullptr;
  if (printed.empty() || (given != nullptr && !given->IsNull() && !given->IsObject())) {
    out.clear();
    return false;
  }
  // The values are read where the heads need them, as the parse would read
  // them from their JSON text.
  if (!pkg::astnormalization::PrintExtractedVariables(plan, printed, operation, definition, given, out)) {
    out.clear();
    return false;
  }
  return true;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point at `p` and its length in bytes; a byte that does not start
// a valid UTF-8 sequence (also an overlong form, a surrogate or a value past
// U+10FFFF) is U+FFFD of length 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t p) {
  const auto b0 = static_cast<uint8_t>(s[p]);
  if (b0 < 0x80) return {b0, 1};
  const size_t left = s.size() - p;
  const auto cont = [&](size_t i) -> int {
    if (i >= left) return -1;
    const auto b = static_cast<uint8_t>(s[p + i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 >= 0) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      const char32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      const char32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {kReplacement, 1};
}

// The last code point of a non-empty text, U+FFFD when its last bytes are
// not one valid UTF-8 sequence.
char32_t LastRune(std::string_view s) {
  const size_t end = s.size();
  size_t start = end - 1;
  const size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  const auto [r, len] = DecodeRune(s, start);
  return start + len == end ? r : kReplacement;
}

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsUnicodeSpace(char32_t c) {
  if (c <= 0xFF) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0;
  }
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The pruned text, written through a cursor into a buffer made as large as
// the text: every step writes at most the bytes it reads, except U+FFFD for
// a byte that is not UTF-8 (three bytes for one), which makes room first.
// So the room left always holds what the rest of the text can write.
class PrunedText {
 public:
  static constexpr bool kWrites = true;
  explicit PrunedText(size_t n) : buf_(n, '\0') {}

  void Byte(char c) { buf_[size_++] = c; }
  void Bytes(const char* p, size_t n) {
    std::memcpy(&buf_[size_], p, n);
    size_ += n;
  }
  // The code point at `p` of `text` (`len` bytes), U+FFFD for a byte that
  // is not UTF-8; `rest` bytes of the text follow it.
  void Rune(char32_t c, std::string_view text, size_t p, size_t len, size_t rest) {
    if (c == kReplacement && len == 1) {
      if (buf_.size() - size_ < 3 + rest) buf_.resize(2 * buf_.size() + 3);
      Bytes("\xEF\xBF\xBD", 3);
    } else if (len == 1) {
      Byte(text[p]);
    } else {
      Bytes(text.data() + p, len);
    }
  }
  // Where the next byte goes, for a loop that writes through a pointer of
  // its own (at most one byte per byte read) and gives it back.
  char* Cursor() { return buf_.data() + size_; }
  void SetCursor(const char* at) { size_ = static_cast<size_t>(at - buf_.data()); }
  std::string Take() && {
    buf_.resize(size_);
    return std::move(buf_);
  }

 private:
  std::string buf_;
  size_t size_ = 0;
};

// ASCII bytes that no rule singles out: names, numbers, "$", "!", "@",
// "=", "." and the like. Runs of them are copied or skipped at once.
// Inside an argument value (outside strings and comments) only the
// brackets, separators, quotes, "#" and backslashes matter: everything else,
// white space and multi-byte characters included, is dropped.
struct PlainBytes {
  std::array<bool, 256> plain{};
  std::array<bool, 256> inValue{};
  // Outside strings, comments and values: 1 for a plain byte, 2 for ASCII
  // white space, 0 for the rest.
  std::array<uint8_t, 256> outside{};
  constexpr PlainBytes() {
    for (int b = 0x21; b < 0x7F; ++b) plain[b] = true;
    for (int b = 0; b < 256; ++b) inValue[b] = true;
    for (char c : std::string_view("\"#\\(),:[]{}")) {
      plain[static_cast<unsigned char>(c)] = false;
      inValue[static_cast<unsigned char>(c)] = false;
    }
    for (int b = 0; b < 256; ++b) outside[b] = plain[b] ? 1 : 0;
    for (char c : std::string_view(" \t\n\v\f\r")) outside[static_cast<unsigned char>(c)] = 2;
  }
};
constexpr PlainBytes kPlain;

// The brackets and separators of a text met outside strings and comments:
// the "(" and "{" still open, and whether an argument value is being read
// (inside one, braces and square brackets only count its depth).
struct Brackets {
  std::string stack;  // "(" and "{" still open
  bool in_value = false;
  bool in_parens = false;
  int64_t value_depth = 0;

  // Takes one of ( ) , : [ ] { } (any other character changes nothing);
  // false when a closing bracket does not match the open one. Sets
  // `outer_closed` when the outermost "{" closes.
  [[gnu::always_inline]] bool Take(char32_t c, bool& outer_closed) {
    switch (c) {
      case '(':
        stack += '(';
        in_parens = true;
        break;
      case ')':
        if (stack.empty() || stack.back() != '(') return false;
        in_value = false;
        stack.pop_back();
        in_parens = false;
        break;
      case ',':
        if (in_parens && value_depth == 0) in_value = false;
        break;
      case ':':
        if (in_parens) in_value = true;
        break;
      case '[':
        if (in_value) ++value_depth;
        break;
      case ']':
        if (in_value) --value_depth;
        break;
      case '{':
        if (in_value) {
          ++value_depth;
        } else {
          stack += '{';
        }
        break;
      case '}':
        if (in_value) {
          --value_depth;
        } else {
          if (stack.empty() || stack.back() != '{') return false;
          if (stack.size() == 1) outer_closed = true;
          stack.pop_back();
        }
        break;
      default:
        break;
    }
    return true;
  }
};

// Sixteen bytes at `at` that are all plain or ASCII white space, with no
// white space right after another (nor first, when `blank` says the byte
// before them was one): written to `out` with each white space as a blank,
// `blank` then telling whether the last of them was one. False, with
// nothing written, for any other bytes.
#if defined(__SSE2__)
[[gnu::always_inline]] inline bool PlainBlock(const char* at, bool& blank, char* out) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const auto eq = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  // 0x21..0x7E (bytes from 0x80 up compare as negative), less the bytes a
  // rule singles out; white space is the blank and 0x09..0x0D.
  const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
  const __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_or_si128(_mm_or_si128(eq('"'), eq('#')), _mm_or_si128(eq('\\'), eq('('))),
                   _mm_or_si128(_mm_or_si128(eq(')'), eq(',')), _mm_or_si128(eq(':'), eq('[')))),
      _mm_or_si128(_mm_or_si128(eq(']'), eq('{')), eq('}')));
  const __m128i space = _mm_or_si128(
      eq(' '), _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x08)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x0E))));
  const auto plain_bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(special, printable)));
  const auto space_bits = static_cast<uint32_t>(_mm_movemask_epi8(space));
  if ((plain_bits | space_bits) != 0xFFFF) return false;
  if ((space_bits & ((space_bits << 1) | (blank ? 1u : 0u))) != 0) return false;
  const __m128i written = _mm_or_si128(_mm_andnot_si128(space, v), _mm_and_si128(space, _mm_set1_epi8(' ')));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), written);
  blank = (space_bits >> 15) != 0;
  return true;
}
#else
inline bool PlainBlock(const char*, bool&, char*) { return false; }
#endif

// The pruning of a non-empty text into `out`; false when its brackets do
// not balance.
bool Prune(std::string_view text, PrunedText& out) {
  const char32_t last = LastRune(text);

  bool escape = false;
  bool in_string = false;
  bool in_comment = false;
  bool blank = false;
  bool close_pending = false;
  Brackets brackets;

  const auto fail = [] { return false; };
  const char* const data = text.data();
  const size_t n = text.size();
  size_t p = 0;
  while (p < n) {
    // Fast paths over bytes; they stop before anything a rule treats
    // specially. No byte of a multi-byte sequence equals an ASCII byte, so
    // scanning bytes finds the same characters as decoding would.
    if (!escape) {
      if (in_string) {
        while (p < n && data[p] != '"' && data[p] != '\\') ++p;
        if (p == n) break;
      } else if (in_comment) {
        while (p < n && data[p] != '"' && data[p] != '\\' && data[p] != '\n') ++p;
        if (p == n) break;
      } else if (brackets.in_value) {
        while (p < n && kPlain.inValue[static_cast<unsigned char>(data[p])]) ++p;
        if (p == n) break;
      } else if (!close_pending && p != 0 && kPlain.outside[static_cast<unsigned char>(data[p])] != 0) {
        // Plain bytes and ASCII white space, as the two branches below
        // take them where no line feed is pending and the text has begun:
        // each plain byte copied, the first white space of a run written
        // as one blank and the rest of the run dropped. Sixteen bytes at a
        // time where they hold no two white spaces in a row (nothing to
        // drop), else one byte a step, without branches on what it is.
        char* w = out.Cursor();
        bool was_blank = blank;
        while (p < n && kPlain.outside[static_cast<unsigned char>(data[p])] != 0) {
          if (n - p >= 16 && PlainBlock(data + p, was_blank, w)) {
            p += 16;
            w += 16;
            continue;
          }
          const size_t end = n - p < 16 ? n : p + 16;
          do {
            const auto b = static_cast<unsigned char>(data[p]);
            const bool space = kPlain.outside[b] == 2;
            *w = space ? ' ' : static_cast<char>(b);
            w += !(space && was_blank);
            was_blank = space;
            ++p;
          } while (p < end && kPlain.outside[static_cast<unsigned char>(data[p])] != 0);
        }
        out.SetCursor(w);
        blank = was_blank;
        continue;
      } else if (kPlain.plain[static_cast<unsigned char>(data[p])]) {
        do {
          out.Byte(data[p++]);
        } while (p < n && kPlain.plain[static_cast<unsigned char>(data[p])]);
        blank = false;
        continue;
      } else if (IsAsciiSpace(data[p])) {
        // What the white space rule below does, for the common case.
        if (!blank) {
          if (close_pending && static_cast<char32_t>(data[p]) != last) {
            out.Byte('\n');
            close_pending = false;
          } else if (p != 0) {
            out.Byte(' ');
          }
          blank = true;
        }
        do {
          ++p;
        } while (p < n && IsAsciiSpace(data[p]));
        continue;
      } else if (data[p] == '{' || data[p] == '}') {
        if (!brackets.Take(static_cast<unsigned char>(data[p]), close_pending)) return fail();
        out.Byte(data[p++]);
        blank = false;
        continue;
      }
    }

    char32_t c;
    size_t len;
    if (static_cast<uint8_t>(data[p]) < 0x80) {
      c = static_cast<unsigned char>(data[p]);
      len = 1;
    } else {
      std::tie(c, len) = DecodeRune(text, p);
    }
    const size_t at = p;
    p += len;

    if (escape) {
      escape = false;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (c == '#' && !in_string) {
      in_comment = true;
      continue;
    }
    if (c == '\\') {
      escape = true;
      continue;
    }
    if (in_string || (in_comment && c != '\n')) continue;
    if (IsUnicodeSpace(c)) {
      if (!blank && !brackets.in_value) {
        if (close_pending && c != last) {
          out.Byte('\n');
          close_pending = false;
        } else if (at != 0) {
          out.Byte(' ');
        }
        blank = true;
      }
      in_comment = false;
      // The rest of a run of white space changes nothing: a blank is
      // pending, or the run stands inside an argument value.
      while (p < n && IsAsciiSpace(data[p])) ++p;
      continue;
    }
    if (!brackets.Take(c, close_pending)) return fail();
    if (!brackets.in_value) out.Rune(c, text, at, len, n - p);
    in_comment = false;
    blank = false;
  }
  return brackets.stack.empty();
}

// The bytes the verdict of Prune reads, as bit masks of 64 bytes at a
// time: quotes, "#", parentheses and backslashes (`special`); commas,
// colons and square brackets (`comma`, `colon`, `square`), which count only
// between parentheses; braces (`open`, `close`); and line feeds, which end
// a comment (`feeds`). Every other byte, white space and multi-byte
// characters included, changes nothing the verdict depends on (no byte of
// a multi-byte sequence equals an ASCII byte).
struct StopMasks {
  uint64_t special;
  uint64_t comma;
  uint64_t colon;
  uint64_t square;
  uint64_t open;
  uint64_t close;
  uint64_t feeds;
};

#if defined(__SSE2__)
[[gnu::always_inline]] inline StopMasks ClassifyStops(const uint8_t* at) {
  StopMasks m{0, 0, 0, 0, 0, 0, 0};
  for (uint32_t q = 0; q < 4; ++q) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * q));
    const auto eq = [&](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
    const auto bits = [](__m128i x) { return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(x))); };
    // '"' and '#', '(' and ')' differ in their lowest bit.
    const __m128i even = _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFE)));
    const __m128i special = _mm_or_si128(_mm_or_si128(eq(even, '"'), eq(even, '(')), eq(v, '\\'));
    const auto shift = 16 * q;
    m.special |= bits(special) << shift;
    m.comma |= bits(eq(v, ',')) << shift;
    m.colon |= bits(eq(v, ':')) << shift;
    m.square |= bits(_mm_or_si128(eq(v, '['), eq(v, ']'))) << shift;
    m.open |= bits(eq(v, '{')) << shift;
    m.close |= bits(eq(v, '}')) << shift;
    m.feeds |= bits(eq(v, '\n')) << shift;
  }
  return m;
}
#else
// Each stop byte's mask, as a bit of the masks above.
constexpr std::array<uint8_t, 256> MakeStopBytes() {
  std::array<uint8_t, 256> bytes{};
  for (char c : std::string_view("\"#\\()")) bytes[static_cast<unsigned char>(c)] = 1;
  bytes[','] = 2;
  bytes[':'] = 4;
  bytes['['] = 8;
  bytes[']'] = 8;
  bytes['{'] = 16;
  bytes['}'] = 32;
  bytes['\n'] = 64;
  return bytes;
}
constexpr std::array<uint8_t, 256> kStopBytes = MakeStopBytes();

[[gnu::always_inline]] inline StopMasks ClassifyStops(const uint8_t* at) {
  StopMasks m{0, 0, 0, 0, 0, 0, 0};
  for (uint32_t i = 0; i < 64; ++i) {
    const uint8_t b = kStopBytes[at[i]];
    m.special |= static_cast<uint64_t>(b & 1) << i;
    m.comma |= static_cast<uint64_t>((b >> 1) & 1) << i;
    m.colon |= static_cast<uint64_t>((b >> 2) & 1) << i;
    m.square |= static_cast<uint64_t>((b >> 3) & 1) << i;
    m.open |= static_cast<uint64_t>((b >> 4) & 1) << i;
    m.close |= static_cast<uint64_t>((b >> 5) & 1) << i;
    m.feeds |= static_cast<uint64_t>(b >> 6) << i;
  }
  return m;
}
#endif

#if defined(__x86_64__)
// ClassifyStops 32 bytes at a time, for processors with AVX2. A byte's
// classes are the bits that the tables of its low and its high four bits
// both give: '"', '#', '(' and ')' 0x01; ',' 0x02; ':' 0x04; '\' 0x08; '['
// and ']' 0x10; '{' 0x20; '}' 0x40; the line feed 0x80.
__attribute__((target("avx2"))) inline StopMasks ClassifyStopsAvx2(const uint8_t* at) {
  // By low four bits: 2, 3, 8 and 9 for '"', '#', '(' and ')'; 0xA for ':'
  // and the line feed; 0xB for '[' and '{'; 0xC for ',' and '\'; 0xD for
  // ']' and '}'.
  const __m256i low_table = _mm256_setr_epi8(0, 0, 0x01, 0x01, 0, 0, 0, 0, 0x01, 0x01, static_cast<char>(0x84), 0x30,
                                             0x0A, 0x50, 0, 0, 0, 0, 0x01, 0x01, 0, 0, 0, 0, 0x01, 0x01,
                                             static_cast<char>(0x84), 0x30, 0x0A, 0x50, 0, 0);
  // By high four bits: 0 for the line feed; 2 for '"', '#', '(', ')' and
  // ','; 3 for ':'; 5 for '[', '\' and ']'; 7 for '{' and '}'.
  const __m256i high_table = _mm256_setr_epi8(static_cast<char>(0x80), 0, 0x03, 0x04, 0, 0x18, 0, 0x60, 0, 0, 0, 0, 0,
                                              0, 0, 0, static_cast<char>(0x80), 0, 0x03, 0x04, 0, 0x18, 0, 0x60, 0, 0,
                                              0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  StopMasks m{0, 0, 0, 0, 0, 0, 0};
  for (uint32_t h = 0; h < 2; ++h) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32 * h));
    const __m256i low = _mm256_shuffle_epi8(low_table, _mm256_and_si256(v, nibble));
    const __m256i high = _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    const __m256i c = _mm256_and_si256(low, high);
    const auto shift = 32 * h;
    // The bytes with any of the class bits 0x09.
    const auto special = ~static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(c, _mm256_set1_epi8(0x09)), zero)));
    m.special |= static_cast<uint64_t>(special) << shift;
    // Each byte's class bit moved to its top bit, which the mask takes.
    m.comma |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(c, 6)))) << shift;
    m.colon |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(c, 5)))) << shift;
    m.square |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(c, 3)))) << shift;
    m.open |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(c, 2)))) << shift;
    m.close |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(c, 1)))) << shift;
    m.feeds |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(c))) << shift;
  }
  return m;
}
#endif

// The counts of BalanceWith's open "(": the first sixteen in place, the
// rest in a vector.
class ParenCounts {
 public:
  bool Empty() const { return size_ == 0; }
  void Push(uint64_t count) {
    if (size_ < kInPlace) {
      in_place_[size_] = count;
    } else {
      more_.push_back(count);
    }
    ++size_;
  }
  // The last count pushed; not Empty().
  uint64_t Pop() {
    --size_;
    if (size_ < kInPlace) return in_place_[size_];
    const uint64_t count = more_.back();
    more_.pop_back();
    return count;
  }

 private:
  static constexpr size_t kInPlace = 16;
  uint64_t in_place_[kInPlace];
  size_t size_ = 0;
  std::vector<uint64_t> more_;
};

// Prune's verdict without the pruned text: the same rules, applied only at
// the bytes they single out, found 64 at a time. A backslash makes the next
// character count for nothing (it starts with the next byte, and a
// multi-byte character's other bytes are no stop): that byte is taken out
// of the stops still to read.
//
// Brackets' stack of "(" and "{" is kept as counts: the "{" above the last
// "(" still open (`braces`), and for each "(" still open the "{" below it
// (`below`, on the stack for the first sixteen, so that a common text
// allocates nothing). A "}" outside a value matches when `braces` is not
// zero, a ")" when it is and a "(" is open; the stack is empty when both
// are. Outside strings, comments and parentheses the braces up to the next
// special byte are counted at once when there are no more closing ones than
// `braces`; between parentheses, the commas and colons up to the next other
// stop are taken at once.
template <StopMasks (*Classify)(const uint8_t*)>
[[gnu::always_inline]] inline bool BalanceWith(std::string_view text) {
  bool in_string = false;
  bool in_comment = false;
  bool in_value = false;
  bool in_parens = false;
  int64_t value_depth = 0;
  uint64_t braces = 0;
  ParenCounts below;
  bool first_escaped = false;  // a backslash ending the last block took this one's first byte

  const auto* const data = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  for (size_t base = 0; base < n; base += 64) {
    StopMasks m;
    if (n - base >= 64) {
      m = Classify(data + base);
    } else {
      std::array<uint8_t, 64> tail{};
      std::memcpy(tail.data(), data + base, n - base);
      m = Classify(tail.data());
    }
    if (first_escaped) {
      m.special &= ~uint64_t{1};
      m.comma &= ~uint64_t{1};
      m.colon &= ~uint64_t{1};
      m.square &= ~uint64_t{1};
      m.open &= ~uint64_t{1};
      m.close &= ~uint64_t{1};
      m.feeds &= ~uint64_t{1};
      first_escaped = false;
    }
    // The stops that count in the current state: inside a string only its
    // quote and backslashes, inside a comment also line feeds.
    const auto live = [&] {
      if (in_string) return m.special;
      if (in_comment) return m.special | m.feeds;
      return m.special | m.open | m.close | (in_parens ? m.comma | m.colon | m.square : 0);
    };
    const auto after = [](int bit) { return bit == 63 ? 0 : ~uint64_t{0} << (bit + 1); };
    uint64_t pending = live();
    while (pending != 0) {
      if (!in_string && !in_comment) {
        if (!in_parens) {
          const uint64_t special = pending & m.special;
          const uint64_t run = special != 0 ? (special & (0 - special)) - 1 : ~uint64_t{0};
          const auto closes = static_cast<uint64_t>(std::popcount(pending & run & m.close));
          if (closes <= braces) {
            braces = braces + static_cast<uint64_t>(std::popcount(pending & run & m.open)) - closes;
            pending &= ~run;
            if (pending == 0) break;
          }
        } else {
          // Commas and colons up to the next other stop: the last of them
          // sets whether a value is read, outside brackets of a value;
          // inside them only a colon does.
          const uint64_t others = pending & (m.special | m.square | m.open | m.close);
          const uint64_t run = others != 0 ? (others & (0 - others)) - 1 : ~uint64_t{0};
          const uint64_t separators = pending & run;
          if (separators != 0) {
            if (value_depth == 0) {
              in_value = ((m.colon >> (63 - std::countl_zero(separators))) & 1) != 0;
            } else if ((separators & m.colon) != 0) {
              in_value = true;
            }
            pending &= ~run;
            if (pending == 0) break;
          }
        }
      }
      const int bit = std::countr_zero(pending);
      pending &= pending - 1;
      const uint8_t c = data[base + static_cast<size_t>(bit)];
      if (c == '\\') {
        // Stops found later start after the byte it takes.
        if (bit == 63) {
          first_escaped = true;
        } else {
          pending &= ~(uint64_t{2} << bit);
        }
        continue;
      }
      if (in_string) {
        // Only a quote.
        if (c == '"') {
          in_string = false;
          pending = live() & after(bit);
        }
        continue;
      }
      if (in_comment) {
        // A quote opens a string even here; a line feed ends the comment.
        if (c == '"') {
          in_string = true;
          pending = live() & after(bit);
        } else if (c == '\n') {
          in_comment = false;
          pending = live() & after(bit);
        }
        continue;
      }
      switch (c) {
        case '"':
          in_string = true;
          pending = live() & after(bit);
          break;
        case '#':
          in_comment = true;
          pending = live() & after(bit);
          break;
        case '(':
          below.Push(braces);
          braces = 0;
          if (!in_parens) {
            in_parens = true;
            pending = live() & after(bit);
          }
          break;
        case ')':
          if (braces != 0 || below.Empty()) return false;
          braces = below.Pop();
          in_value = false;
          in_parens = false;
          pending = live() & after(bit);
          break;
        case ',':
          if (in_parens && value_depth == 0) in_value = false;
          break;
        case ':':
          if (in_parens) in_value = true;
          break;
        case '[':
          if (in_value) ++value_depth;
          break;
        case ']':
          if (in_value) --value_depth;
          break;
        case '{':
          if (in_value) {
            ++value_depth;
          } else {
            ++braces;
          }
          break;
        case '}':
          if (in_value) {
            --value_depth;
          } else {
            if (braces == 0) return false;
            --braces;
          }
          break;
        default:
          break;
      }
    }
  }
  return braces == 0 && below.Empty();
}

bool Balance(std::string_view text) { return BalanceWith<ClassifyStops>(text); }

#if defined(__x86_64__)
__attribute__((target("avx2"))) bool BalanceAvx2(std::string_view text) {
  return BalanceWith<ClassifyStopsAvx2>(text);
}

bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool kHasAvx2 = HasAvx2();
#endif

}  // namespace

std::pair<std::string, bool> PruneArgumentValues(std::string_view text) {
  if (text.empty()) return {std::string(), true};
  PrunedText out(text.size());
  if (!Prune(text, out)) return {std::string(), false};
  return {std::move(out).Take(), true};
}

bool ArgumentValuesBalance(std::string_view text) {
  if (text.empty()) return true;
#if defined(__x86_64__)
  if (kHasAvx2) return BalanceAvx2(text);
#endif
  return Balance(text);
}

namespace internal {

bool ArgumentValuesBalancePortable(std::string_view text) {
  if (text.empty()) return true;
  return Balance(text);
}

namespace {

// What a byte is to the scan of SelectionCeilingError: a name's first byte
// or a later one, a blank, a line feed, a brace or a colon; anything else
// (kOther) ends the scan. The bytes after a name's first are those below
// kBlank, and a name ends before a byte at or above it.
enum ScanByte : uint8_t { kOther, kNameFirst, kNameLater, kBlank, kFeed, kOpen, kClose, kColon };

constexpr std::array<uint8_t, 256> kScanBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 'a'; b <= 'z'; ++b) t[static_cast<size_t>(b)] = kNameFirst;
  for (int b = 'A'; b <= 'Z'; ++b) t[static_cast<size_t>(b)] = kNameFirst;
  t['_'] = kNameFirst;
  for (int b = '0'; b <= '9'; ++b) t[static_cast<size_t>(b)] = kNameLater;
  t[' '] = kBlank;
  t[','] = kBlank;
  t['\n'] = kFeed;
  t['{'] = kOpen;
  t['}'] = kClose;
  t[':'] = kColon;
  return t;
}();

}  // namespace

std::optional<std::string> SelectionCeilingError(std::string_view text, size_t ceiling) {
  // Sets nested this deep are left to the parser (which refuses them far
  // deeper): the scan keeps the fields that own them on a stack of its own.
  constexpr size_t kDeepest = 64;
  const auto* const d = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  if (n >= UINT32_MAX) return std::nullopt;
  size_t p = 0;
  uint32_t line = 1;
  size_t line_start = 0;
  const auto blanks = [&]() __attribute__((always_inline)) {
    for (; p < n; ++p) {
      const uint8_t c = kScanBytes[d[p]];
      if (c == kBlank) continue;
      if (c != kFeed) return;
      ++line;
      line_start = p + 1;
    }
  };
  // Reads a name at `p` that the lexer reads as the same name: it ends
  // before a blank, a brace, a colon or the end (the lexer's names also
  // take '-'). False where there is none.
  const auto name = [&]() __attribute__((always_inline)) {
    if (p >= n || kScanBytes[d[p]] != kNameFirst) return false;
    do {
      ++p;
    } while (p < n && kScanBytes[d[p]] < kBlank && kScanBytes[d[p]] != kOther);
    return p == n || kScanBytes[d[p]] >= kBlank;
  };
  // The kind of the byte at `p`, kClose at the end (which a field may meet
  // after it, as it may meet a closing brace).
  const auto next = [&]() __attribute__((always_inline)) { return p < n ? kScanBytes[d[p]] : uint8_t{kClose}; };
  // The document's first definition: a set alone, or an operation's type,
  // its name maybe, and its set.
  blanks();
  if (p < n && d[p] != '{') {
    const size_t from = p;
    if (!name()) return std::nullopt;
    const std::string_view type = text.substr(from, p - from);
    if (type != "query" && type != "mutation" && type != "subscription") return std::nullopt;
    blanks();
    if (next() == kNameFirst) {
      if (!name()) return std::nullopt;
      blanks();
    }
  }
  // Fields, each with its alias maybe, and their sets. A selection is
  // counted as the parser counts it, once it is read whole (a field with a
  // set once the set closes), and refused where its first token starts.
  struct At {
    uint32_t line;
    uint32_t column;
  };
  std::array<At, kDeepest> owners;
  size_t depth = 0;  // sets open
  size_t count = 0;
  // Opens the set at `p` for its owner: false where it is too deep or
  // empty (which the parser refuses at its closing brace).
  const auto open_set = [&](At owner) {
    if (depth == kDeepest) return false;
    owners[depth++] = owner;
    ++p;  // the brace
    blanks();
    return p < n && d[p] != '}';
  };
  if (p >= n || d[p] != '{' || !open_set(At{0, 0})) return std::nullopt;
  // Each turn starts at a token: blanks are read after each.
  for (;;) {
    if (p >= n) return std::nullopt;
    At at{line, static_cast<uint32_t>(p - line_start + 1)};
    if (d[p] == '}') {
      ++p;
      at = owners[--depth];
      // The operation ends within the ceiling: the parse goes on.
      if (depth == 0) return std::nullopt;
      blanks();
    } else {
      if (!name()) return std::nullopt;
      blanks();
      uint8_t after = next();
      if (after == kColon) {
        ++p;
        blanks();
        if (!name()) return std::nullopt;
        blanks();
        after = next();
      }
      if (after == kOpen) {
        if (!open_set(at)) return std::nullopt;
        continue;
      }
      // A field without a set: the next token neither gives it arguments,
      // directives, a set nor a name after an alias.
      if (after != kClose && after != kNameFirst) return std::nullopt;
    }
    if (++count > ceiling) {
      pkg::operationreport::Report report;
      report.AddExternalError(pkg::astparser::ErrTooManySelections(ceiling, at.line, at.column));
      return report.Error();
    }
  }
}

}  // namespace internal

bool PrunedTextMayParse(std::string_view pruned) {
  for (size_t at = pruned.find('('); at != std::string_view::npos; at = pruned.find('(', at)) {
    at = pruned.find_first_not_of(" \t\n\r,", at + 1);
    if (at == std::string_view::npos || pruned[at] != ')') return false;
  }
  return true;
}

}  // namespace quorb::gql::query::query_sanitizer
