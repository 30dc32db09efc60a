/*
 * Reads the users file into a map from user to hash, and checks passwords against it with
 * libcrypt. Parse takes the whole file or none of it: the first bad line ends it with an error.
 * Check first looks for a remembered answer, then hashes the password and remembers it if right.
 * BasicCredentials stands apart, and gives a caller the user and password to hand to Check. The
 * hashes don't change once parsed, so only the remembered answers need the mutex.
 */
#include "web/users.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <strings.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "text/escape.h"

namespace web {

namespace {

constexpr auto kRemembered = std::chrono::minutes(5);
constexpr size_t kMaxRemembered = 4096;

// Looks at the prefix alone: a bare "$6$" passes here and is caught by the length check in Parse.
bool knownScheme(std::string_view hash) {
  for (std::string_view p : {"$2y$", "$2b$", "$6$", "$y$"})
    if (hash.starts_with(p)) return true;
  return false;
}

// crypt_rn's answer for `password` with `setting`; empty when it failed.
std::string hashOf(std::string_view password, const std::string& setting) {
  // A crypt_data takes tens of kilobytes, so it is kept off the stack.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof *data);
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof *data);
  OPENSSL_cleanse(pw.data(), pw.size());
  // libcrypt reports failure as null or as a string starting with '*', which no hash does.
  if (out == nullptr || out[0] == '*') return "";
  return out;
}

// A key for the remembered answers: a digest of user and password salted
// with bytes drawn at start, so the map holds nothing a reader could use.
std::string rememberKey(std::string_view user, std::string_view password) {
  static const std::string salt = [] {
    std::string s(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(s.size()));
    return s;
  }();
  // The zero byte keeps user "ab" with password "c" apart from user "a" with password "bc".
  std::string in = salt + std::string(user) + '\0' + std::string(password);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  OPENSSL_cleanse(in.data(), in.size());
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

}  // namespace

sys::Result<Users> Users::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return sys::Error("-http-users " + path + ": cannot read the file");
  std::stringstream ss;
  ss << in.rdbuf();
  return Parse(ss.str(), path);
}

sys::Result<Users> Users::Parse(std::string_view text, const std::string& path) {
  Users users;
  int number = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Skipped lines count too, so that errors give the line an editor shows.
    number++;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    std::string where = "-http-users " + path + ":" + std::to_string(number) + ": ";
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return sys::Error(where + "\"user:hash\" expected");
    std::string user(line.substr(0, colon)), hash(line.substr(colon + 1));
    // The hash's scheme, never the hash: this goes to logs.
    std::string named = "user " + text::Token(user);
    if (!knownScheme(hash))
      return sys::Error(where + named +
                        ": not a bcrypt ($2y$, $2b$), SHA-512-crypt ($6$) or yescrypt ($y$) hash; "
                        "clear text and other schemes are refused (make one with `mkpasswd -m yescrypt` "
                        "or `htpasswd -B`)");
    // A whole hash reads back at its own length; a bare setting does not.
    if (hashOf("", hash).size() != hash.size()) return sys::Error(where + named + ": the hash is malformed");
    if (users.hashes_.count(user)) return sys::Error(where + named + " is given twice");
    users.hashes_[user] = hash;
  }
  // Check falls back on the first hash for an unknown user, so the map must not be empty.
  if (users.hashes_.empty()) return sys::Error("-http-users " + path + ": no users");
  return users;
}

bool Users::Check(std::string_view user, std::string_view password) {
  std::string key = rememberKey(user, password);
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = recent_.find(key);
    if (it != recent_.end()) {
      // A hit does not renew the time: five minutes after the full check, the password is hashed
      // again.
      if (now - it->second < kRemembered) return true;
      recent_.erase(it);
    }
  }
  auto found = hashes_.find(user);
  // An unknown user is checked against some hash all the same.
  const std::string& hash = found != hashes_.end() ? found->second : hashes_.begin()->second;
  // Hashed without the lock, so that one slow check doesn't hold up the others. The stored hash
  // serves as the setting, since it starts with its scheme, cost and salt.
  std::string got = hashOf(password, hash);
  bool ok =
      found != hashes_.end() && got.size() == hash.size() && CRYPTO_memcmp(got.data(), hash.data(), hash.size()) == 0;
  if (ok) {
    std::lock_guard<std::mutex> lock(mu_);
    // An old entry is otherwise dropped only when its own key is asked for again, so this bounds
    // the map. Clearing it costs each user one more full check.
    if (recent_.size() >= kMaxRemembered) recent_.clear();
    recent_[key] = now;
  }
  return ok;
}

std::optional<std::pair<std::string, std::string>> BasicCredentials(std::string_view header) {
  constexpr std::string_view kBasic = "Basic ";
  if (header.size() <= kBasic.size() || strncasecmp(header.data(), kBasic.data(), kBasic.size()) != 0)
    return std::nullopt;
  std::string_view b64 = header.substr(kBasic.size());
  while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
  // Base64 must come padded to a multiple of four; 4096 characters decode to at most 3072 bytes.
  if (b64.empty() || b64.size() % 4 != 0 || b64.size() > 4096) return std::nullopt;
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "Og==" gives n = 3, and taking off 2 leaves the
  // single byte ":".
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  // The first colon ends the user's name, so later ones belong to the password.
  size_t colon = out.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(out.substr(0, colon), out.substr(colon + 1));
}

}  // namespace web
