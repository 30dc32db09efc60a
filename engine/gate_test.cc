/*
 * Checks how a Gate counts connections and streams, per source address and in all, with no socket
 * involved. An admission either counts what it lets in, or is refused with the limit that stood in
 * the way; a release gives the place back. The caller passes in the time and the number of streams
 * its connection has open, so a test controls both. The last tests pin the wording of refusals and
 * the default connection limit.
 */
#include "engine/gate.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(Gate, ConnectionsUpToTheLimitsInAllAndPerAddress) {
  Gate g({.maxConnections = 3, .maxSourceConnections = 2});
  const auto now = Gate::Clock::now();
  EXPECT_EQ(g.AdmitConnection("10.0.0.1", now), Refusal::kNone);
  EXPECT_EQ(g.AdmitConnection("10.0.0.1", now), Refusal::kNone);
  EXPECT_EQ(g.AdmitConnection("10.0.0.1", now), Refusal::kSource);
  EXPECT_EQ(g.AdmitConnection("10.0.0.2", now), Refusal::kNone);
  EXPECT_EQ(g.AdmitConnection("10.0.0.3", now), Refusal::kServer);
  // The two refusals above were not counted, only the three connections let in.
  EXPECT_EQ(g.connections(), 3);
  g.ReleaseConnection("10.0.0.1");
  EXPECT_EQ(g.AdmitConnection("10.0.0.1", now), Refusal::kNone);
}

TEST(Gate, AVerifiedCertnameHoldsFewStreams) {
  Gate g({.maxCertStreams = 2});
  EXPECT_TRUE(g.AdmitCertStream("web01"));
  EXPECT_TRUE(g.AdmitCertStream("web01"));
  EXPECT_FALSE(g.AdmitCertStream("web01"));
  EXPECT_TRUE(g.AdmitCertStream("web02"));
  g.ReleaseCertStream("web01");
  EXPECT_TRUE(g.AdmitCertStream("web01"));
}

TEST(Gate, ACalmedAddressWaitsItsTurn) {
  Gate g({});
  const auto now = Gate::Clock::now();
  g.Calm("10.0.0.9", now + std::chrono::seconds(10));
  EXPECT_EQ(g.AdmitConnection("10.0.0.9", now), Refusal::kCalm);
  EXPECT_EQ(g.AdmitConnection("10.0.0.8", now), Refusal::kNone);
  // The wait ends at the very moment given to Calm, not after it.
  EXPECT_EQ(g.AdmitConnection("10.0.0.9", now + std::chrono::seconds(10)), Refusal::kNone);
}

TEST(Gate, StreamsByTheFirstLimitThatIsReached) {
  Gate g({.maxConnections = 10, .maxStreams = 4, .maxConnectionStreams = 2, .maxSourceStreams = 3});
  // The second argument is how many streams the connection has open already: with a limit of 2, 0
  // and 1 pass and 2 is refused.
  EXPECT_EQ(g.AdmitStream("10.0.0.1", 0), Refusal::kNone);
  EXPECT_EQ(g.AdmitStream("10.0.0.1", 1), Refusal::kNone);
  EXPECT_EQ(g.AdmitStream("10.0.0.1", 2), Refusal::kConnection);
  EXPECT_EQ(g.AdmitStream("10.0.0.1", 0), Refusal::kNone);  // another connection
  EXPECT_EQ(g.AdmitStream("10.0.0.1", 0), Refusal::kSource);
  EXPECT_EQ(g.sourceStreams("10.0.0.1"), 3);
  EXPECT_EQ(g.AdmitStream("10.0.0.2", 0), Refusal::kNone);
  EXPECT_EQ(g.AdmitStream("10.0.0.3", 0), Refusal::kServer);
  EXPECT_EQ(g.streams(), 4);
  // What is given back is there for others.
  g.ReleaseStream("10.0.0.1");
  EXPECT_EQ(g.sourceStreams("10.0.0.1"), 2);
  EXPECT_EQ(g.AdmitStream("10.0.0.3", 0), Refusal::kNone);
  g.ReleaseStream("10.0.0.2");
  EXPECT_EQ(g.sourceStreams("10.0.0.2"), 0);
}

TEST(Gate, TheLastStreamsAreKeptForAddressesHoldingFew) {
  // With 1000 for a connection and for an address too, only the server's limit and its reserve of
  // 100 can refuse anything here.
  Gate g({.maxConnections = 10, .maxStreams = 1000, .maxConnectionStreams = 1000, .maxSourceStreams = 1000});
  ASSERT_EQ(g.reserve(), 100);
  // Two addresses fill the server up to its reserve with silent streams.
  for (int i = 0; i < 450; i++) {
    ASSERT_EQ(g.AdmitStream("10.0.0.1", 0), Refusal::kNone);
    ASSERT_EQ(g.AdmitStream("10.0.0.2", 0), Refusal::kNone);
  }
  // 900 streams are open, which is 1000 less the reserve, and each address holds 450, too many to
  // draw on the last 100.
  EXPECT_EQ(g.AdmitStream("10.0.0.1", 0), Refusal::kReserve);
  EXPECT_EQ(g.AdmitStream("10.0.0.2", 0), Refusal::kReserve);
  // Every other machine still gets in, up to its share of the reserve.
  for (int i = 0; i < Gate::kLightSource; i++) ASSERT_EQ(g.AdmitStream("10.0.0.3", 0), Refusal::kNone);
  EXPECT_EQ(g.AdmitStream("10.0.0.3", 0), Refusal::kReserve);
  for (int i = 0; i < 100 - Gate::kLightSource; i++)
    ASSERT_EQ(g.AdmitStream("10.0.1." + std::to_string(i), 0), Refusal::kNone);
  // All 1000 are taken, so even an address holding none is refused, by the server's limit and not
  // the reserve.
  EXPECT_EQ(g.AdmitStream("10.0.0.4", 0), Refusal::kServer);
  // Below the reserve line, a heavy address is let in again.
  for (int i = 0; i < 101; i++) g.ReleaseStream("10.0.0.2");
  // 1000 less 101 is 899, one below the line at 900, where this address was refused before.
  EXPECT_EQ(g.AdmitStream("10.0.0.1", 0), Refusal::kNone);
}

TEST(Gate, TextsAndReasons) {
  Limits l{.maxConnections = 1, .maxStreams = 3, .maxConnectionStreams = 2, .maxSourceStreams = 5};
  EXPECT_EQ(RefusalText(Refusal::kServer, l), "too many streams open on this server (limit 3)");
  EXPECT_EQ(RefusalText(Refusal::kConnection, l), "too many streams open on this connection (limit 2)");
  EXPECT_EQ(RefusalText(Refusal::kSource, l), "too many streams open from this address (limit 5)");
  EXPECT_EQ(RefusalReason(Refusal::kSource), "per_source");
  EXPECT_EQ(RefusalReason(Refusal::kServer), "limit");
  EXPECT_EQ(RefusalText(Refusal::kReserve, {.maxStreams = 20000}),
            "too many streams open on this server (limit 20000; the last 2000 are kept for addresses with fewer "
            "than 64 open)");
  EXPECT_EQ(RefusalReason(Refusal::kReserve), "reserve");
}

TEST(Gate, DefaultConnectionLimitKeepsAReserve) {
  // 625 is 20000 / 32 and 8 is 256 / 32, each beside a fixed 64. For 10 the same sum falls below
  // zero, and 1 is expected instead.
  EXPECT_EQ(ConnectionsFor(20000), 20000 - 64 - 625);
  EXPECT_EQ(ConnectionsFor(256), 256 - 64 - 8);
  EXPECT_EQ(ConnectionsFor(10), 1);
}

}  // namespace
}  // namespace engine
