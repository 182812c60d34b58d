#pragma once

#include "quorvel/proto/packet.hpp"
#include "quorvel/server/endpoint.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::server {

// Datagrams to send, each with its destination, in sending order. A datagram
// for one player carries its own Packet. A broadcast (state every player is
// sent: the tempo, the roster) is encoded once into the list, and each entry
// of it refers to those bytes, so the same bytes go to every destination and a
// roster is neither copied nor encoded per player.
//
// A list kept from one use to the next keeps its storage: clear() forgets the
// datagrams but not the entries, their Audio payloads or the broadcasts'
// bytes, which later datagrams overwrite in place.
// Thread-safe: no (a value). Realtime-safe: as each function says.
class Outgoing {
 public:
  static constexpr size_t kOwn = SIZE_MAX;

  struct Entry {
    Endpoint to;
    // The datagram, unless `broadcast` names one of the list's broadcasts; then
    // its contents mean nothing (it may keep an earlier Audio's storage).
    proto::Packet packet;
    size_t broadcast = kOwn;
  };

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Entry& operator[](size_t i) const { return entries_[i]; }
  const Entry* begin() const { return entries_.data(); }
  const Entry* end() const { return entries_.data() + size_; }

  // Appends a datagram of its own. Realtime-safe: no.
  void push(const Endpoint& to, proto::Packet packet);
  // Appends a datagram of its own that the caller fills in place: the entry of
  // the same position in the last use, with its packet as it was left, or a new
  // entry holding a Leave. Realtime-safe: yes while the storage suffices.
  Entry& push_in_place(const Endpoint& to);
  // Forgets the last entry (one just taken and not filled after all). Realtime-safe: yes.
  void pop();

  // Encodes `packet` once as a new broadcast and returns its index. Realtime-safe:
  // yes while the kept bytes hold the datagram.
  size_t add_broadcast(const proto::Packet& packet);
  // The same from bytes already encoded.
  size_t add_broadcast(std::span<const uint8_t> datagram);
  // Appends an entry sending broadcast `index` to `to`. Realtime-safe: yes while
  // the storage suffices.
  void push_broadcast(const Endpoint& to, size_t index);
  size_t broadcasts() const { return broadcasts_; }
  std::span<const uint8_t> broadcast_bytes(size_t index) const { return broadcast_bytes_[index]; }

  // Empties the list, keeping its storage. Realtime-safe: yes.
  void clear();
  // Frees the entries beyond the size (those of listeners gone since a longer
  // use). Realtime-safe: yes when there are none.
  void drop_unused_entries();
  // Gives back all storage beyond what the datagrams now held need (after a burst).
  // Realtime-safe: no.
  void shrink_to_fit();
  // Entries held, in use or kept.
  size_t capacity() const { return entries_.capacity(); }

  // The same datagrams to the same destinations in the same order: own packets
  // compared as values, broadcasts as bytes.
  bool operator==(const Outgoing& other) const;

 private:
  std::vector<Entry> entries_; // [0, size_) in use, the rest kept
  size_t size_ = 0;
  std::vector<std::vector<uint8_t>> broadcast_bytes_; // [0, broadcasts_) in use
  size_t broadcasts_ = 0;
};

} // namespace quorvel::server
