// Certificates made in-process for the TLS tests: a CA and server
// certificates it signs, with the names and validity each case needs.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace net {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr NewKey();

// A certificate for `key` named `cn`, with subjectAltName `san` (such as
// "DNS:localhost,IP:127.0.0.1") when not empty, valid from `fromDays` to
// `toDays` days from now, signed by the issuer (itself when none is given).
CertPtr NewCert(EVP_PKEY* key, const std::string& cn, const std::string& san, X509* issuer, EVP_PKEY* issuerKey,
                long fromDays = -1, long toDays = 2, bool ca = false);

struct TestCa {
  explicit TestCa(const std::string& name);
  // A server key and certificate signed by this CA.
  std::pair<KeyPtr, CertPtr> Issue(const std::string& san, long toDays = 2) const;
  // Writes the CA certificate as PEM to `path`; false on failure.
  bool WritePem(const std::string& path) const;

  KeyPtr key;
  CertPtr cert;
};

}  // namespace net
