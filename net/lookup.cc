/*
 * Resolves a host and port to a list of socket addresses, at once on the caller's thread when both
 * are numeric, otherwise in a detached helper thread. Start fills a State and either finishes it
 * in place or passes a second reference to runLookup, where resolve picks the system resolver or a
 * query to one DNS server through c-ares. The result is stored before the done flag is set, and
 * the flag before the eventfd is written. A caller therefore polls Fd(), checks Done() and then
 * calls Take() once, which moves the result out.
 */
#include "net/lookup.h"

#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "net/cat.h"
#include "net/hostport.h"
#include "sys/syserr.h"

namespace net {

// Shared by the caller and the helper thread, which may outlive the caller:
// a system lookup cannot be cancelled, so the helper is never waited for.
struct Lookup::State {
  // Runs when the last reference goes, be it the caller's or the helper's, so the eventfd is still
  // open when a helper finishes after its Lookup is gone.
  ~State() {
    if (fd >= 0) close(fd);
  }
  // Called once for a State. The release store pairs with the acquire load in Done(), so a thread
  // that sees the flag also sees the whole result. Writing the eventfd last means that a woken
  // poller finds the flag already set.
  void finish(sys::Result<std::vector<Address>> r) {
    result = std::move(r);
    done.store(true, std::memory_order_release);
    if (fd >= 0) {
      const uint64_t one = 1;
      // Cannot fail short of a bad descriptor: the counter is far from full.
      [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
    }
  }

  // Start sets these inputs and the descriptor before it creates the thread, and they stay
  // unchanged from then on, so both threads read them without a lock.
  std::string host;
  std::string port;
  std::string dnsServer;
  // Read by serverLookup alone. getaddrinfo takes no time limit, so a caller waiting for a system
  // lookup has to keep its own.
  std::chrono::steady_clock::time_point deadline;
  int fd = -1;
  std::atomic<bool> done{false};
  sys::Result<std::vector<Address>> result = sys::Error("lookup not finished");
};

namespace {

using Clock = std::chrono::steady_clock;

sys::Error lookupError(const Lookup::State& s, std::string_view reason) {
  if (!s.dnsServer.empty()) return sys::Error(Cat("dial tcp: lookup ", s.host, " on ", s.dnsServer, ": ", reason));
  return sys::Error(Cat("dial tcp: lookup ", s.host, ": ", reason));
}

sys::Error portError(std::string_view host, std::string_view port, std::string_view reason) {
  return sys::Error(Cat("dial tcp: address ", JoinHostPort(host, port), ": ", reason));
}

// Library messages begin with a capital but end up after a colon here: "Temporary failure" becomes
// "temporary failure".
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

enum class PortKind { kNumber, kService, kInvalid };

// A port number in range, something that could be a service name (letters,
// digits and inner hyphens, at least one letter), or neither.
PortKind portKind(std::string_view port) {
  if (port.empty()) return PortKind::kInvalid;
  if (port.find_first_not_of("0123456789") == std::string_view::npos) {
    // At most five digits reach stoi, which would throw on a number too large for int. The limit
    // counts leading zeros too, so "000080" is invalid.
    if (port.size() > 5) return PortKind::kInvalid;
    const int n = std::stoi(std::string(port));
    return n >= 1 && n <= 65535 ? PortKind::kNumber : PortKind::kInvalid;
  }
  // "-1" arrives here because the hyphen is no digit, and is refused as an invalid port rather
  // than looked up as a service.
  if (port.front() == '-' || port.back() == '-') return PortKind::kInvalid;
  for (char c : port) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return PortKind::kInvalid;
  }
  return PortKind::kService;
}

Address fromSockaddr(const sockaddr* sa, socklen_t len) {
  Address a;
  std::memcpy(&a.addr, sa, std::min<size_t>(len, sizeof a.addr));
  a.len = len;
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  // The numeric flags keep getnameinfo from asking for names, so this does not block on a reverse
  // lookup. On failure the text stays empty while the address is still returned.
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    a.text = JoinHostPort(host, serv);
  }
  return a;
}

// Keeps the order of the list, which is the resolver's order of preference. The entries are
// copied, and the caller still has to free the list.
std::vector<Address> fromAddrinfo(const addrinfo* list) {
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) out.push_back(fromSockaddr(ai->ai_addr, ai->ai_addrlen));
  }
  return out;
}

// getaddrinfo on a host that needs no lookup (an IP literal), or through the
// system resolver.
sys::Result<std::vector<Address>> systemLookup(const Lookup::State& s, const std::string& host, const std::string& port,
                                               bool numeric) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would return every address several times, once for each
  // type.
  hints.ai_socktype = SOCK_STREAM;
  // The callers pass the port as digits, so no service lookup is wanted. AI_NUMERICHOST makes
  // getaddrinfo refuse a name instead of resolving it, which lets Start call this on the caller's
  // thread.
  hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return lookupError(s, "no such host");
    // EAI_SYSTEM says no more than that errno holds the cause.
    if (rc == EAI_SYSTEM) return lookupError(s, sys::Describe(errno));
    return lookupError(s, lowerFirst(gai_strerror(rc)));
  }
  std::vector<Address> addresses = fromAddrinfo(list);
  freeaddrinfo(list);
  if (addresses.empty()) return lookupError(s, "no such host");
  return addresses;
}

// The socket calls c-ares makes, with every descriptor close-on-exec so that
// none reaches the command.
ares_socket_t aresSocket(int domain, int type, int protocol, void*) {
  // Non-blocking, so that a read or write by c-ares returns at once and cannot hold up the
  // deadline check in serverLookup.
  return socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}
int aresClose(ares_socket_t fd, void*) { return close(fd); }
int aresConnect(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void*) { return connect(fd, addr, len); }
ares_ssize_t aresRecvfrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from, ares_socklen_t* fromLen,
                          void*) {
  return recvfrom(fd, buf, len, flags, from, fromLen);
}
ares_ssize_t aresSendv(ares_socket_t fd, const iovec* iov, int n, void*) { return writev(fd, iov, n); }
const ares_socket_functions kAresSockets = {aresSocket, aresClose, aresConnect, aresRecvfrom, aresSendv};

struct AresAnswer {
  bool done = false;
  int status = ARES_SUCCESS;
  sys::Result<std::vector<Address>> addresses = std::vector<Address>();
};

// Runs inside ares_getaddrinfo, ares_process_fd or ares_destroy, on the thread that called them,
// so the answer needs no lock but must outlive the channel. The result belongs to the callback and
// is freed whatever the status.
void onAresAnswer(void* arg, int status, int, ares_addrinfo* result) {
  AresAnswer* answer = static_cast<AresAnswer*>(arg);
  answer->done = true;
  answer->status = status;
  if (status == ARES_SUCCESS && result != nullptr) {
    std::vector<Address> out;
    for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
      if (n->ai_family == AF_INET || n->ai_family == AF_INET6) out.push_back(fromSockaddr(n->ai_addr, n->ai_addrlen));
    }
    answer->addresses = std::move(out);
  }
  if (result != nullptr) ares_freeaddrinfo(result);
}

// Asks the target's DNS server alone: no hosts file, no search domains.
sys::Result<std::vector<Address>> serverLookup(const Lookup::State& s, const std::string& port) {
  static std::once_flag once;
  static int initStatus = ARES_SUCCESS;
  // Several helper threads can get here together, and the library's global setup must run once.
  // Its status is kept, so a failure is reported to later lookups as well.
  std::call_once(once, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (initStatus != ARES_SUCCESS) return lookupError(s, ares_strerror(initStatus));

  ares_options opts{};
  opts.flags = ARES_FLAG_NOSEARCH;
  // "b" stands for DNS in c-ares; an "f" would add the hosts file.
  char lookups[] = "b";
  opts.lookups = lookups;
  opts.ndomains = 0;
  opts.domains = nullptr;
  ares_channel channel;
  // Options count only when their bit is in this mask. ARES_OPT_DOMAINS is what makes the empty
  // domain list replace the one from the system's configuration.
  int rc = ares_init_options(&channel, &opts, ARES_OPT_FLAGS | ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS);
  if (rc != ARES_SUCCESS) return lookupError(s, ares_strerror(rc));
  ares_set_socket_functions(channel, &kAresSockets, nullptr);
  rc = ares_set_servers_ports_csv(channel, s.dnsServer.c_str());
  if (rc != ARES_SUCCESS) {
    // From ares_init_options on, the channel has to be destroyed on every way out.
    ares_destroy(channel);
    return lookupError(s, ares_strerror(rc));
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NUMERICSERV;
  AresAnswer answer;
  // The callback may run before this returns, in which case the loop below is skipped.
  ares_getaddrinfo(channel, s.host.c_str(), port.c_str(), &hints, onAresAnswer, &answer);
  while (!answer.done) {
    // The cast cuts off fractions, so less than a whole millisecond counts as no time left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.deadline - Clock::now());
    if (left.count() <= 0) break;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      // A slot with neither bit set holds no socket to wait for and its entry in socks is not
      // read. The others are packed, so an index in fds need not be the same in socks.
      const short ev = static_cast<short>((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                                          (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
      if (ev != 0) fds[n++] = pollfd{socks[i], ev, 0};
    }
    timeval max{left.count() / 1000, static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    timeval tv;
    // Gives the earlier of the time left and the next retry c-ares has planned, so one poll serves
    // both.
    const timeval* t = ares_timeout(channel, &max, &tv);
    // Rounded up to whole milliseconds: 500 microseconds become 1. Rounding down would give 0 and
    // make the loop spin until the timer is due.
    const int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    const int ready = poll(fds, n, ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts and retries
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // An error or hang-up counts as readable and as writable, so that c-ares makes its next call
      // on the socket and learns of the failure itself.
      const bool in = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool out = fds[i].revents & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(channel, in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  // Ends a query still running: its callback runs with ARES_EDESTRUCTION.
  ares_destroy(channel);
  // After a break at the deadline, ares_destroy has run the callback, so done is true by now and
  // the status is what tells the timeout from an answer.
  if (!answer.done || answer.status == ARES_EDESTRUCTION) return lookupError(s, "timed out");
  if (answer.status == ARES_ENOTFOUND || answer.status == ARES_ENODATA) return lookupError(s, "no such host");
  if (answer.status != ARES_SUCCESS) return lookupError(s, lowerFirst(ares_strerror(answer.status)));
  if (answer.addresses.ok() && answer.addresses->empty()) return lookupError(s, "no such host");
  return std::move(answer.addresses);
}

// Ignores case and takes subdomains: "LocalHost" and "api.localhost" match. "mylocalhost" does
// not, for want of the dot, nor does "localhost." with its final dot.
bool isLocalhost(std::string_view host) {
  std::string h(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h == "localhost" || h.ends_with(".localhost");
}

// The helper thread's work: the service name, then the host.
sys::Result<std::vector<Address>> resolve(const Lookup::State& s) {
  // The port goes first, so an unknown service name fails without a query for the host.
  sys::Result<std::string> number = PortNumber(s.host, s.port);
  if (!number.ok()) return number.error();
  const std::string& port = *number;
  // A literal gets here only with a service name as port, since Start answers a literal with a
  // numeric port itself.
  if (IpLiteral(s.host) != IpKind::kNone) return systemLookup(s, s.host, port, true);
  // localhost is never asked of a DNS server: it is this machine, as the
  // system resolver knows it.
  if (!s.dnsServer.empty() && !isLocalhost(s.host)) return serverLookup(s, port);
  return systemLookup(s, s.host, port, false);
}

void* runLookup(void* arg) {
  // pthread_create passes a single pointer, so the reference travels in a shared_ptr on the heap.
  // Moving it into a local keeps the State alive until finish has returned.
  std::shared_ptr<Lookup::State>* held = static_cast<std::shared_ptr<Lookup::State>*>(arg);
  std::shared_ptr<Lookup::State> s = std::move(*held);
  delete held;
  s->finish(resolve(*s));
  return nullptr;
}

}  // namespace

sys::Result<std::string> PortNumber(std::string_view host, std::string_view port) {
  switch (portKind(port)) {
    case PortKind::kNumber: return std::string(port);
    case PortKind::kInvalid: return portError(host, port, "invalid port");
    case PortKind::kService: break;
  }
  servent entry;
  servent* found = nullptr;
  char buf[1024];
  const std::string name(port);
  // The reentrant form is needed because callers and helper threads may look up services at the
  // same time. A return of 0 with a null result means that there is no such service.
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return portError(host, port, "unknown port");
  }
  // s_port is in network byte order; for "https" the converted value is 443.
  return std::to_string(ntohs(static_cast<uint16_t>(found->s_port)));
}

std::unique_ptr<Lookup> Lookup::Start(const std::string& host, const std::string& port, const std::string& dnsServer,
                                      std::chrono::steady_clock::time_point deadline) {
  auto s = std::make_shared<State>();
  s->host = host;
  s->port = port;
  s->dnsServer = dnsServer;
  s->deadline = deadline;
  std::unique_ptr<Lookup> lookup(new Lookup(s));
  const PortKind kind = portKind(port);
  if (kind == PortKind::kInvalid) {
    // Comes before the empty host is replaced, so the error shows the address as it was given.
    s->finish(portError(host, port, "invalid port"));
    return lookup;
  }
  // This machine: both loopback addresses, the IPv4 one first.
  if (host.empty()) {
    // With a service name as port the code goes on to the helper, which resolves this name through
    // the system even when a DNS server is set.
    s->host = "localhost";
    if (kind == PortKind::kNumber) {
      sys::Result<std::vector<Address>> v4 = systemLookup(*s, "127.0.0.1", port, true);
      sys::Result<std::vector<Address>> v6 = systemLookup(*s, "::1", port, true);
      // If the IPv6 call fails, the IPv4 address alone is the answer.
      if (v4.ok() && v6.ok()) v4->insert(v4->end(), v6->begin(), v6->end());
      s->finish(std::move(v4));
      return lookup;
    }
  }
  // An IP literal with a port number needs nothing that could block.
  if (kind == PortKind::kNumber && IpLiteral(host) != IpKind::kNone) {
    s->finish(systemLookup(*s, host, port, true));
    return lookup;
  }
  // Created after the early returns, which is why Fd() is -1 for answers known at once.
  // Non-blocking, so the read in Take() cannot stall.
  s->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->fd < 0) {
    s->finish(lookupError(*s, sys::ErrnoError("eventfd", errno).message()));
    return lookup;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The new thread owns this once pthread_create succeeds; on failure it is still ours to delete.
  auto* held = new std::shared_ptr<State>(s);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, runLookup, held);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete held;
    // pthread_create returns its error code instead of setting errno. Finishing here also makes
    // the descriptor readable, so the caller learns of the failure the way it learns of any
    // answer.
    s->finish(lookupError(*s, sys::ErrnoError("pthread_create", rc).message()));
  }
  return lookup;
}

// Drops the caller's reference without waiting. A helper still at work keeps its own, and its
// result goes unread.
Lookup::~Lookup() = default;

int Lookup::Fd() const { return state_->fd; }

bool Lookup::Done() const { return state_->done.load(std::memory_order_acquire); }

sys::Result<std::vector<Address>> Lookup::Take() {
  if (!Done()) return sys::Error("lookup not finished");
  if (state_->fd >= 0) {
    uint64_t n;
    // Resets the counter to zero, so a poll loop that still watches the descriptor is not woken
    // again.
    [[maybe_unused]] ssize_t r = read(state_->fd, &n, sizeof n);
  }
  return std::move(state_->result);
}

}  // namespace net
