#include "engine/gate.h"

#include <algorithm>

namespace engine {

std::string RefusalText(Refusal why, const Limits& limits) {
  switch (why) {
    case Refusal::kServer:
      return "too many streams open on this server (limit " + std::to_string(limits.maxStreams) + ")";
    case Refusal::kSource:
      return "too many streams open from this address (limit " + std::to_string(limits.maxSourceStreams) + ")";
    case Refusal::kConnection:
      return "too many streams open on this connection (limit " + std::to_string(limits.maxConnectionStreams) + ")";
    case Refusal::kNone: break;
  }
  return "";
}

std::string_view RefusalReason(Refusal why) {
  switch (why) {
    case Refusal::kServer: return "limit";
    case Refusal::kSource: return "per_source";
    case Refusal::kConnection: return "per_connection";
    case Refusal::kNone: break;
  }
  return "";
}

int ConnectionsFor(long long openFiles) {
  const long long reserve = 64 + openFiles / 32;
  return static_cast<int>(std::clamp<long long>(openFiles - reserve, 1, 1 << 30));
}

bool Gate::AdmitConnection() {
  int n = connections_.load();
  do {
    if (n >= limits_.maxConnections) return false;
  } while (!connections_.compare_exchange_weak(n, n + 1));
  return true;
}

void Gate::ReleaseConnection() { connections_--; }

Refusal Gate::AdmitStream(const std::string& source, int onConnection) {
  std::lock_guard<std::mutex> hold(mu_);
  if (streams_ >= limits_.maxStreams) return Refusal::kServer;
  auto it = bySource_.find(source);
  const int fromSource = it == bySource_.end() ? 0 : it->second;
  if (fromSource >= limits_.maxSourceStreams) return Refusal::kSource;
  if (onConnection >= limits_.maxConnectionStreams) return Refusal::kConnection;
  streams_++;
  if (it == bySource_.end())
    bySource_.emplace(source, 1);
  else
    it->second++;
  return Refusal::kNone;
}

void Gate::ReleaseStream(const std::string& source) {
  std::lock_guard<std::mutex> hold(mu_);
  streams_--;
  auto it = bySource_.find(source);
  if (it != bySource_.end() && --it->second == 0) bySource_.erase(it);
}

int Gate::streams() const {
  std::lock_guard<std::mutex> hold(mu_);
  return streams_;
}

int Gate::sourceStreams(const std::string& source) const {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = bySource_.find(source);
  return it == bySource_.end() ? 0 : it->second;
}

}  // namespace engine
