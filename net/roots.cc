#include "net/roots.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "absl/strings/str_split.h"

namespace net {
namespace {

constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
constexpr const char* kDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
constexpr char kPemBegin[] = "-----BEGIN CERTIFICATE-----";

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  *out = ss.str();
  return true;
}

void appendPem(const std::string& text, std::string* pem) {
  if (text.find(kPemBegin) == std::string::npos) return;
  *pem += text;
  if (!pem->empty() && pem->back() != '\n') *pem += '\n';
}

void appendDir(const std::string& dir, std::string* pem) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : names) {
    std::string text;
    if (readFile(dir + "/" + name, &text)) appendPem(text, pem);
  }
}

}  // namespace

std::string TrustedRootsPem() {
  std::string pem;
  std::vector<std::string> files(std::begin(kBundles), std::end(kBundles));
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') files = {f};
  for (const std::string& file : files) {
    std::string text;
    if (readFile(file, &text)) {
      appendPem(text, &pem);
      break;
    }
  }
  // The directories hold the bundle's certificates again on most systems:
  // read them by default only when no bundle was found.
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs != nullptr && *dirs != '\0') {
    for (absl::string_view dir : absl::StrSplit(dirs, ':', absl::SkipEmpty())) appendDir(std::string(dir), &pem);
  } else if (pem.empty()) {
    for (const char* dir : kDirs) appendDir(dir, &pem);
  }
  return pem;
}

}  // namespace net
