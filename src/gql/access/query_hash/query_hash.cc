#include "gql/access/query_hash/query_hash.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "gql/access/access_ast/access_ast.h"
#include "gql/access/query_access/query_access.h"
#include "gql/access/utils/utils.h"
#include "libs/base/digest.h"
#include "pkg/gqltext/gqltext.h"
#include "pkg/lexer/keyword/keyword.h"

namespace quorb::gql::access::query_hash {

namespace {

std::string Md5Hex(std::string_view text) {
  std::string out;
  libs::base::HexDigestInto(libs::base::Digest::kMd5, text, out);
  return out;
}

// What a byte starts outside strings and comments, for the one-pass reader.
enum class Starts : uint8_t { kOther, kBlank, kComment, kName, kNumber, kString, kPunctuator };

struct ByteTables {
  std::array<Starts, 256> starts{};
  std::array<bool, 256> name{};  // continues a name
  constexpr ByteTables() {
    for (char c : std::string_view(" \t,\n\r")) starts[static_cast<unsigned char>(c)] = Starts::kBlank;
    starts['#'] = Starts::kComment;
    starts['"'] = Starts::kString;
    starts['-'] = Starts::kNumber;
    for (char c : std::string_view("()[]{}:!$=@")) starts[static_cast<unsigned char>(c)] = Starts::kPunctuator;
    for (int b = 0; b < 256; ++b) {
      const bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
      const bool digit = b >= '0' && b <= '9';
      if (letter) starts[static_cast<size_t>(b)] = Starts::kName;
      if (digit) starts[static_cast<size_t>(b)] = Starts::kNumber;
      name[static_cast<size_t>(b)] = letter || digit;
    }
  }
};
constexpr ByteTables kBytes;

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the run of name bytes (letters, digits, '_') from `p`: sixteen
// bytes at a time where the vector unit has them.
[[gnu::always_inline]] inline const char* NameEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A range of bytes in one signed compare, after a subtraction (modulo
    // 256) that moves the range's first byte to -128.
    const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_cmplt_epi8(_mm_sub_epi8(lower, _mm_set1_epi8(static_cast<char>('a' + 128))),
                                          _mm_set1_epi8(static_cast<char>(-128 + 26)));
    const __m128i digit = _mm_cmplt_epi8(_mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>('0' + 128))),
                                         _mm_set1_epi8(static_cast<char>(-128 + 10)));
    const __m128i under = _mm_cmpeq_epi8(v, _mm_set1_epi8('_'));
    const auto others =
        static_cast<uint32_t>(~_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), under))) & 0xFFFFu;
    if (others != 0) return p + __builtin_ctz(others);
  }
#endif
  while (p != end && kBytes.name[static_cast<unsigned char>(*p)]) ++p;
  return p;
}


}  // namespace

namespace internal {

// A token of the one-pass reader's grammar, read as the strict reader's
// lexer reads it. kOther stands for anything left to the strict reader: a
// token it refuses, or one this reader does not take; no rule takes it.
enum class Kind : uint8_t {
  kEnd,
  kOther,
  kName,
  kNumber,
  kString,
  kParenOpen,
  kParenClose,
  kBracketOpen,
  kBracketClose,
  kBraceOpen,
  kBraceClose,
  kColon,
  kBang,
  kDollar,
  kEquals,
  kAt,
};

// The tokens of a text as LexedHash took them from a lenient lexer: their
// kinds and ranges, and where the taking stands.
struct LexedStream {
  // A token's range as the lexer gives it (pkg::ast::ByteSliceReference).
  struct Span {
    uint32_t start;
    uint32_t end;
  };
  // Each token's kind, ending with kEnd or kOther once `done`, and its
  // bytes (read for names): `count` of `room` (the kinds have one place
  // more).
  std::unique_ptr<Kind[]> kinds;
  std::unique_ptr<Span[]> spans;
  size_t count = 0;
  size_t room = 0;
  bool done = false;
  // A minus ended the last chunk: the number that starts the next one
  // joins it.
  bool minus = false;
  uint32_t minus_start = 0;
  uint32_t minus_end = 0;
};

}  // namespace internal

namespace {

using internal::Kind;
using internal::LexedStream;

static_assert(sizeof(LexedStream::Span) == sizeof(pkg::ast::ByteSliceReference) &&
                  offsetof(LexedStream::Span, start) == offsetof(pkg::ast::ByteSliceReference, Start) &&
                  offsetof(LexedStream::Span, end) == offsetof(pkg::ast::ByteSliceReference, End),
              "a token's range is copied as it is");

// The kind of each punctuator's byte (kOther for other bytes).
constexpr std::array<Kind, 256> kPunctuators = [] {
  std::array<Kind, 256> kinds{};
  kinds.fill(Kind::kOther);
  const std::pair<char, Kind> punctuators[] = {
      {'(', Kind::kParenOpen},  {')', Kind::kParenClose}, {'[', Kind::kBracketOpen}, {']', Kind::kBracketClose},
      {'{', Kind::kBraceOpen},  {'}', Kind::kBraceClose}, {':', Kind::kColon},       {'!', Kind::kBang},
      {'$', Kind::kDollar},     {'=', Kind::kEquals},     {'@', Kind::kAt},
  };
  for (const auto& [c, kind] : punctuators) kinds[static_cast<unsigned char>(c)] = kind;
  return kinds;
}();

[[gnu::always_inline]] inline bool Digits(const char*& p, const char* end) {
  if (p == end || !IsDigit(*p)) return false;
  while (p != end && IsDigit(*p)) ++p;
  return true;
}

// GraphQL's number from `p` (a minus or a digit): an optional minus, 0 or
// digits without a leading zero, a fraction, an exponent, and no name or
// dot right after it. Moves `p` past what it read; false where the strict
// lexer refuses the number.
[[gnu::always_inline]] inline bool Number(const char*& p, const char* end) {
  if (*p == '-') ++p;
  if (p != end && *p == '0') {
    ++p;
    if (p != end && IsDigit(*p)) return false;
  } else if (!Digits(p, end)) {
    return false;
  }
  if (p != end && *p == '.') {
    ++p;
    if (!Digits(p, end)) return false;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!Digits(p, end)) return false;
  }
  return p == end || (*p != '.' && kBytes.starts[static_cast<unsigned char>(*p)] != Starts::kName);
}

// A single-line string from its opening quote at `p`, with the standard
// short escapes; block strings and \u escapes are left to the strict
// reader (false). Moves `p` past what it read, the closing quote included.
[[gnu::always_inline]] inline bool String(const char*& p, const char* end) {
  ++p;
  if (end - p >= 2 && p[0] == '"' && p[1] == '"') return false;
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c == '\\') {
      if (end - p < 2) return false;
      switch (p[1]) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          p += 2;
          continue;
        default:
          return false;
      }
    }
    if (c < 0x20 && c != '\t') return false;  // line breaks end it unterminated
    ++p;
  }
  return false;
}

// The tokens of a text read from its bytes, as the strict lexer reads
// them.
class ByteTokens {
 public:
  // Its names are the strict lexer's.
  static constexpr bool kChecksNames = false;

  explicit ByteTokens(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The next token's kind (and its name for a name).
  [[gnu::always_inline]] Kind Next(std::string_view& name) {
    // Most tokens are names and punctuators after one blank or a line's
    // indentation: those are read first, with the cursor in a local.
    const char* p = p_;
    while (p != end_ && kBytes.starts[static_cast<unsigned char>(*p)] == Starts::kBlank) ++p;
    if (p != end_) {
      const Starts starts = kBytes.starts[static_cast<unsigned char>(*p)];
      if (starts == Starts::kName) {
        p_ = NameEnd(p + 1, end_);
        name = std::string_view(p, static_cast<size_t>(p_ - p));
        return Kind::kName;
      }
      if (starts == Starts::kPunctuator) {
        p_ = p + 1;
        return kPunctuators[static_cast<unsigned char>(*p)];
      }
    }
    p_ = p;
    for (;;) {
      if (p_ == end_) return Kind::kEnd;
      switch (kBytes.starts[static_cast<unsigned char>(*p_)]) {
        case Starts::kBlank:
          ++p_;
          while (p_ != end_ && kBytes.starts[static_cast<unsigned char>(*p_)] == Starts::kBlank) ++p_;
          continue;
        case Starts::kComment:
          // Up to the first control character but tab; the bytes of a
          // multi-byte character are all 0x80 or above.
          ++p_;
          while (p_ != end_ && (static_cast<unsigned char>(*p_) >= 0x20 || *p_ == '\t')) ++p_;
          continue;
        case Starts::kName: {
          const char* start = p_;
          p_ = NameEnd(p_ + 1, end_);
          name = std::string_view(start, static_cast<size_t>(p_ - start));
          return Kind::kName;
        }
        case Starts::kNumber:
          return Number(p_, end_) ? Kind::kNumber : Kind::kOther;
        case Starts::kString:
          return String(p_, end_) ? Kind::kString : Kind::kOther;
        case Starts::kPunctuator:
          return kPunctuators[static_cast<unsigned char>(*p_++)];
        case Starts::kOther:
          return Kind::kOther;
      }
    }
  }

 private:
  const char* p_;
  const char* const end_;
};

// Whether the lenient name token at [start, end) of `text` (`size` bytes) is
// the strict lexer's name of the same bytes: its first byte starts a name,
// and none after it is a '-' (the lenient lexer's names run over the strict
// ones' bytes and '-', and start with any byte that starts no other token).
// Eight bytes at a time.
[[gnu::always_inline]] inline bool StrictName(const char* text, size_t size, uint32_t start, uint32_t end) {
  if (start == end || kBytes.starts[static_cast<unsigned char>(text[start])] != Starts::kName) return false;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  constexpr uint64_t kDashes = 0x2Dull * kOnes;
  // A zero byte of w ^ kDashes is a '-'.
  const auto dash = [&](uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; };
  const char* p = text + start + 1;
  const char* const e = text + end;
  for (; e - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (dash(w ^ kDashes)) return false;
  }
  const auto rest = static_cast<size_t>(e - p);
  if (rest == 0) return true;
  if (static_cast<size_t>(text + size - p) >= 8) {
    // The bytes past the name are set apart from any '-'.
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t name_bytes = (uint64_t{1} << (8 * rest)) - 1;
    return !dash((w ^ kDashes) | ~name_bytes);
  }
  for (; p != e; ++p) {
    if (*p == '-') return false;
  }
  return true;
}

class StoredTokens {
 public:
  // Its names are the lenient lexer's, each checked where the grammar
  // takes it (Strict).
  static constexpr bool kChecksNames = true;

  StoredTokens(std::string_view text, const LexedStream& stream)
      : text_(text.data()),
        size_(text.size()),
        kinds_(stream.kinds.get()),
        spans_(stream.spans.get()) {}

  // Whether `name` (a name this gave) is the strict lexer's name of the
  // same bytes.
  bool Strict(std::string_view name) const {
    const auto start = static_cast<uint32_t>(name.data() - text_);
    return StrictName(text_, size_, start, start + static_cast<uint32_t>(name.size()));
  }

  // The stream ends with kEnd and a kOther past it (LexedHash::Hash), and
  // the grammar reads no token after either: no rule takes them.
  [[gnu::always_inline]] Kind Next(std::string_view& name) {
    const Kind kind = kinds_[at_];
    if (kind == Kind::kName) {
      const LexedStream::Span span = spans_[at_];
      // The lexer's ranges lie in the text; anything else is left alone.
      if (span.end > size_ || span.start >= span.end) [[unlikely]] return Kind::kOther;
      name = std::string_view(text_ + span.start, span.end - span.start);
    }
    ++at_;
    return kind;
  }

 private:
  const char* text_;
  size_t size_;
  const Kind* kinds_;
  size_t at_ = 0;
  const LexedStream::Span* spans_;
};

// The first eight bytes of `name` as a big-endian number, zeros past its
// end: names that differ there are ordered as their keys are (names hold
// no zero byte).
inline uint64_t SortKey(std::string_view name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  uint64_t key = 0;
  if (n >= 8) {
    std::memcpy(&key, p, 8);
    return __builtin_bswap64(key);
  }
  for (size_t i = 0; i < n; ++i) key |= uint64_t{p[i]} << (56 - 8 * i);
  return key;
}

// Copies `name` to `out` and returns the end of the copy: names of four to
// sixteen bytes in two overlapping moves.
[[gnu::always_inline]] inline char* PutName(char* out, std::string_view name) {
  const char* p = name.data();
  const size_t n = name.size();
  if (n >= 8 && n <= 16) {
    uint64_t head;
    uint64_t tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t head;
    uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + n - 4, &tail, 4);
  } else {
    std::memcpy(out, p, n);
  }
  return out + n;
}

// The storage of the one-pass reader: the thread's, cleared by each read.
struct ShapeStorage {
  struct Node {
    std::string_view name;
    uint64_t key = 0;  // SortKey(name)
    uint32_t parent = 0;
    uint32_t first = 0;  // children, in the order first met; 0 for none
    uint32_t last = 0;
    uint32_t next = 0;  // the parent's next child
    uint32_t expected = 0;  // the child likely asked for next: the one after the last found
  };
  // A child being printed, with its node's key beside it.
  struct Sorted {
    uint64_t key;
    uint32_t node;
  };
  std::vector<Node> nodes;
  std::vector<uint32_t> slots;  // node indexes by (parent, name); 0 for free
  size_t name_bytes = 0;        // of the nodes but the roots
  std::unique_ptr<Sorted[]> sorting;  // the children being printed, a run for each node on the path
  size_t sorting_room = 0;
  std::unique_ptr<char[]> printed;  // the access text
  size_t printed_room = 0;
};

// Reads a query as the strict reader does and merges its shape as it goes:
// each field is a node under its parent, found by (parent, name) in one
// table, so repeated selections of a name meet in one node whatever their
// aliases, operations and order. Anything the strict reader would refuse,
// and anything it takes that this reader leaves to it (fragments, block
// strings, \u escapes, bytes past ASCII outside strings and comments,
// nesting at the bound), stops the read: the caller then asks the strict
// reader, whose answer and error stand. The tokens come from the text's
// bytes (ByteTokens) or from a lenient lexer's tokens held to the strict
// lexer's (StoredTokens); the grammar is the same.
template <class Tokens>
class OnePass {
 public:
  // The storage is the thread's, cleared here.
  OnePass(Tokens tokens, ShapeStorage& storage) : tokens_(tokens), s_(storage) {
    s_.nodes.assign(kRoots, ShapeStorage::Node{});
    s_.slots.assign(64, 0);
    s_.name_bytes = 0;
  }

  // False where the strict reader must answer.
  bool Read() {
    Next();
    if (kind_ == Kind::kEnd) return false;
    while (kind_ != Kind::kEnd) {
      const bool described = kind_ == Kind::kString;
      if (described) Next();
      uint32_t root = 0;
      if (kind_ == Kind::kBraceOpen) {
        if (described) return false;
        root = kQuery;
      } else if (kind_ == Kind::kName) {
        if (name_ == "query") {
          root = kQuery;
        } else if (name_ == "mutation") {
          root = kMutation;
        } else if (name_ == "subscription") {
          root = kSubscription;
        } else {
          return false;  // a fragment definition, or an error
        }
        Next();
        if (kind_ == Kind::kName) {
          if (!Strict(name_)) return false;
          Next();
        }
        if (kind_ == Kind::kParenOpen && !VariableDefinitions()) return false;
        if (!Directives(false)) return false;
      } else {
        return false;
      }
      used_[root] = true;
      if (!SelectionSet(root)) return false;
    }
    return true;
  }

  // The compact canonical access text of what was read: the operation
  // types' blocks (query, subscription, mutation), each field's children
  // ordered by name. It lies in the storage, valid until its next read.
  std::string_view Print() {
    // Each node takes at most its name, a blank before it and " {" " }"
    // round its children; each root its word and a line break.
    const size_t room = s_.name_bytes + 5 * s_.nodes.size() + 3 * (sizeof("subscription") + 5);
    if (s_.printed_room < room) {
      s_.printed = std::make_unique_for_overwrite<char[]>(room);
      s_.printed_room = room;
    }
    if (s_.sorting_room < s_.nodes.size()) {
      s_.sorting = std::make_unique_for_overwrite<ShapeStorage::Sorted[]>(s_.nodes.size());
      s_.sorting_room = s_.nodes.size();
    }
    char* const begin = s_.printed.get();
    char* out = begin;
    for (uint32_t root : {kQuery, kSubscription, kMutation}) {
      if (!used_[root]) continue;
      if (out != begin) *out++ = '\n';
      const std::string_view word = root == kQuery ? "query" : root == kMutation ? "mutation" : "subscription";
      std::memcpy(out, word.data(), word.size());
      out = PrintChildren(root, out + word.size(), s_.sorting.get());
    }
    return std::string_view(begin, static_cast<size_t>(out - begin));
  }

 private:
  static constexpr uint32_t kQuery = 1;
  static constexpr uint32_t kMutation = 2;
  static constexpr uint32_t kSubscription = 3;
  static constexpr uint32_t kRoots = 4;  // node 0 stands for none

  // The next token into kind_ (and name_ for a name).
  [[gnu::always_inline]] void Next() { kind_ = tokens_.Next(name_); }

  // Whether a name read is the strict lexer's: always for names read from
  // the text's bytes. The names of fields are checked when their node is
  // made (Lookup): a field found is named by the same bytes as its node.
  [[gnu::always_inline]] bool Strict(std::string_view name) const {
    if constexpr (Tokens::kChecksNames) {
      return tokens_.Strict(name);
    } else {
      static_cast<void>(name);
      return true;
    }
  }

  bool ExpectName() {
    if (kind_ != Kind::kName || !Strict(name_)) return false;
    Next();
    return true;
  }

  bool Enter() {
    if (depth_ >= access_ast::kMaxNestingDepth) return false;
    ++depth_;
    return true;
  }

  bool Expect(Kind kind) {
    if (kind_ != kind) return false;
    Next();
    return true;
  }

  bool SelectionSet(uint32_t parent) {
    if (kind_ != Kind::kBraceOpen || !Enter()) return false;
    Next();
    do {
      if (kind_ != Kind::kName) return false;  // a spread, or an error
      std::string_view name = name_;
      Next();
      if (kind_ == Kind::kColon) {
        if (!Strict(name)) return false;  // an alias
        Next();
        if (kind_ != Kind::kName) return false;
        name = name_;
        Next();
      }
      if (kind_ == Kind::kParenOpen && !Arguments(false)) return false;
      if (!Directives(false)) return false;
      const uint32_t node = Child(parent, name);
      if constexpr (Tokens::kChecksNames) {
        if (node == 0) return false;
      }
      if (kind_ == Kind::kBraceOpen && !SelectionSet(node)) return false;
    } while (kind_ != Kind::kBraceClose);
    Next();
    --depth_;
    return true;
  }

  bool Arguments(bool is_const) {
    Next();
    do {
      if (!ExpectName() || !Expect(Kind::kColon) || !Value(is_const)) return false;
    } while (kind_ != Kind::kParenClose);
    Next();
    return true;
  }

  bool Directives(bool is_const) {
    while (kind_ == Kind::kAt) {
      Next();
      if (!ExpectName()) return false;
      if (kind_ == Kind::kParenOpen && !Arguments(is_const)) return false;
    }
    return true;
  }

  bool VariableDefinitions() {
    Next();
    do {
      if (kind_ == Kind::kString) Next();  // a description
      if (!Expect(Kind::kDollar) || !ExpectName() || !Expect(Kind::kColon) || !Type()) return false;
      if (kind_ == Kind::kEquals) {
        Next();
        if (!Value(true)) return false;
      }
      if (!Directives(true)) return false;
    } while (kind_ != Kind::kParenClose);
    Next();
    return true;
  }

  bool Type() {
    if (kind_ == Kind::kBracketOpen) {
      if (!Enter()) return false;
      Next();
      if (!Type() || !Expect(Kind::kBracketClose)) return false;
      --depth_;
    } else if (!ExpectName()) {
      return false;
    }
    if (kind_ == Kind::kBang) Next();
    return true;
  }

  bool Value(bool is_const) {
    switch (kind_) {
      case Kind::kDollar:
        if (is_const) return false;
        Next();
        return ExpectName();
      case Kind::kBracketOpen:
        if (!Enter()) return false;
        Next();
        while (kind_ != Kind::kBracketClose) {
          if (!Value(is_const)) return false;
        }
        Next();
        --depth_;
        return true;
      case Kind::kBraceOpen:
        if (!Enter()) return false;
        Next();
        while (kind_ != Kind::kBraceClose) {
          if (!ExpectName() || !Expect(Kind::kColon) || !Value(is_const)) return false;
        }
        Next();
        --depth_;
        return true;
      case Kind::kName:
        if (!Strict(name_)) return false;
        Next();
        return true;
      case Kind::kNumber:
      case Kind::kString:
        Next();
        return true;
      default:
        return false;
    }
  }

  // The node of `name` under `parent`, made on first sight; 0 where a
  // name seen first is not the strict lexer's. Selections repeated in the
  // same order (lists of like blocks) find theirs as the one after the last
  // found, without the table.
  uint32_t Child(uint32_t parent, std::string_view name) {
    const uint32_t expected = s_.nodes[parent].expected;
    if (expected != 0 && pkg::gqltext::SameName(s_.nodes[expected].name, name)) return Found(parent, expected);
    return Found(parent, Lookup(parent, name));
  }

  uint32_t Found(uint32_t parent, uint32_t child) {
    if constexpr (Tokens::kChecksNames) {
      if (child == 0) return 0;
    }
    const uint32_t next = s_.nodes[child].next;
    s_.nodes[parent].expected = next != 0 ? next : s_.nodes[parent].first;
    return child;
  }

  // The table's hash of (parent, name), eight bytes of the name at a time.
  static size_t Hash(uint32_t parent, std::string_view name) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    const auto mix = [](uint64_t h, uint64_t w) {
      h = (h ^ w) * kMul;
      return h ^ (h >> 32);
    };
    const char* p = name.data();
    const size_t n = name.size();
    uint64_t h = (static_cast<uint64_t>(parent) + 1) * kMul ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      h = mix(h, w);
    }
    if (i < n) {
      uint64_t w;
      if (n >= 8) {
        std::memcpy(&w, p + n - 8, 8);  // overlaps the last word read
      } else if (n >= 4) {
        uint32_t head;
        uint32_t tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + n - 4, 4);
        w = (uint64_t{head} << 32) | tail;
      } else {
        w = (uint64_t{static_cast<unsigned char>(p[0])} << 16) |
            (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) | static_cast<unsigned char>(p[n - 1]);
      }
      h = mix(h, w);
    }
    return static_cast<size_t>(h ^ (h >> 29));
  }

  uint32_t Lookup(uint32_t parent, std::string_view name) {
    const size_t mask = s_.slots.size() - 1;
    size_t slot = Hash(parent, name) & mask;
    while (const uint32_t at = s_.slots[slot]) {
      const ShapeStorage::Node& n = s_.nodes[at];
      if (n.parent == parent && pkg::gqltext::SameName(n.name, name)) return at;
      slot = (slot + 1) & mask;
    }
    if (!Strict(name)) return 0;
    const auto made = static_cast<uint32_t>(s_.nodes.size());
    s_.nodes.push_back(ShapeStorage::Node{name, SortKey(name), parent, 0, 0, 0, 0});
    s_.name_bytes += name.size();
    ShapeStorage::Node& up = s_.nodes[parent];
    if (up.last == 0) {
      up.first = made;
    } else {
      s_.nodes[up.last].next = made;
    }
    up.last = made;
    s_.slots[slot] = made;
    if (2 * s_.nodes.size() > s_.slots.size()) Rehash();
    return made;
  }

  void Rehash() {
    s_.slots.assign(2 * s_.slots.size(), 0);
    const size_t mask = s_.slots.size() - 1;
    for (uint32_t i = kRoots; i < s_.nodes.size(); ++i) {
      const ShapeStorage::Node& n = s_.nodes[i];
      size_t slot = Hash(n.parent, n.name) & mask;
      while (s_.slots[slot] != 0) slot = (slot + 1) & mask;
      s_.slots[slot] = i;
    }
  }

  // Writes " { a { ... } b }" for a node with children (nothing for a
  // leaf) at `out` and returns its end. Its children are sorted at
  // `sorting`, which has room for them and for those of the nodes below.
  char* PrintChildren(uint32_t node, char* out, ShapeStorage::Sorted* sorting) {
    uint32_t c = s_.nodes[node].first;
    if (c == 0) return out;
    ShapeStorage::Sorted* end = sorting;
    for (; c != 0; c = s_.nodes[c].next) *end++ = ShapeStorage::Sorted{s_.nodes[c].key, c};
    // Keys tie only for names that share their first eight bytes.
    std::sort(sorting, end, [&](const ShapeStorage::Sorted& a, const ShapeStorage::Sorted& b) {
      return a.key != b.key ? a.key < b.key : s_.nodes[a.node].name < s_.nodes[b.node].name;
    });
    *out++ = ' ';
    *out++ = '{';
    for (const ShapeStorage::Sorted* child = sorting; child != end; ++child) {
      *out++ = ' ';
      out = PutName(out, s_.nodes[child->node].name);
      out = PrintChildren(child->node, out, end);
    }
    *out++ = ' ';
    *out++ = '}';
    return out;
  }

  Tokens tokens_;
  ShapeStorage& s_;
  Kind kind_ = Kind::kEnd;
  std::string_view name_;
  int depth_ = 0;
  bool used_[kRoots] = {};
};

// The one-pass reader's storage, one for the thread whichever tokens the
// reader takes.
ShapeStorage& ThreadShapeStorage() {
  thread_local ShapeStorage one_pass;
  return one_pass;
}

// Reads the text's tokens with the one-pass reader in the thread's
// storage: the hash, or none where the strict reader must answer.
template <class Tokens>
std::optional<std::string> ReadShape(Tokens tokens) {
  // Kept by the thread for its next query unless a large one grew it.
  constexpr size_t kKeptNodes = 4096;
  constexpr size_t kKeptText = 64 * 1024;
  ShapeStorage& one_pass = ThreadShapeStorage();
  struct Trim {
    ShapeStorage& s;
    ~Trim() {
      if (s.nodes.capacity() > kKeptNodes) {
        decltype(s.nodes)().swap(s.nodes);
        decltype(s.slots)().swap(s.slots);
      }
      if (s.sorting_room > kKeptNodes) {
        s.sorting.reset();
        s.sorting_room = 0;
      }
      if (s.printed_room > kKeptText) {
        s.printed.reset();
        s.printed_room = 0;
      }
    }
  } trim{one_pass};
  OnePass<Tokens> reader(tokens, one_pass);
  if (!reader.Read()) return std::nullopt;
  return Md5Hex(reader.Print());
}

// The thread's storage of LexedHash's tokens.
LexedStream& ThreadLexedStream() {
  thread_local LexedStream lexed;
  return lexed;
}

// The one-pass reader's kind of each lenient punctuator (kOther for other
// kinds of token).
constexpr std::array<Kind, 32> kLexedPunctuators = [] {
  namespace keyword = pkg::lexer::keyword;
  std::array<Kind, 32> kinds{};
  kinds.fill(Kind::kOther);
  kinds[keyword::LPAREN] = Kind::kParenOpen;
  kinds[keyword::RPAREN] = Kind::kParenClose;
  kinds[keyword::LBRACK] = Kind::kBracketOpen;
  kinds[keyword::RBRACK] = Kind::kBracketClose;
  kinds[keyword::LBRACE] = Kind::kBraceOpen;
  kinds[keyword::RBRACE] = Kind::kBraceClose;
  kinds[keyword::COLON] = Kind::kColon;
  kinds[keyword::BANG] = Kind::kBang;
  kinds[keyword::DOLLAR] = Kind::kDollar;
  kinds[keyword::EQUALS] = Kind::kEquals;
  kinds[keyword::AT] = Kind::kAt;
  return kinds;
}();

// The one-pass reader's kind of the tokens the taking reads without their
// bytes (names, whose bytes the grammar checks, and punctuators); kSlow for
// the others.
constexpr uint8_t kSlow = 0xFF;
constexpr std::array<uint8_t, 32> kQuickKinds = [] {
  std::array<uint8_t, 32> kinds{};
  kinds.fill(kSlow);
  for (size_t k = 0; k < kinds.size(); ++k) {
    if (kLexedPunctuators[k] != Kind::kOther) kinds[k] = static_cast<uint8_t>(kLexedPunctuators[k]);
  }
  kinds[pkg::lexer::keyword::IDENT] = static_cast<uint8_t>(Kind::kName);
  return kinds;
}();

// The one-pass reader's kind of the lenient token `t` of `text` (`size`
// bytes), held to the strict lexer: kOther where the strict lexer would
// read other bytes there or refuse them. `minus_start`: where a minus
// right before `t` starts (the strict lexer reads the two as one number),
// or kNoMinus. Names and punctuators are taken by LexedHash::Lexed
// without this; comments and minus signs are not asked for.
constexpr uint32_t kNoMinus = UINT32_MAX;

Kind TakeRare(const char* text, size_t size, const pkg::lexer::token::Token& t, uint32_t minus_start) {
  namespace keyword = pkg::lexer::keyword;
  const uint32_t start = t.Literal.Start;
  const uint32_t end = t.Literal.End;
  const char* const text_end = text + size;
  if (end > size || start > end) return Kind::kOther;
  switch (t.Keyword) {
    case keyword::INTEGER:
    case keyword::FLOAT: {
      const char* p = text + (minus_start != kNoMinus ? minus_start : start);
      return Number(p, text_end) && p == text + end ? Kind::kNumber : Kind::kOther;
    }
    case keyword::STRING: {
      // The range is the content, between the quotes; a string that a
      // line break or the end of the text ends has no closing quote.
      if (minus_start != kNoMinus || start == 0 || end == size || text[end] != '"') return Kind::kOther;
      const char* p = text + start - 1;
      return String(p, text_end) && p == text + end + 1 ? Kind::kString : Kind::kOther;
    }
    case keyword::EOF_:
      // A NUL byte, or the end.
      return minus_start != kNoMinus || end > start ? Kind::kOther : Kind::kEnd;
    default:
      return Kind::kOther;
  }
}

// Whether the lenient comment token `t` is one the strict lexer passes
// over alike: comment lines and the blanks between them, without a control
// character but tab (where the strict lexer's comments end).
bool CommentAlike(const char* text, size_t size, const pkg::lexer::token::Token& t) {
  if (t.Literal.End > size || t.Literal.Start > t.Literal.End) return false;
  for (const char* p = text + t.Literal.Start; p != text + t.Literal.End; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

LexedHash::LexedHash(std::string_view query) : text_(query), stream_(ThreadLexedStream()) {
  // Every token but the end takes a byte at least: room for one a byte and
  // the end, taken from the memory only as far as tokens are written. The
  // kinds have one more place, for the mark past the end that Hash sets.
  const size_t room = query.size() + 1;
  if (stream_.room < room) {
    stream_.kinds = std::make_unique_for_overwrite<Kind[]>(room + 1);
    stream_.spans = std::make_unique_for_overwrite<LexedStream::Span[]>(room);
    stream_.room = room;
  }
  stream_.count = 0;
  stream_.done = false;
  stream_.minus = false;
}

LexedHash::~LexedHash() {
  // Kept by the thread for its next parse unless a large text grew it.
  constexpr size_t kKeptTokens = 16 * 1024;
  if (stream_.room > kKeptTokens) {
    stream_.kinds.reset();
    stream_.spans.reset();
    stream_.room = 0;
  }
}

void LexedHash::Lexed(std::span<const pkg::lexer::token::Token> tokens) {
  namespace keyword = pkg::lexer::keyword;
  LexedStream& s = stream_;
  if (s.done || tokens.empty()) return;
  const char* const text = text_.data();
  const size_t size = text_.size();
  // Each token is taken once: there is room for a token of each byte and
  // the end (LexedHash's constructor).
  if (s.room - s.count < tokens.size()) {
    // Never for tokens of the text given: nothing is taken, none is given.
    s.done = true;
    s.count = 0;
    return;
  }
  Kind* kinds = s.kinds.get() + s.count;
  LexedStream::Span* spans = s.spans.get() + s.count;
  const pkg::lexer::token::Token* t = tokens.data();
  const pkg::lexer::token::Token* const last = t + tokens.size();
  uint32_t minus_start = kNoMinus;
  if (s.minus) {
    // The last chunk ended with a minus: it joins this chunk's first token.
    s.minus = false;
    minus_start = t->Literal.Start == s.minus_end ? s.minus_start : kNoMinus;
    const Kind kind = minus_start != kNoMinus ? TakeRare(text, size, *t, minus_start) : Kind::kOther;
    *kinds++ = kind;
    *spans++ = LexedStream::Span{0, 0};
    ++t;
    if (kind != Kind::kNumber) s.done = true;
    minus_start = kNoMinus;
  }
  if (s.done) {
    s.count = static_cast<size_t>(kinds - s.kinds.get());
    return;
  }
  for (; t != last; ++t) {
    const auto k = static_cast<uint32_t>(t->Keyword);
    const uint8_t quick = k < kQuickKinds.size() ? kQuickKinds[k] : kSlow;
    if (quick != kSlow) [[likely]] {
      // A name (checked where the grammar takes it: StoredTokens::Strict)
      // or a punctuator: its kind and its range as they are.
      *kinds++ = static_cast<Kind>(quick);
      std::memcpy(spans++, &t->Literal, sizeof(LexedStream::Span));
      continue;
    }
    Kind kind;
    if (k == keyword::COMMENT) {
      if (CommentAlike(text, size, *t)) continue;
      kind = Kind::kOther;
    } else if (k == keyword::SUB) {
      // The strict lexer reads a minus and the number right after it as
      // one token.
      if (t + 1 == last) {
        s.minus = true;
        s.minus_start = t->Literal.Start;
        s.minus_end = t->Literal.End;
        continue;
      }
      const pkg::lexer::token::Token& number = *++t;
      kind = number.Literal.Start == t[-1].Literal.End ? TakeRare(text, size, number, t[-1].Literal.Start)
                                                       : Kind::kOther;
    } else {
      kind = TakeRare(text, size, *t, kNoMinus);
    }
    *kinds++ = kind;
    *spans++ = LexedStream::Span{0, 0};
    // The grammar reads no further than kEnd or kOther: no rule takes
    // kOther.
    if (kind == Kind::kEnd || kind == Kind::kOther) {
      s.done = true;
      break;
    }
  }
  s.count = static_cast<size_t>(kinds - s.kinds.get());
}

std::optional<std::string> LexedHash::Hash() const {
  if (!stream_.done || stream_.count == 0 || stream_.kinds[stream_.count - 1] != Kind::kEnd) return std::nullopt;
  stream_.kinds[stream_.count] = Kind::kOther;
  return ReadShape(StoredTokens(text_, stream_));
}

namespace internal {

std::optional<std::string> HashInOnePass(std::string_view query) { return ReadShape(ByteTokens(query)); }

}  // namespace internal

Expected<std::string> HashQuery(const query_parser::QueryDocument* query) {
  if (query == nullptr) return std::string();
  // A query with a fragment has no hash: its error is found without
  // building the access text.
  Error fragment;
  for (const query_parser::Operation& op : query->Operations) {
    if (Error err = utils::SelectionSetError(op.SelectionSet)) fragment = std::move(err);
  }
  if (fragment) return Unexpected(fragment);
  auto [doc, err] = query_access::MapQueryToAccess(*query);
  if (err) return Unexpected(err);
  return Md5Hex(doc->String());
}

Expected<std::string> HashQueryString(std::string_view query) {
  if (std::optional<std::string> hash = internal::HashInOnePass(query)) return *std::move(hash);
  // The parsed query lives for the call only: each thread reads into one
  // block and one document of its own, so a query of usual size allocates
  // nothing for them. Nothing of it is read after the call.
  constexpr size_t kBlock = 16 * 1024;
  constexpr size_t kKeptOperations = 64;
  struct Kept {
    std::unique_ptr<std::byte[]> block = std::make_unique_for_overwrite<std::byte[]>(kBlock);
    query_parser::QueryDocument doc;
  };
  thread_local Kept kept;
  struct Trim {
    query_parser::QueryDocument& doc;
    ~Trim() {
      if (doc.Operations.capacity() > kKeptOperations) decltype(doc.Operations)().swap(doc.Operations);
      if (doc.Fragments.capacity() > kKeptOperations) decltype(doc.Fragments)().swap(doc.Fragments);
    }
  } trim{kept.doc};
  access_ast::Arena arena(std::span<std::byte>(kept.block.get(), kBlock));
  if (Error err = query_parser::Parse(query, arena, kept.doc)) return Unexpected(err);
  return HashQuery(&kept.doc);
}

namespace {

// The bytes the fragment scan stops at inside a definition: those that
// open a string or a comment, a "...", braces and parentheses. Names,
// numbers, punctuators, white space and any other byte only pass by.
constexpr std::array<bool, 256> kScanStops = [] {
  std::array<bool, 256> stops{};
  for (const char c : std::string_view("#\".{}()")) stops[static_cast<unsigned char>(c)] = true;
  return stops;
}();

// The first byte at or after `i` that stops the scan, or the text's end:
// sixteen bytes at a time where the vector unit has them.
size_t NextStop(std::string_view query, size_t i) {
  const size_t n = query.size();
#if defined(__SSE2__)
  const char* const data = query.data();
  for (; n - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    const __m128i stops = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(is('#'), is('"')), _mm_or_si128(is('.'), is('{'))),
        _mm_or_si128(is('}'), _mm_or_si128(is('('), is(')'))));
    const auto found = static_cast<uint32_t>(_mm_movemask_epi8(stops));
    if (found != 0) return i + static_cast<size_t>(__builtin_ctz(found));
  }
#endif
  while (i < n && !kScanStops[static_cast<unsigned char>(query[i])]) ++i;
  return i;
}

}  // namespace

bool OperationsUseFragments(std::string_view query) {
  // Only a "..." can be a fragment: a text without one is not read token
  // by token (most texts without fragments have none).
  if (query.find("...") == std::string_view::npos) return false;
  enum class Definition { kNone, kOperation, kOther };
  Definition in = Definition::kNone;  // kNone: between definitions
  size_t braces = 0;
  size_t parens = 0;
  const size_t n = query.size();
  size_t i = 0;
  while (i < n) {
    // Inside a definition its names tell nothing: the bytes up to the next
    // stop are passed over together.
    if (in != Definition::kNone) {
      i = NextStop(query, i);
      if (i == n) break;
    }
    const char c = query[i];
    switch (c) {
      case '#':
        // Up to the first control character but tab, as the reader's
        // comments.
        while (i < n && (static_cast<unsigned char>(query[i]) >= 0x20 || query[i] == '\t')) ++i;
        continue;
      case '"':
        if (query.substr(i, 3) == "\"\"\"") {
          i += 3;
          while (i < n && query.substr(i, 3) != "\"\"\"") i += query.substr(i, 4) == "\\\"\"\"" ? 4 : 1;
          i += 3;
        } else {
          ++i;
          while (i < n && query[i] != '"' && query[i] != '\n' && query[i] != '\r') i += query[i] == '\\' ? 2 : 1;
          ++i;
        }
        continue;
      case '.':
        if (query.substr(i, 3) == "...") {
          if (in == Definition::kOperation) return true;
          i += 3;
          continue;
        }
        break;
      case '{':
        if (in == Definition::kNone) in = Definition::kOperation;  // a query without its keyword
        ++braces;
        break;
      case '}':
        // The selection set that closes a definition is the one that ends
        // at the outermost level outside parentheses; object values in
        // arguments and defaults stand inside parentheses.
        if (braces > 0 && --braces == 0 && parens == 0) in = Definition::kNone;
        break;
      case '(':
        ++parens;
        break;
      case ')':
        if (parens > 0) --parens;
        break;
      default:
        if (c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
          size_t e = i + 1;
          while (e < n && (query[e] == '_' || (query[e] >= 'A' && query[e] <= 'Z') ||
                           (query[e] >= 'a' && query[e] <= 'z') || (query[e] >= '0' && query[e] <= '9'))) {
            ++e;
          }
          if (in == Definition::kNone) {
            const std::string_view name = query.substr(i, e - i);
            in = name == "query" || name == "mutation" || name == "subscription" ? Definition::kOperation
                                                                                 : Definition::kOther;
          }
          i = e;
          continue;
        }
        break;
    }
    ++i;
  }
  return false;
}

}  // namespace quorb::gql::access::query_hash
