// The link a failure hook is given to the run's page (MORVIX_URL's base).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace collector {

// `httpUrl` (-http-url) when set, without trailing slashes. Else the web
// view's own: its scheme, the one name it is reached by (when exactly one
// -http-host is given) or else its address when that names one host (not a
// wildcard such as 0.0.0.0), and its port unless it is the scheme's
// default. Empty when that cannot be told (several names, or a wildcard
// address and no name): a wrong link is worse than none.
std::string HookUrlBase(std::string_view httpUrl, std::string_view scheme, std::string_view address,
                        const std::vector<std::string>& hosts);

// Whether `url` can be an -http-url: http:// or https:// and a host.
bool ValidHttpUrl(std::string_view url);

}  // namespace collector
