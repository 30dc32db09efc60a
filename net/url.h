// URL reading as the gRPC target naming rules use it:
// a scheme, an optional //authority, a percent-decoded path (or an opaque
// rest), a raw query and a decoded fragment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys/result.h"

namespace net {

struct Url {
  std::string scheme;  // lower-cased; empty when the text has none
  std::string opaque;  // the rest after "scheme:" when it does not begin with '/', not decoded
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;  // decoded host, with ":port" when one was given
  std::string path;  // decoded
  std::string rawQuery;
  std::string fragment;  // decoded
};

// Parses `text`. On failure the error is the bare reason, e.g.
// `invalid URL escape "%zz"` or "invalid control character in URL".
sys::Result<Url> ParseUrl(std::string_view text);

// The address a resolver works on: the path without one leading slash, or the
// opaque part when there is no path.
std::string Endpoint(const Url& url);

// Percent-decodes a path, refusing malformed escapes.
sys::Result<std::string> UnescapePath(std::string_view s);

}  // namespace net
