#include "libs/pkgerrors/stack.h"

#include <gtest/gtest.h>

#include <alloca.h>
#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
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

using Captured = std::vector<uintptr_t>;

// Captures with libunwind or with GCC's unwinder, leaving out this
// function's own frame (its two call sites differ).
[[gnu::noinline]] Captured CaptureHere(bool with_libunwind, int max) {
  Captured out(64);
  const int n = with_libunwind ? CaptureCallers(1, out.data(), max)
                               : internal::CaptureCallersWithUnwinder(1, out.data(), max);
  asm volatile("" ::: "memory");  // keeps this frame: no tail call
  out.resize(static_cast<size_t>(n));
  return out;
}

// Both captures, from one call site.
std::pair<Captured, Captured> BothWays(int max) {
  Captured got[2];
  volatile int rounds = 2;  // one call site, never unrolled
  for (int i = 0; i < rounds; ++i) got[i] = CaptureHere(i == 0, max);
  return {got[0], got[1]};
}

[[gnu::noinline]] std::pair<Captured, Captured> Nested(int depth, int max) {
  if (depth == 0) return BothWays(max);
  auto r = Nested(depth - 1, max);
  asm volatile("" ::: "memory");
  return r;
}

// A frame whose size is known only at run time: its unwind rules find the
// caller through the frame pointer.
[[gnu::noinline]] std::pair<Captured, Captured> InDynamicFrame(int bytes, int max) {
  char* block = static_cast<char*>(alloca(static_cast<size_t>(bytes)));
  std::memset(block, 1, static_cast<size_t>(bytes));
  auto r = Nested(3, max);
  asm volatile("" : : "r"(block) : "memory");
  return r;
}

TEST(StackTest, CaptureGivesTheSystemUnwindersAddresses) {
  for (int max : {1, 2, 5, 32, 64}) {
    for (int depth : {0, 1, 7, 40}) {
      auto [walked, slow] = Nested(depth, max);
      EXPECT_EQ(walked, slow) << "depth " << depth << ", max " << max;
      EXPECT_EQ(slow.empty(), max == 1) << "depth " << depth;
      EXPECT_LE(slow.size(), static_cast<size_t>(max - 1)) << "depth " << depth;
    }
    for (int bytes : {16, 4000}) {
      auto [walked, slow] = InDynamicFrame(bytes, max);
      EXPECT_EQ(walked, slow) << "alloca " << bytes << ", max " << max;
    }
  }
  // On another thread, through std::function, to the end of its stack.
  std::pair<Captured, Captured> on_thread;
  std::function<void()> body = [&] { on_thread = InDynamicFrame(64, 64); };
  std::thread([&] { body(); }).join();
  EXPECT_EQ(on_thread.first, on_thread.second);
  EXPECT_GT(on_thread.second.size(), 6u);
}

// Two callers of the same shape: the frames below them lie at the same
// addresses and hold the same return addresses, except the one into them.
[[gnu::noinline]] std::pair<Captured, Captured> ViaFirst(int depth, int max) {
  auto r = Nested(depth, max);
  asm volatile("nop" ::: "memory");
  return r;
}
[[gnu::noinline]] std::pair<Captured, Captured> ViaSecond(int depth, int max) {
  auto r = Nested(depth, max);
  asm volatile("nop\n\tnop" ::: "memory");
  return r;
}

TEST(StackTest, RepeatedWalksFromOnePlaceFollowTheirCallers) {
  // A thread captures again and again from the same place while what lies
  // further out changes: a caller of the same shape, a longer or shorter
  // chain, another limit. Each capture must be GCC's unwinder's (libunwind
  // keeps what it learnt of each return address per thread).
  using Via = std::pair<Captured, Captured> (*)(int, int);
  struct Case {
    Via via;
    int depth;
    int max;
  };
  const Case cases[] = {
      {ViaFirst, 3, 64},   {ViaFirst, 3, 64}, {ViaSecond, 3, 64}, {ViaFirst, 3, 64}, {ViaSecond, 3, 64},
      {ViaSecond, 3, 5},   {ViaFirst, 3, 5},  {ViaFirst, 0, 64},  {ViaFirst, 3, 64}, {ViaFirst, 12, 64},
      {ViaSecond, 12, 64}, {ViaFirst, 12, 8}, {ViaFirst, 0, 64},
  };
  Captured first;
  Captured second;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto [walked, slow] = c.via(c.depth, c.max);
    EXPECT_EQ(walked, slow) << "case " << i;
    if (c.depth == 3 && c.max == 64) (c.via == ViaFirst ? first : second) = slow;
  }
  // The two callers differ in one return address only: the case a walk
  // that kept the last one must not take for it.
  ASSERT_EQ(first.size(), second.size());
  size_t differ = 0;
  for (size_t i = 0; i < first.size(); ++i) differ += first[i] != second[i];
  EXPECT_EQ(differ, 1u);
}

#if defined(QUORB_TEST_CALL_THROUGH_FRAME_POINTER) && defined(__x86_64__)
// An object unloaded and another loaded in its place: return addresses the
// walk met before now lie in code with other unwind rules (here the same
// code bytes, the caller found through rbp before and through rsp after).
// libunwind must follow the new rules, as GCC's unwinder does, although
// it kept rules for those return addresses.
std::pair<Captured, Captured> through_object;

TEST(StackTest, CaptureFollowsAnObjectLoadedWhereAnotherWas) {
  const char* const paths[] = {QUORB_TEST_CALL_THROUGH_FRAME_POINTER, QUORB_TEST_CALL_THROUGH_STACK_POINTER,
                               QUORB_TEST_CALL_THROUGH_FRAME_POINTER};
  for (const char* path : paths) {
    void* object = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(object, nullptr) << dlerror();
    auto call_through = reinterpret_cast<void (*)(void (*)())>(dlsym(object, "quorb_test_call_through"));
    ASSERT_NE(call_through, nullptr) << path;
    for (int round = 0; round < 2; ++round) {
      through_object = {};
      call_through([] { through_object = Nested(1, 64); });
      EXPECT_EQ(through_object.first, through_object.second) << path;
      EXPECT_GT(through_object.second.size(), 6u) << path;
    }
    dlclose(object);
  }
}
#endif

}  // namespace
}  // namespace quorb::libs::pkgerrors
