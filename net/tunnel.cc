#include "net/tunnel.h"

#include <cctype>

#include "net/cat.h"
#include "text/quote.h"

namespace net {
namespace {

// The proxy's own text as it may appear in a message: as it is when it is
// plain printable ASCII, quoted otherwise; cut short in any case.
std::string shown(std::string_view s) {
  constexpr size_t kMaxShown = 128;
  if (s.size() > kMaxShown) s = s.substr(0, kMaxShown);
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return text::Quote(s);
  }
  return std::string(s);
}

// The end of the header block (just past its empty line), or npos. Lines end
// in CRLF; a bare LF is taken as well.
size_t headerEnd(std::string_view s) {
  for (size_t nl = s.find('\n'); nl != std::string_view::npos; nl = s.find('\n', nl + 1)) {
    size_t next = nl + 1;
    if (next < s.size() && s[next] == '\r') ++next;
    if (next < s.size() && s[next] == '\n') return next + 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool ConnectableAddress(std::string_view hostport) {
  for (unsigned char c : hostport) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return !hostport.empty();
}

std::string ConnectRequest(std::string_view hostport, std::string_view authorization) {
  std::string r = Cat("CONNECT ", hostport, " HTTP/1.1\r\nHost: ", hostport,
                      "\r\nUser-Agent: morvix-client/" MORVIX_VERSION "\r\n");
  if (!authorization.empty()) r += Cat("Proxy-Authorization: ", authorization, "\r\n");
  r += "\r\n";
  return r;
}

sys::Result<size_t> ReadConnectAnswer(std::string_view received, std::string_view proxy) {
  const size_t end = headerEnd(received.substr(0, kMaxConnectAnswer));
  if (end == std::string_view::npos) {
    if (received.size() >= kMaxConnectAnswer) {
      return sys::Error(Cat("proxy ", proxy, " answered CONNECT with more than ", std::to_string(kMaxConnectAnswer),
                            " bytes of headers"));
    }
    return size_t{0};
  }
  std::string_view line = received.substr(0, received.find('\n'));
  if (line.ends_with("\r")) line.remove_suffix(1);
  // "HTTP/1.x 200 reason"
  const bool http = line.size() >= 12 && line.starts_with("HTTP/1.") && line[7] >= '0' && line[7] <= '9' &&
                    line[8] == ' ' && std::isdigit(static_cast<unsigned char>(line[9])) &&
                    std::isdigit(static_cast<unsigned char>(line[10])) &&
                    std::isdigit(static_cast<unsigned char>(line[11])) && (line.size() == 12 || line[12] == ' ');
  if (!http) return sys::Error(Cat("proxy ", proxy, " answered CONNECT with something else than HTTP: ", shown(line)));
  if (line.substr(9, 3) != "200") return sys::Error(Cat("proxy ", proxy, " refused CONNECT: ", shown(line.substr(9))));
  return end;
}

}  // namespace net
