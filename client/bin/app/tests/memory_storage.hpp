#pragma once

#include "quorvel/app/storage.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::app::testing {

// The window shell's storage as a plain map, counting the writes it receives.
class MemoryStorage final : public Storage {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    auto it = values.find(key);
    if (it == values.end()) {
      return std::nullopt;
    }
    return it->second;
  }
  void set(std::string_view key, std::string value) override {
    ++sets;
    values.insert_or_assign(std::string(key), std::move(value));
  }

  std::map<std::string, std::string, std::less<>> values;
  int sets = 0;
};

} // namespace quorvel::app::testing
