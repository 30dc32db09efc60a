#include "net/roots.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace net {
namespace {

// "<8 hex digits>.<digit>": the names a hash lookup opens.
bool hashName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i == 8) continue;
    const char c = name[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (i < 8 ? !hex : !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Whether `dir` holds at least one certificate under its hash name.
bool hashedDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (hashName(e->d_name)) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

std::vector<std::string> splitDirs(std::string_view list) {
  std::vector<std::string> dirs;
  while (!list.empty()) {
    const size_t colon = list.find(':');
    const std::string_view dir = list.substr(0, colon);
    if (!dir.empty()) dirs.emplace_back(dir);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return dirs;
}

}  // namespace

const RootPlaces& SystemRootPlaces() {
  static const RootPlaces kPlaces = {{"/etc/ssl/certs"},
                                     {
                                         "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo
                                         "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
                                         "/etc/ssl/ca-bundle.pem",                             // openSUSE
                                         "/etc/pki/tls/cacert.pem",                            // OpenELEC
                                         "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
                                         "/etc/ssl/cert.pem",                                  // Alpine
                                     }};
  return kPlaces;
}

TrustedRoots ChooseTrustedRoots(const std::function<const char*(const char*)>& getenv, const RootPlaces& places) {
  TrustedRoots roots;
  const char* file = getenv("SSL_CERT_FILE");
  const char* dirs = getenv("SSL_CERT_DIR");
  const bool hasFile = file != nullptr && *file != '\0';
  const bool hasDirs = dirs != nullptr && *dirs != '\0';
  if (hasFile || hasDirs) {
    if (hasFile) roots.files.emplace_back(file);
    if (hasDirs) roots.dirs = splitDirs(dirs);
    return roots;
  }
  for (const std::string& dir : places.dirs) {
    if (hashedDir(dir)) {
      roots.dirs.push_back(dir);
      return roots;
    }
  }
  for (const std::string& bundle : places.bundles) {
    if (access(bundle.c_str(), R_OK) == 0) {
      roots.files.push_back(bundle);
      return roots;
    }
  }
  return roots;
}

TrustedRoots SystemTrustedRoots() {
  return ChooseTrustedRoots([](const char* name) { return static_cast<const char*>(std::getenv(name)); },
                            SystemRootPlaces());
}

}  // namespace net
