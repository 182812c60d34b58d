/*
 * Runs the server binary as a separate process and checks it from outside: RunningServer or
 * run_to_end start it, the tests read its standard output and error and its exit status, and
 * UdpPeer sends protocol packets to its UDP port and waits for particular replies. One test forks
 * and execs the server itself to control its file descriptors and reaps it with wait_child. Each
 * test starts a server of its own, so no session state passes between tests.
 */
#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/packet.hpp"
#include "support/process.hpp"
#include "support/running_server.hpp"
#include "support/udp_peer.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;
using proto::CodecKind;

// `status` is the exit status, or -1 when the server was still running after run_to_end's 10 s
// wait; `out` and `err` hold all that was written to each stream.
struct Finished {
  int status;
  std::string out;
  std::string err;
};

// Runs the server to its end (at most 10 s).
Finished run_to_end(const std::vector<std::string>& args) {
  auto p = Process::spawn(QUORVEL_SERVER_BIN, args);
  // A missing status means the server is still running; that is reported as a failure here and
  // then turned into -1 below.
  auto status = p->wait(10s);
  EXPECT_TRUE(status.has_value()) << "still running";
  // Both streams are drained to their end before being read, so text() holds the lines written
  // just before the exit.
  p->wait_for_eof(Stream::Out, 2s);
  p->wait_for_eof(Stream::Err, 2s);
  return {status.value_or(-1), p->text(Stream::Out), p->text(Stream::Err)};
}

// Joins and returns the Welcome (Audio and other datagrams before it are skipped).
std::optional<proto::Welcome> join(UdpPeer& peer,
                                   uint16_t port,
                                   const std::string& name,
                                   CodecKind codec = CodecKind::Pcm16,
                                   uint8_t channels = 1) {
  // The Join is sent once only, so one lost datagram fails the join; anything that arrives before
  // the Welcome is skipped by receive_kind.
  peer.send(port, proto::Join{codec, 120, channels, name});
  return peer.receive_kind<proto::Welcome>(3s);
}

TEST(ServerProgram, StartsWithTheBoundPortAndStopsCleanlyOnSigintAndSigterm) {
  // `frame` is a frame size in samples and `period` the period in µs the start line must print for
  // it: at 48 kHz, 120 samples last 120 / 48000 s = 2500 µs, and 240 and 480 double that each
  // time.
  struct Case {
    const char* frame;
    const char* period;
    int sig;
  };
  const Case cases[] = {
      {"120", "2500", SIGINT}, {"240", "5000", SIGTERM}, {"480", "10000", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    RunningServer server({"--frame", c.frame});
    ASSERT_NE(server.port(), 0);
    // The start line must hold the port the server actually bound, so binding port 0 is seen to be
    // resolved before the port is printed.
    EXPECT_NE(server.start_line().find(fmt::format(
                  "INFO quorvel_server: listening on udp://127.0.0.1:{} ({} \u00b5s frames)",
                  server.port(),
                  c.period)),
              std::string::npos)
        << server.start_line();
    server.process().signal(c.sig);
    // Either signal must end the server within 5 s with status 0, followed by the shutting-down
    // line and nothing on standard error.
    EXPECT_EQ(server.process().wait(5s), 0);
    EXPECT_TRUE(
        server.process().wait_for_line(Stream::Out, "INFO quorvel_server: shutting down", 1s));
    EXPECT_EQ(server.process().text(Stream::Err), "");
  }
}

TEST(ServerProgram, StartUpFailuresAndCommandLineExits) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out; // part of standard output
    std::string err; // part of standard error
  };
  // Status 1 is for failures after the arguments are parsed (an unsupported frame size, an address
  // that cannot be bound), status 2 for arguments that fail to parse, 0 for --version and --help.
  // An empty `out` or `err` matches any output, since find("") returns 0.
  const Case cases[] = {
      {{"--frame", "100", "--bind", "127.0.0.1:0"},
       1,
       "",
       "Error: frame size 100 not supported (use 120, 240 or 480)\n"},
      {{"--frame", "70000"}, 2, "", "0..=65535"},
      {{"--quantum", "nan"}, 2, "", "--quantum: invalid value 'nan': nan is not in 1..=64"},
      {{"--quantum", "1e300"}, 2, "", "--quantum: invalid value '1e300': 1e+300 is not in 1..=64"},
      {{"--bitrate", "0"}, 2, "", "--bitrate: invalid value '0': Opus refuses a bitrate of 0"},
      {{"--bind", "localhost:22150"}, 2, "", "--bind"},
      {{"--version"}, 0, "quorvel-server 0.1.0\n", ""},
      {{"--help"}, 0, "Low-latency audio mixing and tempo-sync server", ""},
      // Not an address of this machine.
      {{"--bind", "192.0.2.1:0"}, 1, "", "Error: Cannot assign requested address (os error 99)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto done = run_to_end(c.args);
    EXPECT_EQ(done.status, c.status);
    EXPECT_NE(done.out.find(c.out), std::string::npos) << done.out;
    EXPECT_NE(done.err.find(c.err), std::string::npos) << done.err;
    // A failing run must never reach the listening line; a successful one must leave standard
    // error empty.
    if (c.status != 0) {
      EXPECT_EQ(done.out.find("listening on"), std::string::npos) << "bound anyway";
    } else {
      EXPECT_EQ(done.err, "");
    }
  }
}

TEST(ServerProgram, CapsAHugeJitterDepthWithAWarning) {
  // A requested depth far above the limit still starts the server; it only logs the capped value
  // of 64 frames next to the request.
  RunningServer server({"--jitter", "1000000"});
  ASSERT_NE(server.port(), 0);
  EXPECT_TRUE(server.process().wait_for_line(
      Stream::Out,
      "WARN quorvel_server: jitter buffer start depth capped at 64 frames requested=1000000",
      1s))
      << server.process().text(Stream::Out);
}

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t free_udp_port() {
  // Binds port 0 on loopback and reads back the port the system picked; 0 is returned when bind or
  // getsockname fails. Closing the socket frees the port so the server can bind it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Waits for the child by its pid; SIGKILLs it when it outlives the time-out.
int wait_child(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls every 10 ms without blocking; past the deadline the child is killed with SIGKILL and
  // reaped so no zombie is left, and -1 is returned.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  // A normal exit gives its exit code; a death by signal gives 128 plus the signal number, e.g.
  // 137 for SIGKILL (9).
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ServerProgram, KeepsServingWhenItsStandardOutputHasNoReader) {
  // The port is chosen up front because this server's output cannot be read, so its start line
  // cannot tell which port it bound.
  const uint16_t port = free_udp_port();
  ASSERT_NE(port, 0);
  // Standard output is a pipe whose reader is gone before the server starts, so
  // every log line it writes fails.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  // Standard error goes to /dev/null so that only standard output fails.
  const int null = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  const std::string bind = fmt::format("127.0.0.1:{}", port);
  // The child sets up its descriptors and execs the server; _exit(127) runs only if execl returns,
  // that is, if the exec failed.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execl(QUORVEL_SERVER_BIN, QUORVEL_SERVER_BIN, "--bind", bind.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(null);

  UdpPeer peer;
  std::optional<proto::Pong> pong;
  // Up to 100 pings 100 ms apart give the server about 10 s to start, since no start line can be
  // waited for.
  for (int attempt = 0; attempt < 100 && !pong; ++attempt) {
    peer.send(port, proto::Ping{1});
    pong = peer.receive_kind<proto::Pong>(100ms);
  }
  EXPECT_TRUE(pong) << "no answer after the start-up line";
  // A join writes a log line too.
  EXPECT_TRUE(join(peer, port, "anna"));
  peer.send(port, proto::Ping{2});
  EXPECT_TRUE(peer.receive_kind<proto::Pong>(2s)) << "no answer after the join";

  ::kill(pid, SIGINT);
  // Failed log writes must not change the exit: SIGINT still ends the server with status 0.
  EXPECT_EQ(wait_child(pid, 5s), 0);
}

TEST(ServerProgram, ASecondServerOnTheSamePortFails) {
  RunningServer first;
  ASSERT_NE(first.port(), 0);
  // The second server binds the exact port of the first, so its bind must fail with status 1 and
  // that error must open its standard error.
  auto done = run_to_end({"--bind", fmt::format("127.0.0.1:{}", first.port())});
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.err.find("Error: Address already in use (os error 98)"), 0u) << done.err;
  // The first one is unharmed.
  UdpPeer peer;
  peer.send(first.port(), proto::Ping{7});
  EXPECT_TRUE(peer.receive_kind<proto::Pong>(2s));
}

TEST(ServerProgram, AnswersAStrangersPing) {
  RunningServer server;
  UdpPeer peer;
  // The Pong must carry the client's own timestamp back unchanged and a server time above 0, even
  // for a peer that never joined.
  peer.send(server.port(), proto::Ping{123456789});
  auto pong = peer.receive_kind<proto::Pong>(2s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->sent_us, 123456789u);
  EXPECT_GT(pong->server_us, 0u);
}

TEST(ServerProgram, JoinGetsWelcomeTempoAndRosterThenAMixEveryPeriod) {
  RunningServer server({"--tempo", "93.5", "--quantum", "3"});
  UdpPeer peer;
  peer.send(server.port(), proto::Join{CodecKind::Opus, 120, 2, "anna"});
  std::vector<proto::Packet> control;
  std::vector<proto::Audio> audio;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  // Collection ends once 3 control packets and 40 mixes are in, or after 3 s; a control packet
  // arriving late past that point would be missed.
  while ((control.size() < 3 || audio.size() < 40) && std::chrono::steady_clock::now() < deadline) {
    auto p = peer.receive(500ms);
    if (!p) {
      continue;
    }
    if (auto* a = p->get_if<proto::Audio>()) {
      audio.push_back(*a);
    } else {
      control.push_back(*p);
    }
  }
  ASSERT_EQ(control.size(), 3u);
  // The control packets come in a fixed order: Welcome (id 1, 48000 Hz, 120-sample frames, 2
  // channels), then the starting Tempo, then the Roster.
  EXPECT_EQ(control[0], proto::Packet(proto::Welcome{1, 48000, 120, 2}));
  const auto* tempo = control[1].get_if<proto::Tempo>();
  ASSERT_NE(tempo, nullptr);
  EXPECT_EQ(tempo->state.bpm, 93.5);
  EXPECT_EQ(tempo->state.quantum, 3.0);
  EXPECT_EQ(tempo->state.version, 1u);
  // Version 1 and author 0 mark the tempo the server started with, taken from --tempo and
  // --quantum, before any player has changed it.
  EXPECT_EQ(tempo->state.author, 0);
  EXPECT_EQ(control[2], proto::Packet(proto::Roster{{{1, "anna"}}}));

  ASSERT_GE(audio.size(), 40u);
  proto::Decoder decoder;
  // 240 floats hold one decoded stereo frame: 120 samples times 2 channels.
  std::vector<float> frame(240);
  for (size_t i = 0; i < audio.size(); ++i) {
    // Mix sequence numbers start at 0 and rise by one per mix with none skipped; peer 0 marks the
    // server's mix.
    EXPECT_EQ(audio[i].seq, i);
    EXPECT_EQ(audio[i].peer, 0);
    EXPECT_EQ(audio[i].codec, CodecKind::Opus);
    EXPECT_TRUE(decoder.decode(CodecKind::Opus, 2, audio[i].payload, frame).has_value());
  }
  EXPECT_TRUE(server.process().wait_for_line(
      Stream::Out, "joined from=127.0.0.1:" + std::to_string(peer.port()) + " id=1", 1s));
}

TEST(ServerProgram, ASecondPlayerHearsTheFirstPlayersFrames) {
  RunningServer server;
  UdpPeer anna;
  UdpPeer bob;
  ASSERT_TRUE(join(anna, server.port(), "anna"));
  ASSERT_TRUE(join(bob, server.port(), "bob"));

  // anna sends a steady 0.25 at real-time pace for about half a second.
  std::atomic<bool> done{false};
  std::thread sender([&] {
    auto next = std::chrono::steady_clock::now();
    // 200 frames, one every 2500 µs, take about half a second; sleep_until on a running `next`
    // keeps the pace from drifting with the send time.
    for (uint32_t seq = 0; seq < 200 && !done; ++seq) {
      anna.send(server.port(),
                proto::Audio{
                    0, seq, CodecKind::Pcm16, proto::f32_to_pcm16(std::vector<float>(120, 0.25f))});
      next += 2500us;
      std::this_thread::sleep_until(next);
    }
  });
  bool heard = false;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!heard && std::chrono::steady_clock::now() < deadline) {
    auto audio = bob.receive_kind<proto::Audio>(500ms);
    if (!audio) {
      continue;
    }
    // PCM16 uses 2 bytes per sample, so a 240-byte payload decodes to 120 samples.
    std::vector<float> samples(audio->payload.size() / 2);
    proto::pcm16_to_f32(audio->payload, samples);
    // The 1e-3 tolerance is far above the 16-bit rounding error of about 3e-5, so any mix that is
    // exactly the sender's frame passes.
    heard = samples.size() == 120 && std::all_of(samples.begin(), samples.end(), [](float s) {
              return std::fabs(s - 0.25f) < 1e-3f;
            });
  }
  done = true;
  sender.join();
  EXPECT_TRUE(heard);

  // anna hears only bob, who is silent.
  auto audio = anna.receive_kind<proto::Audio>(1s);
  ASSERT_TRUE(audio);
  std::vector<float> samples(audio->payload.size() / 2);
  proto::pcm16_to_f32(audio->payload, samples);
  for (float s : samples) {
    EXPECT_EQ(s, 0.0f);
  }
}

TEST(ServerProgram, AFullSessionRefusesTheNextPlayer) {
  // With a limit of one client, the second Join gets a Refused with its reason and a WARN line
  // naming its address.
  RunningServer server({"--max-clients", "1"});
  UdpPeer anna;
  UdpPeer bob;
  ASSERT_TRUE(join(anna, server.port(), "anna"));
  bob.send(server.port(), proto::Join{CodecKind::Opus, 120, 1, "bob"});
  auto refused = bob.receive_kind<proto::Refused>(2s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, "session is full");
  EXPECT_TRUE(server.process().wait_for_line(
      Stream::Out,
      "WARN quorvel_server: session full, refusing join from=127.0.0.1:" +
          std::to_string(bob.port()),
      1s));
}

TEST(ServerProgram, BadInputNeitherStopsNorDisturbsAPlayersStream) {
  // The debug level is needed for the bad-packet lines to appear at all.
  RunningServer server({}, {"NO_COLOR=1", "SPDLOG_LEVEL=debug"});
  UdpPeer player;
  UdpPeer attacker;
  ASSERT_TRUE(join(player, server.port(), "anna", CodecKind::Pcm16, 1));
  ASSERT_TRUE(join(attacker, server.port(), "mallory", CodecKind::Opus, 2));

  attacker.send_bytes(server.port(), {});
  EXPECT_TRUE(server.process().wait_for_line(
      Stream::Out,
      "DEBUG quorvel_server: bad packet: datagram too short from=127.0.0.1:" +
          std::to_string(attacker.port()),
      2s));

  // A fixed seed makes the random datagrams the same on every run, and SCOPED_TRACE prints it with
  // any failure.
  std::mt19937 random(20240607);
  SCOPED_TRACE("seed 20240607");
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::vector<uint8_t> bytes;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 3000 datagrams cycle through six kinds of bad input; sending stops early once the reader
    // below sets `stop`.
    for (int i = 0; i < 3000 && !stop; ++i) {
      switch (i % 6) {
      case 0: // random bytes of random length, up to the largest UDP payload
        // random() % 65508 gives 0 to 65507 bytes, 65507 being the largest UDP payload over IPv4.
        bytes.resize(random() % 65508);
        for (auto& b : bytes) {
          b = static_cast<uint8_t>(random());
        }
        attacker.send_bytes(server.port(), bytes);
        break;
      case 1: // a header with garbage behind it
        bytes = {0x51, 0x56, 2, static_cast<uint8_t>(random() % 12), 0xFF, 0xFF, 0xFF};
        attacker.send_bytes(server.port(), bytes);
        break;
      case 2: // corrupt Opus
        attacker.send(server.port(),
                      proto::Audio{0,
                                   static_cast<uint32_t>(i),
                                   CodecKind::Opus,
                                   std::vector<uint8_t>(1 + random() % 1300,
                                                        static_cast<uint8_t>(random()))});
        break;
      case 3:
        attacker.send(server.port(),
                      proto::Tempo{proto::TempoState{std::nan(""), HUGE_VAL, 0, -HUGE_VAL, 0, 0}});
        break;
      case 4:
        attacker.send(server.port(), proto::SetMix{1, nan, HUGE_VALF});
        break;
      case 5: // as a stranger to a player's id
        attacker.send(server.port(), proto::SetMix{1, 0.0f, 0.0f});
        break;
      }
      // A 1 ms pause every 50 datagrams spreads the 3000 sends over the 1.5 s reading window
      // instead of emptying them all at once.
      if (i % 50 == 0) {
        std::this_thread::sleep_for(1ms);
      }
    }
  });

  // The player's stream keeps coming, in order and whole, while the flood
  // lasts: the server sends every mix. On a busy machine this test may read
  // its socket too late, and the system then drops mixes there; those are the
  // only ones allowed to be missing.
  const auto dropped_before = player.dropped();
  std::optional<uint32_t> first;
  std::optional<uint32_t> last;
  uint32_t missing = 0;
  auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    auto audio = player.receive_kind<proto::Audio>(500ms);
    ASSERT_TRUE(audio) << "the mix stopped";
    if (last) {
      ASSERT_GT(audio->seq, *last) << "out of order";
      // Each gap counts the skipped numbers: seq 10 followed by 13 adds 2 to `missing`.
      missing += audio->seq - *last - 1;
    }
    first = first.value_or(audio->seq);
    last = audio->seq;
  }
  stop = true;
  flood.join();
  const auto dropped_after = player.dropped();
  ASSERT_TRUE(dropped_before && dropped_after);
  EXPECT_LE(missing, *dropped_after - *dropped_before) << "mixes the server did not send";
  // 600 periods of 2.5 ms, minus scheduling hiccups.
  EXPECT_GT(*last - *first, 300u);

  // The tempo never moved and the server still answers. The Join is sent again
  // as a client does: the Join may find the server's socket still full of the
  // flood, or the answer the player's own socket full of mixes.
  std::optional<proto::Tempo> tempo;
  // Sending a Join again from a player who already joined brings back the current Tempo, which is
  // how the tempo is read here.
  for (int attempt = 0; attempt < 3 && !tempo; ++attempt) {
    player.send(server.port(), proto::Join{CodecKind::Pcm16, 120, 1, "anna"});
    tempo = player.receive_kind<proto::Tempo>(1s);
  }
  ASSERT_TRUE(tempo);
  // Version 1 at 120 bpm is still the starting state, so none of the bad Tempo packets took
  // effect.
  EXPECT_EQ(tempo->state.version, 1u);
  EXPECT_EQ(tempo->state.bpm, 120.0);
}

TEST(ServerProgram, DropsASilentPlayerAndLogsTheStatusEveryTenSeconds) {
  RunningServer server;
  UdpPeer anna;
  UdpPeer bob;
  ASSERT_TRUE(join(anna, server.port(), "anna"));
  ASSERT_TRUE(join(bob, server.port(), "bob"));

  // anna pings twice a second; bob says nothing more.
  bool seen_bob = false;
  bool roster_without_bob = false;
  auto start = std::chrono::steady_clock::now();
  auto next_ping = start;
  // The loop runs 10.5 s so that both the 5 s time-out and the first ten-second status line fall
  // inside it.
  while (std::chrono::steady_clock::now() - start < 10500ms) {
    if (std::chrono::steady_clock::now() >= next_ping) {
      // Pinging every 500 ms keeps the first player from timing out as well.
      anna.send(server.port(), proto::Ping{1});
      next_ping += 500ms;
    }
    if (auto p = anna.receive(50ms)) {
      if (auto* roster = p->get_if<proto::Roster>()) {
        if (roster->players.size() == 2) {
          seen_bob = true;
        } else if (seen_bob && *roster == proto::Roster{{{1, "anna"}}}) {
          roster_without_bob = true;
          // The second player's last packet was its Join at about the start, so its removal must
          // come after roughly 5 s.
          EXPECT_GT(std::chrono::steady_clock::now() - start, 4900ms);
        }
      }
    }
  }
  EXPECT_TRUE(roster_without_bob);
  EXPECT_TRUE(server.process().wait_for_line(
      Stream::Out,
      "INFO quorvel_server: timed out addr=127.0.0.1:" + std::to_string(bob.port()) + " id=2",
      1s));
  // The status line lists each client with its buffer, loss and lateness counts; only the first
  // player is left, with no audio sent, so all of them stay at zero.
  EXPECT_TRUE(server.process().wait_for_line(
      Stream::Out,
      "INFO quorvel_server: 1 client(s), 120.0 bpm | anna#1 (mono) buf=0/3 lost=0 late=0",
      2s))
      << server.process().text(Stream::Out);
}

} // namespace
} // namespace quorvel::e2e
