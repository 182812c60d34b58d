#include "server_main.hpp"

#include "quorvel/common/log.hpp"
#include "quorvel/common/thread_name.hpp"
#include "quorvel/proto/clock.hpp"
#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/packet.hpp"
#include "quorvel/server/server.hpp"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace quorvel::server {

struct Runtime::Contexts {
  asio::io_context main{1};
  asio::io_context workers;
};

Runtime::Runtime()
    : contexts_(std::make_unique<Contexts>()) {}
Runtime::~Runtime() = default;

namespace {

using asio::ip::udp;
using log::Target;
using Clock = std::chrono::steady_clock;

constexpr auto kStatusPeriod = std::chrono::seconds(10);

Endpoint from_asio(const udp::endpoint& ep) {
  const auto address = ep.address();
  if (address.is_v4()) {
    return Endpoint::v4(address.to_v4().to_bytes(), ep.port());
  }
  const auto v6 = address.to_v6();
  return Endpoint::v6(v6.to_bytes(), ep.port(), static_cast<uint32_t>(v6.scope_id()));
}

udp::endpoint to_asio(const Endpoint& e) {
  if (e.family == Endpoint::Family::V4) {
    asio::ip::address_v4::bytes_type bytes{};
    std::copy_n(e.address.begin(), bytes.size(), bytes.begin());
    return {asio::ip::address_v4(bytes), e.port};
  }
  asio::ip::address_v6::bytes_type bytes{};
  std::copy_n(e.address.begin(), bytes.size(), bytes.begin());
  return {asio::ip::address_v6(bytes, e.scope_id), e.port};
}

std::string error_text(const std::error_code& ec) {
  if (ec.category() == asio::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

// A Server call that breaks an invariant ends the process: going on without
// the tick or the receive loop would leave every player hanging.
[[noreturn]] void die(const char* what) {
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

// The one Server and the one mutex around it. The mutex is held for a single
// synchronous call and never while waiting or sending.
struct Guarded {
  explicit Guarded(Server s)
      : server(std::move(s)) {}
  std::mutex mutex;
  Server server;
};

// Runs f(server, now) under the lock; the clock is read after taking the lock
// so the readings the server sees never go backwards.
template <class F>
Outgoing call_server(Guarded& guarded, F&& f) {
  std::lock_guard lock(guarded.mutex);
  try {
    return f(guarded.server, proto::now_us());
  } catch (const std::exception& e) {
    die(e.what());
  }
}

// Never waits: the socket is non-blocking, and a datagram the system does not
// take at once is dropped.
void send_all(udp::socket& socket, Outgoing out) {
  for (const auto& [addr, packet] : out) {
    const auto bytes = packet.encode();
    std::error_code ec;
    socket.send_to(asio::buffer(bytes), to_asio(addr), 0, ec);
    if (ec && log::enabled(Target::Server, log::Trace)) {
      log::trace(
          Target::Server, fmt::format("send failed: {}", error_text(ec)), log::field("addr", addr));
    }
  }
}

// Fires at start + n x period: the first tick at once, late ticks caught up back
// to back, so the count of ticks over any stretch is its length / period.
class FixedSchedule {
 public:
  template <class F>
  FixedSchedule(asio::io_context& io, Clock::duration period, F on_tick)
      : timer_(io)
      , period_(period)
      , on_tick_(std::move(on_tick)) {}

  void start() {
    start_ = Clock::now();
    arm();
  }

 private:
  void arm() {
    timer_.expires_at(start_ + period_ * count_);
    timer_.async_wait([this](const std::error_code& ec) {
      if (ec) {
        return;
      }
      on_tick_();
      ++count_;
      arm();
    });
  }

  asio::steady_timer timer_;
  Clock::duration period_;
  std::function<void()> on_tick_;
  Clock::time_point start_;
  int64_t count_ = 0;
};

// The receive loop and the shutdown signals, on the main thread's context.
class Receiver {
 public:
  Receiver(asio::io_context& io, udp::socket& socket, Guarded& guarded)
      : io_(io)
      , socket_(socket)
      , guarded_(guarded)
      , signals_(io) {}

  // Catches SIGINT and SIGTERM from now on; one that comes before start() is
  // delivered once the loop runs.
  void watch_signals() {
    signals_.add(SIGINT, signal_error_);
    if (!signal_error_) {
      signals_.add(SIGTERM, signal_error_);
    }
  }

  void start() {
    if (signal_error_) {
      // Without a working signal wait there is no clean way to stop: treat it
      // as one at once.
      asio::post(io_, [this] { shut_down(); });
      return;
    }
    signals_.async_wait([this](const std::error_code&, int) { shut_down(); });
    receive();
  }

 private:
  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_),
                               sender_,
                               [this](const std::error_code& ec, size_t n) { on_datagram(ec, n); });
  }

  void on_datagram(const std::error_code& ec, size_t n) {
    if (stopping_) {
      return;
    }
    if (ec) {
      if (log::enabled(Target::Server, log::Debug)) {
        log::debug(Target::Server, fmt::format("recv error: {}", error_text(ec)));
      }
      receive();
      return;
    }
    const Endpoint from = from_asio(sender_);
    auto packet = proto::Packet::decode(std::span<const uint8_t>(buffer_.data(), n));
    if (!packet) {
      if (log::enabled(Target::Server, log::Debug)) {
        log::debug(Target::Server,
                   fmt::format("bad packet: {}", packet.error().text()),
                   log::field("from", from));
      }
      receive();
      return;
    }
    auto out = call_server(guarded_, [&](Server& server, uint64_t now) {
      return server.handle(from, std::move(*packet), now);
    });
    send_all(socket_, std::move(out));
    receive();
  }

  void shut_down() {
    if (stopping_) {
      return;
    }
    stopping_ = true;
    log::info(Target::Server, "shutting down");
    io_.stop();
  }

  asio::io_context& io_;
  udp::socket& socket_;
  Guarded& guarded_;
  asio::signal_set signals_;
  std::error_code signal_error_;
  std::array<uint8_t, proto::RECEIVE_BUFFER_BYTES> buffer_{};
  udp::endpoint sender_;
  bool stopping_ = false;
};

// Joins the worker threads on every way out of server_main.
struct Workers {
  asio::io_context& io;
  std::vector<std::thread> threads;
  ~Workers() {
    io.stop();
    for (auto& t : threads) {
      t.join();
    }
  }
};

} // namespace

Result<void> server_main(Runtime& runtime, const Args& args) {
  auto& contexts = runtime.contexts();

  ServerConfig config;
  config.max_clients = args.max_clients;
  config.jitter = args.jitter;
  config.jitter_max = 16;
  config.timeout_us = 5'000'000;
  config.tempo = args.tempo;
  config.quantum = args.quantum;
  config.bitrate = args.bitrate;
  config.frame = args.frame;
  auto server = Server::create(config, proto::now_us());
  if (!server) {
    return fail(server.error());
  }
  const uint64_t period_us = uint64_t{args.frame} * 1'000'000 / proto::SAMPLE_RATE;
  Guarded guarded(std::move(*server));

  // Opened and bound separately: the binding constructor would set SO_REUSEADDR,
  // and a second server on the same port must fail.
  udp::socket socket(contexts.main);
  const udp::endpoint bind_to = to_asio(args.bind);
  std::error_code ec;
  socket.open(bind_to.protocol(), ec);
  if (!ec) {
    socket.bind(bind_to, ec);
  }
  if (!ec) {
    socket.non_blocking(true, ec);
  }
  if (ec) {
    return fail(error_text(ec));
  }
  Receiver receiver(contexts.main, socket, guarded);
  receiver.watch_signals();
  const auto local = socket.local_endpoint(ec);
  if (ec) {
    return fail(error_text(ec));
  }
  if (log::enabled(Target::Server, log::Info)) {
    log::info(
        Target::Server,
        fmt::format("listening on udp://{} ({} \u00b5s frames)", from_asio(local), period_us));
  }

  FixedSchedule frame_tick(contexts.workers, std::chrono::microseconds(period_us), [&] {
    auto out = call_server(guarded, [](Server& server, uint64_t now) { return server.tick(now); });
    send_all(socket, std::move(out));
  });
  FixedSchedule status(contexts.workers, kStatusPeriod, [&] {
    std::lock_guard lock(guarded.mutex);
    if (!guarded.server.players().empty() && log::enabled(Target::Server, log::Info)) {
      try {
        // The line writes player names, remote text, with their controls escaped.
        log::info(Target::Server, guarded.server.status_line());
      } catch (const std::exception& e) {
        die(e.what());
      }
    }
  });
  frame_tick.start();
  status.start();

  Workers workers{contexts.workers, {}};
  auto keep_running = asio::make_work_guard(contexts.workers);
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  try {
    for (unsigned i = 0; i < count; ++i) {
      // Owned by `workers`, which stops and joins them when server_main returns.
      workers.threads.emplace_back([&io = contexts.workers] {
        set_current_thread_name("quorvel-worker");
        io.run();
      });
    }
  } catch (const std::system_error& e) {
    return fail(fmt::format("Failed building the Runtime: {}", e.what()));
  }

  receiver.start();
  contexts.main.run();
  return {};
}

} // namespace quorvel::server
