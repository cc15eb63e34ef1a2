/*
 * Fetches named objects from a patch base, such as latest.json, manifests and chunks.
 * patch_source_new decides once, from the base's prefix, whether the base is an HTTP(S) URL or a
 * local folder. fetch_object is the entry point: it sends each try to attempt_http or
 * attempt_local, caps the body at max_size, and retries a failure with a doubling wait up to
 * settings.attempts tries. Both attempt functions return the caller's too_long error for an
 * oversized object, so the caller can tell it apart. The local reader runs its blocking file I/O
 * through run_blocking.
 */
#include "mg/patchkit/patch_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mg/base/file.hpp"

namespace mg::patchkit {

namespace {

// Sends one request for base/path, adding a bearer token when one is set, and lets the client stop
// reading after max_size bytes of body.
Task<Result<std::string>> attempt_http(const HttpSource& src, const std::string& path,
                                       std::uint64_t max_size, const Error& too_long) {
  net::HttpRequest req;
  req.url = fmt::format("{}/{}", src.base, path);
  if (src.token) req.headers.emplace_back("Authorization", "Bearer " + *src.token);
  req.max_body = max_size;
  auto got = co_await src.client->exchange(std::move(req));
  auto& reply = got.reply;
  if (!reply) {
    // A body cut off at max_body comes back as the caller's too_long error, not as the client's
    // own error.
    if (got.body_too_long) co_return too_long;
    // Once the head has come the server was reached: a body that breaks off is the client's own
    // error, not a missing connection.
    if (got.head_received) co_return std::move(reply).error();
    // With no head received, the server was never reached, so the client's error gets the object
    // path added.
    co_return std::move(reply).error().context(
        fmt::format("cannot reach the patch server ({})", path));
  }
  // Any status outside 2xx fails; for example, 404 gives "<path>: HTTP 404 Not Found".
  if (reply->status < 200 || reply->status > 299)
    co_return Error::format("{}: HTTP {} {}", path, reply->status, reason_phrase(reply->status));
  co_return std::move(reply->body);
}

// Reads a regular file of at most `max_size` bytes; a longer one fails with nothing.
Result<std::optional<std::string>> read_object_file(const std::filesystem::path& full,
                                                    std::uint64_t max_size) {
  // Non-blocking open: a FIFO in the patch folder must not hang the read.
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  int rc = ::fstat(fd, &st);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return os_error(err);
  // A directory, FIFO or device is refused here. The non-blocking open is what lets a FIFO reach
  // this check.
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  // A file that is too long is not an error here: the empty optional lets attempt_local return the
  // caller's own too_long error.
  if (static_cast<std::uint64_t>(st.st_size) > max_size) return std::optional<std::string>();
  // The descriptor is already closed, and read_file opens the path again, so the length is checked
  // a second time below.
  auto bytes = TRY(read_file(full));
  // It may have grown since.
  if (bytes.size() > max_size) return std::optional<std::string>();
  return std::optional<std::string>(std::move(bytes));
}

Task<Result<std::string>> attempt_local(const LocalSource& src, const std::string& path,
                                        std::uint64_t max_size, const Error& too_long) {
  auto full = src.dir / path;
  // The job captures the path and the limit by value, so it does not depend on this coroutine's
  // locals while it runs.
  auto job = [full, max_size] { return read_object_file(full, max_size); };
  auto bytes = co_await run_blocking(std::move(job));
  // The outer result fails on an open, stat or read error, and the object path is added to it.
  if (!bytes) co_return std::move(bytes).error().context(fmt::format("cannot read {}", path));
  // An empty inner optional means the file was over max_size.
  if (!*bytes) co_return too_long;
  co_return std::move(**bytes);
}

}  // namespace

Result<PatchSource> patch_source_new(asio::any_io_executor executor, std::string_view base,
                                     std::optional<std::string> token,
                                     const FetchSettings& settings) {
  // Only these two schemes select HTTP; anything else, a relative path included, is read as a
  // local folder.
  if (base.starts_with("http://") || base.starts_with("https://")) {
    auto client = TRY(net::HttpClient::create(
        std::move(executor), net::HttpOptions{.user_agent = "marrowgate-patch/0.1.0",
                                              .connect_timeout = settings.connect_timeout,
                                              .total_timeout = settings.total_timeout}));
    while (!base.empty() && base.back() == '/')
      base.remove_suffix(1);
    return PatchSource(HttpSource{std::string(base), std::move(token), std::move(client)});
  }
  return PatchSource(LocalSource{std::filesystem::path(std::string(base))});
}

Task<Result<std::string>> fetch_object(const PatchSource& source, std::string path,
                                       const FetchSettings& settings, std::uint64_t max_size,
                                       std::optional<Error> too_long) {
  // The default message names the path and the limit; a caller for whom an oversized object means
  // something else passes its own error.
  if (!too_long)
    too_long = Error::format("{} is longer than the {} bytes expected", path, max_size);
  auto wait = settings.first_wait;
  for (int attempt = 0;; ++attempt) {
    // No co_await inside a conditional expression: GCC 12 destroys its temporaries twice.
    std::optional<Result<std::string>> got;
    if (auto* http = std::get_if<HttpSource>(&source)) {
      got.emplace(co_await attempt_http(*http, path, max_size, *too_long));
    } else {
      got.emplace(co_await attempt_local(std::get<LocalSource>(source), path, max_size, *too_long));
    }
    // Every failure is retried alike, including too_long and HTTP 404. With attempts 3 and
    // first_wait 1 s, the waits are 1 s, then 2 s, then the third failure is returned with no wait
    // after it. An attempts value of 0 or less still makes one try.
    if (*got || attempt + 1 >= settings.attempts) co_return std::move(*got);
    co_await sleep_for(wait);
    wait *= 2;
  }
}

// Used only for error text; an unlisted code, such as 299, gives "<unknown status code>".
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

}  // namespace mg::patchkit
