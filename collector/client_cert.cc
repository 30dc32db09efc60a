/*
 * Compares the certname a stream claims with the names in its client certificate and returns OK or
 * a sentence for the refusal. Presence, verification and purpose are checked before the names, so
 * the message gives the first obstacle met.
 */
#include "collector/client_cert.h"

#include <string>

#include "text/escape.h"

namespace collector {

sys::Status CertificateRefusal(const net::PeerCertificate& cert, std::string_view certname) {
  const std::string claimed = text::QuoteAscii(certname);
  if (!cert.present) return sys::Error("no client certificate for certname " + claimed);
  if (!cert.trusted)
    return sys::Error("the client certificate for certname " + claimed + " is not trusted: " + cert.problem);
  if (cert.notForClients)
    return sys::Error("the client certificate for certname " + claimed + " is not for client authentication");
  // As RFC 6125 has it: the DNS names when there are any, the CN only when
  // there are none.
  if (!certname.empty()) {
    // Names have to match byte for byte. An empty certname skips both comparisons and is refused,
    // even where the common name is empty too.
    for (const std::string& name : cert.dnsNames)
      if (name == certname) return {};
    if (cert.dnsNames.empty() && cert.commonName == certname) return {};
  }
  std::string names;
  for (const std::string& name : cert.dnsNames) names += (names.empty() ? "" : ", ") + text::QuoteAscii(name);
  if (cert.dnsNames.empty() && !cert.commonName.empty()) names = text::QuoteAscii(cert.commonName);
  if (names.empty()) names = "no name";
  return sys::Error("the client certificate names " + names + ", not the certname " + claimed);
}

}  // namespace collector
