// A request's head as it arrives, checked before cpp-httplib reads it. The
// library takes some heads that a proxy in front of the view reads another
// way: the body of a GET (which it leaves on the connection, to be read as
// the next request), Transfer-Encoding beside Content-Length, two
// Content-Lengths. A request smuggled past a proxy's rules that way is
// refused here, as are heads too long to be worth reading.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// A request line over this is answered 414 as soon as that much has come.
constexpr size_t kMaxRequestLine = 8 << 10;
// No page's path comes near this (names are in the query, not the path).
// The library's route matching (std::regex) takes about a kilobyte of stack
// for each byte of the path, and connection threads have small stacks
// (ServeLimits::threadStack): this keeps it to a quarter of one.
constexpr size_t kMaxPath = 256;
// The whole head, request line and header lines.
constexpr size_t kMaxHead = 64 << 10;

// Where the head in `bytes` ends: `size` (past its blank line) once it is
// all there, else `refusal` (414, 431) once it is too long to be one, else
// neither. `scanned` is how many bytes an earlier look found no end in.
struct HeadEnd {
  size_t size = 0;
  int refusal = 0;
};
HeadEnd FindHeadEnd(std::string_view bytes, size_t scanned = 0);

// What the view needs of a well-formed head; else the refusal's status and
// a short reason for the client.
struct Head {
  int refusal = 0;
  std::string reason;
  std::string method;
  std::optional<std::string> authorization;  // the Authorization header's value
};
// `head` is the whole of it, as FindHeadEnd delimits it.
Head CheckHead(std::string_view head);

}  // namespace web
