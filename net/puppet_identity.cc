#include "net/puppet_identity.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstring>

#include "sys/syserr.h"

namespace net {
namespace {

bool PlainFileName(std::string_view s) {
  if (s.empty() || s[0] == '.') return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string OpenSslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  return r ? r : "not PEM";
}

// Reads one PEM object from `path` with `read`; the error names the file.
template <typename T, typename Read>
sys::Result<T*> ReadPem(const std::string& path, Read read) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return sys::ErrnoError("cannot read " + path, errno);
  ERR_clear_error();
  T* value = read(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (value == nullptr) return sys::Error("cannot read " + path + ": " + OpenSslReason());
  return value;
}

}  // namespace

const std::vector<std::string>& PuppetSslDirs() {
  static const std::vector<std::string> dirs = {"/etc/puppetlabs/puppet/ssl", "/var/lib/puppet/ssl"};
  return dirs;
}

sys::Result<PuppetIdentity> LoadPuppetIdentity(std::string_view certname, const std::vector<std::string>& dirs) {
  if (!PlainFileName(certname))
    return sys::Error("the certname \"" + std::string(certname) + "\" is not a Puppet certificate's file name");
  std::string looked;
  for (const std::string& dir : dirs) {
    std::string certPath = dir + "/certs/" + std::string(certname) + ".pem";
    struct stat st;
    if (stat(certPath.c_str(), &st) != 0 && errno == ENOENT) {
      looked += (looked.empty() ? "" : ", ") + certPath;
      continue;
    }
    PuppetIdentity id;
    auto cert = ReadPem<X509>(certPath, PEM_read_X509);
    if (!cert.ok()) return cert.error();
    id.cert.reset(*cert);
    std::string keyPath = dir + "/private_keys/" + std::string(certname) + ".pem";
    auto key = ReadPem<EVP_PKEY>(keyPath, PEM_read_PrivateKey);
    if (!key.ok()) return key.error();
    id.key.reset(*key);
    if (X509_check_private_key(id.cert.get(), id.key.get()) != 1) {
      ERR_clear_error();
      return sys::Error(keyPath + " is not the key of " + certPath);
    }
    return id;
  }
  return sys::Error("no Puppet certificate for " + std::string(certname) + " (looked for " + looked + ")");
}

}  // namespace net
