#include "mg/net/http_client.hpp"

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "poller.hpp"
#include "reply_reader.hpp"
#include "request.hpp"

namespace mg::net {

namespace {

using boost::system::error_code;
using Completion = asio::any_completion_handler<void(error_code, HttpExchange)>;

// Idle connections a client keeps for reuse; above the most requests any user keeps in flight.
constexpr long kMaxIdleConnections = 16;
// Easy handles kept for the next requests (each holds curl's receive buffer); as many as the
// connections worth keeping.
constexpr std::size_t kMaxIdleHandles = kMaxIdleConnections;

Status init_curl() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return Error::format("cannot initialise libcurl: {}", curl_easy_strerror(rc));
  return {};
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (detail::iequals(k, name)) return &v;
  return nullptr;
}

// All members are touched on the strand only, except where a comment says otherwise.
struct HttpClient::Core final : detail::Poller::Events {
  struct Transfer {
    explicit Transfer(detail::BuiltRequest r) : request(std::move(r)), reader(request.max_body) {}
    std::uint64_t id = 0;
    CURL* easy = nullptr;  // while curl has it
    detail::BuiltRequest request;
    detail::ReplyReader reader;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::optional<Completion> handler;
    // Keeps the awaiting side's executor from running out of work while the reply is pending.
    asio::any_io_executor work;
  };

  // A reply ready for its awaiting side.
  struct Delivery {
    Completion handler;
    asio::any_io_executor work;
    error_code ec;
    HttpExchange exchange;
  };

  Core(asio::any_io_executor ex, HttpOptions o, std::weak_ptr<const void> owner)
      : strand(asio::make_strand(ex)),
        options(std::move(o)),
        settings{&options, env("SSL_CERT_FILE"), env("SSL_CERT_DIR")},
        poller(strand, owner, *this),
        owner(std::move(owner)) {}

  ~Core() {
    poller.close();
    for (auto& [id, t] : transfers)
      poller.remove(t->easy);
    for (auto& [id, t] : transfers)
      curl_easy_cleanup(t->easy);
    transfers.clear();
    for (CURL* e : idle)
      curl_easy_cleanup(e);
  }

  // The event loop is going away (its context is being destroyed) while requests may be pending:
  // drop our hold on its objects and the pending handlers, which would otherwise keep each other
  // and this client alive for ever. Runs with the loop's threads already gone.
  void orphan() {
    poller.orphan();
    std::vector<Completion> dropped;
    for (auto& [id, t] : transfers) {
      if (t->handler) dropped.push_back(std::move(*t->handler));
      t->handler.reset();
      t->work = {};
    }
    for (auto& d : ready)
      dropped.push_back(std::move(d.handler));
    ready.clear();
  }

  static size_t on_body(char* data, size_t size, size_t n, void* p) {
    return static_cast<detail::ReplyReader*>(p)->body({data, size * n}) ? size * n : 0;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* p) {
    return static_cast<detail::ReplyReader*>(p)->header({data, size * n}) ? size * n : 0;
  }

  // An easy handle with curl's defaults; a reset one keeps its connections (they live in the multi
  // handle's pool) and its buffers.
  CURL* take_handle() {
    if (idle.empty()) return curl_easy_init();
    CURL* e = idle.back();
    idle.pop_back();
    return e;
  }

  void give_back(CURL* e) {
    if (idle.size() < kMaxIdleHandles) {
      curl_easy_reset(e);
      idle.push_back(e);
    } else {
      curl_easy_cleanup(e);
    }
  }

  // Removes a transfer from curl and from our table; null when it is gone already.
  std::unique_ptr<Transfer> take(std::uint64_t id) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return nullptr;
    auto t = std::move(it->second);
    transfers.erase(it);
    poller.remove(t->easy);
    give_back(std::exchange(t->easy, nullptr));
    return t;
  }

  void end(Transfer& t, error_code ec, HttpExchange exchange) {
    if (!t.handler) return;
    ready.push_back({std::move(*t.handler), std::move(t.work), ec, std::move(exchange)});
    t.handler.reset();
  }

  void end_failed(Transfer& t, std::string why) {
    std::string url = t.request.url;
    end(t, {}, std::move(t.reader).finish(url, std::move(why)));
  }

  void finished(std::uint64_t id, CURL*, CURLcode code) override {
    auto t = take(id);
    if (!t) return;
    // curl ends a transfer whose announced length is above CURLOPT_MAXFILESIZE by itself.
    if (code == CURLE_FILESIZE_EXCEEDED) t->reader.length_refused();
    std::optional<std::string> failure;
    if (code != CURLE_OK)
      failure = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
    std::string url = t->request.url;
    end(*t, {}, std::move(t->reader).finish(url, std::move(failure)));
  }

  void unwatchable(std::uint64_t id, std::string why) override {
    if (auto t = take(id)) end_failed(*t, std::move(why));
    settled();
  }

  // Hands the finished replies to their awaiting sides. Runs at the end of a strand turn, outside
  // every curl call, while the turn's handler holds the client: an awaiting task that runs on
  // this thread's strand (or may run on any thread) resumes right here instead of waking another
  // thread, and may drop its own reference to the client meanwhile.
  void settled() override {
    while (!ready.empty()) {
      std::vector<Delivery> now;
      now.swap(ready);
      for (auto& d : now)
        asio::dispatch(
            d.work, [h = std::move(d.handler), ec = d.ec, out = std::move(d.exchange)]() mutable {
              std::move(h)(ec, std::move(out));
            });
    }
  }

  void add(std::unique_ptr<Transfer> t) {
    CURL* easy = take_handle();
    Transfer& mine = *t;
    if (!easy) {
      end_failed(mine, "cannot create a curl transfer");
      return;
    }
    CURLcode rc = detail::apply_request(easy, mine.request, settings, mine.id, &on_header, &on_body,
                                        &mine.reader);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, mine.errbuf);
    if (rc != CURLE_OK) {
      give_back(easy);
      end_failed(mine, curl_easy_strerror(rc));
      return;
    }
    // In the table before curl sees it: adding may already call back into us.
    mine.easy = easy;
    transfers.emplace(mine.id, std::move(t));
    if (CURLMcode mrc = poller.add(easy); mrc != CURLM_OK) {
      auto failed = std::move(transfers[mine.id]);
      transfers.erase(failed->id);
      give_back(std::exchange(failed->easy, nullptr));
      end_failed(*failed, curl_multi_strerror(mrc));
    }
  }

  void abort(std::uint64_t id) {
    if (auto t = take(id)) end(*t, asio::error::operation_aborted, HttpExchange{Error("aborted")});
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
    t->id = next_id.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t id = t->id;
    // Posted even from the strand itself: the awaiting side must not complete inside its own
    // initiation.
    asio::post(strand, [self, t = std::move(t)]() mutable {
      self->core_->add(std::move(t));
      self->core_->settled();
    });
    if (slot.is_connected()) {
      slot.assign([weak = owner, ex = strand, id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        asio::post(ex, [weak, id] {
          if (auto s = weak.lock()) {
            auto& core = *std::static_pointer_cast<const HttpClient>(s)->core_;
            core.abort(id);
            core.settled();
          }
        });
      });
    }
  }

  asio::strand<asio::any_io_executor> strand;
  const HttpOptions options;
  const detail::TransferSettings settings;
  detail::Poller poller;
  std::weak_ptr<const void> owner;  // the client
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::vector<CURL*> idle;                // reset easy handles
  std::vector<Delivery> ready;            // ended, not yet handed over
  std::atomic<std::uint64_t> next_id{1};  // any thread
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
  client->core_ = std::make_unique<Core>(executor, std::move(options),
                                         std::static_pointer_cast<const void>(client));
  if (Status opened = client->core_->poller.open(kMaxIdleConnections); !opened)
    return std::move(opened).error().context("cannot create an HTTP client");
  asio::use_service<Registry>(asio::query(executor, asio::execution::context)).add(client);
  return client;
}

asio::any_io_executor HttpClient::executor() const {
  return core_->strand;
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
  auto built = detail::build_request(std::move(request), self->core_->options);
  if (!built) co_return HttpExchange{std::move(built).error()};
  auto transfer = std::make_unique<Core::Transfer>(std::move(built).value());
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(error_code, HttpExchange)>(
      [](auto handler, std::shared_ptr<HttpClient> self, std::unique_ptr<Core::Transfer> t) {
        self->core_->start(self, std::move(handler), std::move(t));
      },
      asio::use_awaitable, self, std::move(transfer));
}

}  // namespace mg::net
