/*
 * Prints nanoseconds as decimal seconds: 1500000000 with 3 decimals gives 1.500.
 */
#include "text/seconds.h"

#include <cstdio>

namespace text {

std::string Seconds(int64_t ns, int decimals) {
  char b[48];
  std::snprintf(b, sizeof b, "%.*f", decimals, static_cast<double>(ns) / 1e9);
  return b;
}

}  // namespace text
