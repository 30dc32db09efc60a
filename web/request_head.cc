/*
 * Finds where a request's head ends and then checks it strictly, so that whatever parses it next
 * has one way to read it. FindHeadEnd() is called again as bytes arrive and answers with a size, a
 * refusal, or neither when more is needed. CheckHead() takes exactly the bytes up to that size,
 * walks them line by line, and judges the fields that set the body's length together at the end,
 * since they may come in any order.
 */
#include "web/request_head.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace web {

namespace {

bool tokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar); }

// Visible bytes only: no spaces, no controls (the target).
bool visible(std::string_view s) {
  // Taking unsigned char matters: as a signed char, a byte past ASCII would be negative and fail
  // the comparison with 0x20.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c != 0x7f; });
}

// A field's value: no controls but tab (bytes past ASCII are let through).
bool fieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Head refused(int status, std::string reason) {
  Head h;
  h.refusal = status;
  h.reason = std::move(reason);
  return h;
}

}  // namespace

HeadEnd FindHeadEnd(std::string_view bytes, size_t scanned) {
  // Once this many bytes were scanned, an earlier call has already found the line's end among them
  // or refused. The 2 leaves room for the CRLF after a line of the greatest length.
  if (scanned < kMaxRequestLine + 2) {
    size_t line = bytes.substr(0, kMaxRequestLine + 2).find('\n');
    if (line == std::string_view::npos && bytes.size() >= kMaxRequestLine + 2) return {0, 414};
  }
  // The four-byte ending may straddle two reads, so the search steps back three: with 20 bytes
  // scanned, it starts at 17 and still finds an LF that completes the ending.
  size_t end = bytes.find("\r\n\r\n", scanned < 3 ? 0 : scanned - 3);
  if (end != std::string_view::npos && end + 4 <= kMaxHead) return {end + 4, 0};
  // Too long either way: the ending lies past the bound, or that many bytes came without one.
  if (end != std::string_view::npos || bytes.size() >= kMaxHead) return {0, 431};
  return {};
}

Head CheckHead(std::string_view head) {
  // Lines end in CRLF; a bare CR or LF is a place where two parsers may
  // split the head differently.
  if (!head.ends_with("\r\n\r\n")) return refused(400, "malformed request head");
  // Leaves the last line its own CRLF, so that the search for a line's end in the loop always
  // finds one.
  head.remove_suffix(2);
  Head h;
  int contentLengths = 0, transferEncodings = 0, hosts = 0;
  uint64_t contentLength = 0;
  bool chunked = false;
  for (bool first = true; !head.empty(); first = false) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    if (line.find_first_of("\r\n") != std::string_view::npos) return refused(400, "malformed request head");
    if (first) {
      // The first and last spaces bound the target. In "GET /a b HTTP/1.1" it is "/a b", which
      // visible() refuses for its inner space; a line with a single space has a equal to b.
      size_t a = line.find(' '), b = line.rfind(' ');
      if (a == std::string_view::npos || a == b) return refused(400, "malformed request line");
      std::string_view method = line.substr(0, a), target = line.substr(a + 1, b - a - 1), version = line.substr(b + 1);
      if (!token(method) || !visible(target) || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return refused(400, "malformed request line");
      // The query is not counted towards the path's bound.
      if (target.substr(0, target.find('?')).size() > kMaxPath) return refused(414, "path too long");
      h.method = method;
      continue;
    }
    // No folded lines, no space before the colon: both are read as other
    // fields, or parts of them, by some parsers.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !token(line.substr(0, colon))) return refused(400, "malformed header line");
    std::string_view name = line.substr(0, colon), value = trimmed(line.substr(colon + 1));
    if (!fieldValue(value)) return refused(400, "malformed header line");
    if (same(name, "Content-Length")) {
      contentLengths++;
      // The number has to fill the whole value: "12abc" and "5, 5" stop short of its end, and one
      // past 64 bits sets ec.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), contentLength);
      if (value.empty() || value.front() == '+' || ec != std::errc() || end != value.data() + value.size())
        return refused(400, "bad Content-Length");
    } else if (same(name, "Transfer-Encoding")) {
      transferEncodings++;
      chunked = same(value, "chunked");
    } else if (same(name, "Host")) {
      hosts++;
    } else if (same(name, "Authorization") && !h.authorization) {
      // Stays unset when the field is absent, which keeps that apart from an empty value.
      h.authorization = std::string(value);
    }
  }
  // Repeats are refused even when their values agree.
  if (contentLengths > 1) return refused(400, "more than one Content-Length");
  if (hosts > 1) return refused(400, "more than one Host");
  if (transferEncodings > 0 && contentLengths > 0) return refused(400, "Transfer-Encoding with Content-Length");
  if (transferEncodings > 1 || (transferEncodings == 1 && !chunked))
    return refused(400, "Transfer-Encoding other than chunked");
  // "Content-Length: 0" passes on a GET, as it announces no body.
  if ((h.method == "GET" || h.method == "HEAD") && (transferEncodings > 0 || contentLength > 0))
    return refused(400, "a GET or HEAD request has no body");
  return h;
}

}  // namespace web
