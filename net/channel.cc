#include "net/cat.h"
#include "net/channel.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/client_interceptor.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/hostport.h"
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

}  // namespace

absl::StatusOr<std::shared_ptr<grpc::Channel>> NewChannel(std::string_view target,
                                                          const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                                          grpc::ChannelArguments args, const ProxyEnv& proxyEnv) {
  absl::StatusOr<Dial> dial = ReadTarget(target);
  if (!dial.ok()) return dial.status();
  initRuntime(dial->dnsServer.empty());

  // The proxy is our choice alone: the runtime's own reading of grpc_proxy,
  // http_proxy and no_grpc_proxy is switched off.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, dial->authority);

  if (!dial->failure.empty()) return failingChannel(dial->authority, dial->failure);
  if (!dial->unixTarget.empty()) return grpc::CreateCustomChannel(dial->unixTarget, creds, args);

  std::string failure;
  std::string runtimeTarget;
  if (std::optional<Proxy> proxy = ChooseProxy(proxyEnv, dial->host, dial->port)) {
    std::string proxyHost, proxyPort;
    if (proxy->address.empty()) {
      failure = "proxyconnect tcp: dial tcp: missing address";
    } else if (absl::Status s = SplitHostPort(proxy->address, &proxyHost, &proxyPort); !s.ok()) {
      failure = Cat("proxyconnect tcp: dial tcp: ", std::string(s.message()));
    } else {
      runtimeTarget = TcpRuntimeTarget(proxyHost, proxyPort, "", &failure);
    }
    args.SetString(kConnectServerArg, JoinHostPort(dial->host, dial->port));
    if (!proxy->authorization.empty()) {
      args.SetString(kConnectHeadersArg, "Proxy-Authorization:" + proxy->authorization);
    }
  } else {
    runtimeTarget = TcpRuntimeTarget(dial->host, dial->port, dial->dnsServer, &failure);
  }
  if (!failure.empty()) return failingChannel(dial->authority, failure);
  return grpc::CreateCustomChannel(runtimeTarget, creds, args);
}

}  // namespace net
