/*
 * Loads a PEM certificate and private key from disk and turns them into the server's TLS context.
 * LoadKeyPair drives the work and returns at the first failure: it reads both files, has
 * CheckKeyPair compare them in memory, reads the client CA file if one is named, and only then
 * calls NewServer.
 */
#include "collector/key_pair.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "net/tls.h"
#include "sys/syserr.h"

namespace collector {

namespace {

sys::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return sys::ErrnoError("open " + path, errno);
  // An empty file is not an error here: it comes back as an empty string, and CheckKeyPair then
  // reports that it found no PEM certificate or key.
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return sys::ErrnoError("read " + path, errno);
  return text.str();
}

}  // namespace

sys::Status CheckKeyPair(const std::string& certPem, const std::string& keyPem, const std::string& certFile,
                         const std::string& keyFile) {
  // The BIO reads straight from the string's buffer without copying it, so certPem must stay alive
  // until BIO_free.
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  sys::Status err;
  // The certificate is tested first, so when both files are bad the message names certFile.
  if (cert == nullptr)
    err = sys::Error(certFile + ": no PEM certificate found");
  else if (key == nullptr)
    err = sys::Error(keyFile + ": no PEM private key found");
  else if (X509_check_private_key(cert, key) != 1)
    err = sys::Error("the TLS key in " + keyFile + " does not match the certificate in " + certFile);
  // A failed parse leaves entries in OpenSSL's per-thread error queue, where a later TLS call on
  // this thread could take them for its own.
  ERR_clear_error();
  X509_free(cert);
  EVP_PKEY_free(key);
  return err;
}

sys::Result<std::shared_ptr<net::TlsContext>> LoadKeyPair(const std::string& certFile, const std::string& keyFile,
                                                          const std::string& clientCaFile) {
  auto cert = ReadFile(certFile);
  if (!cert.ok()) return cert.error();
  auto key = ReadFile(keyFile);
  if (!key.ok()) return key.error();
  if (auto bad = CheckKeyPair(*cert, *key, certFile, keyFile); !bad.ok()) return bad.error();
  std::string clientCas;
  if (!clientCaFile.empty()) {
    auto cas = ReadFile(clientCaFile);
    if (!cas.ok()) return cas.error();
    clientCas = std::move(*cas);
  }
  auto context = net::TlsContext::NewServer(*cert, *key, clientCas);
  // The pair has already passed its check, so the message also points at the CA file: "X" becomes
  // "X (-client-ca ca.pem)".
  if (!context.ok() && !clientCaFile.empty())
    return sys::Error(context.error().message() + " (-client-ca " + clientCaFile + ")");
  return context;
}

}  // namespace collector
