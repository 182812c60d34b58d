#include "server_main.hpp"

#include "quorvel/common/log.hpp"
#include "quorvel/common/realtime.hpp"
#include "quorvel/common/thread_name.hpp"
#include "quorvel/proto/clock.hpp"
#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/frame_period.hpp"
#include "quorvel/proto/packet.hpp"
#include "quorvel/server/log_limit.hpp"
#include "quorvel/server/server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <functional>
#include <malloc.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorvel::server {

struct Runtime::Contexts {
  // Signals, the status task and giving memory back after a burst; the
  // receive loop and the frame tick run on a thread of their own.
  asio::io_context io{1};
};

Runtime::Runtime()
    : contexts_(std::make_unique<Contexts>()) {}
Runtime::~Runtime() = default;

namespace {

using log::Target;
using Clock = std::chrono::steady_clock;

constexpr auto kStatusPeriod = std::chrono::seconds(10);
// How often the loop gives back buffer storage a burst took.
constexpr auto kTrimPeriod = std::chrono::seconds(1);
// Datagrams taken from the socket per system call when several are waiting.
constexpr size_t kReceiveBatch = 32;

// Datagrams in one frame period from which the socket counts as flooded: twice
// what a full session sends (a frame per player, and a ping now and then), and
// one batch more.
size_t flood_datagrams(size_t max_players) {
  return 2 * std::min<size_t>(max_players, 65535) + kReceiveBatch;
}

[[noreturn]] void die(const char* what) {
  log::flush(log::kExitFlushTimeout);
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

// The UDP socket. It stays blocking so the receive loop sleeps in one system
// call; every send passes MSG_DONTWAIT and so never waits.
class Socket {
 public:
  static Result<Socket> bind(const Endpoint& at) {
    sockaddr_storage addr;
    const socklen_t len = to_sockaddr(at, addr);
    Socket socket(::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.fd_ < 0 || ::bind(socket.fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      return fail(os_error_text(errno));
    }
    return socket;
  }
  Socket(Socket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  Result<Endpoint> local() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return fail(os_error_text(errno));
    }
    auto local = from_sockaddr(addr, len);
    if (!local) {
      return fail(os_error_text(EAFNOSUPPORT));
    }
    return *local;
  }

  // Wakes the receive loop for good: a blocked or later receive returns at once.
  void stop_receiving() const { ::shutdown(fd_, SHUT_RD); }

  int fd() const { return fd_; }

 private:
  explicit Socket(int fd)
      : fd_(fd) {}
  int fd_;
};

// The most a kept buffer held in the last two windows (the program's windows
// are a second): what it may keep once a burst is over, so that a steady
// session never frees and grows it again.
class RecentPeak {
 public:
  void note(size_t n) { current_ = std::max(current_, n); }
  // Ends a window; returns the most of this one and the one before.
  size_t roll() {
    const size_t keep = std::max(current_, previous_);
    previous_ = std::exchange(current_, 0);
    return keep;
  }

 private:
  size_t current_ = 0;
  size_t previous_ = 0;
};

// Whether storage for `held` items is well beyond the `needed` ones.
bool oversized(size_t held, size_t needed) {
  constexpr size_t kAlwaysKept = 64;
  return held > kAlwaysKept && held > 4 * needed;
}

template <class T>
void shrink_to(std::vector<T>& v, size_t n) {
  v.resize(n);
  v.shrink_to_fit();
}

// Encodes and sends an outgoing list in its order with as few system calls as
// the list allows; a broadcast's bytes go out as the list holds them, once
// encoded for all its destinations. One per sending thread: the buffers are
// kept between calls.
class Sender {
 public:
  explicit Sender(const Socket& socket)
      : fd_(socket.fd()) {}

  // Never waits: a datagram the system does not take at once is dropped.
  void send_all(const Outgoing& out) {
    const size_t n = out.size();
    peak_.note(n);
    if (n == 0) {
      return;
    }
    if (bytes_.size() < n) {
      bytes_.resize(n);
      to_.resize(n);
      iov_.resize(n);
      msgs_.resize(n);
    }
    for (size_t i = 0; i < n; ++i) {
      const Outgoing::Entry& entry = out[i];
      if (entry.broadcast == Outgoing::kOwn) {
        entry.packet.encode_into(bytes_[i]);
        iov_[i] = {bytes_[i].data(), bytes_[i].size()};
      } else {
        const auto bytes = out.broadcast_bytes(entry.broadcast);
        iov_[i] = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
      }
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_name = &to_[i];
      msgs_[i].msg_hdr.msg_namelen = to_sockaddr(entry.to, to_[i]);
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    // sendmmsg stops at the first datagram the system refuses and reports the
    // error only when that is the first of the call: the call after a short
    // count names it, and that datagram is dropped.
    size_t done = 0;
    while (done < n) {
      const int sent =
          sendmmsg(fd_, msgs_.data() + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
        continue;
      }
      const int error = errno;
      log::trace(Target::Server,
                 log::message("send failed: {}", log::lazy([&] { return os_error_text(error); })),
                 log::field("addr", out[done].to));
      ++done;
    }
  }

  // Once a second: gives back the buffers a burst took beyond what the last
  // two seconds needed; all of them once nobody is left to send to.
  void trim(bool everything) {
    const size_t keep = everything ? 0 : peak_.roll();
    if (everything || oversized(msgs_.size(), keep)) {
      shrink_to(bytes_, keep);
      shrink_to(to_, keep);
      shrink_to(iov_, keep);
      shrink_to(msgs_, keep);
    }
  }

 private:
  int fd_;
  RecentPeak peak_;
  std::vector<std::vector<uint8_t>> bytes_;
  std::vector<sockaddr_storage> to_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
};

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
auto call_server(Guarded& guarded, F&& f) {
  std::lock_guard lock(guarded.mutex);
  try {
    return f(guarded.server, proto::now_us());
  } catch (const std::exception& e) {
    die(e.what());
  }
}

// Fires at start + n x period: the first tick at once, late ticks caught up back
// to back, so the count of ticks over any stretch is its length / period.
class FixedSchedule {
 public:
  FixedSchedule(asio::io_context& io, Clock::duration period, std::function<void()> on_tick)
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

timespec to_timespec(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

void sleep_until(Clock::time_point due) {
  // steady_clock is CLOCK_MONOTONIC; an absolute wake-up does not drift.
  const timespec at = to_timespec(due.time_since_epoch());
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// The receive loop and the frame tick, on the thread that calls run().
//
// While the session has players the thread wakes once per frame period, on a
// fixed schedule (start + n x period, late ticks caught up back to back): it
// takes every datagram that came since the last tick, as many per system call
// as are waiting, hands each to the server in arrival order, and then ticks.
// Waking for each datagram instead would cost a thread wake-up per player and
// frame, several times the work of mixing and coding that frame, and would
// change nothing a listener hears: a frame is mixed at the next tick either way.
// The cost is a reply (a Pong) later by up to one period.
//
// The tick comes first. Taking stops half a period after the tick was due, so
// a sender faster than this loop can never keep the socket from emptying and
// stop the mixes (the datagrams of a batch not yet handled then wait for the
// next tick); what is left waits in the socket, and the system drops what
// does not fit there. While more datagrams come than a session sends (a
// flood), the loop rests a tenth of a period after each tick and then takes
// datagrams as they come until the next tick is due: sleeping the whole period
// would let the flood fill the socket within a fraction of it, and the system
// would drop the players' frames with the rest. It must rest: a real-time
// thread that never does is stopped by the system for tens of milliseconds
// every second, which every listener would hear.
//
// With nobody in the session the thread sleeps in the receive itself and
// answers at once; the join that fills the session starts a new schedule,
// whose first tick comes at once.
//
// A burst (hundreds of joins at once, a roster sent to hundreds of players)
// grows the reply and send buffers; once a second the loop gives back what the
// last two seconds did not need.
class Loop {
 public:
  Loop(const Socket& socket,
       Guarded& guarded,
       Clock::duration period,
       size_t max_players,
       const std::atomic<bool>& stopping,
       std::function<void()> give_back_memory)
      : socket_(socket)
      , guarded_(guarded)
      , period_(period)
      , flood_datagrams_(flood_datagrams(max_players))
      , stopping_(stopping)
      , give_back_memory_(std::move(give_back_memory))
      , sender_(socket)
      , buffers_(kReceiveBatch * proto::RECEIVE_BUFFER_BYTES, 0) {
    for (size_t i = 0; i < kReceiveBatch; ++i) {
      iov_[i] = {buffers_.data() + i * proto::RECEIVE_BUFFER_BYTES, proto::RECEIVE_BUFFER_BYTES};
    }
  }

  void run() {
    request_realtime(Target::Server);
    while (!stopped()) {
      if (!ticking_) {
        receive(MSG_WAITFORONE);
        continue;
      }
      size_t taken = 0;
      if (flooded_) {
        sleep_until(std::min(due_, Clock::now() + period_ / 10));
        taken = take_as_they_come(due_);
      } else {
        sleep_until(due_);
        taken = take_waiting(due_ + period_ / 2);
      }
      flooded_ = taken >= flood_datagrams_;
      tick();
    }
  }

 private:
  bool stopped() const { return stopping_.load(std::memory_order_acquire); }

  void tick() {
    call_server(guarded_, [this](Server& server, uint64_t now) {
      server.tick(now, tick_out_);
      players_ = server.players().size();
      ticking_ = players_ > 0;
    });
    due_ += period_;
    sender_.send_all(tick_out_);
    tick_peak_.note(tick_out_.size());
    if (bad_packets_.left_out() > 0) {
      bad_packets_.report(proto::now_us());
    }
    // And as the session empties, when the loop stops ticking.
    if (due_ >= next_trim_ || !ticking_) {
      trim();
    }
  }

  void trim() {
    next_trim_ = due_ + kTrimPeriod;
    const bool everything = players_ == 0;
    sender_.trim(everything);
    if (oversized(tick_out_.capacity(), tick_peak_.roll()) || everything) {
      tick_out_.shrink_to_fit();
    }
    if (oversized(replies_.capacity(), reply_peak_.roll()) || everything) {
      replies_.shrink_to_fit();
    }
    // Most of a session gone at once (a burst of joins timed out): the
    // allocator keeps what their state took unless told to give it back, which
    // takes it tens of milliseconds, so not on this thread.
    if (oversized(players_at_trim_, players_)) {
      give_back_memory_();
    }
    players_at_trim_ = players_;
  }

  // Takes what is waiting in the socket until it is empty or the time has come;
  // returns how many datagrams were handled.
  size_t take_waiting(Clock::time_point until) {
    size_t taken = 0;
    do {
      taken += receive(MSG_DONTWAIT, until);
    } while ((pending() || last_batch_full_) && Clock::now() < until);
    return taken;
  }

  // Takes datagrams as they come until the time has come; returns how many
  // were handled.
  size_t take_as_they_come(Clock::time_point until) {
    size_t taken = 0;
    while (!stopped()) {
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) {
        break;
      }
      if (!pending()) {
        pollfd readable{socket_.fd(), POLLIN, 0};
        const timespec wait = to_timespec(left);
        if (::ppoll(&readable, 1, &wait, nullptr) <= 0) {
          continue;
        }
      }
      taken += receive(MSG_DONTWAIT, until);
    }
    return taken;
  }

  bool pending() const { return handled_ < received_; }

  // Hands the server the datagrams taken from the socket and not yet handled,
  // or, when there are none, takes the waiting ones first (at most
  // kReceiveBatch). While ticking it stops once `until` (by default half a
  // period after the tick is due) has come and keeps the rest for after the
  // tick: one datagram can cost a fraction of a period (a join makes a player),
  // and a batch of them must not hold up the mixes. Sends the replies to all it
  // handled together; returns how many it handled.
  size_t receive(int flags, std::optional<Clock::time_point> until = std::nullopt) {
    if (!pending()) {
      for (size_t i = 0; i < kReceiveBatch; ++i) {
        msgs_[i] = {};
        msgs_[i].msg_hdr.msg_name = &from_[i];
        msgs_[i].msg_hdr.msg_namelen = sizeof from_[i];
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = recvmmsg(socket_.fd(), msgs_.data(), kReceiveBatch, flags, nullptr);
      if (n < 0) {
        const int error = errno;
        if (error != EAGAIN && !stopped()) {
          log::debug(Target::Server, log::message("recv error: {}", log::lazy([&] {
                                                    return os_error_text(error);
                                                  })));
        }
        last_batch_full_ = false;
        return 0;
      }
      received_ = static_cast<size_t>(n);
      handled_ = 0;
      last_batch_full_ = received_ == kReceiveBatch;
    }
    const size_t first = handled_;
    while (pending() && !stopped()) {
      on_datagram(handled_++);
      // A join may have started the schedule.
      if (ticking_ && Clock::now() >= until.value_or(due_ + period_ / 2)) {
        break;
      }
    }
    sender_.send_all(replies_);
    reply_peak_.note(replies_.size());
    replies_.clear();
    return handled_ - first;
  }

  void on_datagram(size_t i) {
    const auto sender = from_sockaddr(from_[i], msgs_[i].msg_hdr.msg_namelen);
    if (!sender) {
      return; // not IPv4 or IPv6: no player can be there
    }
    const Endpoint& from = *sender;
    const size_t n = std::min<size_t>(msgs_[i].msg_len, proto::RECEIVE_BUFFER_BYTES);
    // Into the kept packet: an Audio after an Audio reuses its payload storage.
    auto decoded = proto::Packet::decode_into(
        std::span<const uint8_t>(static_cast<const uint8_t*>(iov_[i].iov_base), n), packet_);
    if (!decoded) {
      if (log::enabled(Target::Server, log::Debug) && bad_packets_.admit(proto::now_us())) {
        log::debug(
            Target::Server,
            log::message("bad packet: {}", log::lazy([&] { return decoded.error().text(); })),
            log::field("from", from));
      }
      return;
    }
    bool start_ticking = false;
    call_server(guarded_, [&](Server& server, uint64_t now) {
      server.handle(from, packet_, now, replies_);
      start_ticking = !ticking_ && !server.players().empty();
    });
    if (start_ticking) {
      ticking_ = true;
      due_ = Clock::now();
      next_trim_ = due_ + kTrimPeriod;
    }
  }

  const Socket& socket_;
  Guarded& guarded_;
  const Clock::duration period_;
  const size_t flood_datagrams_;
  const std::atomic<bool>& stopping_;
  const std::function<void()> give_back_memory_;
  Sender sender_;
  Outgoing replies_;  // to the datagrams of one receive, in their order
  Outgoing tick_out_; // kept between ticks, so its payloads keep their storage
  RecentPeak reply_peak_;
  RecentPeak tick_peak_;
  proto::Packet packet_; // the datagram being handled
  // Undecodable datagrams come from other hosts: their lines are limited.
  LogLimit bad_packets_{"bad packet", log::Debug};
  bool ticking_ = false;
  bool flooded_ = false; // the last period brought more than a session sends
  // Datagrams of the last receive: handled_ of received_ so far.
  size_t received_ = 0;
  size_t handled_ = 0;
  bool last_batch_full_ = false; // more may be waiting in the socket
  Clock::time_point due_;        // of the next tick while ticking_
  Clock::time_point next_trim_;
  size_t players_ = 0;         // after the last tick
  size_t players_at_trim_ = 0; // at the last trim
  std::vector<uint8_t> buffers_;
  std::array<iovec, kReceiveBatch> iov_{};
  std::array<sockaddr_storage, kReceiveBatch> from_{};
  std::array<mmsghdr, kReceiveBatch> msgs_{};
};

// SIGINT and SIGTERM, on the runtime's context.
class Signals {
 public:
  Signals(asio::io_context& io, const Socket& socket, std::atomic<bool>& stopping)
      : io_(io)
      , socket_(socket)
      , stopping_(stopping)
      , signals_(io) {}

  // Catches SIGINT and SIGTERM from now on; one that comes before the context
  // runs is delivered once it does.
  void watch() {
    std::error_code error;
    signals_.add(SIGINT, error);
    if (!error) {
      signals_.add(SIGTERM, error);
    }
    if (error) {
      // Without a working signal wait there is no clean way to stop: treat it
      // as one at once.
      asio::post(io_, [this] { shut_down(); });
      return;
    }
    signals_.async_wait([this](const std::error_code&, int) { shut_down(); });
  }

 private:
  void shut_down() {
    if (stopping_.exchange(true)) {
      return;
    }
    log::info(Target::Server, "shutting down");
    socket_.stop_receiving();
  }

  asio::io_context& io_;
  const Socket& socket_;
  std::atomic<bool>& stopping_;
  asio::signal_set signals_;
};

// Stops and joins the runtime's worker on every way out of server_main.
struct Worker {
  asio::io_context& io;
  std::thread thread;
  ~Worker() {
    io.stop();
    if (thread.joinable()) {
      thread.join();
    }
  }
};

} // namespace

Result<void> server_main(Runtime& runtime, const Args& args) {
  auto& io = runtime.contexts().io;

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
  const uint64_t period_us = proto::frame_period_us(args.frame);
  Guarded guarded(std::move(*server));

  auto socket = Socket::bind(args.bind);
  if (!socket) {
    return fail(std::move(socket.error()));
  }
  std::atomic<bool> stopping{false};
  Signals signals(io, *socket, stopping);
  signals.watch();
  const auto local = socket->local();
  if (!local) {
    return fail(std::move(local.error()));
  }
  log::info(Target::Server,
            log::message("listening on udp://{} ({} \u00b5s frames)", *local, period_us));

  FixedSchedule status(io, kStatusPeriod, [&] {
    std::lock_guard lock(guarded.mutex);
    if (!guarded.server.players().empty()) {
      try {
        // The line writes player names, remote text, with their controls escaped.
        log::info(Target::Server, log::lazy([&] { return guarded.server.status_line(); }));
      } catch (const std::exception& e) {
        die(e.what());
      }
    }
  });
  status.start();

  Worker worker{io, {}};
  try {
    // Owned by `worker`, which stops and joins it when server_main returns.
    worker.thread = std::thread([&io] {
      set_current_thread_name("quorvel-worker");
      io.run();
    });
  } catch (const std::system_error& e) {
    return fail(fmt::format("Failed building the Runtime: {}", e.what()));
  }

  Loop loop(
      *socket, guarded, std::chrono::microseconds(period_us), config.max_clients, stopping, [&io] {
        asio::post(io, [] { ::malloc_trim(0); });
      });
  loop.run();
  return {};
}

} // namespace quorvel::server
