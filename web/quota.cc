#include "web/quota.h"

namespace web {

std::shared_ptr<void> Quota::Take(const std::string& key, bool anyway) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = held_.try_emplace(key, 0).first;
    if (it->second >= most_ && !anyway) {
      if (it->second == 0) held_.erase(it);
      return nullptr;
    }
    it->second++;
  }
  // The quota outlives what holds its places (the server that owns it
  // ends every connection first).
  return std::shared_ptr<void>(this, [key](Quota* q) { q->give(key); });
}

int Quota::Held(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second;
}

void Quota::give(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = held_.find(key);
  if (--it->second == 0) held_.erase(it);
}

}  // namespace web
