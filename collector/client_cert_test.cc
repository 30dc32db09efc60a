/*
 * Runs a table of certificates and certnames through CertificateRefusal() and compares the full
 * text of each refusal, an empty text standing for acceptance.
 */
#include "collector/client_cert.h"

#include <gtest/gtest.h>

namespace collector {
namespace {

TEST(ClientCert, TheCertnameMustBeOneTheCertificateProves) {
  net::PeerCertificate agent;  // as Puppet issues them: the certname as CN and in the SANs
  agent.present = agent.trusted = true;
  agent.commonName = "web01.example.com";
  agent.dnsNames = {"puppet", "web01.example.com"};
  // Each variant copies agent and alters what one check looks at, so a row that uses it shows the
  // effect of that check.
  net::PeerCertificate cnOnly = agent;
  cnOnly.dnsNames.clear();
  net::PeerCertificate untrusted = agent;
  untrusted.trusted = false;
  untrusted.problem = "unable to get local issuer certificate";
  // Left at its defaults, which have to read as no certificate presented for its rows to pass.
  net::PeerCertificate none;
  net::PeerCertificate cnBesideSan = agent;  // CN web01, SAN web02: only web02
  cnBesideSan.dnsNames = {"web02.example.com"};
  net::PeerCertificate serverOnly = agent;
  serverOnly.notForClients = true;
  struct {
    // Held by reference, so the certificates above have to outlive the table.
    const net::PeerCertificate& cert;
    std::string certname;
    std::string refusal;  // empty: the certificate proves the certname
  } cases[] = {
      {agent, "web01.example.com", ""},
      {agent, "puppet", ""},
      {cnOnly, "web01.example.com", ""},
      {agent, "db01.example.com",
       "the client certificate names \"puppet\", \"web01.example.com\", not the certname \"db01.example.com\""},
      {agent, "WEB01.example.com",
       "the client certificate names \"puppet\", \"web01.example.com\", not the certname \"WEB01.example.com\""},
      {agent, "", "the client certificate names \"puppet\", \"web01.example.com\", not the certname \"\""},
      {cnBesideSan, "web02.example.com", ""},
      {cnBesideSan, "web01.example.com",
       "the client certificate names \"web02.example.com\", not the certname \"web01.example.com\""},
      {serverOnly, "web01.example.com",
       "the client certificate for certname \"web01.example.com\" is not for client authentication"},
      {untrusted, "web01.example.com",
       "the client certificate for certname \"web01.example.com\" is not trusted: unable to get local issuer "
       "certificate"},
      {none, "web01.example.com", "no client certificate for certname \"web01.example.com\""},
      {none, "web\x1b", "no client certificate for certname \"web\\x1b\""},
  };
  // The rows also pin down that names are compared with case, that an empty certname is refused,
  // and that a control byte comes back escaped, 0x1b as a backslash followed by x1b.
  for (const auto& c : cases) {
    const sys::Status got = CertificateRefusal(c.cert, c.certname);
    EXPECT_EQ(got.ok() ? "" : got.error().message(), c.refusal) << c.certname;
  }
}

}  // namespace
}  // namespace collector
