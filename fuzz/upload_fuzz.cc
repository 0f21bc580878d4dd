// libFuzzer target for the resumable upload: the statuses, "Location",
// "Range" values, bodies and send failures that the storage side gives
// come from the input. Besides memory errors it checks that every chunk's
// "Content-Range" lies inside the object and matches its body (which is a
// view into the object), that an upload ends after a bounded number of
// attempts, and that success is reported only right after a 200 or 201.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "libs/gcs/resumable_uploader.h"
#include "libs/log/log.h"
#include "libs/log/log_test_hooks.h"

namespace {

namespace gcs = quorb::libs::gcs;
namespace httplib = quorb::libs::httplib;

using quorb::fuzz::Check;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string Text(size_t max) {
    size_t n = Byte() % (max + 1);
    std::string out;
    while (n-- > 0 && pos_ < size_) out.push_back(static_cast<char>(data_[pos_++]));
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class FuzzDoer final : public httplib::Doer {
 public:
  FuzzDoer(Input& in, std::string_view object) : in_(in), object_(object) {}

  quorb::Expected<httplib::Response> Do(const quorb::libs::context::Context&, httplib::Request r) const override {
    ++calls;
    last_success = false;
    if (r.method == "PUT") CheckChunk(r);
    const uint8_t op = in_.Byte();
    if (op % 9 == 0) {
      return quorb::Unexpected(quorb::Error(std::make_shared<httplib::TransportError>(
          op % 2 ? httplib::FailureKind::kInvalidRequest : httplib::FailureKind::kNetwork, "fuzz")));
    }
    httplib::Response resp;
    static constexpr int kStatuses[] = {200, 201, 308, 308, 308, 500, 403, 404};
    resp.status = kStatuses[op % 8];
    if (in_.Byte() % 2) resp.header["Location"].push_back(in_.Text(24));
    if (in_.Byte() % 4) resp.header["Range"].push_back(in_.Text(24));
    resp.body = in_.Text(16);
    last_success = resp.status == 200 || resp.status == 201;
    return resp;
  }

  void CheckChunk(const httplib::Request& r) const {
    ++puts;
    const std::string_view range = quorb::libs::base::HeaderGet(r.header, "Content-Range");
    long long a = -1, b = -1, t = -1;
    Check(std::sscanf(std::string(range).c_str(), "bytes %lld-%lld/%lld", &a, &b, &t) == 3);
    Check(t == static_cast<long long>(object_.size()));
    Check(0 <= a && a <= b && b < t);
    Check(r.body.size() == static_cast<size_t>(b - a + 1));
    Check(r.body.data() == object_.data() + a);
    Check(quorb::libs::base::HeaderGet(r.header, "Content-Length") == std::to_string(r.body.size()));
  }

  mutable int calls = 0;
  mutable int puts = 0;
  mutable bool last_success = false;

 private:
  Input& in_;
  std::string_view object_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quorb::libs::log::test_hooks::DiscardSink sink;
  static quorb::libs::log::test_hooks::ScopedLogger scoped(quorb::libs::log::Config{"disabled", "json", true}, &sink);
  Input in(data, size);
  const int64_t chunk = 1 + in.Byte() % 16;
  const int64_t tries = static_cast<int8_t>(in.Byte()) % 8;
  const std::string object(1 + in.Byte() % 48, 'o');
  auto doer = std::make_shared<FuzzDoer>(in, object);
  gcs::ResumableUploader up(doer, chunk, tries, [](const quorb::libs::context::Context&, std::chrono::nanoseconds) {});
  gcs::QueryDataStat stat;
  stat.Count = 1;
  stat.QueryDataSchemaHash = "h";
  const quorb::Error err = up.Upload(*quorb::libs::context::Background(), object, "http://storage.invalid/o?s=1", stat);
  if (!err) Check(doer->last_success);
  // Every attempt that is not a failure moves the start forward; moving
  // back costs a failure, so attempts are bounded by the object's size.
  const int64_t allowed = std::max<int64_t>(tries < 0 ? 1 : tries, 0);
  Check(doer->puts <= (allowed + 1) * (static_cast<int64_t>(object.size()) + 1));
  return 0;
}
