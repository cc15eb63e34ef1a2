#include "reply_reader.hpp"

#include <algorithm>
#include <charconv>

#include "request.hpp"

namespace mg::net::detail {
namespace {

// The largest body buffer reserved up front from a Content-Length; a larger body still arrives
// whole, it just grows as it comes, so a lying server cannot make us allocate at will.
constexpr std::uint64_t kMaxReserve = 64 << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 200 OK": the number after the version; 0 when there is none.
long status_of(std::string_view line) {
  auto space = line.find(' ');
  if (space == line.npos) return 0;
  std::string_view rest = trim(line.substr(space + 1));
  long status = 0;
  auto [end, ec] =
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), status);
  return ec == std::errc() && end == rest.data() + 3 ? status : 0;
}

}  // namespace

bool ReplyReader::header(std::string_view line) {
  auto& headers = response_.headers;
  try {
    if (line.starts_with("HTTP/")) {
      // A new reply head (after a 1xx or a proxy's CONNECT reply): only the last one counts.
      headers.clear();
      response_.status = status_of(line);
      length_.reset();
      chunked_ = false;
    } else if (trim(line).empty()) {
      // A 1xx head is followed by the real one.
      if (response_.status >= 200) head_received_ = true;
      // Under chunked framing a Content-Length means nothing.
      if (length_ && !chunked_ && *length_ > 0) {
        if (max_body_ && *length_ > *max_body_) {
          body_too_long_ = true;
          return false;
        }
        response_.body.reserve(static_cast<std::size_t>(std::min(*length_, kMaxReserve)));
      }
    } else if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().second += ' ';
      headers.back().second += trim(line);
    } else if (auto colon = line.find(':'); colon != line.npos) {
      auto& [name, value] = headers.emplace_back(std::string(line.substr(0, colon)),
                                                 std::string(trim(line.substr(colon + 1))));
      if (iequals(name, "Content-Length")) {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && end == value.data() + value.size()) length_ = n;
      } else if (iequals(name, "Transfer-Encoding")) {
        chunked_ = true;
      }
    }
  } catch (...) {
    return false;
  }
  return true;
}

bool ReplyReader::body(std::string_view bytes) {
  if (max_body_ && response_.body.size() + bytes.size() > *max_body_) {
    body_too_long_ = true;
    return false;
  }
  try {
    response_.body.append(bytes);
  } catch (...) {
    return false;  // curl fails the transfer with a write error
  }
  return true;
}

HttpExchange ReplyReader::finish(std::string_view url, std::optional<std::string> failure) && {
  if (!failure) return HttpExchange{std::move(response_), true, false};
  Error why = body_too_long_ ? Error::format("the reply is larger than {} bytes", *max_body_)
                             : Error(std::move(*failure));
  return HttpExchange{send_error(url, std::move(why)), head_received_, body_too_long_};
}

}  // namespace mg::net::detail
