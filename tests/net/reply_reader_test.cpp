/*
 * Feeds a ReplyReader the header lines and body pieces of one reply, in the form curl delivers
 * them, and then finishes it with the URL and curl's account of how the transfer ended. The
 * resulting HttpExchange is compared with what each table row expects. The calls come in a fixed
 * order: header() for each line, then body() for each piece, then length_refused() when curl
 * itself stopped the transfer, and finally finish(), which consumes the reader. A row either
 * expects an error, given as the whole chain, or a reply with its status, headers and body.
 */
#include "reply_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mg::net::detail {
namespace {

// Used only in the expected error texts: finish() takes it so that each failure reads "error
// sending request for url (...): ...".
const std::string kUrl = "http://example.test/chunks/ab/cd.zst";

// One reply as curl hands it over: header lines with their endings, then the body's pieces, then
// how the transfer ended.
struct Case {
  const char* name;
  // The limit is on the body's size. In the chunked row within the limit, a Content-Length of 99
  // is still accepted, because the 8 bytes that actually arrive stay within 8.
  std::optional<std::uint64_t> max_body;
  // Each line keeps its CRLF ending, and a bare "\r\n" ends a head. An interim 100 head may come
  // first and is followed by the final head.
  std::vector<std::string> head;
  std::vector<std::string> pieces;
  std::optional<std::string> failure;  // curl's account, when the transfer failed
  bool curl_refused_length = false;    // curl stopped it over the announced length
  // Expected:
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When this is empty, the row expects a successful reply, and status, headers and body are
  // compared instead.
  std::string error;  // the whole chain; empty: the reply
  bool head_received = false;
  bool body_too_long = false;
};

TEST(ReplyReader, ReadsRepliesAsCurlDeliversThem) {
  const std::vector<Case> cases = {
      {.name = "length body in pieces",
       .head = {"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "X-Id:  a b \r\n", "\r\n"},
       .pieces = {"01234", "", "56789"},
       .status = 200,
       .headers = {{"Content-Length", "10"}, {"X-Id", "a b"}},
       .body = "0123456789",
       .head_received = true},
      {.name = "interim head and folded header",
       .head = {"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n",
                "X-Long: first\r\n", "\t second\r\n", "\r\n"},
       .status = 404,
       .headers = {{"X-Long", "first second"}},
       .head_received = true},
      {.name = "chunked body within the limit, whatever its Content-Length says",
       .max_body = 8,
       .head = {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "Content-Length: 99\r\n",
                "\r\n"},
       .pieces = {"abcd", "efgh"},
       .status = 200,
       .headers = {{"Transfer-Encoding", "chunked"}, {"Content-Length", "99"}},
       .body = "abcdefgh",
       .head_received = true},
      {.name = "chunked body past the limit",
       .max_body = 8,
       .head = {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"},
       .pieces = {"abcd", "efghi"},
       .failure = "Failure writing output to destination",
       .status = 200,
       .error = "error sending request for url (" + kUrl + "): the reply is larger than 8 bytes",
       .head_received = true,
       .body_too_long = true},
      {.name = "announced length past the limit",
       .max_body = 8,
       .head = {"HTTP/1.1 200 OK\r\n", "Content-Length: 9\r\n", "\r\n"},
       .failure = "Failure writing output to destination",
       .error = "error sending request for url (" + kUrl + "): the reply is larger than 8 bytes",
       .head_received = true,
       .body_too_long = true},
      {.name = "announced length refused by curl",
       .max_body = 8,
       .head = {"HTTP/1.1 200 OK\r\n"},
       .failure = "Maximum file size exceeded",
       .curl_refused_length = true,
       .error = "error sending request for url (" + kUrl + "): the reply is larger than 8 bytes",
       .body_too_long = true},
      {.name = "body broken off after the head",
       .head = {"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "\r\n"},
       .pieces = {"0123"},
       .failure = "transfer closed with 6 bytes remaining to read",
       .error = "error sending request for url (" + kUrl +
                "): transfer closed with 6 bytes remaining to read",
       .head_received = true},
      {.name = "no head at all",
       .failure = "Failed to connect to example.test port 80",
       .error = "error sending request for url (" + kUrl +
                "): Failed to connect to example.test port 80"},
      {.name = "only an interim head",
       .head = {"HTTP/1.1 100 Continue\r\n", "\r\n"},
       .failure = "Recv failure: Connection reset by peer",
       .error =
           "error sending request for url (" + kUrl + "): Recv failure: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyReader reader(c.max_body);
    bool going = true;
    // `going` is chained with &&, so once header() or body() returns false nothing more is fed.
    // The check after the loops then works out as follows: "chunked body past the limit" is too
    // long and not refused by curl, so it needs false. "announced length refused by curl" has both
    // flags true, so it needs true. "body broken off" has both flags false, so it also needs true.
    for (const auto& line : c.head)
      going = going && reader.header(line);
    for (const auto& piece : c.pieces)
      going = going && reader.body(piece);
    // A reader that refuses the reply must be what stops the transfer.
    EXPECT_EQ(going, !c.failure || c.body_too_long == c.curl_refused_length);
    // Tells the reader that curl refused the announced length. That row sends only a status line,
    // so no head was completed and head_received stays false.
    if (c.curl_refused_length) reader.length_refused();
    // Must agree with the value finish() reports for the same row.
    EXPECT_EQ(reader.head_received(), c.head_received);

    // finish() is called on an rvalue, so the reader is used up. An empty `failure` means the
    // transfer completed.
    HttpExchange got = std::move(reader).finish(kUrl, c.failure);
    EXPECT_EQ(got.head_received, c.head_received);
    EXPECT_EQ(got.body_too_long, c.body_too_long);
    // For error rows only the full chain is checked; the reply's fields are not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.reply.ok());
      EXPECT_EQ(got.reply.error().full(), c.error);
      continue;
    }
    ASSERT_TRUE(got.reply.ok()) << got.reply.error().full();
    EXPECT_EQ(got.reply->status, c.status);
    // Headers are compared as ordered pairs. "X-Id:  a b " comes back as "a b": the outer spaces
    // are trimmed and the inner one kept. The folded "\t second" joins "first" with one space. The
    // interim head's X-Early is absent.
    EXPECT_EQ(got.reply->headers, c.headers);
    // The pieces are concatenated, and an empty piece adds nothing: "01234" + "" + "56789" gives
    // "0123456789".
    EXPECT_EQ(got.reply->body, c.body);
  }
}

}  // namespace
}  // namespace mg::net::detail
