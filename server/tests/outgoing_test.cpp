/*
 * Tests Outgoing, the list of datagrams a tick sends. Packets of its own are pushed per address;
 * broadcasts are encoded once with add_broadcast and then pushed by index to each address. The
 * tests check the sending order, that equality depends on the datagrams sent rather than on how
 * the list was filled, and that a reused list refills without allocating until shrink_to_fit.
 */
#include "quorvel/server/outgoing.hpp"
#include "quorvel/testing/allocation_counter.hpp"
#include "server_fixture.hpp"

#include <gtest/gtest.h>
#include <string>

namespace quorvel::server {
namespace {

using namespace quorvel::server::testing;

// Names of 255 characters make the roster datagram large.
proto::Packet roster_of(size_t players) {
  proto::Roster roster;
  for (size_t i = 1; i <= players; ++i) {
    roster.players.push_back({static_cast<uint16_t>(i), std::string(255, 'n')});
  }
  return roster;
}

TEST(Outgoing, KeepsOwnDatagramsAndBroadcastsInSendingOrder) {
  Outgoing out;
  const proto::Packet roster = roster_of(3);
  out.push(addr(1), proto::Welcome{1, 48000, 120, 1});
  // add_broadcast returns an index that push_broadcast then queues once per address.
  const size_t shared = out.add_broadcast(roster);
  out.push_broadcast(addr(1), shared);
  out.push(addr(2), proto::Pong{1, 2});
  out.push_broadcast(addr(2), shared);

  ASSERT_EQ(out.size(), 4u);
  // The roster is sent twice but stored once.
  EXPECT_EQ(out.broadcasts(), 1u);
  const std::vector<uint8_t> encoded = roster.encode();
  EXPECT_TRUE(std::equal(encoded.begin(),
                         encoded.end(),
                         out.broadcast_bytes(shared).begin(),
                         out.broadcast_bytes(shared).end()));
  const Sent expected{{addr(1), proto::Welcome{1, 48000, 120, 1}},
                      {addr(1), roster},
                      {addr(2), proto::Pong{1, 2}},
                      {addr(2), roster}};
  EXPECT_EQ(sent(out), expected);
}

TEST(Outgoing, EqualsAListWithTheSameDatagramsHoweverItWasFilled) {
  const proto::Packet roster = roster_of(2);
  Outgoing a;
  a.push(addr(1), proto::Ping{5});
  a.push_broadcast(addr(1), a.add_broadcast(roster));
  Outgoing b;
  // Stale entries and broadcasts are cleared, and they must not affect the comparison below.
  b.push(addr(9), proto::Leave{}); // cleared below, its storage kept
  b.add_broadcast(proto::Packet(proto::Tempo{}));
  b.clear();
  b.push(addr(1), proto::Ping{5});
  // Adding bytes already encoded equals adding the packet.
  b.push_broadcast(addr(1), b.add_broadcast(std::span<const uint8_t>(roster.encode())));
  EXPECT_EQ(a, b);

  Outgoing own; // the same bytes, but not as a broadcast
  own.push(addr(1), proto::Ping{5});
  // The same bytes as own entries differ from a broadcast.
  own.push(addr(1), roster);
  EXPECT_FALSE(a == own);
  Outgoing elsewhere;
  elsewhere.push(addr(1), proto::Ping{5});
  elsewhere.push_broadcast(addr(2), elsewhere.add_broadcast(roster));
  EXPECT_FALSE(a == elsewhere);
}

TEST(Outgoing, AKeptListRefillsWithoutTheAllocatorUntilShrunk) {
  const proto::Packet roster = roster_of(200);
  const proto::Packet tempo = proto::Tempo{};
  Outgoing out;
  auto fill = [&] {
    out.clear();
    for (uint16_t port = 1; port <= 200; ++port) {
      auto& entry = out.push_in_place(addr(port));
      // An Audio is built only when the reused entry lacks one, so the second fill keeps the
      // payload storage.
      if (entry.packet.get_if<proto::Audio>() == nullptr) {
        entry.packet = proto::Audio{0, 0, proto::CodecKind::Pcm16, std::vector<uint8_t>(240)};
      }
    }
    const size_t t = out.add_broadcast(tempo);
    const size_t r = out.add_broadcast(roster);
    for (uint16_t port = 1; port <= 200; ++port) {
      out.push_broadcast(addr(port), t);
      out.push_broadcast(addr(port), r);
    }
  };
  // The first fill grows the storage; only the second is counted.
  fill();
  {
    test::AllocationCounter count;
    fill();
    EXPECT_EQ(count.stop(), 0u);
  }
  // 200 Audio entries plus 400 broadcast pushes make 600.
  EXPECT_EQ(out.size(), 600u);

  // A burst is over: only what the last fill needs stays.
  out.clear();
  out.push(addr(1), proto::Ping{1});
  // Shrinking keeps only the single entry now queued and drops every broadcast.
  out.shrink_to_fit();
  EXPECT_EQ(out.capacity(), 1u);
  EXPECT_EQ(out.broadcasts(), 0u);
  EXPECT_EQ(sent(out), (Sent{{addr(1), proto::Ping{1}}}));
}

} // namespace
} // namespace quorvel::server
