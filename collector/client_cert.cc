#include "collector/client_cert.h"

#include "text/escape.h"

namespace collector {

std::optional<std::string> CertificateRefusal(const net::PeerCertificate& cert, std::string_view certname) {
  const std::string claimed = text::QuoteAscii(certname);
  if (!cert.present) return "no client certificate for certname " + claimed;
  if (!cert.trusted) return "the client certificate for certname " + claimed + " is not trusted: " + cert.problem;
  if (!certname.empty()) {
    for (const std::string& name : cert.dnsNames)
      if (name == certname) return std::nullopt;
    if (cert.commonName == certname) return std::nullopt;
  }
  std::string names;
  for (const std::string& name : cert.dnsNames) names += (names.empty() ? "" : ", ") + text::QuoteAscii(name);
  if (!cert.commonName.empty()) names += (names.empty() ? "" : ", ") + text::QuoteAscii(cert.commonName);
  if (names.empty()) names = "no name";
  return "the client certificate names " + names + ", not the certname " + claimed;
}

}  // namespace collector
