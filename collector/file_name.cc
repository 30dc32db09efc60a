/*
 * Builds a file name from a certname by copying plain bytes and escaping the rest, then, if the
 * result is too long, cutting it and adding a digest of the certname.
 */
#include "collector/file_name.h"

#include <openssl/evp.h>

namespace collector {

namespace {

constexpr size_t kMaxName = 255;    // NAME_MAX on Linux file systems
constexpr size_t kCutPrefix = 180;  // leaves room for "~", 64 hex digits, ".log"
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

std::string Sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    out.push_back(kLowerHex[md[i] >> 4]);
    out.push_back(kLowerHex[md[i] & 15]);
  }
  return out;
}

}  // namespace

std::string SafeFileName(std::string_view cert) {
  if (cert.empty()) return "@empty.log";
  std::string name;
  name.reserve(cert.size() + 4);
  for (size_t i = 0; i < cert.size(); i++) {
    unsigned char c = static_cast<unsigned char>(cert[i]);
    // '%', '~' and '@' are not plain, so the marks this code adds cannot be forged: the certname
    // "@empty" gives "%40empty.log", not "@empty.log".
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 (c == '.' && i > 0);
    if (plain) {
      name.push_back(static_cast<char>(c));
    } else {
      name.push_back('%');
      name.push_back(kHex[c >> 4]);
      name.push_back(kHex[c & 15]);
    }
  }
  if (name.size() + 4 > kMaxName) {
    // A '%' at index 179 moves the cut to 179, one at index 178 moves it to 178.
    size_t cut = kCutPrefix;
    // Never cut through a %XX escape.
    if (name[cut - 1] == '%')
      cut -= 1;
    else if (name[cut - 2] == '%')
      cut -= 2;
    name = name.substr(0, cut) + "~" + Sha256Hex(cert);
  }
  return name + ".log";
}

}  // namespace collector
