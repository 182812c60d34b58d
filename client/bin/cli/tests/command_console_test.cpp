/*
 * Checks command_console, which reads commands line by line, prints replies and sends SetMix
 * packets over a UDP socket. The fixture binds two loopback sockets, connects the client socket to
 * the server socket and fills the shared roster, so every packet the console sends can be read
 * back and decoded. The tests cover blank and CRLF lines, a final line with no line break, unknown
 * commands and names, name matching regardless of case, and invalid UTF-8 ending the input. They
 * also check the repeat queue that the engine thread drains.
 */
#include "command_console.hpp"

#include <array>
#include <chrono>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;

// getline splits on '\n' only, so a trailing line break adds no empty last line, and any '\r'
// stays in the line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// A session with players me (#1, this client), anna (#2) and bob (#3), and a
// socket pair on loopback standing in for the server.
class CommandConsole : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port for each socket. The 200 ms read timeout on the server
  // socket is what ends the loop in received once no datagram is waiting.
  void SetUp() override {
    auto local = client::SocketAddress::parse("127.0.0.1:0");
    ASSERT_TRUE(local.has_value());
    auto server = client::UdpSocket::bind(*local);
    ASSERT_TRUE(server.has_value()) << server.error().render();
    server_ = std::move(*server);
    ASSERT_TRUE(server_.set_read_timeout(200ms).has_value());
    auto client = client::UdpSocket::bind(*local);
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
    auto server_address = server_.local_address();
    ASSERT_TRUE(server_address.has_value());
    ASSERT_TRUE(client_.connect(*server_address).has_value());

    // The roster is written under its mutex, because the console reads it through the same lock.
    std::lock_guard lock(shared_.roster.mutex);
    shared_.roster.value = {{1, "me"}, {2, "anna"}, {3, "bob"}};
  }

  // Runs the console over the input; returns what it printed, line by line.
  std::vector<std::string> run(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    // The final 1 is the id the console treats as this client: `who` lists roster entry 1 as "me
    // (you)" and shows no mix for it.
    command_console(in, out, shared_, client_, 1);
    return lines_of(out.str());
  }

  // The SetMix datagrams the "server" got.
  std::vector<proto::SetMix> received() {
    std::vector<proto::SetMix> mixes;
    std::array<uint8_t, proto::RECEIVE_BUFFER_BYTES> buffer{};
    // Each receive consumes one datagram; the loop ends on the read timeout. Packets other than
    // SetMix are skipped.
    while (auto n = server_.receive(buffer)) {
      auto packet = proto::Packet::decode(std::span(buffer.data(), *n));
      EXPECT_TRUE(packet.has_value());
      if (packet && packet->is<proto::SetMix>()) {
        mixes.push_back(*packet->get_if<proto::SetMix>());
      }
    }
    return mixes;
  }

  client::SessionShared shared_{1, 120, 1, 3, std::nullopt};
  client::UdpSocket server_;
  client::UdpSocket client_;
};

constexpr const char* kGreeting = "Type `help` for mix commands (vol, pan, mute, who).";

// Blank, whitespace-only and bare CR lines print nothing. "BOB" finds bob, so names are matched
// regardless of case. Each mix reply shows the entry's full state: mute keeps the remembered
// volume 0.50 and only adds "(muted)".
TEST_F(CommandConsole, SendsMixChangesAndPrintsReplies) {
  auto out = run("\n"
                 "   \t\n"
                 "\r\n"
                 "who\r\n"
                 "vol BOB 0.5\r\n"
                 "mute bob\n"
                 "dance\n"
                 "vol zed 1\n"
                 "help\n"
                 "pan anna -0.3\n"
                 "unmute bob"); // the last line has no line break
  const std::vector<std::string> expected{
      kGreeting,
      "players:",
      "  me (you)",
      "  anna: volume 1.00, pan centre",
      "  bob: volume 1.00, pan centre",
      "bob: volume 0.50, pan centre",
      "bob: volume 0.50 (muted), pan centre",
      "unknown command dance (type help)",
      "nobody called zed (type who)",
      "commands: who | vol <name> <0-2> | pan <name> <-1..1> | mute <name> | unmute <name>",
      "anna: volume 1.00, pan 30% left",
      "bob: volume 0.50, pan centre",
  };
  EXPECT_EQ(out, expected);

  // Only the four mix changes went out, each with the entry's whole state.
  const std::vector<proto::SetMix> sent{
      {3, 0.5f, 0.0f}, {3, 0.0f, 0.0f}, {2, 1.0f, -0.3f}, {3, 0.5f, 0.0f}};
  EXPECT_EQ(received(), sent);

  // The engine thread sends the latest setting of each peer again.
  std::lock_guard lock(shared_.mix_repeats.mutex);
  client::MixRepeats& repeats = shared_.mix_repeats.value;
  // The take at time 0 is thrown away. At kGapUs each changed peer appears once: anna with her
  // pan, and bob with the 0.5 from his unmute, not the 0 from his mute.
  repeats.take_due(0);
  EXPECT_EQ(repeats.take_due(client::MixRepeats::kGapUs),
            (std::vector<proto::SetMix>{{2, 1.0f, -0.3f}, {3, 0.5f, 0.0f}}));
}

TEST_F(CommandConsole, EmptyInputPrintsOnlyTheGreeting) {
  // The greeting is printed before any input is read, and nothing is sent.
  EXPECT_EQ(run(""), std::vector<std::string>{kGreeting});
  EXPECT_TRUE(received().empty());
}

TEST_F(CommandConsole, InvalidUtf8EndsReading) {
  // The literal is split after \xFF because a following 'b' would otherwise be read as part of the
  // hex escape. That byte makes the second line invalid UTF-8, so reading stops there: neither it
  // nor the later "mute bob" prints or sends anything.
  auto out = run("vol bob 0.5\n"
                 "vol b\xFF"
                 "b 1\n"
                 "mute bob\n");
  EXPECT_EQ(out, (std::vector<std::string>{kGreeting, "bob: volume 0.50, pan centre"}));
  EXPECT_EQ(received(), (std::vector<proto::SetMix>{{3, 0.5f, 0.0f}}));
}

} // namespace
} // namespace quorvel::cli
