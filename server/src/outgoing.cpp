/*
 * Queues datagrams to send. Each entry holds an endpoint and either its own packet or the index of
 * a shared broadcast datagram encoded once. clear only resets the counts, so the entries and
 * broadcast buffers keep their capacity for the next round; shrink_to_fit is what releases it.
 */
#include "quorvel/server/outgoing.hpp"

#include <algorithm>

namespace quorvel::server {

void Outgoing::push(const Endpoint& to, proto::Packet packet) {
  Entry& entry = push_in_place(to);
  entry.packet = std::move(packet);
}

// entries_ grows only when every slot is in use. A reused slot keeps its old packet until the
// caller overwrites it, but broadcast is always reset to kOwn.
Outgoing::Entry& Outgoing::push_in_place(const Endpoint& to) {
  if (size_ == entries_.size()) {
    entries_.emplace_back();
  }
  Entry& entry = entries_[size_++];
  entry.to = to;
  entry.broadcast = kOwn;
  return entry;
}

void Outgoing::pop() {
  if (size_ > 0) {
    --size_;
  }
}

// Returns the slot's index, which is passed to push_broadcast for each recipient and stays valid
// until clear.
size_t Outgoing::add_broadcast(const proto::Packet& packet) {
  if (broadcasts_ == broadcast_bytes_.size()) {
    broadcast_bytes_.emplace_back();
  }
  packet.encode_into(broadcast_bytes_[broadcasts_]);
  return broadcasts_++;
}

size_t Outgoing::add_broadcast(std::span<const uint8_t> datagram) {
  if (broadcasts_ == broadcast_bytes_.size()) {
    broadcast_bytes_.emplace_back();
  }
  broadcast_bytes_[broadcasts_].assign(datagram.begin(), datagram.end());
  return broadcasts_++;
}

void Outgoing::push_broadcast(const Endpoint& to, size_t index) {
  push_in_place(to).broadcast = index;
}

void Outgoing::clear() {
  size_ = 0;
  broadcasts_ = 0;
}

void Outgoing::drop_unused_entries() {
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(size_), entries_.end());
}

void Outgoing::shrink_to_fit() {
  drop_unused_entries();
  entries_.shrink_to_fit();
  broadcast_bytes_.resize(broadcasts_);
  broadcast_bytes_.shrink_to_fit();
  for (auto& bytes : broadcast_bytes_) {
    bytes.shrink_to_fit();
  }
}

// Entries are compared in order. Two broadcast entries are equal when their bytes match, even if
// their indices differ. An entry with its own packet never equals a broadcast entry.
bool Outgoing::operator==(const Outgoing& other) const {
  return std::equal(
      begin(), end(), other.begin(), other.end(), [&](const Entry& a, const Entry& b) {
        if (a.to != b.to || (a.broadcast == kOwn) != (b.broadcast == kOwn)) {
          return false;
        }
        if (a.broadcast == kOwn) {
          return a.packet == b.packet;
        }
        const auto x = broadcast_bytes(a.broadcast);
        const auto y = other.broadcast_bytes(b.broadcast);
        return std::equal(x.begin(), x.end(), y.begin(), y.end());
      });
}

} // namespace quorvel::server
