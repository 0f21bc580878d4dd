// libFuzzer target for the JSON byte toolkit: lookup, editing, splicing and
// the walk on arbitrary bytes. Besides memory errors it checks that every
// view points into the text, that the reader yields the length it
// announced, and that splicing and editing a well-formed text give a
// well-formed text, and that the member scan agrees with the walk.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "libs/base/json_value.h"
#include "libs/jsonw/insert.h"
#include "libs/jsonw/jsonw.h"
#include "libs/jsonw/walk.h"

namespace {

using namespace quorb::libs::jsonw;

using quorb::fuzz::Check;

bool Inside(std::string_view text, std::string_view part) {
  return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

bool WellFormed(std::string_view text) { return quorb::libs::base::ParseJson(text).has_value(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  static const Path kPaths[] = {
      {},
      {Segment::Name("errors")},
      {Segment::Name("data"), Segment::Name("a"), Segment::Index(1)},
      {Segment::Name("a"), Segment::Wildcard()},
      {Segment::Index(0), Segment::Name("b")},
  };
  const Path& path = kPaths[selector % 5];

  if (auto got = Get(text, path)) {
    Check(Inside(text, got->value));
    Check(got->start >= 0 && got->end <= static_cast<int64_t>(text.size()) && got->start <= got->end);
  }

  // The walk fails on no input but one nested too deep.
  const quorb::Error walk_error = Walk(text, [&](WalkObject& o) {
    Check(Inside(text, o.Val));
    Check(o.ValStart >= 0 && o.ValEnd <= static_cast<int64_t>(text.size()));
    Check(std::string_view(text).substr(o.ValStart, o.ValEnd - o.ValStart) == o.Val);
    for (const Segment& k : o.Keys) Check(k.kind != Segment::Kind::kName || Inside(text, k.name));
  });
  Check(!walk_error || walk_error.Is(ErrWalkTooDeep));

  // The member scan gives the answer of a walk that looks for a one-name
  // key path, on every text.
  for (const std::string_view name : {std::string_view("extensions"), std::string_view("a")}) {
    bool walked = false;
    (void)Walk(text, [&](WalkObject& o) {
      walked = walked || (o.Keys.size() == 1 && o.Keys[0].kind == Segment::Kind::kName && o.Keys[0].name == name);
    });
    Check(HasTopLevelMember(text, name) == walked);
  }

  // On any text the members and elements they give lie inside it; most
  // texts are not an object or an array, and fail.
  (void)ObjectEach(text, [&](std::string_view name, const Found& v) {
    return Inside(text, name) && Inside(text, v.value);
  });
  (void)ArrayEach(text, [&](int64_t, const Found& v) { return Inside(text, v.value); });

  const bool well_formed = WellFormed(text);
  std::map<std::string, std::string> entries = {{"errors.[*]", R"({"message":"m","path":["a",1]})"}};
  if (selector & 0x80) entries.emplace("extensions", R"("quorb":{"status":"PASSED"})");
  if (auto r = GetAppendReaderMap(text, entries)) {
    // Read through a small buffer to exercise resumption.
    std::string out;
    char buf[7];
    const size_t chunk = 1 + selector % sizeof buf;
    for (int guard = 0; guard < (1 << 22); ++guard) {
      ReadResult rr = r->reader.Read(std::span<char>(buf, chunk));
      out.append(buf, rr.n);
      if (rr.eof) break;
    }
    Check(static_cast<int64_t>(out.size()) == r->length);
    // "extensions" must be an object already for its member to be valid;
    // the engine makes sure of that before it splices.
    if (well_formed && (!(selector & 0x80) || Get(text, {Segment::Name("extensions")}))) Check(WellFormed(out));
  }

  if (auto set = Set(text, path, R"({"x":[1,"y"]})")) {
    if (well_formed) Check(WellFormed(*set));
  }
  if (auto del = Delete(text, path)) {
    if (well_formed && !path.empty()) Check(WellFormed(*del));
  }
  return 0;
}
