#include "mg/net/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace mg::net {

namespace {

using boost::system::error_code;

// What the strand hands back to the awaiting coroutine.
struct Outcome {
  HttpResponse response;
  std::optional<Error> error;
  bool head_received = false;
  bool body_too_long = false;
};
using Completion = asio::any_completion_handler<void(error_code, Outcome)>;

// The largest body buffer reserved up front from a Content-Length; a larger body still arrives
// whole, it just grows as it comes, so a lying server cannot make us allocate at will.
constexpr curl_off_t kMaxReserve = 64 << 20;

// Idle connections a client keeps for reuse; above the most requests any user keeps in flight.
constexpr long kMaxIdleConnections = 16;

Status init_curl() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return Error::format("cannot initialise libcurl: {}", curl_easy_strerror(rc));
  return {};
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A header line is built from the caller's text; a CR, LF or NUL in it would end the line early
// and let the rest be read as headers of its own (a token from a server reply, say).
bool header_text_ok(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

// All members are touched on the strand only, except where a comment says otherwise.
struct HttpClient::Core {
  struct Transfer {
    std::uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    std::string body;  // the request body; curl reads it in place
    HttpResponse response;
    std::optional<std::uint64_t> max_body;  // none: no limit
    bool head_received = false;             // the final reply's head has ended
    bool body_too_long = false;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::optional<Completion> handler;
    // Keeps the awaiting side's executor from running out of work while the reply is pending.
    asio::any_io_executor work;

    ~Transfer() {
      if (easy) curl_easy_cleanup(easy);
      curl_slist_free_all(headers);
    }
  };

  // One socket curl asked us to watch. The descriptor holds a duplicate of curl's socket, opened
  // and closed by us: curl may close its socket before it tells us to stop watching it (libcurl
  // 7.88 does so when a running transfer is removed), and the system may meanwhile give that
  // number to any new file or socket, which the poller must never touch. Ours stays valid until
  // we close it.
  struct Watch {
    Watch(asio::strand<asio::any_io_executor> ex, curl_socket_t s) : fd(s), sd(ex) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor sd;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool removed = false;
  };

  Core(asio::any_io_executor ex, HttpOptions o)
      : strand(asio::make_strand(ex)),
        options(std::move(o)),
        ca_file(env("SSL_CERT_FILE")),
        ca_dir(env("SSL_CERT_DIR")),
        timer(std::in_place, strand) {}

  ~Core() {
    close_watches();
    if (timer) timer->cancel();
    for (auto& [id, t] : transfers)
      curl_multi_remove_handle(multi, t->easy);
    transfers.clear();
    if (multi) curl_multi_cleanup(multi);
  }

  // Stops listening to every socket.
  void close_watches() {
    closing = true;
    for (auto& [fd, w] : watches)
      drop(*w);
    watches.clear();
  }

  static void drop(Watch& w) {
    w.removed = true;
    error_code ignored;
    w.sd.close(ignored);
  }

  // The event loop is going away (its context is being destroyed) while requests may be pending:
  // drop our hold on its objects and the pending handlers, which would otherwise keep each other
  // and this client alive for ever. Runs with the loop's threads already gone.
  void orphan() {
    close_watches();
    timer.reset();
    std::vector<Completion> dropped;
    for (auto& [id, t] : transfers) {
      if (t->handler) dropped.push_back(std::move(*t->handler));
      t->handler.reset();
      t->work = {};
    }
  }

  // Any thread: builds the easy handle for a request.
  Result<std::unique_ptr<Transfer>> prepare(HttpRequest req) {
    auto t = std::make_unique<Transfer>();
    t->id = next_id.fetch_add(1, std::memory_order_relaxed);
    t->url = std::move(req.url);
    t->body = std::move(req.body);
    t->max_body = req.max_body;
    if (!t->max_body && options.max_body_size > 0) t->max_body = options.max_body_size;
    auto fail = [&](std::string why) {
      return Error(std::move(why))
          .context(fmt::format("error sending request for url ({})", t->url));
    };
    t->easy = curl_easy_init();
    if (!t->easy) return fail("cannot create a curl transfer");
    CURL* e = t->easy;

    bool has_type = false, has_expect = false;
    for (const auto& [name, value] : req.headers) {
      if (name.empty() || !header_text_ok(name) || !header_text_ok(value) ||
          name.find(':') != std::string::npos)
        return fail("a header name or value holds a line break or NUL");
      has_type = has_type || iequals(name, "Content-Type");
      has_expect = has_expect || iequals(name, "Expect");
      // "Name;" is curl's way of sending a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl_slist_append(t->headers, line.c_str());
      if (!next) return fail("out of memory");
      t->headers = next;
    }
    const bool sends_body = req.method != "GET" && req.method != "HEAD";
    // curl would otherwise hold bodies back for a "100 Continue" few servers send, and label
    // bodies as form data; the caller says what the body is.
    std::vector<const char*> suppress;
    if (!has_expect) suppress.push_back("Expect:");
    if (sends_body && !has_type) suppress.push_back("Content-Type:");
    for (const char* s : suppress) {
      curl_slist* next = curl_slist_append(t->headers, s);
      if (!next) return fail("out of memory");
      t->headers = next;
    }

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption o, auto v) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, o, v);
    };
    set(CURLOPT_URL, t->url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(t.get()));
    set(CURLOPT_ERRORBUFFER, t->errbuf);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed: the site's API and the patch server never send one that we
    // mean to obey, and a reply is easier to reason about than where it might have led.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
    if (options.connect_timeout.count() > 0)
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (options.total_timeout.count() > 0)
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    if (!ca_file.empty()) set(CURLOPT_CAINFO, ca_file.c_str());
    if (!ca_dir.empty()) set(CURLOPT_CAPATH, ca_dir.c_str());
    // A Content-Length above the limit ends the transfer before the body comes; on_body catches a
    // body that comes without one.
    if (t->max_body)
      set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(
                                         *t->max_body, std::numeric_limits<curl_off_t>::max())));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
    if (req.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      set(CURLOPT_POSTFIELDS, t->body.data());
      if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    set(CURLOPT_HTTPHEADER, t->headers);
    if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
    return t;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    if (t->max_body && t->response.body.size() + size * n > *t->max_body) {
      t->body_too_long = true;
      return 0;
    }
    try {
      t->response.body.append(data, size * n);
    } catch (...) {
      return 0;  // curl fails the transfer with a write error
    }
    return size * n;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::string_view line(data, size * n);
    auto& headers = t->response.headers;
    try {
      if (line.starts_with("HTTP/")) {
        // A new reply head (after a 1xx or a proxy's CONNECT reply): only the last one counts.
        headers.clear();
      } else if (trim(line).empty()) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        // A 1xx head is followed by the real one.
        if (status >= 200) t->head_received = true;
        curl_off_t length = -1;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0) {
          if (t->max_body && static_cast<std::uint64_t>(length) > *t->max_body) {
            t->body_too_long = true;
            return 0;
          }
          t->response.body.reserve(static_cast<size_t>(std::min(length, kMaxReserve)));
        }
      } else if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
        headers.back().second += ' ';
        headers.back().second += trim(line);
      } else if (auto colon = line.find(':'); colon != line.npos) {
        headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
      }
    } catch (...) {
      return 0;
    }
    return size * n;
  }

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* p, void*) {
    static_cast<Core*>(p)->watch(easy, fd, what);
    return 0;
  }

  static int on_timer(CURLM*, long ms, void* p) {
    static_cast<Core*>(p)->schedule(ms);
    return 0;
  }

  void watch(CURL* easy, curl_socket_t fd, int what) {
    if (closing) return;
    if (what == CURL_POLL_REMOVE) {
      if (auto it = watches.find(fd); it != watches.end()) {
        drop(*it->second);
        watches.erase(it);
      }
      return;
    }
    auto& w = watches[fd];
    if (!w) {
      w = std::make_shared<Watch>(strand, fd);
      error_code ec;
      int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (own < 0) {
        ec = error_code(errno, boost::system::system_category());
      } else {
        w->sd.assign(own, ec);
        if (ec) ::close(own);
      }
      if (ec) {
        watches.erase(fd);
        // We cannot tell curl from inside its callback; fail the transfer from the strand.
        Transfer* t = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
        if (t)
          asio::post(strand, [weak = owner, id = t->id, msg = ec.message()] {
            if (auto s = weak.lock()) s->core_->fail(id, "cannot watch the socket: " + msg);
          });
        return;
      }
    }
    w->what = what;
    arm(w);
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if ((w->what & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                       asio::bind_executor(strand, [weak = owner, w](error_code ec) {
                         if (auto s = weak.lock()) s->core_->ready(w, CURL_CSELECT_IN, ec);
                       }));
    }
    if ((w->what & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                       asio::bind_executor(strand, [weak = owner, w](error_code ec) {
                         if (auto s = weak.lock()) s->core_->ready(w, CURL_CSELECT_OUT, ec);
                       }));
    }
  }

  void ready(const std::shared_ptr<Watch>& w, int direction, error_code ec) {
    const bool in = direction == CURL_CSELECT_IN;
    (in ? w->reading : w->writing) = false;
    if (w->removed || closing || ec == asio::error::operation_aborted) return;
    // A wait for a direction curl has since lost interest in is simply not renewed.
    if (w->what & (in ? CURL_POLL_IN : CURL_POLL_OUT))
      act(w->fd, direction | (ec ? CURL_CSELECT_ERR : 0));
    if (!w->removed) arm(w);
  }

  void schedule(long ms) {
    if (closing || !timer) return;
    if (ms < 0) {
      timer->cancel();
      return;
    }
    // Also for 0: curl must not be re-entered from its own callback.
    timer->expires_after(std::chrono::milliseconds(ms));
    timer->async_wait(asio::bind_executor(strand, [weak = owner](error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->core_->act(CURL_SOCKET_TIMEOUT, 0);
    }));
  }

  void act(curl_socket_t fd, int flags) {
    if (closing) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, flags, &running);
    collect();
  }

  // Hands every finished transfer to its awaiting side.
  void collect() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode code = m->data.result;
      Transfer* raw = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
      auto t = take(raw->id);
      if (!t) continue;
      // curl ends a transfer whose announced length is above CURLOPT_MAXFILESIZE by itself.
      if (code == CURLE_FILESIZE_EXCEEDED && t->max_body) t->body_too_long = true;
      Outcome out;
      out.head_received = t->head_received;
      out.body_too_long = t->body_too_long;
      if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        out.response = std::move(t->response);
        out.response.status = status;
      } else if (t->body_too_long) {
        out.error = Error::format("the reply is larger than {} bytes", *t->max_body)
                        .context(fmt::format("error sending request for url ({})", t->url));
      } else {
        std::string why = t->errbuf[0] ? std::string(t->errbuf) : curl_easy_strerror(code);
        out.error = Error(std::move(why))
                        .context(fmt::format("error sending request for url ({})", t->url));
      }
      deliver(*t, {}, std::move(out));
    }
  }

  // Removes a transfer from the multi handle and from our table; null when it is gone already.
  std::unique_ptr<Transfer> take(std::uint64_t id) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return nullptr;
    auto t = std::move(it->second);
    transfers.erase(it);
    curl_multi_remove_handle(multi, t->easy);
    return t;
  }

  void deliver(Transfer& t, error_code ec, Outcome out) {
    if (!t.handler) return;
    auto h = std::move(*t.handler);
    t.handler.reset();
    // Posted, never run here: the awaiting task resumes on its own executor, and may drop the
    // last reference to this client, which must not happen in the middle of a curl call.
    asio::post(t.work, [h = std::move(h), ec, out = std::move(out)]() mutable {
      std::move(h)(ec, std::move(out));
    });
  }

  void add(std::unique_ptr<Transfer> t) {
    // In the table before curl sees it: adding may already call back into us.
    CURL* easy = t->easy;
    const std::uint64_t id = t->id;
    transfers.emplace(id, std::move(t));
    if (CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK) {
      auto mine = std::move(transfers[id]);
      transfers.erase(id);
      Outcome out;
      out.error = Error(curl_multi_strerror(rc))
                      .context(fmt::format("error sending request for url ({})", mine->url));
      deliver(*mine, {}, std::move(out));
    }
  }

  void abort(std::uint64_t id) {
    if (auto t = take(id)) deliver(*t, asio::error::operation_aborted, {});
  }

  void fail(std::uint64_t id, std::string why) {
    if (auto t = take(id)) {
      Outcome out;
      out.error =
          Error(std::move(why)).context(fmt::format("error sending request for url ({})", t->url));
      deliver(*t, {}, std::move(out));
    }
  }

  // On the awaiting side, inside the coroutine's suspension: queues the transfer on the strand and
  // ties it to the awaiter's cancellation.
  template <typename Handler>
  void start(const std::shared_ptr<HttpClient>& self, Handler handler,
             std::unique_ptr<Transfer> t) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    t->work = asio::prefer(asio::get_associated_executor(handler, strand),
                           asio::execution::outstanding_work.tracked);
    t->handler.emplace(std::move(handler));
    const std::uint64_t id = t->id;
    asio::post(strand, [self, t = std::move(t)]() mutable { self->core_->add(std::move(t)); });
    if (slot.is_connected()) {
      slot.assign([weak = owner, ex = strand, id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        asio::post(ex, [weak, id] {
          if (auto s = weak.lock()) s->core_->abort(id);
        });
      });
    }
  }

  asio::strand<asio::any_io_executor> strand;
  const HttpOptions options;
  const std::string ca_file;
  const std::string ca_dir;
  std::weak_ptr<HttpClient> owner;  // set once before the client is shared
  CURLM* multi = nullptr;
  std::optional<asio::steady_timer> timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::atomic<std::uint64_t> next_id{1};  // any thread
  bool closing = false;
};

// One per execution context that has clients: at the context's shutdown it orphans them (see
// Core::orphan), before the context's queues and timers are torn down.
struct HttpClient::Registry : asio::execution_context::service {
  static asio::execution_context::id id;

  explicit Registry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(std::weak_ptr<HttpClient> c) {
    std::lock_guard lock(m);
    std::erase_if(clients, [](const auto& w) { return w.expired(); });
    clients.push_back(std::move(c));
  }

  void shutdown() override {
    std::vector<std::weak_ptr<HttpClient>> all;
    {
      std::lock_guard lock(m);
      all.swap(clients);
    }
    for (auto& w : all)
      if (auto s = w.lock()) s->core_->orphan();
  }

  std::mutex m;
  std::vector<std::weak_ptr<HttpClient>> clients;
};

asio::execution_context::id HttpClient::Registry::id;

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(asio::any_io_executor executor,
                                                       HttpOptions options) {
  TRY(init_curl());
  std::shared_ptr<HttpClient> client(new HttpClient());
  client->core_ = std::make_unique<Core>(executor, std::move(options));
  Core& c = *client->core_;
  c.owner = client;
  c.multi = curl_multi_init();
  if (!c.multi) return Error("cannot create an HTTP client: curl_multi_init failed");
  curl_multi_setopt(c.multi, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
  curl_multi_setopt(c.multi, CURLMOPT_SOCKETDATA, static_cast<void*>(&c));
  curl_multi_setopt(c.multi, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
  curl_multi_setopt(c.multi, CURLMOPT_TIMERDATA, static_cast<void*>(&c));
  // curl's default cache size follows the number of transfers in flight at the moment, so a burst
  // followed by a lull would close connections that the next burst opens again.
  curl_multi_setopt(c.multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  asio::use_service<Registry>(asio::query(executor, asio::execution::context)).add(client);
  return client;
}

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  // Not a coroutine itself: the strong reference is taken now, not when the task first runs.
  return reply_of(perform(shared_from_this(), std::move(request)));
}

Task<HttpExchange> HttpClient::exchange(HttpRequest request) {
  return perform(shared_from_this(), std::move(request));
}

Task<Result<HttpResponse>> HttpClient::reply_of(Task<HttpExchange> exchange) {
  HttpExchange out = co_await std::move(exchange);
  co_return std::move(out.reply);
}

Task<HttpExchange> HttpClient::perform(std::shared_ptr<HttpClient> self, HttpRequest request) {
  auto transfer = self->core_->prepare(std::move(request));
  if (!transfer) co_return HttpExchange{std::move(transfer).error()};
  Outcome out =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code, Outcome)>(
          [](auto handler, std::shared_ptr<HttpClient> self, std::unique_ptr<Core::Transfer> t) {
            self->core_->start(self, std::move(handler), std::move(t));
          },
          asio::use_awaitable, self, std::move(transfer).value());
  if (out.error)
    co_return HttpExchange{std::move(*out.error), out.head_received, out.body_too_long};
  co_return HttpExchange{std::move(out.response), true, false};
}

}  // namespace mg::net
