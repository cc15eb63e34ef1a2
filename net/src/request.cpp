#include "request.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace mg::net::detail {
namespace {

// A header line is built from the caller's text; a CR, LF or NUL in it would end the line early
// and let the rest be read as headers of its own (a token from a server reply, say).
bool header_text_ok(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos;
}

// Large enough that a typical chunk object arrives in one or two reads of the socket (curl's
// default of 16 KiB took about five per object); curl keeps one per easy handle, and the client
// reuses its handles.
constexpr long kReceiveBuffer = 256 * 1024;

}  // namespace

Error send_error(std::string_view url, Error why) {
  return std::move(why).context(fmt::format("error sending request for url ({})", url));
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

Result<BuiltRequest> build_request(HttpRequest req, const HttpOptions& options) {
  BuiltRequest r;
  r.url = std::move(req.url);
  r.method = std::move(req.method);
  r.body = std::move(req.body);
  r.max_body = req.max_body;
  if (!r.max_body && options.max_body_size > 0) r.max_body = options.max_body_size;

  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(r.headers.get(), line.c_str());
    if (!next) return false;
    (void)r.headers.release();
    r.headers.reset(next);
    return true;
  };
  bool has_type = false, has_expect = false;
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || !header_text_ok(name) || !header_text_ok(value) ||
        name.find(':') != std::string::npos)
      return send_error(r.url, Error("a header name or value holds a line break or NUL"));
    has_type = has_type || iequals(name, "Content-Type");
    has_expect = has_expect || iequals(name, "Expect");
    // "Name;" is curl's way of sending a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value))
      return send_error(r.url, Error("out of memory"));
  }
  const bool sends_body = r.method != "GET" && r.method != "HEAD";
  // curl would otherwise hold bodies back for a "100 Continue" few servers send, and label
  // bodies as form data; the caller says what the body is.
  std::vector<const char*> suppress;
  if (!has_expect) suppress.push_back("Expect:");
  if (sends_body && !has_type) suppress.push_back("Content-Type:");
  for (const char* s : suppress)
    if (!append(s)) return send_error(r.url, Error("out of memory"));
  return r;
}

CURLcode apply_request(CURL* e, BuiltRequest& req, const TransferSettings& settings,
                       std::uint64_t id, curl_write_callback on_header, curl_write_callback on_body,
                       void* reader) {
  const HttpOptions& options = *settings.options;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption o, auto v) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, o, v);
  };
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
  set(CURLOPT_NOSIGNAL, 1L);
  // A transfer that ends while its name is being looked up leaves the lookup's thread to finish on
  // its own; otherwise libcurl waits for it (as long as the system's resolver takes) on the loop
  // thread that ended the transfer. Set per request: curl_easy_reset clears it.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: the site's API and the patch server never send one that we
  // mean to obey, and a reply is easier to reason about than where it might have led.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.connect_timeout.count() > 0)
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.total_timeout.count() > 0)
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  if (!settings.ca_file.empty()) set(CURLOPT_CAINFO, settings.ca_file.c_str());
  if (!settings.ca_dir.empty()) set(CURLOPT_CAPATH, settings.ca_dir.c_str());
  // A Content-Length above the limit ends the transfer before the body comes; the reply reader
  // catches a body that comes without one.
  if (req.max_body)
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(
                                       *req.max_body, std::numeric_limits<curl_off_t>::max())));
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, reader);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, reader);
  if (req.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    set(CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  set(CURLOPT_HTTPHEADER, req.headers.get());
  return rc;
}

}  // namespace mg::net::detail
