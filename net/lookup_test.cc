/*
 * Runs whole lookups from Start to Take and compares the outcome as one string, either the joined
 * addresses or the error message. The answer helper plays the caller's poll loop, so the
 * descriptor's signal is tested along with the result. Literals and bad ports need no network,
 * localhost relies on the system resolver, and the DNS cases talk to a DnsResponder whose count of
 * questions shows whether it was asked.
 */
#include "net/lookup.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "net/test_peers.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// The lookup's answer, waiting for it on its descriptor: the addresses
// joined with spaces, or the error.
std::string answer(const std::string& host, const std::string& port, const std::string& dnsServer = "",
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::unique_ptr<Lookup> l = Lookup::Start(host, port, dnsServer, Clock::now() + limit);
  if (!l->Done()) {
    // A lookup that is not done must offer a descriptor, or its caller would have nothing to wait
    // on.
    EXPECT_GE(l->Fd(), 0);
    pollfd p{l->Fd(), POLLIN, 0};
    // Twenty seconds is above the default limit of ten, so a DNS lookup ends by its own deadline
    // before this wait does.
    EXPECT_EQ(poll(&p, 1, 20000), 1);
  }
  EXPECT_TRUE(l->Done());
  sys::Result<std::vector<Address>> r = l->Take();
  if (!r.ok()) return r.error().message();
  std::string out;
  for (const Address& a : *r) out += (out.empty() ? "" : " ") + a.text;
  return out;
}

TEST(LookupTest, AddressesAndPorts) {
  const struct {
    std::string host, port, want;
  } cases[] = {
      {"127.0.0.1", "50051", "127.0.0.1:50051"},
      {"::1", "7", "[::1]:7"},
      {"", "7", "127.0.0.1:7 [::1]:7"},
      {"127.0.0.1", "http", "127.0.0.1:80"},
      {"127.0.0.1", "65535", "127.0.0.1:65535"},
      {"127.0.0.1", "1", "127.0.0.1:1"},
      {"127.0.0.1", "-1", "dial tcp: address 127.0.0.1:-1: invalid port"},
      {"127.0.0.1", "-65000", "dial tcp: address 127.0.0.1:-65000: invalid port"},
      {"127.0.0.1", "99999", "dial tcp: address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1", "65536", "dial tcp: address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1", "0", "dial tcp: address 127.0.0.1:0: invalid port"},
      {"127.0.0.1", "", "dial tcp: address 127.0.0.1:: invalid port"},
      {"127.0.0.1", "8 0", "dial tcp: address 127.0.0.1:8 0: invalid port"},
      {"::1", "x-", "dial tcp: address [::1]:x-: invalid port"},
      {"127.0.0.1", "nosuch", "dial tcp: address 127.0.0.1:nosuch: unknown port"},
      {"localhost", "-1", "dial tcp: address localhost:-1: invalid port"},
  };
  // The table covers both ends of the range, 1 and 65535, and their neighbours 0 and 65536. "x-"
  // fails for its last hyphen and "8 0" for the space, while "nosuch" is well formed and fails in
  // the services database.
  for (const auto& c : cases) EXPECT_EQ(answer(c.host, c.port), c.want) << c.host << " " << c.port;
}

TEST(LookupTest, HostNamesThroughTheSystemResolver) {
  // localhost is in /etc/hosts: whatever else it names, it names 127.0.0.1.
  const std::string got = answer("localhost", "443");
  EXPECT_NE(got.find("127.0.0.1:443"), std::string::npos) << got;
  // Errors about a host contain the word "lookup", so its absence shows that the answer is a list
  // of addresses.
  EXPECT_EQ(got.find("lookup"), std::string::npos) << got;
}

TEST(LookupTest, HostNamesThroughTheTargetsDnsServer) {
  // The name asked is "localhost." (the resolver library never sends
  // "localhost" itself to a DNS server); the responder's 127.0.0.2 shows
  // that the answer came from it.
  {
    DnsResponder dns(DnsResponder::Mode::kAnswer, "127.0.0.2");
    EXPECT_EQ(answer("localhost.", "443", dns.Address()), "127.0.0.2:443");
    EXPECT_EQ(answer("localhost.", "http", dns.Address()), "127.0.0.2:80");
    EXPECT_GT(dns.Questions(), 0);
    // The count so far is kept because one lookup may send several questions, for instance one for
    // each address family.
    const int asked = dns.Questions();
    // Neither IP literals nor localhost are asked about.
    EXPECT_EQ(answer("127.0.0.1", "1", dns.Address()), "127.0.0.1:1");
    EXPECT_NE(answer("LocalHost", "1", dns.Address()).find("127.0.0.1:1"), std::string::npos);
    EXPECT_EQ(dns.Questions(), asked);
  }
  {
    DnsResponder dns(DnsResponder::Mode::kNoSuchName);
    EXPECT_EQ(answer("localhost.", "443", dns.Address()),
              "dial tcp: lookup localhost. on " + dns.Address() + ": no such host");
  }
  {
    DnsResponder dns(DnsResponder::Mode::kSilent);
    // The responder stays silent, so the 300 ms deadline is what ends this lookup.
    const std::string got = answer("localhost.", "443", dns.Address(), std::chrono::milliseconds(300));
    EXPECT_EQ(got, "dial tcp: lookup localhost. on " + dns.Address() + ": timed out");
  }
}

}  // namespace
}  // namespace net
