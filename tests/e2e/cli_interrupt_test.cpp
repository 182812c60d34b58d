// Ctrl-C (SIGINT) and SIGTERM while the terminal client is still joining: they
// end it as Ctrl-C in a session does, instead of when the join gives up.

#include "cli_support.hpp"
#include "support/udp_peer.hpp"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <string>

namespace quorvel::e2e::cli {
namespace {

TEST(CliInterrupt, StopSignalWhileJoiningASilentServerEndsTheRun) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    UdpPeer silent;
    auto p =
        start_client({"127.0.0.1:" + std::to_string(silent.port()), "--no-audio", "--no-link"});
    ASSERT_TRUE(silent.receive_kind<proto::Join>(10s))
        << p->text(Stream::Out) << p->text(Stream::Err);
    const auto signalled = std::chrono::steady_clock::now();
    p->signal(sig);
    const auto status = p->wait(10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - signalled);
    std::cout << strsignal(sig) << " during the join: ended after " << took.count() << " ms\n";
    EXPECT_EQ(status, 0) << p->text(Stream::Out) << p->text(Stream::Err);
    // The join itself gives up only after 5 s; within one read time-out (250 ms)
    // is the aim, the bound leaves room for a loaded machine.
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(p->wait_for_line(Stream::Out, "quorvel_cli: leaving", 1s)) << p->text(Stream::Out);
    EXPECT_EQ(p->text(Stream::Err).find("Error: "), std::string::npos) << p->text(Stream::Err);
    EXPECT_FALSE(silent.receive_kind<proto::Join>(700ms)) << "nothing goes on joining";
  }
}

} // namespace
} // namespace quorvel::e2e::cli
