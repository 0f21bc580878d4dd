#include "libs/pkgerrors/stack.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace quorb::libs::pkgerrors {
namespace {

TEST(StackTest, TrimSourcePath) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/home/dev/quorb/src/sidecar/sidecar.cc", "src/sidecar/sidecar.cc"},
      {"quorb/src/a.cc", "src/a.cc"},
      {"/ci/quorb/build/quorb/src/a.cc", "/ci/quorb/build/quorb/src/a.cc"},  // twice: whole
      {"/work/main/src/a.cc", "/work/main/src/a.cc"},
      {"/x/libquorb/src/a.cc", "src/a.cc"},
      {"/x/quorbs/a.cc", "/x/quorbs/a.cc"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSourcePath(c.path), c.want) << c.path;
}

TEST(StackTest, ShortFunctionName) {
  struct Case {
    const char* demangled;
    const char* want;
  };
  const Case cases[] = {
      {"quorb::Sidecar::ProcessRequest(quorb::RequestData&, std::basic_string_view<char, std::char_traits<char> >)",
       "Sidecar::ProcessRequest"},
      {"quorb::libs::pkgerrors::Wrap(quorb::libs::pkgerrors::Error, std::basic_string_view<char, "
       "std::char_traits<char> >)",
       "Wrap"},
      {"quorb::sidecar::service::(anonymous namespace)::Fetch()", "Fetch"},
      {"quorb::gql::Walker::Walk(int) const", "Walker::Walk"},
      {"quorb::Foo::operator()(int) const", "Foo::operator()"},
      {"quorb::Foo::operator<(quorb::Foo const&) const", "Foo::operator<"},
      {"void quorb::libs::Apply<int>(int, void (*)(int))", "Apply<int>"},
      {"quorb::Foo::Bar()::{lambda(int)#1}::operator()(int) const", "Foo::Bar()::{lambda(int)#1}::operator()"},
      {"quorb::libs::log::Event::Msg(std::basic_string_view<char, std::char_traits<char> >) [clone .isra.0]",
       "Event::Msg"},
      {"main", "main"},
      {"TestBody", "TestBody"},
      {"std::thread::_State_impl<int>::_M_run()", "_State_impl<int>::_M_run"},
      {"start_thread", "start_thread"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortFunctionName(c.demangled), c.want) << c.demangled;
}

TEST(StackTest, AddressWithoutFunctionIsUnknown) {
  // A heap address holds no code.
  auto block = std::make_unique<char[]>(64);
  const uintptr_t heap = reinterpret_cast<uintptr_t>(block.get()) + 8;
  EXPECT_EQ(FrameText(heap), "unknown:0:unknown");
  std::vector<std::string> frames;
  AppendFrameTexts(heap, frames);
  EXPECT_EQ(frames, std::vector<std::string>{"unknown:0:unknown"});
}

TEST(StackTest, ResolvedTextsAreKeptAndSharedByThreads) {
  uintptr_t pcs[16];
  const int n = CaptureCallers(0, pcs, 16);
  ASSERT_GT(n, 0);
  // Threads resolving the same new addresses at once all see one entry per
  // address, with the texts a single resolution gives.
  std::vector<const std::vector<std::string>*> seen(8 * static_cast<size_t>(n));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < n; ++i) seen[static_cast<size_t>(t * n + i)] = &FrameTexts(pcs[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < n; ++i) {
    const std::vector<std::string>& texts = FrameTexts(pcs[i]);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(FrameText(pcs[i]), texts.front());
    std::vector<std::string> appended;
    AppendFrameTexts(pcs[i], appended);
    EXPECT_EQ(appended, texts);
    for (int t = 0; t < 8; ++t) EXPECT_EQ(seen[static_cast<size_t>(t * n + i)], &texts) << "frame " << i;
  }
  // The innermost frame is this test's body.
  EXPECT_NE(FrameTexts(pcs[0]).front().find("TestBody"), std::string::npos) << FrameTexts(pcs[0]).front();
}

}  // namespace
}  // namespace quorb::libs::pkgerrors
