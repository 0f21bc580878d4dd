/*
 * Checks the JSON string escaper, the in-place writer and the two number formatters with tables of
 * exact expected text. Strings are also compared with a plain byte-by-byte escaper, first on
 * random mixes of special and ordinary bytes, then with every byte value at 40 positions, because
 * the real code scans in blocks and could go wrong only at certain offsets. Those comparisons send
 * each input through both AppendJsonString and InPlaceJsonWriter, so the two must agree. The tests
 * share no state, and the random one uses a fixed seed.
 */
#include "libs/base/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "libs/base/utf8.h"

namespace quorb::libs::base {
namespace {

std::string Quote(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// The inner scope matters: the writer's destructor cuts the string to what was written, so
// returning before it ends would include unused room.
std::string InPlaceQuote(std::string_view s) {
  std::string out;
  {
    // StringBound covers the worst case, in which each byte becomes a six-byte escape: three
    // control bytes need at most 6 * 3 + 2 = 20 bytes.
    InPlaceJsonWriter w(out, InPlaceJsonWriter::StringBound(s.size()));
    w.String(s);
  }
  return out;
}

TEST(AppendJsonStringTest, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The NUL case passes a length because a bare literal would end at its first zero byte. Literals
  // such as "a\xff" "b" are split because a hex escape takes in all hex digits that follow, and
  // 'b' is one.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"/", R"("/")"},
      // Valid multi-byte UTF-8 is copied unchanged.
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // JavaScript line terminators.
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      // U+2027 and U+202A are ordinary.
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      // Invalid UTF-8: every offending byte becomes one replacement.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},        // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80x", R"("\ufffdx")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input: " << c.in;
  }
}

// The escaper's rules applied one byte at a time: the output of the fast
// escaper must be exactly this, wherever the special bytes fall relative
// to the blocks it scans.
std::string ReferenceQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // The escaper calls this same function, so a wrong answer from it could go unnoticed here;
      // the fixed cases in the Escapes test pin down validity on their own.
      const size_t len = internal::Utf8SequenceLength(s, i);
      if (len == 0) {
        out += "\\ufffd";
        // Stepping one byte, not a whole broken sequence, gives one replacement per bad byte:
        // "\xe2\x82" yields two.
        ++i;
      } else if (s.substr(i, len) == "\xe2\x80\xa8" || s.substr(i, len) == "\xe2\x80\xa9") {
        out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        i += len;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// Without HTML escaping only what JSON itself needs is escaped; the bytes
// around the kept characters take the same block scan (texts past 16 bytes).
TEST(AppendJsonStringTest, WithoutHtmlEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")"},
      {"a\"b\\c\n\x01 & <more text past sixteen bytes>", R"("a\"b\\c\n\u0001 & <more text past sixteen bytes>")"},
      {"a\xe2\x80\xa8" "b", "\"a\xe2\x80\xa8" "b\""},
      {"a\xff<", R"("a\ufffd<")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in, HtmlEscape::kNo);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(AppendJsonStringTest, SameOutputWhereverSpecialBytesFall) {
  // Pieces that the escaper treats differently, mixed into runs of plain
  // text of every length around the 8- and 16-byte blocks.
  const std::string pieces[] = {
      "\"", "\\", "<", ">", "&", "\n", std::string(1, '\0'), "\x1f", "\x20", "\x7f", "\xc3\xa9",
      "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xff", "\xc3", "\xe2\x82",
      "\xed\xa0\x80", "\x80",
  };
  std::mt19937 rng(20240501);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int parts = static_cast<int>(rng() % 6);
    for (int k = 0; k < parts; ++k) {
      // The run may be empty, so neighbouring pieces can join: "\xc3" directly before "\x80" forms
      // one valid character. The order of the two draws in this call is up to the compiler, so
      // strings can differ between builds.
      s.append(rng() % 40, static_cast<char>('a' + rng() % 26));
      s += pieces[rng() % std::size(pieces)];
    }
    s.append(rng() % 40, 'z');
    ASSERT_EQ(Quote(s), ReferenceQuote(s)) << "round " << round;
    ASSERT_EQ(InPlaceQuote(s), ReferenceQuote(s)) << "round " << round;
  }
  // Every byte value at every position of a block.
  for (int b = 0; b < 256; ++b) {
    // With 41 bytes, the scan takes 8 singly, then two 16-byte blocks (or four of 8), then the
    // last alone. Stopping at 40 keeps an 'x' after the tested byte, so every value from 0x80 up
    // is invalid UTF-8.
    for (size_t at = 0; at < 40; ++at) {
      std::string s(41, 'x');
      s[at] = static_cast<char>(b);
      ASSERT_EQ(Quote(s), ReferenceQuote(s)) << "byte " << b << " at " << at;
      ASSERT_EQ(InPlaceQuote(s), ReferenceQuote(s)) << "byte " << b << " at " << at;
    }
  }
}

// The in-place writer puts the same text after what the string held, also
// when its estimate of the room falls short.
TEST(InPlaceJsonWriterTest, WritesWhatTheAppendersWriteAndGrowsPastItsEstimate) {
  // With 3, the string starts at 5 bytes; after '{' only 2 are free, so the four-byte key grows it
  // to max(10, 3 + 4) = 10. With 200 it never grows and the destructor trims the excess.
  for (const size_t estimate : {size_t{0}, size_t{3}, size_t{200}}) {
    std::string out = "x=";
    {
      InPlaceJsonWriter w(out, estimate);
      w.Raw('{');
      w.Raw(R"("n":)");
      // The smallest int64_t, written as a subtraction because its magnitude does not fit the
      // type. Its 19 digits and sign fill kIntBound exactly.
      w.Int(-9223372036854775807 - 1);
      w.Raw(R"(,"s":)");
      // This text needs escaping and goes through a temporary string; "plain" below takes the
      // direct path.
      w.String("a<\"b\xe2\x80\xa8");
      w.Raw(R"(,"t":)");
      w.String("plain");
      w.Raw('}');
    }
    EXPECT_EQ(out, R"(x={"n":-9223372036854775808,"s":"a\u003c\"b\u2028","t":"plain"})") << estimate;
  }
}

TEST(AppendJsonStringTest, AppendsToExistingText) {
  std::string out = "x=";
  AppendJsonString(out, "<");
  EXPECT_EQ(out, R"(x="\u003c")");
}

TEST(AppendJsonFloatTest, ShortestForms) {
  struct Case {
    double in;
    const char* want;
  };
  // 1e20 and 1e21 sit on either side of the upper switch to exponent form, 1e-6 and 9.99e-7 of the
  // lower. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself is
  // already rounded.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100, "100"},
      {123456789, "123456789"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string out;
    Error err = AppendJsonFloat(out, c.in);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(out, c.want) << "value " << c.in;
  }
}

TEST(AppendJsonFloatTest, NonFiniteIsAnError) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // Starting with text shows that a rejected value leaves the string untouched, not merely
    // empty.
    std::string out = "keep";
    Error err = AppendJsonFloat(out, c.in);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(out, "keep");
  }
}

TEST(FormatFloatGTest, Forms) {
  struct Case {
    double in;
    const char* want;
  };
  // The form depends on the decimal exponent: 999999 has 5 and stays plain, 1000000 has 6 and does
  // not; 0.0001 has -4 and stays plain, 0.00001 has -5. Exponents are padded to two digits but
  // never cut, as 1e+100 shows.
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {-2.5, "-2.5"},
      {100000, "100000"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {1e100, "1e+100"},
      {1e-100, "1e-100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatG(c.in), c.want) << "value " << c.in;
  }
}

}  // namespace
}  // namespace quorb::libs::base
