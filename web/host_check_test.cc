/*
 * Runs tables of addresses and Host values through the host checks, printing the input of a row
 * that fails.
 */
#include "web/host_check.h"

#include <gtest/gtest.h>

TEST(HostCheck, LoopbackAddresses) {
  struct {
    std::string address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8080", true},      {"127.9.9.9:80", true},
      {"[::1]:8080", true},          {"localhost:0", true},
      {"LocalHost:1", true},         {":8080", false},
      {"0.0.0.0:8080", false},       {"[::]:8080", false},
      {"10.0.0.1:80", false},        {"[::ffff:127.0.0.1]:80", false},
      {"web.example.com:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(web::IsLoopback(web::AddressHost(c.address)), c.loopback) << c.address;
}

TEST(HostCheck, OnlyServedNamesPass) {
  // The second entry covers a comma-separated list, with upper case and a space to be normalised.
  auto hosts = web::ServedHosts("10.1.2.3:8443", {"logs.example.com", "Logs2.Example.com, logs3"});
  struct {
    std::string header;
    bool allowed;
  } cases[] = {
      {"10.1.2.3:8443", true},
      {"10.1.2.3", true},
      {"localhost:8443", true},
      {"127.0.0.1:9", true},
      {"[::1]:8443", true},
      {"logs.example.com", true},
      {"LOGS.example.com.:443", true},
      {"logs2.example.com", true},
      {"logs3:8443", true},
      {"evil.example.com", false},
      {"logs.example.com.evil.net", false},
      {"", false},
      {":8443", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"10.1.2.3:8443:1", false},
  };
  // Ports differ from 8443 in some passing rows, since the port is not compared.
  for (const auto& c : cases) EXPECT_EQ(web::HostAllowed(c.header, hosts), c.allowed) << c.header;
  // Every interface is no name of its own.
  auto any = web::ServedHosts("0.0.0.0:80", {});
  EXPECT_FALSE(web::HostAllowed("0.0.0.0", any));
  // The loopback names are added whatever the address is.
  EXPECT_TRUE(web::HostAllowed("localhost", any));
}
