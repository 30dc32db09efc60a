// The machine's own Puppet agent certificate, offered to a log server that
// asks for one so that it can check the certname a stream claims. Puppet
// keeps it as CERTNAME.pem under certs/ and private_keys/ of its SSL
// directory: /etc/puppetlabs/puppet/ssl for current agents,
// /var/lib/puppet/ssl for older ones. Read only when a server asks, so a
// server that does not ask sees (and costs) nothing.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

namespace net {

// Puppet's SSL directories, in the order they are tried.
const std::vector<std::string>& PuppetSslDirs();

struct PuppetIdentity {
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

// The certificate and key for `certname` from the first of `dirs` that has
// its certificate. The error names the file that could not be read, or
// every certificate looked for; a certname that is not a plain file name
// (letters, digits, '.', '-', '_', not starting with '.') is never used as
// one.
sys::Result<PuppetIdentity> LoadPuppetIdentity(std::string_view certname, const std::vector<std::string>& dirs);

}  // namespace net
