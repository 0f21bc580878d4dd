#include "libs/jsonw/walk.h"

#include <cstring>
#include <memory>

#include "libs/pkgerrors/error.h"

namespace quorb::libs::jsonw {

const Error ErrWalkTooDeep = pkgerrors::New("JSON nesting deeper than 1000 levels");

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

class Run {
 public:
  Run(std::string_view t, Walker& w, WalkFn fn, void* ctx) : t_(t), w_(w), fn_(fn), ctx_(ctx) {}

  Error Go() {
    const int64_t n = static_cast<int64_t>(t_.size());
    auto& st = w_.stack;
    for (int64_t pos = 0; pos < n; ++pos) {
      // Inside an open string only a quote matters: jump to the next one.
      if (!st.empty()) {
        const Entry& top = st.back();
        if ((top.val == State::kObjectKey || top.val == State::kObjectValue || top.val == State::kArrayValue) &&
            top.end == 0) {
          const void* hit = std::memchr(t_.data() + pos, '"', static_cast<size_t>(n - pos));
          if (hit == nullptr) break;
          pos = static_cast<const char*>(hit) - t_.data();
        }
      }
      const char c = t_[pos];
      switch (c) {
        case '"':
          if (!Escaped(pos)) Quote(pos);
          break;
        case '{':
        case '[':
          if (depth_ >= kMaxWalkDepth) return ErrWalkTooDeep;
          ++depth_;
          Push(Entry{c == '{' ? State::kBeginObject : State::kBeginArray, 0, pos, 0});
          break;
        case ',':
          ClosePending(pos);
          if ((st.empty() || st.back().val != State::kBeginObject) && !w_.arrays.empty()) {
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
          break;
        default:
          if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
            if (st.empty() || st.back().val == State::kBeginArray ||
                (st.back().val == State::kObjectKey && st.back().end != 0)) {
              Push(Entry{State::kBeginLiteral, 0, pos, 0});
            }
          }
          break;
      }
    }
    return Error();
  }

 private:
  bool Escaped(int64_t quote) const {
    int64_t k = quote - 1;
    while (k >= 0 && t_[k] == '\\') --k;
    return ((quote - 1 - k) & 1) != 0;
  }

  // Pushes an entry; arrays and member names add their path segment (a
  // name's bytes are set once its closing quote is seen).
  void Push(Entry e) {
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
  WalkFn fn_;
  void* ctx_;
  int depth_ = 0;  // open objects and arrays on the stack
  size_t kept_ = 0;  // the fewest key segments held since the last report
};

}  // namespace

Error WalkImpl(std::string_view text, WalkFn fn, void* ctx) {
  std::unique_ptr<Walker> spare;
  Walker& w = AcquireWalker(spare);
  w.busy = true;
  w.stack.clear();
  w.keys.clear();
  w.arrays.clear();
  struct Release {
    Walker& w;
    ~Release() {
      w.stack.clear();
      w.keys.clear();
      w.arrays.clear();
      w.busy = false;
    }
  } release{w};
  Run run(text, w, fn, ctx);
  return run.Go();
}

}  // namespace internal

}  // namespace quorb::libs::jsonw
