/*
 * Checks the handover between threads: a send that waits for its receiver, two senders feeding one
 * receiver, and the end reported after closing. Both threaded tests join before their last checks,
 * so the results are settled by then.
 */
#include "cmd/client/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using client::Channel;

TEST(Channel, SendWaitsUntilTheValueIsTaken) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(1));
    sent = true;
  });
  // Nothing takes the value yet, so the sender must still be inside Send.
  for (int i = 0; i < 1000 && !sent; ++i) std::this_thread::yield();
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Recv(), 1);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, TwoSendersOneReceiverLoseNothingAndKeepPerSenderOrder) {
  Channel<std::pair<int, int>> ch;
  constexpr int kEach = 5000;
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.Send({s, i}));
    });
  // Joins on a thread of its own, because the senders can finish only while the loop below
  // receives. Closing after the joins keeps any Send from meeting a closed channel.
  std::thread closer([&] {
    for (auto& t : senders) t.join();
    ch.Close();
  });
  int next[2] = {0, 0};
  while (auto v = ch.Recv()) {
    EXPECT_EQ(v->second, next[v->first]);
    ++next[v->first];
  }
  closer.join();
  EXPECT_EQ(next[0], kEach);
  EXPECT_EQ(next[1], kEach);
}

TEST(Channel, RecvOnClosedEmptyChannelReportsTheEnd) {
  Channel<std::string> ch;
  ch.Close();
  EXPECT_FALSE(ch.Recv().has_value());
  EXPECT_FALSE(ch.Send("late"));
}

}  // namespace
