// Places held per key (a client address, a user), each key at most so
// many at once: what bounds one client's share of the web view.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace web {

class Quota {
 public:
  explicit Quota(int most) : most_(most) {}

  // One of the key's places, given back when the last copy is destroyed;
  // null when the key holds `most` already (unless `anyway`).
  std::shared_ptr<void> Take(const std::string& key, bool anyway = false);

  int Held(const std::string& key) const;
  int most() const { return most_; }

 private:
  void give(const std::string& key);

  const int most_;
  mutable std::mutex mu_;
  std::map<std::string, int> held_;
};

}  // namespace web
