/*
 * Tests UdpSocket on loopback: datagram boundaries, the sender's address, IPv6 address text, read
 * time-outs, clones and moved-from handles. It also checks the system error texts that SocketError
 * reports.
 */
#include "quorvel/client/udp_socket.hpp"

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>

namespace quorvel::client {
namespace {

using namespace std::chrono_literals;

struct Pair {
  UdpSocket a;
  UdpSocket b;
};

// Both sockets bind port 0, so the system picks free ports, and each is connected to the other.
// The 2 s read timeout makes a lost datagram fail a test instead of hanging it.
Pair connected_pair() {
  auto loopback = *SocketAddress::parse("127.0.0.1:0");
  auto a = UdpSocket::bind(loopback);
  auto b = UdpSocket::bind(loopback);
  EXPECT_TRUE(a && b);
  EXPECT_TRUE(a->connect(*b->local_address()));
  EXPECT_TRUE(b->connect(*a->local_address()));
  EXPECT_TRUE(a->set_read_timeout(2s));
  EXPECT_TRUE(b->set_read_timeout(2s));
  return {std::move(*a), std::move(*b)};
}

// Each receive returns one whole datagram, in send order, even though the buffer could hold both.
TEST(UdpSocket, SendsAndReceivesOneDatagramAtATime) {
  auto [a, b] = connected_pair();
  const std::vector<uint8_t> one{1, 2, 3};
  const std::vector<uint8_t> two{4};
  ASSERT_EQ(a.send(one), 3u);
  ASSERT_EQ(a.send(two), 1u);
  std::vector<uint8_t> buffer(16);
  EXPECT_EQ(b.receive(buffer), 3u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 3), one);
  EXPECT_EQ(b.receive(buffer), 1u);
  EXPECT_EQ(buffer[0], 4);

  ASSERT_TRUE(b.send(one));
  // receive_from gives the byte count and the sender's address, which must equal b's bound
  // address.
  auto from = a.receive_from(buffer);
  ASSERT_TRUE(from);
  EXPECT_EQ(from->first, 3u);
  EXPECT_EQ(from->second, *b.local_address());
}

TEST(UdpSocket, AddressesOfAnIpv6SocketKeepTheirFamily) {
  auto a = UdpSocket::bind(*SocketAddress::parse("[::1]:0"));
  // The test is skipped on hosts where binding the IPv6 loopback fails.
  if (!a) {
    GTEST_SKIP() << "no IPv6 loopback here: " << a.error().render();
  }
  auto b = UdpSocket::bind(*SocketAddress::parse("[::1]:0"));
  ASSERT_TRUE(b) << b.error().render();
  auto at = a->local_address();
  ASSERT_TRUE(at) << at.error().render();
  EXPECT_TRUE(at->is_ipv6());
  EXPECT_NE(at->port, 0);
  EXPECT_EQ(at->text(), "[::1]:" + std::to_string(at->port));
  ASSERT_TRUE(b->set_read_timeout(2s));
  ASSERT_TRUE(a->send_to(std::vector<uint8_t>{5}, *b->local_address()));
  std::vector<uint8_t> buffer(4);
  auto got = b->receive_from(buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 1u);
  EXPECT_EQ(got->second, *at) << got->second.text();
}

TEST(UdpSocket, ReadTimeOutIsATimeout) {
  auto [a, b] = connected_pair();
  ASSERT_TRUE(b.set_read_timeout(30ms));
  std::vector<uint8_t> buffer(16);
  const auto begin = std::chrono::steady_clock::now();
  auto got = b.receive(buffer);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_timeout()) << got.error().text();
  // The lower bound is 25 ms rather than 30 ms to allow for clock granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 25ms);
}

TEST(UdpSocket, ClonesShareTheSocket) {
  auto [a, b] = connected_pair();
  auto clone = a.clone();
  ASSERT_TRUE(clone) << clone.error().render();
  EXPECT_EQ(*clone->local_address(), *a.local_address());
  // Closing the original leaves the clone open and still able to send and receive.
  a.close();
  EXPECT_FALSE(a.valid());
  ASSERT_TRUE(clone->send(std::vector<uint8_t>{9})) << "closing one handle leaves the other";
  std::vector<uint8_t> buffer(4);
  ASSERT_EQ(b.receive(buffer), 1u);
  EXPECT_EQ(buffer[0], 9);
  ASSERT_TRUE(b.send(std::vector<uint8_t>{8}));
  ASSERT_EQ(clone->receive(buffer), 1u) << "the clone keeps the read time-out and the peer";
  EXPECT_EQ(buffer[0], 8);
}

TEST(UdpSocket, MovedFromHandleIsEmpty) {
  auto [a, b] = connected_pair();
  UdpSocket moved = std::move(a);
  EXPECT_FALSE(a.valid());
  EXPECT_TRUE(moved.valid());
  // A send on a moved-from handle fails with a non-timeout error, so callers do not retry it as a
  // time-out.
  auto sent = a.send(std::vector<uint8_t>{1});
  ASSERT_FALSE(sent);
  EXPECT_FALSE(sent.error().is_timeout());
  EXPECT_FALSE(a.clone());
}

TEST(SocketError, TimeoutKindsAndText) {
  // EAGAIN, EWOULDBLOCK and ETIMEDOUT count as a time-out; a refused connection does not.
  EXPECT_TRUE(SocketError{EAGAIN}.is_timeout());
  EXPECT_TRUE(SocketError{EWOULDBLOCK}.is_timeout());
  EXPECT_TRUE(SocketError{ETIMEDOUT}.is_timeout());
  EXPECT_FALSE(SocketError{ECONNREFUSED}.is_timeout());
  // The expected text assumes Linux errno numbers and C library wording.
  EXPECT_EQ(SocketError{ECONNREFUSED}.text(), "Connection refused (os error 111)");
}

TEST(UdpSocket, BindErrorIsTheSystemsText) {
  auto first = UdpSocket::bind(*SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(first);
  // Binding the address the first socket already holds must fail with the system's "in use" text.
  auto second = UdpSocket::bind(*first->local_address());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().render(), "Address already in use (os error 98)");
}

} // namespace
} // namespace quorvel::client
