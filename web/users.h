// Who may use the web view: an htpasswd-style file of "user:hash" lines,
// the hashes in a scheme the system's libcrypt checks and that is slow to
// guess: bcrypt ($2y$, $2b$, as `htpasswd -B` writes), SHA-512-crypt ($6$)
// or yescrypt ($y$, as `mkpasswd -m yescrypt` writes). Clear text and every
// other scheme are refused when the file is read, naming the line. Blank
// lines and lines starting with '#' are skipped.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/result.h"

namespace web {

class Users {
 public:
  static sys::Result<Users> Load(const std::string& path);
  // From the file's text; `path` only names it in errors.
  static sys::Result<Users> Parse(std::string_view text, const std::string& path);

  Users(Users&& other) noexcept : hashes_(std::move(other.hashes_)) {}

  // Whether `password` is the user's. A user not in the file costs as much
  // as one with a wrong password. Answers for a user and password found
  // right are remembered for a while, since a browser repeats them on every
  // request and each check costs tens of milliseconds by design.
  bool Check(std::string_view user, std::string_view password);

  size_t size() const { return hashes_.size(); }

 private:
  Users() = default;
  std::map<std::string, std::string, std::less<>> hashes_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> recent_;  // keyed by a digest
};

// "user:password" from an Authorization header's value ("Basic BASE64");
// nothing when it is not Basic credentials.
std::optional<std::pair<std::string, std::string>> BasicCredentials(std::string_view header);

}  // namespace web
