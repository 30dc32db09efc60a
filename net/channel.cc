#include "net/channel.h"

#include <dirent.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/client_interceptor.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "net/cat.h"
#include "net/hostport.h"
#include "net/roots.h"
#include "net/target.h"

namespace grpc {
// Wraps a core channel; exported by the C++ runtime but declared only in its
// private headers. Used for channels whose every call fails with a status of
// our choosing.
std::shared_ptr<Channel> CreateChannelInternal(
    const std::string& host, grpc_channel* c_channel,
    std::vector<std::unique_ptr<experimental::ClientInterceptorFactoryInterface>> interceptor_creators);
}  // namespace grpc

namespace net {
namespace {

// Channel arguments read by the runtime's HTTP CONNECT handshaker: the
// address asked for, and extra request headers ("Name:value" lines).
constexpr char kConnectServerArg[] = "grpc.http_connect_server";
constexpr char kConnectHeadersArg[] = "grpc.http_connect_headers";
constexpr char kResolverVar[] = "GRPC_DNS_RESOLVER";

// The runtime picks its resolver for host names once, from GRPC_DNS_RESOLVER,
// when it first initialises. The system resolver ("native": getaddrinfo, so
// /etc/hosts, nsswitch and search domains apply) is what users expect of a
// host name; the runtime's DNS client ("ares") is the one that can ask a
// chosen DNS server. The variable is set only around initialisation, before
// any thread of the runtime exists, and put back so the command never sees it.
void initRuntime(bool systemResolver) {
  static std::once_flag once;
  std::call_once(once, [systemResolver] {
    const char* old = std::getenv(kResolverVar);
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv(kResolverVar, systemResolver ? "native" : "ares", 1);
    // Held for the life of the process.
    grpc_init();
    if (saved) {
      setenv(kResolverVar, saved->c_str(), 1);
    } else {
      unsetenv(kResolverVar);
    }
  });
}

std::shared_ptr<grpc::Channel> failingChannel(const std::string& authority, const std::string& description) {
  grpc_channel* c = grpc_lame_client_channel_create(authority.c_str(), GRPC_STATUS_UNAVAILABLE, description.c_str());
  return grpc::CreateChannelInternal(authority, c, {});
}

// Percent-encodes what the runtime's own URI reading would take as syntax or
// could not carry: controls, spaces, '%', '?', '#' and bytes outside ASCII.
std::string escapeForRuntime(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '?' || c == '#') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string unixRuntimeTarget(const Dial& d) {
  const std::string& path = d.unixPath;
  if (d.abstractSocket) {
    // A name that begins with a slash goes after an empty authority, so the
    // runtime does not read its first segment as one.
    return Cat("unix-abstract:", path[0] == '/' ? "//" : "", escapeForRuntime(path));
  }
  if (path[0] == '/') {
    // Several leading slashes name the same file as one does.
    const size_t first = path.find_first_not_of('/');
    const std::string_view rest =
        first == std::string::npos ? std::string_view() : std::string_view(path).substr(first);
    return Cat("unix:///", escapeForRuntime(rest));
  }
  return Cat("unix:", escapeForRuntime(path));
}

// The runtime target for a TCP address: ipv4:/ipv6: for IP literals with a
// numeric port, dns: otherwise. Sets *failure instead when the address can
// never be dialled.
std::string tcpRuntimeTarget(std::string_view host, std::string_view port, std::string_view dnsServer,
                             std::string* failure) {
  if (port.empty()) port = "0";
  const bool numeric = port.find_first_not_of("0123456789") == std::string_view::npos;
  if (numeric && (port.size() > 5 || std::stoi(std::string(port)) > 65535)) {
    *failure = Cat("dial tcp: address ", port, ": invalid port");
    return {};
  }
  // An empty host is this machine, as for any TCP dial.
  if (host.empty()) host = "127.0.0.1";
  if (numeric) {
    switch (IpLiteral(host)) {
      case IpKind::kV4:
        return Cat("ipv4:", host, ":", port);
      case IpKind::kV6:
        return Cat("ipv6:[", escapeForRuntime(host), "]:", port);
      case IpKind::kNone:
        break;
    }
  }
  return Cat("dns://", dnsServer, "/", escapeForRuntime(JoinHostPort(host, port)));
}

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
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) return;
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
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  TrustedRoots roots = SystemTrustedRoots();
  std::string pem;
  if ((file == nullptr || *file == '\0') && (dirs == nullptr || *dirs == '\0')) {
    // The runtime takes roots only as text: read the system's bundle whole,
    // or else its hashed directory.
    roots.files.clear();
    for (const std::string& bundle : SystemRootPlaces().bundles) {
      if (readFile(bundle, &pem)) return pem;
    }
  }
  for (const std::string& f : roots.files) {
    std::string text;
    if (readFile(f, &text)) appendPem(text, &pem);
  }
  for (const std::string& d : roots.dirs) appendDir(d, &pem);
  return pem;
}

absl::StatusOr<std::shared_ptr<grpc::Channel>> NewChannel(std::string_view target,
                                                          const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                                          grpc::ChannelArguments args, const ProxyEnv& proxyEnv) {
  sys::Result<Dial> dial = ReadTarget(target);
  if (!dial.ok()) return absl::InvalidArgumentError(dial.error().message());
  initRuntime(dial->dnsServer.empty());

  // The proxy is our choice alone: the runtime's own reading of grpc_proxy,
  // http_proxy and no_grpc_proxy is switched off.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, dial->authority);

  if (!dial->failure.empty()) return failingChannel(dial->authority, dial->failure);
  if (!dial->unixPath.empty()) return grpc::CreateCustomChannel(unixRuntimeTarget(*dial), creds, args);

  std::string failure;
  std::string runtimeTarget;
  sys::Result<std::optional<Proxy>> proxy = ChooseProxy(proxyEnv, dial->host, dial->port);
  if (!proxy.ok()) {
    failure = proxy.error().message();
  } else if (proxy->has_value()) {
    const Proxy& p = **proxy;
    runtimeTarget = tcpRuntimeTarget(p.host, p.port, "", &failure);
    args.SetString(kConnectServerArg, JoinHostPort(dial->host, dial->port));
    if (!p.authorization.empty()) args.SetString(kConnectHeadersArg, "Proxy-Authorization:" + p.authorization);
  } else {
    runtimeTarget = tcpRuntimeTarget(dial->host, dial->port, dial->dnsServer, &failure);
  }
  if (!failure.empty()) return failingChannel(dial->authority, failure);
  return grpc::CreateCustomChannel(runtimeTarget, creds, args);
}

}  // namespace net
