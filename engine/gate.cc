/*
 * Decides whether a connection or stream may open by comparing counts with fixed limits, and words
 * the refusals. One mutex covers each check together with its increment, so two loops cannot both
 * take the last place. A refusal leaves the counts as they were, so only a successful Admit may be
 * followed by its Release. Map entries go when their count reaches zero, which keeps the maps to
 * sources and certnames in use.
 */
#include "engine/gate.h"

#include <algorithm>

namespace engine {

// Words stream limits only, so it suits what AdmitStream returns; kCalm and kNone give an empty
// text.
std::string RefusalText(Refusal why, const Limits& limits) {
  switch (why) {
    case Refusal::kServer:
      return "too many streams open on this server (limit " + std::to_string(limits.maxStreams) + ")";
    case Refusal::kSource:
      return "too many streams open from this address (limit " + std::to_string(limits.maxSourceStreams) + ")";
    case Refusal::kConnection:
      return "too many streams open on this connection (limit " + std::to_string(limits.maxConnectionStreams) + ")";
    case Refusal::kReserve:
      return "too many streams open on this server (limit " + std::to_string(limits.maxStreams) + "; the last " +
             std::to_string(limits.maxStreams / 10) + " are kept for addresses with fewer than " +
             std::to_string(Gate::kLightSource) + " open)";
    case Refusal::kCalm:
    case Refusal::kNone: break;
  }
  return "";
}

std::string_view RefusalReason(Refusal why) {
  switch (why) {
    case Refusal::kServer: return "limit";
    case Refusal::kSource: return "per_source";
    case Refusal::kConnection: return "per_connection";
    case Refusal::kCalm: return "calm";
    case Refusal::kReserve: return "reserve";
    case Refusal::kNone: break;
  }
  return "";
}

int ConnectionsFor(long long openFiles) {
  // 1024 open files keep 96 back and leave 928 connections. With 50 the result would be negative,
  // and the clamp makes it 1.
  const long long reserve = 64 + openFiles / 32;
  return static_cast<int>(std::clamp<long long>(openFiles - reserve, 1, 1 << 30));
}

Refusal Gate::AdmitConnection(const std::string& source, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!calmed_.empty()) {
    auto c = calmed_.find(source);
    if (c != calmed_.end()) {
      if (now < c->second) return Refusal::kCalm;
      // An expired entry goes when its address next connects; at exactly `until` the address is
      // let in again.
      calmed_.erase(c);
    }
  }
  if (connections_.load() >= limits_.maxConnections) return Refusal::kServer;
  int& from = connectionsBySource_[source];
  if (from >= limits_.maxSourceConnections) {
    // The lookup above creates an entry at 0; with a limit of 0 it would otherwise stay behind for
    // a refused address.
    if (from == 0) connectionsBySource_.erase(source);
    return Refusal::kSource;
  }
  from++;
  connections_++;
  return Refusal::kNone;
}

void Gate::ReleaseConnection(const std::string& source) {
  std::lock_guard<std::mutex> hold(mu_);
  connections_--;
  auto it = connectionsBySource_.find(source);
  if (it != connectionsBySource_.end() && --it->second <= 0) connectionsBySource_.erase(it);
}

void Gate::Calm(const std::string& source, Clock::time_point until) {
  std::lock_guard<std::mutex> hold(mu_);
  // Bounded: a flood of addresses cannot grow it past the connections.
  if (calmed_.size() >= static_cast<size_t>(limits_.maxConnections)) calmed_.clear();
  calmed_[source] = until;
}

Refusal Gate::AdmitStream(const std::string& source, int onConnection) {
  std::lock_guard<std::mutex> hold(mu_);
  if (streams_ >= limits_.maxStreams) return Refusal::kServer;
  auto it = bySource_.find(source);
  const int fromSource = it == bySource_.end() ? 0 : it->second;
  if (fromSource >= limits_.maxSourceStreams) return Refusal::kSource;
  if (onConnection >= limits_.maxConnectionStreams) return Refusal::kConnection;
  // With 20000 streams the reserve is 2000: from 18000 open, an address holding 64 is refused
  // while one holding 63 still gets in.
  if (streams_ >= limits_.maxStreams - reserve() && fromSource >= kLightSource) return Refusal::kReserve;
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

// Counted apart from AdmitStream: a stream admitted by both needs both releases.
bool Gate::AdmitCertStream(const std::string& cert) {
  std::lock_guard<std::mutex> hold(mu_);
  int& n = byCert_[cert];
  if (n >= limits_.maxCertStreams) {
    if (n == 0) byCert_.erase(cert);
    return false;
  }
  n++;
  return true;
}

void Gate::ReleaseCertStream(const std::string& cert) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = byCert_.find(cert);
  if (it != byCert_.end() && --it->second <= 0) byCert_.erase(it);
}

int Gate::streams() const {
  // Unlike connections_, streams_ is a plain int, so even reading it takes the lock.
  std::lock_guard<std::mutex> hold(mu_);
  return streams_;
}

int Gate::sourceStreams(const std::string& source) const {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = bySource_.find(source);
  return it == bySource_.end() ? 0 : it->second;
}

}  // namespace engine
