/*
 * Builds P-256 keys and X.509 certificates in memory with OpenSSL. NewCert does the work for both
 * kinds: TestCa calls it without an issuer for its self-signed root, and Issue passes that root
 * and its key to sign a server certificate.
 */
#include "net/test_pki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace net {
namespace {

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return;
  // Adds a copy at the end (-1), so the extension made here is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

CertPtr NewCert(EVP_PKEY* key, const std::string& cn, const std::string& san, X509* issuer, EVP_PKEY* issuerKey,
                long fromDays, long toDays, bool ca) {
  // Shared by all calls, so certificates from one CA get different serial numbers.
  static long serial = 1;
  CertPtr cert(X509_new(), X509_free);
  // The field counts from 0, so 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  if (!san.empty()) addExtension(cert.get(), signer, NID_subject_alt_name, san);
  // Signing comes last because the signature covers all the fields set above. Pass issuer and
  // issuerKey together, or the issuer name and the signature will not match.
  X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return cert;
}

TestCa::TestCa(const std::string& name)
    : key(NewKey()), cert(NewCert(key.get(), name, "", nullptr, nullptr, -1, 2, true)) {}

std::pair<KeyPtr, CertPtr> TestCa::Issue(const std::string& san, long toDays) const {
  KeyPtr k = NewKey();
  // Validity starts two days back, so toDays = -1 gives a certificate that expired yesterday.
  CertPtr c = NewCert(k.get(), "localhost", san, cert.get(), key.get(), -2, toDays);
  return {std::move(k), std::move(c)};
}

bool TestCa::WritePem(const std::string& path) const {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = PEM_write_X509(f, cert.get()) == 1;
  // fclose stands first so that the file is closed even when writing failed; its result also
  // reports a failed flush.
  return std::fclose(f) == 0 && ok;
}

}  // namespace net
