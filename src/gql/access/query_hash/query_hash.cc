#include "gql/access/query_hash/query_hash.h"

#include <openssl/evp.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "gql/access/access_ast/access_ast.h"
#include "gql/access/query_access/query_access.h"
#include "gql/access/utils/utils.h"
#include "pkg/gqltext/gqltext.h"

namespace quorb::gql::access::query_hash {

namespace {

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * size, '0');
  for (unsigned int i = 0; i < size; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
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


// Reads a query as the strict reader does and merges its shape as it goes:
// each field is a node under its parent, found by (parent, name) in one
// table, so repeated selections of a name meet in one node whatever their
// aliases, operations and order. Anything the strict reader would refuse,
// and anything it takes that this reader leaves to it (fragments, block
// strings, \u escapes, bytes past ASCII outside strings and comments,
// nesting at the bound), stops the read: the caller then asks the strict
// reader, whose answer and error stand.
class OnePass {
 public:
  // The storage is the thread's, cleared here.
  struct Storage {
    struct Node {
      std::string_view name;
      uint32_t parent = 0;
      uint32_t first = 0;  // children, in the order first met; 0 for none
      uint32_t last = 0;
      uint32_t next = 0;  // the parent's next child
      uint32_t expected = 0;  // the child likely asked for next: the one after the last found
    };
    std::vector<Node> nodes;
    std::vector<uint32_t> slots;    // node indexes by (parent, name); 0 for free
    std::vector<uint32_t> sorting;  // children being printed
  };

  OnePass(std::string_view text, Storage& storage)
      : p_(text.data()), end_(text.data() + text.size()), s_(storage) {
    s_.nodes.assign(kRoots, Storage::Node{});
    s_.slots.assign(64, 0);
    s_.sorting.clear();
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
        if (kind_ == Kind::kName) Next();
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
  // ordered by name.
  void Print(std::string& out) {
    bool first = true;
    for (uint32_t root : {kQuery, kSubscription, kMutation}) {
      if (!used_[root]) continue;
      if (!first) out += '\n';
      first = false;
      out += root == kQuery ? "query" : root == kMutation ? "mutation" : "subscription";
      PrintChildren(root, out);
    }
  }

 private:
  enum class Kind : uint8_t {
    kEnd,
    kOther,  // anything left to the strict reader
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
  static constexpr uint32_t kQuery = 1;
  static constexpr uint32_t kMutation = 2;
  static constexpr uint32_t kSubscription = 3;
  static constexpr uint32_t kRoots = 4;  // node 0 stands for none

  // The kind of each punctuator's byte (kOther for other bytes).
  static constexpr std::array<Kind, 256> kPunctuators = [] {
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

  // The next token into kind_ (and name_ for a name). A token the strict
  // lexer refuses, or one this reader leaves to it, is kOther, which no
  // rule below takes.
  void Next() {
    // Most tokens are names and punctuators after one blank or a line's
    // indentation: those are read first, with the cursor in a local.
    const char* p = p_;
    while (p != end_ && kBytes.starts[static_cast<unsigned char>(*p)] == Starts::kBlank) ++p;
    if (p != end_) {
      const Starts starts = kBytes.starts[static_cast<unsigned char>(*p)];
      if (starts == Starts::kName) {
        p_ = NameEnd(p + 1, end_);
        name_ = std::string_view(p, static_cast<size_t>(p_ - p));
        kind_ = Kind::kName;
        return;
      }
      if (starts == Starts::kPunctuator) {
        kind_ = kPunctuators[static_cast<unsigned char>(*p)];
        p_ = p + 1;
        return;
      }
    }
    p_ = p;
    for (;;) {
      if (p_ == end_) {
        kind_ = Kind::kEnd;
        return;
      }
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
          name_ = std::string_view(start, static_cast<size_t>(p_ - start));
          kind_ = Kind::kName;
          return;
        }
        case Starts::kNumber:
          kind_ = Number() ? Kind::kNumber : Kind::kOther;
          return;
        case Starts::kString:
          kind_ = String() ? Kind::kString : Kind::kOther;
          return;
        case Starts::kPunctuator:
          kind_ = kPunctuators[static_cast<unsigned char>(*p_++)];
          return;
        case Starts::kOther:
          kind_ = Kind::kOther;
          return;
      }
    }
  }

  bool Digits() {
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ != end_ && IsDigit(*p_)) ++p_;
    return true;
  }

  // GraphQL's number: an optional minus, 0 or digits without a leading
  // zero, a fraction, an exponent, and no name or dot right after it.
  bool Number() {
    if (*p_ == '-') ++p_;
    if (p_ != end_ && *p_ == '0') {
      ++p_;
      if (p_ != end_ && IsDigit(*p_)) return false;
    } else if (!Digits()) {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!Digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return false;
    }
    return p_ == end_ || (*p_ != '.' && kBytes.starts[static_cast<unsigned char>(*p_)] != Starts::kName);
  }

  // A single-line string with the standard short escapes; block strings
  // and \u escapes are left to the strict reader.
  bool String() {
    ++p_;
    if (end_ - p_ >= 2 && p_[0] == '"' && p_[1] == '"') return false;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (end_ - p_ < 2) return false;
        switch (p_[1]) {
          case '"':
          case '/':
          case '\\':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            p_ += 2;
            continue;
          default:
            return false;
        }
      }
      if (c < 0x20 && c != '\t') return false;  // line breaks end it unterminated
      ++p_;
    }
    return false;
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
        Next();
        if (kind_ != Kind::kName) return false;
        name = name_;
        Next();
      }
      if (kind_ == Kind::kParenOpen && !Arguments(false)) return false;
      if (!Directives(false)) return false;
      const uint32_t node = Child(parent, name);
      if (kind_ == Kind::kBraceOpen && !SelectionSet(node)) return false;
    } while (kind_ != Kind::kBraceClose);
    Next();
    --depth_;
    return true;
  }

  bool Arguments(bool is_const) {
    Next();
    do {
      if (!Expect(Kind::kName) || !Expect(Kind::kColon) || !Value(is_const)) return false;
    } while (kind_ != Kind::kParenClose);
    Next();
    return true;
  }

  bool Directives(bool is_const) {
    while (kind_ == Kind::kAt) {
      Next();
      if (!Expect(Kind::kName)) return false;
      if (kind_ == Kind::kParenOpen && !Arguments(is_const)) return false;
    }
    return true;
  }

  bool VariableDefinitions() {
    Next();
    do {
      if (kind_ == Kind::kString) Next();  // a description
      if (!Expect(Kind::kDollar) || !Expect(Kind::kName) || !Expect(Kind::kColon) || !Type()) return false;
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
    } else if (!Expect(Kind::kName)) {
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
        return Expect(Kind::kName);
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
          if (!Expect(Kind::kName) || !Expect(Kind::kColon) || !Value(is_const)) return false;
        }
        Next();
        --depth_;
        return true;
      case Kind::kNumber:
      case Kind::kString:
      case Kind::kName:
        Next();
        return true;
      default:
        return false;
    }
  }

  // The node of `name` under `parent`, made on first sight. Selections
  // repeated in the same order (lists of like blocks) find theirs as the
  // one after the last found, without the table.
  uint32_t Child(uint32_t parent, std::string_view name) {
    const uint32_t expected = s_.nodes[parent].expected;
    if (expected != 0 && pkg::gqltext::SameName(s_.nodes[expected].name, name)) return Found(parent, expected);
    return Found(parent, Lookup(parent, name));
  }

  uint32_t Found(uint32_t parent, uint32_t child) {
    const uint32_t next = s_.nodes[child].next;
    s_.nodes[parent].expected = next != 0 ? next : s_.nodes[parent].first;
    return child;
  }

  static size_t Hash(uint32_t parent, std::string_view name) {
    uint64_t h = 14695981039346656037ull ^ (static_cast<uint64_t>(parent) * 0x9E3779B97F4A7C15ull);  // FNV-1a
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }

  uint32_t Lookup(uint32_t parent, std::string_view name) {
    const size_t mask = s_.slots.size() - 1;
    size_t slot = Hash(parent, name) & mask;
    while (const uint32_t at = s_.slots[slot]) {
      const Storage::Node& n = s_.nodes[at];
      if (n.parent == parent && pkg::gqltext::SameName(n.name, name)) return at;
      slot = (slot + 1) & mask;
    }
    const auto made = static_cast<uint32_t>(s_.nodes.size());
    s_.nodes.push_back(Storage::Node{name, parent, 0, 0, 0, 0});
    Storage::Node& up = s_.nodes[parent];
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
      const Storage::Node& n = s_.nodes[i];
      size_t slot = Hash(n.parent, n.name) & mask;
      while (s_.slots[slot] != 0) slot = (slot + 1) & mask;
      s_.slots[slot] = i;
    }
  }

  // " { a { ... } b }" for a node with children; nothing for a leaf.
  void PrintChildren(uint32_t node, std::string& out) {
    const uint32_t first = s_.nodes[node].first;
    if (first == 0) return;
    const size_t mark = s_.sorting.size();
    for (uint32_t c = first; c != 0; c = s_.nodes[c].next) s_.sorting.push_back(c);
    const auto begin = s_.sorting.begin() + static_cast<std::ptrdiff_t>(mark);
    std::sort(begin, s_.sorting.end(),
              [&](uint32_t a, uint32_t b) { return s_.nodes[a].name < s_.nodes[b].name; });
    out += " {";
    for (size_t i = mark; i < s_.sorting.size(); ++i) {
      const uint32_t child = s_.sorting[i];
      out += ' ';
      out += s_.nodes[child].name;
      PrintChildren(child, out);
    }
    out += " }";
    s_.sorting.resize(mark);
  }

  const char* p_;
  const char* const end_;
  Storage& s_;
  Kind kind_ = Kind::kEnd;
  std::string_view name_;
  int depth_ = 0;
  bool used_[kRoots] = {};
};

}  // namespace

namespace internal {

std::optional<std::string> HashInOnePass(std::string_view query) {
  // Kept by the thread for its next query unless a large one grew it.
  constexpr size_t kKeptNodes = 4096;
  thread_local OnePass::Storage one_pass;
  struct Trim {
    OnePass::Storage& s;
    ~Trim() {
      if (s.nodes.capacity() > kKeptNodes) {
        decltype(s.nodes)().swap(s.nodes);
        decltype(s.slots)().swap(s.slots);
        decltype(s.sorting)().swap(s.sorting);
      }
    }
  } trim{one_pass};
  OnePass reader(query, one_pass);
  if (!reader.Read()) return std::nullopt;
  std::string text;
  reader.Print(text);
  return Md5Hex(text);
}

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
