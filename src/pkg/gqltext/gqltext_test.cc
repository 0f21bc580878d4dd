#include "pkg/gqltext/gqltext.h"

#include <gtest/gtest.h>

#include <string>

namespace quorb::pkg::gqltext {
namespace {

TEST(GqlTextTest, BlockStringValueByRule) {
  struct Case {
    std::string text;
    std::string query;   // kQueryBlock
    std::string schema;  // kSchemaBlock
  };
  const Case cases[] = {
      {"\n    a\n    b\n", "a\nb", "a\nb"},
      {"\n    a\n      b\n", "a\n  b", "a\n  b"},
      {"\n\n  a\n\n  b\n  \n", "a\n\nb", "a\n\nb"},
      {"\n    a\n  \n    b", "a\n\nb", "a\n\nb"},
      {"  \n\t\n", "", ""},
      {"", "", ""},
      {"\n  a\n b", " a\nb", " a\nb"},
      {"\n  a\n b\n", " a\nb", " a\nb"},
      {"\t\n\ta\n\t\tb", "a\n\tb", "a\n\tb"},
      // A first line with text right after the quotes: GraphQL's queries
      // still take the common indentation from the other lines; the schema
      // and access-language lexers keep it.
      {"x\n    a", "x\na", "x\n    a"},
      {"x\n    y", "x\ny", "x\n    y"},
      {"  x\n    a\n    b", "  x\na\nb", "  x\n  a\n  b"},
      // Lines shorter than the common indentation become empty.
      {"\n    a\n  \n    b\n", "a\n\nb", "a\n\nb"},
      // Carriage returns break lines in queries only (the other lexers
      // turn every line break into a line feed before).
      {"\r\n  a\r\n  b\r\n", "a\nb", "\r\n  a\r\n  b\r"},
      {"\r  a\r  b", "a\nb", "\r  a\r  b"},
      // Escapes stay as they are.
      {"\n  \\n\n  \"\"\"", "\\n\n\"\"\"", "\\n\n\"\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlockStringValue(c.text, kQueryBlock), c.query) << testing::PrintToString(c.text);
    EXPECT_EQ(BlockStringValue(c.text, kSchemaBlock), c.schema) << testing::PrintToString(c.text);
  }
}

// Every length a word read covers, each byte changed in turn, and a
// length apart.
TEST(GqlTextTest, SameNameComparesEveryByte) {
  for (size_t n = 0; n <= 40; ++n) {
    std::string a;
    for (size_t i = 0; i < n; ++i) a.push_back(static_cast<char>('a' + i % 26));
    const std::string b = a;
    EXPECT_TRUE(SameName(a, b)) << n;
    EXPECT_FALSE(SameName(a, a + "x")) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string c = a;
      c[i] = '_';
      EXPECT_FALSE(SameName(a, c)) << n << " " << i;
      EXPECT_FALSE(SameName(c, a)) << n << " " << i;
    }
  }
}

TEST(GqlTextTest, HexValueOfEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(HexValue(c), want) << b;
  }
}

TEST(GqlTextTest, AppendCodePoint) {
  struct Case {
    uint32_t cp;
    std::string bytes;
  };
  const Case cases[] = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, "\xEF\xBF\xBD"},  // surrogates become U+FFFD
      {0xDFFF, "\xEF\xBF\xBD"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xEF\xBF\xBD"},  // past the last code point
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::string out = "<";
    AppendCodePoint(out, c.cp);
    EXPECT_EQ(out, "<" + c.bytes) << std::hex << c.cp;
  }
}

}  // namespace
}  // namespace quorb::pkg::gqltext
