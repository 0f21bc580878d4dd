#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/base/digest.h"
#include "libs/base/generation.h"
#include "libs/base/hash.h"
#include "libs/base/header.h"
#include "libs/base/mapped_allocator.h"
#include "libs/base/thread_owned.h"

namespace quorb::libs::base {
namespace {

// Counts the objects alive, to tell when a thread's storage is destroyed.
struct Counted {
  static inline std::atomic<int> alive{0};
  Counted() { alive.fetch_add(1); }
  ~Counted() { alive.fetch_sub(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  std::string text;
};
struct FirstTag;
struct SecondTag;

TEST(ThreadOwnedTest, EachTagAndThreadHasItsOwnObjectForTheThreadsLife) {
  using First = ThreadOwned<Counted, FirstTag>;
  using Second = ThreadOwned<Counted, SecondTag>;
  const int before = Counted::alive.load();
  Counted& first = First::Get();
  EXPECT_EQ(&first, &First::Get());  // the same object on every call
  Counted& second = Second::Get();
  EXPECT_NE(&first, &second);  // one type, two tags: two objects
  first.text = "kept";
  EXPECT_EQ(Second::Get().text, "");

  const Counted* other = nullptr;
  int alive_in_thread = 0;
  std::thread([&] {
    other = &First::Get();
    alive_in_thread = Counted::alive.load();
    EXPECT_EQ(First::Get().text, "");  // a new thread starts empty
  }).join();
  EXPECT_NE(other, &first);
  EXPECT_EQ(alive_in_thread, Counted::alive.load() + 1);  // gone with its thread
  EXPECT_EQ(Counted::alive.load(), before + 2);
  EXPECT_EQ(First::Get().text, "kept");
}

TEST(HashStringTest, XxHash64Decimal) {
  EXPECT_EQ(HashString(""), "17241709254077376921");  // 0xef46db3751d8e999
  EXPECT_EQ(HashString("a"), "15154266338359012955");  // 0xd24ec4f1a98c6e5b
  EXPECT_EQ(HashString("type Query { a: Int }"), HashString("type Query { a: Int }"));
  EXPECT_NE(HashString("a"), HashString("b"));
}

// A record's number names it alone: a copy (which may then be changed
// before it is published) and a record made at the address of a freed one
// get numbers of their own.
// Each algorithm's published digests; the output is written over what
// the string held, and one thread's context serves both algorithms in turn.
TEST(HexDigestTest, PublishedDigestsOfEachAlgorithm) {
  struct Case {
    Digest digest;
    std::string_view text;
    std::string_view hex;
  };
  const Case cases[] = {
      {Digest::kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {Digest::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Digest::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {Digest::kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  std::string out = "left over from before, longer than any digest's text";
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      HexDigestInto(c.digest, c.text, out);
      EXPECT_EQ(out, c.hex) << c.text;
    }
  }
}

TEST(GenerationTest, EveryRecordAndEveryCopyGetsANumberOfItsOwn) {
  struct Record {
    int value = 0;
    Generation generation;
  };
  Record a;
  Record b = a;
  Record c;
  c = a;
  EXPECT_NE(a.generation.Value(), 0u);
  EXPECT_NE(a.generation.Value(), b.generation.Value());
  EXPECT_NE(a.generation.Value(), c.generation.Value());
  EXPECT_NE(b.generation.Value(), c.generation.Value());
  uint64_t first = 0;
  {
    auto* r = new Record{};
    first = r->generation.Value();
    delete r;
  }
  auto* again = new Record{};  // possibly at the same address
  EXPECT_GT(again->generation.Value(), first);
  delete again;
}

TEST(HeaderTest, CanonicalKeys) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"authorization", "Authorization"},
      {"jwt", "Jwt"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x_y-1z", "X_y-1z"},
      {"user.profile", "User.profile"},
      // Bytes not allowed in a header name leave the key as it is.
      {"bad key", "bad key"},
      {"x:y", "x:y"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << "input: " << c.in;
  }
}

// The canonical form as first written: the whole name checked for bytes
// not allowed in a header name, then each letter cased by the byte before.
std::string TwoPassCanonical(std::string_view name) {
  auto allowed = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::string out(name);
  for (unsigned char c : name) {
    if (!allowed(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

TEST(HeaderTest, CanonicalKeysAgreeWithTheTwoPassForm) {
  // Every byte in each place of a short name, and names of random bytes
  // drawn mostly from the allowed ones.
  std::vector<std::string> names;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    for (std::string name : {std::string(1, c), std::string("a") + c + "b", std::string("x-") + c, std::string(1, c) + "-Y"}) {
      names.push_back(name);
    }
  }
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Names of letters, digits and hyphens are cased sixteen bytes at a
  // time from 8 to 32 bytes: those, now and then with another byte, of
  // every length around those bounds.
  for (const std::string_view common : {"abcXYZ-09_.~", "azAZ09-", "aZ-"}) {
    for (int i = 0; i < 2000; ++i) {
      std::string name(next() % 40, ' ');
      for (char& c : name) c = next() % 50 == 0 ? static_cast<char>(next() % 256) : common[next() % common.size()];
      names.push_back(name);
    }
  }
  for (const std::string& name : names) {
    const std::string want = TwoPassCanonical(name);
    EXPECT_EQ(CanonicalHeaderKey(name), want) << name;
    std::string to = "previous";
    CanonicalHeaderKeyTo(to, name);
    EXPECT_EQ(to, want) << name;
    std::string into(name.size() + 2, '#');
    CanonicalHeaderKeyInto(name, into.data() + 1);
    EXPECT_EQ(into, "#" + want + "#") << name;
  }
}

TEST(HeaderTest, LookupIgnoresCase) {
  Header h;
  h[CanonicalHeaderKey("authorization")] = {"Bearer t1", "Bearer t2"};
  h["Empty"] = {};
  EXPECT_EQ(HeaderGet(h, "AUTHORIZATION"), "Bearer t1");
  EXPECT_EQ(HeaderValues(h, "Authorization").size(), 2u);
  EXPECT_EQ(HeaderGet(h, "missing"), "");
  EXPECT_TRUE(HeaderValues(h, "missing").empty());
  EXPECT_EQ(HeaderGet(h, "empty"), "");
  // Names of any length, and names kept as they are.
  const std::string long_name = "x-" + std::string(100, 'a');
  h[CanonicalHeaderKey(long_name)] = {"long"};
  h["bad key"] = {"kept"};
  for (const std::string& name : {"x-" + std::string(62, 'a'), "X-" + std::string(63, 'A'), long_name}) {
    h[CanonicalHeaderKey(name)] = {name};
    EXPECT_EQ(HeaderGet(h, name), name);
  }
  EXPECT_EQ(HeaderGet(h, "X-" + std::string(100, 'A')), long_name);
  EXPECT_EQ(HeaderGet(h, "bad key"), "kept");
  EXPECT_EQ(HeaderGet(h, "Bad key"), "");
}

// Lookups find what the map's own ordered search for the canonical name
// finds, in maps of a few headers (looked through in order) and of many
// (searched), whose keys may also be kept other than canonical: names of
// every length near the keys', in any case, with bytes not allowed.
TEST(HeaderTest, LookupsAgreeWithTheOrderedSearch) {
  const std::vector<std::string> keys = {
      "",          "A",          "Jwt",       "X-Id",          "bad key",        "Accept",         "X-Real-Ip",
      "x-real-ip", "Remote-Address", "Authorization", "Content-Type", "X-Forwarded-For", "Quorb-Client-Version",
      "X-A",       "X-B",        "caf\xc3\xa9",
  };
  std::vector<std::string> names = {"", "a", "b", "jwt", "JWT", "x-id", "X-ID", "x-ie", "bad key", "Bad key",
                                    "accept", "acceptx", "x-real-ip", "X-REAL-IP", "remote-address",
                                    "authorization", "AUTHORIZATIOM", "content-type", "x-forwarded-for",
                                    "quorb-client-version", "x-a", "x-b", "x-c", "caf\xc3\xa9", "CAF\xc3\xa9",
                                    "x-" + std::string(62, 'a'), "x-" + std::string(63, 'a')};
  for (size_t count = 0; count <= keys.size(); ++count) {
    for (size_t first = 0; first < keys.size(); ++first) {
      Header h;
      for (size_t i = 0; i < count; ++i) {
        const std::string& key = keys[(first + i) % keys.size()];
        h[key] = {key + " value", "second"};
      }
      for (const std::string& name : names) {
        const auto it = h.find(CanonicalHeaderKey(name));
        const std::span<const std::string> want =
            it == h.end() ? std::span<const std::string>() : std::span<const std::string>(it->second);
        const std::span<const std::string> got = HeaderValues(h, name);
        EXPECT_EQ(got.data(), want.data()) << count << " headers, name " << name;
        EXPECT_EQ(got.size(), want.size()) << count << " headers, name " << name;
        EXPECT_EQ(HeaderGet(h, name), want.empty() ? std::string_view() : std::string_view(want.front()))
            << count << " headers, name " << name;
      }
    }
  }
}

// Under LeakSanitizer (sanitizer builds), heap blocks that only a mapped
// list points to are reachable: a leak check while the list lives finds
// none, and after the list is gone it still finds none (the region left
// with the mapping).
TEST(MappedAllocatorTest, HeapBlocksHeldByAMappedListAreNoLeaks) {
#ifndef QUORB_LEAK_SANITIZER
  GTEST_SKIP() << "a build without LeakSanitizer";
#else
  {
    std::vector<std::string, MappedAllocator<std::string>> texts;
    texts.reserve(kMappedFromBytes / sizeof(std::string) + 1);
    ASSERT_TRUE(MappedAllocator<std::string>::Mapped(texts.capacity()));
    for (size_t i = 0; i < texts.capacity(); ++i) texts.push_back(std::string(100, 'a') + std::to_string(i));
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  }
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
}  // namespace quorb::libs::base
