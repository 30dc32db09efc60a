/*
 * Formats one received line as readable text, escaping what came from the peer.
 */
#include "collector/record.h"

#include <ctime>

#include "rpc/echo.h"
#include "text/escape.h"
#include "text/rfc3339.h"

namespace collector {

std::string FormatRecord(std::string_view cert, uint64_t timestamp, std::string_view pipe, std::string_view wrapped) {
  std::string out = text::Token(cert);
  out.push_back(' ');
  out.append(text::Rfc3339(timestamp));
  out.push_back(' ');
  out.append(text::Token(pipe));
  // An empty result means the text is not an echo command; it is then shown quoted and whole, so
  // nothing is lost.
  auto line = rpc::ParseEchoCommand(wrapped);
  if (!line) {
    out.append(" (not an echo line): ");
    out.append(text::QuoteAscii(wrapped));
  } else {
    out.append(": ");
    out.append(text::Printable(*line));
  }
  out.push_back('\n');
  return out;
}

}  // namespace collector
