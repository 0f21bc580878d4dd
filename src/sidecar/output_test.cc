/*
 * Checks that an answer keeps the right bytes while its pieces are shifted, its buffer moves and a
 * resize is refused. MovingOutput gives a new block on each granted resize and spoils the old one,
 * so a pointer kept across a resize shows up as wrong text. The tests compare the answer's own
 * view with the bytes the output holds, since the two can differ in length until the answer is
 * fitted.
 */
#include "sidecar/output.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorb::sidecar {
namespace {

// An output whose buffer moves on every resize (as a reallocation may),
// and which can be made to refuse one.
class MovingOutput final : public Output {
 public:
  char* Reserve(size_t size) override {
    written_ = true;
    data_ = std::make_unique<std::string>(size, '\0');
    return data_->data();
  }
  // Only Resize can refuse; Reserve still succeeds. A refusal drops the buffer, as Output
  // requires, and Data() then reports "(lost)".
  char* Resize(size_t size) override {
    if (refuse_) {
      data_.reset();
      return nullptr;
    }
    auto moved = std::make_unique<std::string>(*data_);
    moved->resize(size);
    std::fill(data_->begin(), data_->end(), '#');  // what stays behind is garbage
    data_ = std::move(moved);
    return data_->data();
  }
  bool Written() const override { return written_; }
  std::string Data() const { return data_ ? *data_ : "(lost)"; }
  bool refuse_ = false;

 private:
  std::unique_ptr<std::string> data_;
  bool written_ = false;
};

// A piece of the answer's text ([from, to)) or bytes of its own.
struct Piece {
  // Offsets, because views can be made only once the first write has placed the text. They count
  // only when `own` is empty.
  size_t from;
  size_t to;
  std::string_view own;
};
Piece Of(size_t from, size_t to) { return Piece{from, to, {}}; }
Piece Own(std::string_view bytes) { return Piece{0, 0, bytes}; }

TEST(AnswerTest, PiecesOfTheTextMoveInPlace) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Piece> pieces;
    std::string want;
  };
  // In the first case "]" moves from 7 to 9 and "}" from 8 to 16, so the copy runs from the last
  // piece. In the cut, 12 moves to 6 and the copy runs forwards. The swap moves pieces both ways.
  const Case cases[] = {
      {"bytes inserted", R"({"a":[1]})", {Of(0, 7), Own(",2"), Of(7, 8), Own(R"(,"b":3)"), Of(8, 9)},
       R"({"a":[1,2],"b":3})"},
      {"bytes cut", R"({"a":1,"b":2,"c":3})", {Of(0, 6), Of(12, 19)}, R"({"a":1,"c":3})"},
      {"cut at the end, then a text of its own", R"({"a":1} xyz)", {Of(0, 6), Own(R"(,"e":{}})")}, R"({"a":1,"e":{}})"},
      {"unchanged", "{}", {Of(0, 2)}, "{}"},
      {"replaced by other bytes", R"({"data":1})", {Own("{}")}, "{}"},
      {"pieces swapped: through a copy", "abcdef", {Of(3, 6), Of(0, 3)}, "defabc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovingOutput out;
    Answer answer(out);
    ASSERT_TRUE(answer.Write(c.text));
    std::vector<std::string_view> pieces;
    for (const Piece& p : c.pieces) {
      pieces.push_back(p.own.empty() ? answer.Text().substr(p.from, p.to - p.from) : p.own);
    }
    ASSERT_TRUE(answer.Write(pieces));
    EXPECT_EQ(answer.Text(), c.want);
    // Also proves the length: a shrunk answer must have given back its spare bytes.
    EXPECT_EQ(out.Data(), c.want);
  }
}

TEST(AnswerTest, AppendedTextIsSizedToFitAtTheEnd) {
  MovingOutput out;
  std::string want;
  {
    // The scope ends the answer before the last check, as its destructor trims the spare room.
    Answer answer(out);
    for (int i = 0; i < 1000; ++i) {
      const std::string piece = std::to_string(i) + ",";
      // Room grows from 16 to 24 to 36 bytes and so on, so most appends need no resize.
      ASSERT_TRUE(answer.Append(piece, 16));
      want += piece;
    }
    EXPECT_EQ(answer.Text(), want);
  }
  EXPECT_EQ(out.Data(), want);
}

TEST(AnswerTest, AnAnswerTheOutputCannotTakeIsLost) {
  MovingOutput out;
  Answer answer(out);
  ASSERT_TRUE(answer.Write(R"({"a":1})"));
  out.refuse_ = true;
  // Growing from 7 to 11 bytes forces the resize that is refused.
  const std::string_view grown[] = {answer.Text(), "more"};
  EXPECT_FALSE(answer.Write(grown));
  EXPECT_TRUE(answer.Lost());
  EXPECT_EQ(answer.Text(), "");
  EXPECT_FALSE(answer.Write("{}"));
  EXPECT_FALSE(answer.Append("x"));
  // Reserve would have made a new buffer, so "(lost)" shows that the later calls never reached the
  // output.
  EXPECT_EQ(out.Data(), "(lost)");
}

}  // namespace
}  // namespace quorb::sidecar
