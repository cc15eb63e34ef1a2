#include <boost/asio/experimental/concurrent_channel.hpp>
#include <list>
#include <mg/bridge/bridge.hpp>
#include <mg/bridge/receive_loop.hpp>

namespace mg::bridge {

namespace {

// The executor beneath a strand: sockets and sessions belong to the runtime, not to the strand
// of the task that happens to create them.
asio::any_io_executor runtime_executor(const asio::any_io_executor& executor) {
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return strand->get_inner_executor();
  return executor;
}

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
      : strand_(asio::make_strand(runtime)),
        state_(std::make_shared<State>(std::move(runtime), std::max<std::size_t>(capacity, 1))) {}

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

  // The outcome of the next loop to end; nothing when this wait was cancelled.
  Task<std::optional<Status>> next_end() {
    auto [ec, outcome] = co_await state_->ended.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    --running_;
    co_return std::move(outcome);
  }

  // Stops every loop still running and waits until each has let go of its socket.
  Task<void> stop() {
    asio::post(strand_, [state = state_] {
      for (auto& signal : state->signals)
        signal.emit(asio::cancellation_type::all);
    });
    while (running_ > 0)
      if (!co_await next_end()) co_return;
  }

 private:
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
  auto runtime = runtime_executor(co_await asio::this_coro::executor);
  ReceiveLoops loops(runtime, config.udp_ports.size());
  std::vector<std::uint16_t> bound;
  for (std::uint16_t port : config.udp_ports) {
    auto socket = bind_port(runtime, port);
    if (!socket.ok()) {
      co_await loops.stop();
      co_return std::move(socket).error();
    }
    bound.push_back(port);
    loops.start(receive_loop(std::move(socket).value(), port, config, callback));
  }
  (*callback)(Ready{std::move(bound)});
  if (loops.empty()) co_return Status{};

  auto first = co_await loops.next_end();
  if (!first) {
    // Aborted: stop the loops and wait for their sockets to be released before going.
    co_await asio::this_coro::reset_cancellation_state();
    co_await loops.stop();
    co_return Error("bridge aborted");
  }
  co_await loops.stop();
  co_return std::move(*first);
}

Task<void> bridge_listener(BridgeConfig config, std::shared_ptr<StatusCallback> callback,
                           std::shared_ptr<ReadySignal> ready) {
  Status outcome = co_await run_bridge(std::move(config), std::move(callback));
  if (!outcome.ok()) ready->complete(Error(outcome.error().full()));
}

}  // namespace mg::bridge
