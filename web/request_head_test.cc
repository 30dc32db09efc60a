/*
 * Exercises the two checks a request's head goes through: FindHeadEnd, which looks for its blank
 * line in the bytes come so far, and CheckHead, which judges the text up to there. Heads are
 * written out as literals, so no socket or server is needed. One test walks a table of whole
 * heads; the other feeds FindHeadEnd heads that are complete, cut short or too long.
 */
#include "web/request_head.h"

#include <gtest/gtest.h>

namespace {

TEST(RequestHead, SmuggledOrMalformedHeadsAreRefused) {
  struct {
    std::string head;
    // 0 means the head is accepted, and then the reason must be empty too.
    int refusal;
    std::string reason;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, ""},
      {"GET /?q=x HTTP/1.0\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 0, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", 0, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", 0, ""},
      // A GET's body would be read as the next request.
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 23\r\n\r\n", 400, "a GET or HEAD request has no body"},
      {"HEAD / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "a GET or HEAD request has no body"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "Transfer-Encoding with Content-Length"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", 400, "more than one Content-Length"},
      {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", 400, "bad Content-Length"},
      {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 400, "bad Content-Length"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400, "Transfer-Encoding other than chunked"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "more than one Host"},
      {"GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", 400, "malformed header line"},
      {"GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", 400, "malformed header line"},
      {"GET / HTTP/1.1\r\nX: a\nContent-Length: 5\r\n\r\n", 400, "malformed request head"},
      {"GET  / HTTP/1.1\r\n\r\n", 400, "malformed request line"},
      {"GET / HTTP/2\r\n\r\n", 400, "malformed request line"},
      {"GET /" + std::string(web::kMaxPath, 'a') + " HTTP/1.1\r\n\r\n", 414, "path too long"},
  };
  for (const auto& c : cases) {
    web::Head h = web::CheckHead(c.head);
    EXPECT_EQ(h.refusal, c.refusal) << c.head;
    EXPECT_EQ(h.reason, c.reason) << c.head;
  }
  // The value has two spaces before it and one after; both ends are trimmed, while the space
  // inside stays.
  auto h = web::CheckHead("GET /a HTTP/1.1\r\nAuthorization:  Basic eA== \r\n\r\n");
  EXPECT_EQ(h.method, "GET");
  EXPECT_EQ(h.authorization, "Basic eA==");
}

TEST(RequestHead, EndIsFoundOrTheHeadIsTooLong) {
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /next";
  EXPECT_EQ(web::FindHeadEnd(head).size, 27u);
  EXPECT_EQ(web::FindHeadEnd(head.substr(0, 26)).size, 0u);
  // Found again when the look before saw all but the last byte.
  EXPECT_EQ(web::FindHeadEnd(head.substr(0, 27), 26).size, 27u);
  // A request line too long is refused before the rest of it comes.
  std::string url = "GET /" + std::string(web::kMaxRequestLine, 'a');
  EXPECT_EQ(web::FindHeadEnd(url).refusal, 414);
  // Exactly 8192 bytes without a line end are still waited on; the 8197 above are not.
  EXPECT_EQ(web::FindHeadEnd(url.substr(0, web::kMaxRequestLine)).refusal, 0);
  std::string fields = "GET / HTTP/1.1\r\n";
  while (fields.size() < web::kMaxHead) fields += "X: " + std::string(100, 'x') + "\r\n";
  // The loop stops at 16 + 624 * 105 = 65536 bytes, exactly kMaxHead, and that is already refused
  // without an end.
  EXPECT_EQ(web::FindHeadEnd(fields).refusal, 431);
  EXPECT_EQ(web::FindHeadEnd(fields + "\r\n").refusal, 431);
}

}  // namespace
