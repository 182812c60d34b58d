#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace quorvel {

// An error meant for people: its own text plus the chain of underlying causes,
// outermost first. Rendered as "outer: cause: deeper cause".
// Thread-safe: no (a value: one writer; const use may be shared).
// Realtime-safe: no (building, copying and rendering allocate; text() does not).
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) { chain_.push_back(std::move(text)); }

  // A new error whose own text is `context` and whose first cause is this error.
  Error context(std::string context) const& {
    Error outer = *this;
    outer.chain_.insert(outer.chain_.begin(), std::move(context));
    return outer;
  }
  Error context(std::string context) && {
    chain_.insert(chain_.begin(), std::move(context));
    return std::move(*this);
  }

  // The error's own text (without causes).
  const std::string& text() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // The underlying causes, outermost first (the own text excluded).
  std::vector<std::string> causes() const {
    return chain_.empty() ? std::vector<std::string>{}
                          : std::vector<std::string>(chain_.begin() + 1, chain_.end());
  }
  // Own text, then ": " and each cause in turn.
  std::string render() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string text) {
  return tl::unexpected(Error(std::move(text)));
}
inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected(std::move(error));
}

// The text of an errno value as the operating system words it, with its code:
// "Address already in use (os error 98)".
// Thread-safe: yes (strerror_r). Realtime-safe: no (allocates).
std::string os_error_text(int errnum);

} // namespace quorvel
