#include "net/server_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "sys/syserr.h"

namespace net {

namespace {

sys::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return sys::ErrnoError("open " + path, errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return sys::ErrnoError("read " + path, errno);
  return text.str();
}

}  // namespace

sys::Status CheckKeyPair(const std::string& certPem, const std::string& keyPem, const std::string& certFile,
                         const std::string& keyFile) {
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  sys::Status err;
  if (cert == nullptr)
    err = sys::Error(certFile + ": no PEM certificate found");
  else if (key == nullptr)
    err = sys::Error(keyFile + ": no PEM private key found");
  else if (X509_check_private_key(cert, key) != 1)
    err = sys::Error("the TLS key in " + keyFile + " does not match the certificate in " + certFile);
  ERR_clear_error();
  X509_free(cert);
  EVP_PKEY_free(key);
  return err;
}

sys::Result<std::shared_ptr<TlsContext>> LoadServerTls(const ServerTlsFiles& files, ServerAlpn alpn) {
  auto cert = readFile(files.certFile);
  if (!cert.ok()) return cert.error();
  auto key = readFile(files.keyFile);
  if (!key.ok()) return key.error();
  if (auto bad = CheckKeyPair(*cert, *key, files.certFile, files.keyFile); !bad.ok()) return bad.error();
  std::string clientCas;
  if (!files.clientCaFile.empty()) {
    auto cas = readFile(files.clientCaFile);
    if (!cas.ok()) return cas.error();
    clientCas = std::move(*cas);
  }
  auto context = TlsContext::NewServer(*cert, *key, clientCas, alpn);
  if (!context.ok() && !files.clientCaFile.empty()) {
    std::string named =
        files.clientCaOption.empty() ? files.clientCaFile : files.clientCaOption + " " + files.clientCaFile;
    return sys::Error(context.error().message() + " (" + named + ")");
  }
  return context;
}

}  // namespace net
