/*
 * Feeds wire bytes to a Deframer and checks that the same messages come out for different cuts,
 * that the byte counts are right for a message split in two, and that a refused prefix blocks
 * further messages until Reset. FeedInPieces plays the caller in the first test; the others call
 * Next directly.
 */
#include "rpc/deframer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/codec.h"

namespace rpc {
namespace {

// The entries of earlier run parallel to bodies, one per message. last is the latest step
// returned, so it holds the error if feeding stopped early.
struct Seen {
  std::vector<std::string> bodies;
  std::vector<size_t> earlier;
  Deframer::Step last = Deframer::Step::kNeedMore;
};

// Feeds `wire` cut into pieces of `piece` bytes.
Seen FeedInPieces(Deframer& d, const std::string& wire, size_t piece) {
  Seen seen;
  for (size_t at = 0; at < wire.size(); at += piece) {
    std::string_view data = std::string_view(wire).substr(at, piece);
    for (;;) {
      Deframer::Message m;
      Deframer::Step step = d.Next(&data, &m);
      seen.last = step;
      if (step != Deframer::Step::kMessage) break;
      seen.bodies.emplace_back(m.body);
      seen.earlier.push_back(m.earlier);
    }
    if (seen.last != Deframer::Step::kNeedMore) break;
  }
  return seen;
}

TEST(Deframer, MessagesComeOutWholeHoweverTheBytesAreCut) {
  std::string wire;
  const std::vector<std::string> bodies = {"", "a", std::string(1000, 'x'), "tail"};
  for (const auto& b : bodies) AppendFrame(&wire, b);
  // The wire is 1025 bytes. Size 1 splits each prefix, 5 puts the first cut right behind the empty
  // message, and the full size gives all four messages from one piece.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{5}, size_t{7}, size_t{64}, wire.size()}) {
    Deframer d(4096);
    Seen seen = FeedInPieces(d, wire, piece);
    EXPECT_EQ(seen.bodies, bodies) << "pieces of " << piece;
    EXPECT_FALSE(d.Midway());
    // Bytes counted as earlier never exceed what came before the piece.
    for (size_t i = 0; i < seen.earlier.size(); i++) EXPECT_LE(seen.earlier[i], 5 + bodies[i].size());
  }
}

TEST(Deframer, EarlierCountsTheBytesOfPreviousPieces) {
  std::string wire;
  AppendFrame(&wire, "hello");  // 10 bytes
  Deframer d(64);
  // The cut leaves the 5 prefix bytes and "he" in the first piece, so Held is 7 and the body has
  // to be joined in body_.
  std::string_view first = std::string_view(wire).substr(0, 7), rest = std::string_view(wire).substr(7);
  Deframer::Message m;
  EXPECT_EQ(d.Next(&first, &m), Deframer::Step::kNeedMore);
  EXPECT_TRUE(d.Midway());
  EXPECT_EQ(d.Held(), 7u);
  EXPECT_EQ(d.Announced(), 5u);
  ASSERT_EQ(d.Next(&rest, &m), Deframer::Step::kMessage);
  EXPECT_EQ(m.body, "hello");
  EXPECT_EQ(m.wireBytes, 10u);
  EXPECT_EQ(m.earlier, 7u);
  // Handed out, it is no longer held.
  EXPECT_EQ(d.Held(), 0u);
  EXPECT_FALSE(d.Midway());
}

TEST(Deframer, RefusesCompressedAndOversizedMessagesAndStaysRefused) {
  struct Case {
    std::string wire;
    Deframer::Step want;
    uint8_t flag;
    uint32_t announced;
  };
  const Case cases[] = {
      {std::string("\x01\x00\x00\x00\x01x", 6), Deframer::Step::kCompressed, 1, 1},
      {std::string("\x02\x00\x00\x00\x01x", 6), Deframer::Step::kCompressed, 2, 1},
      {std::string("\x00\x00\x00\x00\x41", 5), Deframer::Step::kTooLarge, 0, 65},  // 65 > 64
      {std::string("\x00\xff\xff\xff\xff", 5), Deframer::Step::kTooLarge, 0, 0xffffffff},
  };
  for (const Case& c : cases) {
    Deframer d(64);
    std::string_view data = c.wire;
    Deframer::Message m;
    EXPECT_EQ(d.Next(&data, &m), c.want);
    // What the refused prefix said stays readable, for the words of the error.
    EXPECT_EQ(d.Flag(), c.flag);
    EXPECT_EQ(d.Announced(), c.announced);
    // Five zero bytes are flag 0 and length 0, which a fresh Deframer accepts. Refusing them here
    // therefore shows the stored error at work, and taking them after Reset shows it gone.
    const std::string more(5, '\0');  // an empty message
    std::string_view next = more;
    EXPECT_EQ(d.Next(&next, &m), c.want);
    d.Reset();
    EXPECT_EQ(d.Flag(), 0);
    next = more;
    EXPECT_EQ(d.Next(&next, &m), Deframer::Step::kMessage);
  }
}

}  // namespace
}  // namespace rpc
