/*
 * Checks reading, writing and making of UUIDs against one another. Accepted texts go through Parse
 * and back out through String, fixed bytes go through both writers, and ids from both generators
 * are checked for their version marks and gathered in one set, where a repeat fails the insert.
 */
#include "libs/uuid/uuid.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorb::libs::uuid {
namespace {

constexpr std::string_view kCanonical = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

TEST(UuidTest, ParsesEveryForm) {
  const std::string_view good[] = {
      "6ba7b810-9dad-41d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-41D1-80B4-00C04FD430C8",
      "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}",
      "urn:uuid:6ba7b810-9dad-41d1-80b4-00c04fd430c8",
      "URN:UUID:6Ba7b810-9dad-41d1-80b4-00c04fd430c8",
      "6ba7b8109dad41d180b400c04fd430c8",
  };
  for (std::string_view text : good) {
    std::optional<Uuid> u = Parse(text);
    // Stops the test here on a refused text, since the next line reads through the optional.
    ASSERT_TRUE(u.has_value()) << text;
    EXPECT_EQ(u->String(), kCanonical) << text;
  }
  // Parse chooses a form by length alone, so entries of an accepted length test the later checks:
  // the moved hyphen still gives 36 characters and fails at index 13, where '4' stands.
  const std::string_view bad[] = {
      "",
      "6ba7b810-9dad-41d1-80b4-00c04fd430c",     // 35
      "6ba7b810-9dad-41d1-80b4-00c04fd430c8a",   // 37
      "6ba7b810x9dad-41d1-80b4-00c04fd430c8",    // hyphen missing
      "6ba7b810-9dad-41d1-80b4-00c04fd430cg",    // not hex
      "(6ba7b810-9dad-41d1-80b4-00c04fd430c8)",  // wrong brackets
      "urn:uuix:6ba7b810-9dad-41d1-80b4-00c04fd430c8",
      "6ba7b810-9dad41d1-80b4-00c04fd430c8a",    // hyphen moved
      "6ba7b8109dad41d180b400c04fd430c-",
  };
  for (std::string_view text : bad) EXPECT_FALSE(Parse(text).has_value()) << text;
}

TEST(UuidTest, WritesEveryDigitInItsPlace) {
  struct Case {
    std::array<std::uint8_t, 16> bytes;
    std::string_view text;
  };
  // The last row mixes nibbles around the digit-to-letter step: in HexDigits 9 + 6 = 15 stays a
  // digit, while 10 + 6 = 16 carries and marks a letter.
  const Case cases[] = {
      {{}, "00000000-0000-0000-0000-000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10},
       "01234567-89ab-cdef-fedc-ba9876543210"},
      {{0x9a, 0xa9, 0x09, 0x90, 0xa0, 0x0a, 0xf9, 0x9f, 0x10, 0x01, 0xf0, 0x0f, 0x80, 0x08, 0x7f, 0xf7},
       "9aa90990-a00a-f99f-1001-f00f80087ff7"},
  };
  for (const Case& c : cases) {
    const Uuid u{c.bytes};
    std::string appended = "id:";
    u.AppendTo(appended);
    EXPECT_EQ(appended, "id:" + std::string(c.text));
    EXPECT_EQ(u.String(), c.text);
  }
}

TEST(UuidTest, RandomIdsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    for (const Uuid& u : {NewRandom(), NewFast()}) {
      std::string s = u.String();
      ASSERT_EQ(s.size(), 36u);
      // Index 14 is the high digit of byte 6, and index 19 that of byte 8, whose top bits 10 allow
      // only 8 to b.
      EXPECT_EQ(s[14], '4') << s;
      EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;
      EXPECT_TRUE(seen.insert(s).second) << s;
      EXPECT_EQ(Parse(s), u);
    }
  }
  // Threads get their own sequences.
  std::vector<std::string> a, b;
  // Each thread fills its own vector, read only after the joins, so no lock is needed.
  std::thread ta([&] { for (int i = 0; i < 100; ++i) a.push_back(NewFast().String()); });
  std::thread tb([&] { for (int i = 0; i < 100; ++i) b.push_back(NewFast().String()); });
  ta.join();
  tb.join();
  for (const std::string& s : a) EXPECT_TRUE(seen.insert(s).second);
  for (const std::string& s : b) EXPECT_TRUE(seen.insert(s).second);
}

}  // namespace
}  // namespace quorb::libs::uuid
