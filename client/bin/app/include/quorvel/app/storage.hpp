#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::app {

// The window shell's key-value storage, as the app sees it.
// Thread-safe: no (window thread only).
class Storage {
 public:
  virtual ~Storage() = default;
  // The text stored under the key; nothing when there is none.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // Stores the text under the key, replacing what was there.
  virtual void set(std::string_view key, std::string value) = 0;
};

} // namespace quorvel::app
