#include "libs/jsonw/walk.h"

#include <array>
#include <cstring>
#include <memory>

#include "libs/pkgerrors/error.h"

namespace quorb::libs::jsonw {

// Never destroyed: host threads may still meet it while the host exits.
const Error& ErrWalkTooDeep = *new Error(pkgerrors::New("JSON nesting deeper than 1000 levels"));

std::string KeyText(const Segment& key) {
  if (key.kind == Segment::Kind::kIndex) return std::to_string(key.index);
  return std::string(key.name);
}

namespace internal {

namespace {

enum class State : uint8_t {
  kBeginObject,   // an open object; start = its "{"
  kObjectKey,     // a member name; start = its first byte, end = its closing quote once seen
  kObjectValue,   // a string value of a member; start = its first character
  kBeginArray,    // an open array; start = its "["
  kArrayValue,    // a string element; start = its first character
  kBeginLiteral,  // a number, boolean or null; start = its first byte
};

struct Entry {
  State val;
  int64_t arr;    // kBeginArray: commas seen, the index of the current element
  int64_t start;
  int64_t end;    // 0 while open
  size_t key = 0;  // kBeginArray, kObjectKey: its segment in the key path
};

// The key path is kept level by level as the stack changes: an array and a
// member name each own the path segment at their depth, so a report costs
// the same at any nesting. `arrays` holds the stack positions of the open
// arrays, innermost last, for the commas.
struct Walker {
  std::vector<Entry> stack;
  std::vector<Segment> keys;
  std::vector<size_t> arrays;
  bool busy = false;
};

// One walker per thread, reused; a walk started from inside a walk's
// action gets a walker of its own.
Walker& AcquireWalker(std::unique_ptr<Walker>& spare) {
  thread_local Walker cached;
  if (!cached.busy) return cached;
  spare = std::make_unique<Walker>();
  return *spare;
}

// What a byte can do to the walk outside strings: quotes, brackets, braces
// and commas move it; the first byte of a number, "true", "false" or "null"
// may open a literal; every other byte (blanks, ":", the rest of a literal)
// changes nothing.
enum ByteClass : uint8_t { kInert = 0, kMoves = 1, kOpensLiteral = 2 };

constexpr std::array<uint8_t, 256> kByteClasses = [] {
  std::array<uint8_t, 256> out{};
  for (const char c : std::string_view("\"{}[],")) out[static_cast<uint8_t>(c)] = kMoves;
  for (const char c : std::string_view("-0123456789tfn")) out[static_cast<uint8_t>(c)] = kOpensLiteral;
  return out;
}();

// One pass of the state machine. `kMember` runs it without the key path
// and without callbacks, only to learn whether a value is reported with a
// key path of exactly one name equal to `member_` (see HasTopLevelMember):
// it keeps counts of the open arrays and names in place of the path and
// stops at the first such value. Both modes make the same moves on the
// stack, so they agree on every text.
//
// `kSkip` passes over the bytes that cannot change the state: inert bytes,
// the rest of an open literal (its bytes are inert or could only open a
// literal, which an open literal ignores), and a string's bytes up to its
// next quote (only a quote can end it, and a string only opens at a quote).
// Without it every byte goes through the state machine: the walk as first
// written, kept as the reference that the skipping walk is tested against.
template <bool kMember, bool kSkip = true>
class Run {
 public:
  Run(std::string_view t, Walker& w, WalkFn fn, void* ctx) : t_(t), w_(w), fn_(fn), ctx_(ctx) {}
  Run(std::string_view t, Walker& w, std::string_view member) : t_(t), w_(w), member_(member) {}

  bool found() const { return found_; }

  Error Go() {
    const int64_t n = static_cast<int64_t>(t_.size());
    auto& st = w_.stack;
    for (int64_t pos = 0; pos < n; ++pos) {
      // Inside an open string only a quote matters: jump to the next one.
      if (!kSkip && InOpenString()) {
        const void* hit = std::memchr(t_.data() + pos, '"', static_cast<size_t>(n - pos));
        if (hit == nullptr) break;
        pos = static_cast<const char*>(hit) - t_.data();
      }
      const char c = t_[pos];
      if (kSkip && kByteClasses[static_cast<uint8_t>(c)] == kInert) continue;
      switch (c) {
        case '"':
          if (!Escaped(pos)) Quote(pos);
          if (kMember && found_) return Error();
          // A string opens only at a quote: when one is open now, its
          // bytes up to the next quote change nothing.
          if (kSkip && InOpenString()) {
            const void* hit = std::memchr(t_.data() + pos + 1, '"', static_cast<size_t>(n - pos - 1));
            if (hit == nullptr) return Error();
            pos = static_cast<const char*>(hit) - t_.data() - 1;
          }
          break;
        case '{':
        case '[':
          if (depth_ >= kMaxWalkDepth) return ErrWalkTooDeep;
          ++depth_;
          Push(Entry{c == '{' ? State::kBeginObject : State::kBeginArray, 0, pos, 0});
          break;
        case ',':
          ClosePending(pos);
          if (kMember) {
            if (found_) return Error();
          } else if ((st.empty() || st.back().val != State::kBeginObject) && !w_.arrays.empty()) {
            // The innermost open array moves on to its next element.
            Entry& array = st[w_.arrays.back()];
            ++array.arr;
            w_.keys[array.key].index = array.arr;
          }
          break;
        case ']':
        case '}':
          ClosePending(pos);
          CloseContainer(pos, c == '}' ? '{' : '[');
          if (kMember && found_) return Error();
          break;
        default:
          if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
            if (st.empty() || st.back().val == State::kBeginArray ||
                (st.back().val == State::kObjectKey && st.back().end != 0)) {
              Push(Entry{State::kBeginLiteral, 0, pos, 0});
              // The literal's bytes up to the next byte that moves the walk.
              if (kSkip) {
                while (pos + 1 < n && kByteClasses[static_cast<uint8_t>(t_[pos + 1])] != kMoves) ++pos;
              }
            }
          }
          break;
      }
    }
    return Error();
  }

 private:
  // Whether the innermost value is a string (a member name, a member's
  // value or an element) whose closing quote is still to come.
  bool InOpenString() const {
    if (w_.stack.empty()) return false;
    const Entry& top = w_.stack.back();
    return (top.val == State::kObjectKey || top.val == State::kObjectValue || top.val == State::kArrayValue) &&
           top.end == 0;
  }

  bool Escaped(int64_t quote) const {
    int64_t k = quote - 1;
    while (k >= 0 && t_[k] == '\\') --k;
    return ((quote - 1 - k) & 1) != 0;
  }

  // Pushes an entry; arrays and member names add their path segment (a
  // name's bytes are set once its closing quote is seen).
  void Push(Entry e) {
    if constexpr (kMember) {
      if (e.val == State::kBeginArray) {
        ++arrays_;
      } else if (e.val == State::kObjectKey) {
        if (names_++ == 0) name_at_ = w_.stack.size();
      }
      w_.stack.push_back(e);
      return;
    }
    if (e.val == State::kBeginArray) {
      e.key = w_.keys.size();
      w_.keys.push_back(Segment::Index(0));
      w_.arrays.push_back(w_.stack.size());
    } else if (e.val == State::kObjectKey) {
      e.key = w_.keys.size();
      w_.keys.push_back(Segment::Name(std::string_view()));
    }
    w_.stack.push_back(e);
  }

  void Pop() {
    const State val = w_.stack.back().val;
    if constexpr (kMember) {
      if (val == State::kBeginArray) {
        --arrays_;
      } else if (val == State::kObjectKey) {
        --names_;
      }
      w_.stack.pop_back();
      return;
    }
    if (val == State::kBeginArray) {
      w_.keys.pop_back();
      w_.arrays.pop_back();
    } else if (val == State::kObjectKey) {
      w_.keys.pop_back();
    }
    if (w_.keys.size() < kept_) kept_ = w_.keys.size();
    w_.stack.pop_back();
  }

  // Reports the value [start, end) against the current top of the stack;
  // a value without a key (the outermost one) is not reported.
  void Report(int64_t start, int64_t end) {
    if (w_.stack.empty()) return;
    if constexpr (kMember) {
      // The path is one name when exactly one name and no array are open;
      // that name is then the first one pushed.
      if (arrays_ == 0 && names_ == 1) {
        const Entry& key = w_.stack[name_at_];
        const std::string_view name =
            key.end > key.start ? t_.substr(key.start, key.end - key.start) : std::string_view();
        if (name == member_) found_ = true;
      }
      return;
    }
    if (w_.keys.empty()) return;
    const Entry& top = w_.stack.back();
    WalkObject obj{t_.substr(start, end - start), w_.keys, top.start, top.end, start, end, kept_};
    fn_(ctx_, obj);
    kept_ = w_.keys.size();
  }

  void PopKey() {
    if (!w_.stack.empty() && w_.stack.back().val == State::kObjectKey) Pop();
  }

  // Closes an open literal or string member value at `pos`; true when one
  // closed.
  bool ClosePending(int64_t pos) {
    auto& st = w_.stack;
    if (st.empty()) return false;
    Entry& top = st.back();
    if (!(top.val == State::kBeginLiteral || (top.val == State::kObjectValue && top.end == 0))) return false;
    const int64_t start = top.start;
    Pop();
    Report(start, pos);
    PopKey();
    return true;
  }

  void Quote(int64_t pos) {
    auto& st = w_.stack;
    if (st.empty()) return;
    Entry& top = st.back();
    switch (top.val) {
      case State::kBeginArray:
        Push(Entry{State::kArrayValue, 0, pos + 1, 0});
        return;
      case State::kBeginObject:
        Push(Entry{State::kObjectKey, 0, pos + 1, 0});
        return;
      case State::kObjectKey:
        if (top.end != 0) {
          Push(Entry{State::kObjectValue, 0, pos + 1, 0});
          return;
        }
        break;
      case State::kArrayValue:
        if (top.end == 0) {
          const int64_t start = top.start;
          Pop();
          Report(start, pos);
          return;
        }
        break;
      default:
        break;
    }
    if (!ClosePending(pos) && !st.empty() && st.back().val == State::kObjectKey) {
      Entry& key = st.back();
      key.end = pos;
      if (kMember) return;
      w_.keys[key.key].name = key.end > key.start ? t_.substr(key.start, key.end - key.start) : std::string_view();
    }
  }

  // Pops up to and including the container opened by `open` and reports
  // it (unless it is the outermost). An empty stack ends this silently.
  void CloseContainer(int64_t pos, char open) {
    auto& st = w_.stack;
    while (!st.empty()) {
      const Entry e = st.back();
      Pop();
      if (e.val == State::kBeginObject || e.val == State::kBeginArray) {
        --depth_;
        if (t_[e.start] == open) {
          Report(e.start, pos + 1);
          PopKey();
          return;
        }
      }
    }
  }

  std::string_view t_;
  Walker& w_;
  WalkFn fn_ = nullptr;
  void* ctx_ = nullptr;
  std::string_view member_;
  size_t arrays_ = 0;   // kMember: open arrays on the stack
  size_t names_ = 0;    // kMember: member names on the stack
  size_t name_at_ = 0;  // kMember: the stack position of the first name
  bool found_ = false;
  int depth_ = 0;  // open objects and arrays on the stack
  size_t kept_ = 0;  // the fewest key segments held since the last report
};

// Holds a walker for one walk and leaves it clean for the next.
struct Lease {
  std::unique_ptr<Walker> spare;
  Walker& w;
  Lease() : w(AcquireWalker(spare)) {
    Clear();
    w.busy = true;
  }
  ~Lease() {
    Clear();
    w.busy = false;
  }
  void Clear() {
    w.stack.clear();
    w.keys.clear();
    w.arrays.clear();
  }
};

}  // namespace

Error WalkImpl(std::string_view text, WalkFn fn, void* ctx) {
  Lease lease;
  Run<false> run(text, lease.w, fn, ctx);
  return run.Go();
}

Error WalkEachByteImpl(std::string_view text, WalkFn fn, void* ctx) {
  Lease lease;
  Run<false, false> run(text, lease.w, fn, ctx);
  return run.Go();
}

}  // namespace internal

namespace {

enum class Verdict : uint8_t { kNo, kYes, kUnsure };

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsLiteralByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
         c == '.';
}

// The quick answer for the common text: a single object, strictly formed
// (strings end at the first quote after an even run of backslashes, numbers
// and words are runs of letters, digits and "+-."), no deeper than the walk
// goes, with nothing but blanks after it. On such text the walk reports a
// one-name path exactly for each member of the outer object, as its value
// ends. kYes once the member `name` and the comma or brace after its value
// are read; kNo for a whole such text without it; kUnsure for anything
// else, which the state machine then decides.
Verdict StrictTopLevelMember(std::string_view t, std::string_view name) {
  const char* p = t.data();
  const char* const end = p + t.size();
  auto blanks = [&] {
    while (p < end && IsBlank(*p)) ++p;
  };
  // At an opening quote: moves past the closing one; false when none.
  auto skip_string = [&]() -> bool {
    ++p;
    for (;;) {
      const void* hit = std::memchr(p, '"', static_cast<size_t>(end - p));
      if (hit == nullptr) return false;
      const char* quote = static_cast<const char*>(hit);
      const char* k = quote;
      while (k[-1] == '\\') --k;  // the opening quote ends the run
      p = quote + 1;
      if (((quote - k) & 1) == 0) return true;
    }
  };
  bool is_array[kMaxWalkDepth];
  int depth = 0;
  bool match = false;  // the outer object's current member is `name`
  blanks();
  if (p == end || *p != '{') return Verdict::kUnsure;
  ++p;
  is_array[depth++] = false;
  enum class Next : uint8_t { kFirst, kMember, kValue, kAfter } next = Next::kFirst;
  for (;;) {
    blanks();
    if (p == end) return Verdict::kUnsure;
    switch (next) {
      case Next::kFirst:
        if (*p == (is_array[depth - 1] ? ']' : '}')) break;  // an empty container: closed below
        next = is_array[depth - 1] ? Next::kValue : Next::kMember;
        continue;
      case Next::kMember: {
        if (*p != '"') return Verdict::kUnsure;
        const char* key = p + 1;
        if (!skip_string()) return Verdict::kUnsure;
        if (depth == 1) match = std::string_view(key, static_cast<size_t>(p - 1 - key)) == name;
        blanks();
        if (p == end || *p != ':') return Verdict::kUnsure;
        ++p;
        next = Next::kValue;
        continue;
      }
      case Next::kValue:
        if (*p == '"') {
          if (!skip_string()) return Verdict::kUnsure;
        } else if (*p == '{' || *p == '[') {
          if (depth >= kMaxWalkDepth) return Verdict::kUnsure;
          is_array[depth++] = *p == '[';
          ++p;
          next = Next::kFirst;
          continue;
        } else if (*p == '-' || (*p >= '0' && *p <= '9') || *p == 't' || *p == 'f' || *p == 'n') {
          ++p;
          while (p < end && IsLiteralByte(*p)) ++p;
        } else {
          return Verdict::kUnsure;
        }
        next = Next::kAfter;
        continue;
      case Next::kAfter:
        if (*p == ',') {
          if (depth == 1 && match) return Verdict::kYes;
          ++p;
          next = is_array[depth - 1] ? Next::kValue : Next::kMember;
          continue;
        }
        if (*p != (is_array[depth - 1] ? ']' : '}')) return Verdict::kUnsure;
        if (depth == 1 && match) return Verdict::kYes;
        break;
    }
    // *p closes the innermost container.
    ++p;
    if (--depth == 0) {
      blanks();
      return p == end ? Verdict::kNo : Verdict::kUnsure;
    }
    next = Next::kAfter;
  }
}

}  // namespace

bool HasTopLevelMember(std::string_view text, std::string_view name) {
  const Verdict quick = StrictTopLevelMember(text, name);
  if (quick != Verdict::kUnsure) return quick == Verdict::kYes;
  internal::Lease lease;
  internal::Run<true> run(text, lease.w, name);
  (void)run.Go();
  return run.found();
}

}  // namespace quorb::libs::jsonw
