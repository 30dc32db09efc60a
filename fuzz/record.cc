// The reference server's handling of what a peer sends: the record line it
// prints for each received line, and the file name it makes from a
// certname. A record is always exactly one line, its certname and pipe read
// back as sent, and what it escapes or quotes reads back to the original;
// file names stay inside the directory and never collide for two certnames.
#include "collector/record.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "collector/file_name.h"
#include "fuzz/check.h"
#include "fuzz/unquote.h"
#include "rpc/echo.h"
#include "text/escape.h"
#include "text/rfc3339.h"
#include "text/utf8.h"

namespace {

constexpr uint64_t kLastRfc3339 = 253402300799;  // 9999-12-31T23:59:59Z

bool plainToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// The token as the record shows it: bare when plain, else quoted; *at moves
// past it. Nothing when the record does not hold a token there.
std::optional<std::string> readToken(std::string_view record, size_t* at) {
  const std::string_view rest = record.substr(*at);
  if (rest.starts_with('"')) {
    size_t end = 1;
    while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
    if (end >= rest.size()) return std::nullopt;
    *at += end + 1;
    return fuzz::Unquote(rest.substr(0, end + 1));
  }
  size_t end = 0;
  while (end < rest.size() && plainToken(rest.substr(end, 1))) ++end;
  *at += end;
  return std::string(rest.substr(0, end));
}

void checkQuote(std::string_view s) {
  const std::string q = text::QuoteAscii(s);
  for (unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  const std::optional<std::string> back = fuzz::Unquote(q);
  FUZZ_CHECK(back && *back == s);
}

void checkTime(uint64_t t) {
  const std::string shown = text::Rfc3339(t);
  if (t > kLastRfc3339) {
    FUZZ_CHECK(shown == "@" + std::to_string(t));
    return;
  }
  struct tm tm {};
  const char* end = strptime(shown.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  FUZZ_CHECK(shown.size() == 20 && end != nullptr && *end == '\0');
  FUZZ_CHECK(static_cast<uint64_t>(timegm(&tm)) == t);
}

void checkRecord(std::string_view cert, uint64_t t, std::string_view pipe, std::string_view wrapped) {
  const std::string record = collector::FormatRecord(cert, t, pipe, wrapped);
  // One line, nothing in it that moves a terminal's cursor or says more.
  FUZZ_CHECK(record.find('\n') == record.size() - 1);
  FUZZ_CHECK(text::ValidUtf8(record));
  for (size_t i = 0; i + 1 < record.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(record[i]);
    FUZZ_CHECK((c >= 0x20 || c == '\t') && c != 0x7f);
  }
  size_t at = 0;
  const std::optional<std::string> gotCert = readToken(record, &at);
  FUZZ_CHECK(gotCert && *gotCert == cert);
  FUZZ_CHECK(plainToken(cert) == (record[0] != '"'));
  const std::string time = " " + text::Rfc3339(t) + " ";
  FUZZ_CHECK(record.compare(at, time.size(), time) == 0);
  at += time.size();
  const std::optional<std::string> gotPipe = readToken(record, &at);
  FUZZ_CHECK(gotPipe && *gotPipe == pipe);
  const std::string_view rest = std::string_view(record).substr(at, record.size() - 1 - at);
  if (const auto line = rpc::ParseEchoCommand(wrapped)) {
    FUZZ_CHECK(rest.starts_with(": "));
    // The escapes read back to the line: a backslash in it is doubled, so
    // nothing it holds can pass for an escape.
    std::string quoted = "\"";
    for (char c : rest.substr(2)) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    quoted += '"';
    const std::optional<std::string> back = fuzz::Unquote(quoted);
    FUZZ_CHECK(back && *back == *line);
    // Nothing that reorders or drives the display is left as it is.
    for (size_t i = 0; i < rest.size();) {
      char32_t cp = 0;
      const size_t n = text::DecodeUtf8(rest, i, &cp);
      FUZZ_CHECK(n > 0 && !text::IsHiddenControl(cp));
      i += n;
    }
  } else {
    constexpr std::string_view kMarker = " (not an echo line): ";
    FUZZ_CHECK(rest.starts_with(kMarker));
    const std::optional<std::string> back = fuzz::Unquote(rest.substr(kMarker.size()));
    FUZZ_CHECK(back && *back == wrapped);
  }
}

void checkFileName(std::string_view cert) {
  const std::string name = collector::SafeFileName(cert);
  FUZZ_CHECK(!name.empty() && name.size() <= 255 && name.ends_with(".log"));
  FUZZ_CHECK(name.front() != '.' && name.find('/') == std::string::npos && name.find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string cert = in.ConsumeRandomLengthString();
  const std::string pipe = in.ConsumeRandomLengthString();
  const std::string other = in.ConsumeRandomLengthString();
  const uint64_t t =
      in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, kLastRfc3339 + 1) : in.ConsumeIntegral<uint64_t>();
  const std::string line = in.ConsumeRemainingBytesAsString();

  checkQuote(line);
  checkTime(t);
  // The line as the client wraps it, and as anything else a peer may send.
  checkRecord(cert, t, pipe, rpc::EchoCommand(line));
  checkRecord(cert, t, pipe, line);

  checkFileName(cert);
  checkFileName(other);
  if (cert != other) FUZZ_CHECK(collector::SafeFileName(cert) != collector::SafeFileName(other));
  return 0;
}
