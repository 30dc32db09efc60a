// What the client reads about where to connect: the -server text (URL
// reading, the naming rules), the proxy variables, and the proxy's answer to
// CONNECT. Nothing that comes out of them may carry a control byte into a
// request line or header, a proxy's password may never show in an error, and
// the proxy's answer reads the same however it arrives.
#include "net/target.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "net/hostport.h"
#include "net/proxy.h"
#include "net/tunnel.h"
#include "net/url.h"

namespace {

// Marks the user and password of a proxy URL so that any part of them in an
// error can be seen. It overlaps itself nowhere, so it cannot arise across
// the seams of the URL either.
constexpr std::string_view kSecret = "zq7k";

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// s with every spelling of kSecret taken out, in any case.
std::string withoutSecret(std::string s) {
  for (size_t at; (at = lower(s).find(kSecret)) != std::string::npos;) s.erase(at, kSecret.size());
  return s;
}

size_t count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

void checkUrl(std::string_view text) {
  const sys::Result<net::Url> url = net::ParseUrl(text);
  if (!url.ok()) {
    FUZZ_CHECK(!url.error().message().empty());
    return;
  }
  FUZZ_CHECK(lower(url->scheme) == url->scheme);
  (void)net::Endpoint(*url);
}

void checkTarget(std::string_view text, const net::ProxyEnv& env) {
  const sys::Result<net::Dial> dial = net::ReadTarget(text);
  if (!dial.ok()) {
    FUZZ_CHECK(!dial.error().message().empty());
    return;
  }
  // The authority goes into the :authority header and the TLS server name.
  FUZZ_CHECK(!hasControl(dial->authority));
  (void)net::ServerName(dial->authority);
  if (!dial->failure.empty() || !dial->unixPath.empty()) return;
  FUZZ_CHECK(!hasControl(dial->host) && !hasControl(dial->port) && !hasControl(dial->dnsServer));
  (void)net::MayProxy(dial->host);

  const sys::Result<std::optional<net::Proxy>> proxy = net::ChooseProxy(env, dial->host, dial->port);
  if (!proxy.ok() || !*proxy) return;
  FUZZ_CHECK(!(*proxy)->host.empty() && !(*proxy)->port.empty());
  // The tunnel is asked for only when the address can stand in the request
  // as it is: then the request has its own lines and no others.
  const std::string hostport = net::JoinHostPort(dial->host, dial->port);
  if (!net::ConnectableAddress(hostport)) return;
  const std::string request = net::ConnectRequest(hostport, (*proxy)->authorization);
  FUZZ_CHECK(count(request, "\n") == ((*proxy)->authorization.empty() ? 4u : 5u));
  FUZZ_CHECK(count(request, "\r\n") == count(request, "\n"));
}

// A proxy URL with a marked user and password: nothing of either may show in
// the error that refuses the setting.
void checkSecretKept(std::string_view scheme, std::string_view user, std::string_view password, std::string_view rest) {
  std::string s;
  for (char c : scheme) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') s.push_back(c);
  }
  net::ProxyEnv env;
  env.httpsProxy = withoutSecret(s) + "://" + std::string(kSecret) + std::string(user) + ":" + std::string(kSecret) +
                   std::string(password) + "@" + withoutSecret(std::string(rest));
  const sys::Result<std::optional<net::Proxy>> proxy = net::ChooseProxy(env, "logs.example.com", "443");
  if (!proxy.ok() && lower(proxy.error().message()).find(kSecret) != std::string::npos) {
    std::fprintf(stderr, "proxy %s\nerror %s\n", env.httpsProxy.c_str(), proxy.error().message().c_str());
    FUZZ_CHECK(false && "the error shows part of the user or password");
  }
}

// The proxy's answer, read as it grows: once it is judged, more bytes after
// it change nothing, and an error shows none of its control bytes.
void checkConnectAnswer(std::string_view answer, size_t step) {
  std::optional<sys::Result<size_t>> judged;
  for (size_t have = 0;; have = std::min(answer.size(), have + step)) {
    const sys::Result<size_t> r = net::ReadConnectAnswer(answer.substr(0, have), "127.0.0.1:3128");
    if (r.ok()) FUZZ_CHECK(*r <= have);
    if (!r.ok()) FUZZ_CHECK(!hasControl(r.error().message()));
    const bool decided = !r.ok() || *r > 0;
    if (judged) {
      FUZZ_CHECK(decided && r.ok() == judged->ok());
      FUZZ_CHECK(r.ok() ? *r == **judged : r.error().message() == judged->error().message());
    } else if (decided) {
      judged = r;
    }
    if (have == answer.size()) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string text = in.ConsumeRandomLengthString();
  net::ProxyEnv env;
  env.httpsProxy = in.ConsumeRandomLengthString();
  env.noProxy = in.ConsumeRandomLengthString();
  if (in.ConsumeBool()) env.httpsProxyName = "https_proxy";

  checkUrl(text);
  checkTarget(text, env);

  const std::string scheme = in.ConsumeRandomLengthString(16);
  const std::string user = in.ConsumeRandomLengthString();
  const std::string password = in.ConsumeRandomLengthString();
  const std::string rest = in.ConsumeRandomLengthString();
  checkSecretKept(scheme, user, password, rest);

  const size_t step = in.ConsumeIntegralInRange<size_t>(1, 64);
  checkConnectAnswer(in.ConsumeRemainingBytesAsString(), step);
  return 0;
}
