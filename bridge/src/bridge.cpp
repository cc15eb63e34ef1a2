#include "mg/bridge/bridge.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <list>

#include "receive_loop.hpp"

namespace mg::bridge {

namespace {

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The run's task set: its receive loops run on one strand, each with its own cancellation signal
// (signals are emitted on that strand), and report their ends through one channel. The counting
// is done by the run's own task alone.
class ReceiveLoops {
 public:
  ReceiveLoops(asio::any_io_executor runtime, std::size_t capacity)
      : strand_(
            asio::make_strand(asio::prefer(runtime, asio::execution::relationship.continuation))),
        state_(std::make_shared<State>(std::move(runtime), std::max<std::size_t>(capacity, 1))) {}
  ReceiveLoops(const ReceiveLoops&) = delete;
  ReceiveLoops& operator=(const ReceiveLoops&) = delete;

  // A run that unwinds without stopping its loops (aborted before its first wait) still stops
  // them; nobody waits for them then.
  ~ReceiveLoops() {
    if (running_ > 0) emit_stop();
  }

  void start(Task<Status> loop) {
    auto& signal = state_->signals.emplace_back();
    ++running_;
    asio::co_spawn(strand_, std::move(loop),
                   asio::bind_cancellation_slot(
                       signal.slot(), [state = state_](std::exception_ptr failure, Status outcome) {
                         if (failure)
                           outcome = Error(describe(failure)).context("receive loop failed");
                         (void)state->ended.try_send(boost::system::error_code{},
                                                     std::move(outcome));
                       }));
  }

  bool empty() const { return running_ == 0; }

  // The outcome of the next loop to end. The wait itself cannot be cancelled: a cancelled
  // receive leaves this Asio version's channel refusing later sends, which would lose the ends
  // still to come. A run is stopped by stopping its loops instead (abort()).
  Task<Status> next_end() {
    auto [ec, outcome] = co_await state_->ended.async_receive(asio::bind_cancellation_slot(
        asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    --running_;
    if (ec) co_return Error(ec.message());
    co_return std::move(outcome);
  }

  // Asks every loop still running to stop; returns at once.
  void abort() { emit_stop(); }

  // Stops every loop still running and waits until each has let go of its socket.
  Task<void> stop() {
    emit_stop();
    while (running_ > 0) {
      Status ignored = co_await next_end();
      (void)ignored;
    }
  }

 private:
  void emit_stop() {
    asio::post(strand_, [state = state_] {
      for (auto& signal : state->signals)
        signal.emit(asio::cancellation_type::all);
    });
  }

  struct State {
    State(asio::any_io_executor executor, std::size_t capacity)
        : ended(std::move(executor), capacity) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, Status)> ended;
    // Outlive the loops: a loop's pending operation keeps a hold on its signal's slot.
    std::list<asio::cancellation_signal> signals;
  };
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<State> state_;
  std::size_t running_ = 0;
};

}  // namespace

Result<std::shared_ptr<PortSocket>> bind_port(asio::any_io_executor executor, std::uint16_t port) {
  auto socket = std::make_shared<PortSocket>(std::move(executor));
  boost::system::error_code ec;
  socket->open(asio::ip::udp::v4(), ec);
  if (!ec) socket->bind({asio::ip::address_v4::loopback(), port}, ec);
  // Set once here, before the socket is shared: the loop and the sessions then never write the
  // socket's state while using it from different threads.
  if (!ec) socket->non_blocking(true, ec);
  if (ec)
    return Error(ec.message())
        .context(fmt::format("port {} is taken on this PC (is a realm running here?)", port));
  return socket;
}

Task<Status> run_bridge(BridgeConfig config, std::shared_ptr<StatusCallback> callback) {
  // Cancellation is handled below, by stopping the loops; the waits must still run after it.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto runtime = runtime_executor(co_await asio::this_coro::executor);
  ReceiveLoops loops(runtime, config.udp_ports.size());
  // The sessions of every port count against one budget.
  auto load =
      std::make_shared<BridgeLoad>(config.limits.max_sessions, config.limits.max_queued_bytes);
  std::vector<std::uint16_t> bound;
  for (std::uint16_t port : config.udp_ports) {
    auto socket = bind_port(runtime, port);
    if (!socket.ok()) {
      co_await loops.stop();
      co_return std::move(socket).error();
    }
    bound.push_back(port);
    loops.start(receive_loop(std::move(socket).value(), port, config, callback, {}, load));
  }
  (*callback)(Ready{std::move(bound)});
  if (loops.empty()) co_return Status{};

  // Relaying until the first loop ends. An abort of this task stops the loops, and their ends
  // come in as usual.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.slot().is_connected())
    cancellation.slot().assign([&loops](asio::cancellation_type) { loops.abort(); });
  Status first = co_await loops.next_end();
  co_await loops.stop();
  if (cancellation.slot().is_connected()) cancellation.slot().clear();
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return Error("bridge aborted");
  co_return first;
}

Task<void> bridge_listener(BridgeConfig config, std::shared_ptr<StatusCallback> callback,
                           std::shared_ptr<ReadySignal> ready) {
  Status outcome = co_await run_bridge(std::move(config), std::move(callback));
  // Aborted: nobody is waiting for a word any more.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
  if (!outcome.ok()) ready->complete(Error(outcome.error().full()));
}

}  // namespace mg::bridge
