/*
 * Copies every log event sent to the chosen loggers into a shared store of lines, and undoes the
 * change when the capture ends. The constructor saves each logger's sinks and level before it
 * changes them. The destructor restores them in reverse order. Sinks append to the store under its
 * mutex, and queries read under the same mutex.
 */
#include "quorvel/testing/log_capture.hpp"

#include "quorvel/testing/eventually.hpp"

#include <algorithm>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

namespace quorvel::test {
namespace {

// These are the targets used when Options::targets is empty, so a target not listed here is never
// captured by default.
constexpr log::Target kEveryTarget[] = {log::Target::Server,
                                        log::Target::Engine,
                                        log::Target::Session,
                                        log::Target::Audio,
                                        log::Target::Link,
                                        log::Target::Cli,
                                        log::Target::App};

// One per logger, so each line knows its target without parsing the name.
template <class Store>
class Sink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  Sink(log::Target target, std::shared_ptr<Store> store)
      : target_(target)
      , store_(std::move(store)) {}

 protected:
  // The base_sink's null_mutex locks nothing, so the store's mutex alone guards lines written from
  // different threads.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(store_->mutex);
    store_->lines.push_back(
        LogLine{target_, msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  log::Target target_;
  std::shared_ptr<Store> store_;
};

} // namespace

LogCapture::LogCapture(Options options)
    : store_(std::make_shared<Store>())
    , options_(std::move(options)) {
  std::vector<log::Target> targets = options_.targets;
  if (targets.empty()) {
    targets.assign(std::begin(kEveryTarget), std::end(kEveryTarget));
  }
  for (auto target : targets) {
    auto& logger = log::logger(target);
    // The sink list is copied here, before the lines below change it, so old_sinks keeps the list
    // to restore.
    Attached a{
        target, std::make_shared<Sink<Store>>(target, store_), logger.sinks(), logger.level()};
    if (options_.only) {
      logger.sinks() = {a.sink};
    } else {
      logger.sinks().push_back(a.sink);
    }
    if (options_.level) {
      logger.set_level(*options_.level);
    }
    attached_.push_back(std::move(a));
  }
}

LogCapture::~LogCapture() {
  // Reverse order matters when a target is listed twice with only set: the second entry's
  // old_sinks hold the first entry's sink, so the first entry, restored last, leaves the original
  // list.
  for (auto it = attached_.rbegin(); it != attached_.rend(); ++it) {
    auto& logger = log::logger(it->target);
    if (options_.only) {
      logger.sinks() = it->old_sinks;
    } else {
      // Only this capture's sink goes: sinks added after it stay.
      auto& sinks = logger.sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), it->sink), sinks.end());
    }
    if (options_.level) {
      logger.set_level(it->old_level);
    }
  }
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(store_->mutex);
  return store_->lines;
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  // lines() returns a copy, so moving the texts out leaves the store untouched and no lock is held
  // here.
  for (auto& line : lines()) {
    out.push_back(std::move(line.text));
  }
  return out;
}

std::vector<LogLine> LogCapture::starting_with(std::string_view prefix) const {
  std::vector<LogLine> found;
  for (auto& line : lines()) {
    // substr stops at the text's end, so a text shorter than the prefix never matches, and an
    // empty prefix matches every line.
    if (std::string_view(line.text).substr(0, prefix.size()) == prefix) {
      found.push_back(std::move(line));
    }
  }
  return found;
}

size_t LogCapture::count(log::Target target, log::Level level, std::string_view text) const {
  std::lock_guard lock(store_->mutex);
  return static_cast<size_t>(
      std::count_if(store_->lines.begin(), store_->lines.end(), [&](const LogLine& l) {
        return l.target == target && l.level == level && l.text == text;
      }));
}

bool LogCapture::wait_for(log::Target target,
                          log::Level level,
                          std::string_view text,
                          std::chrono::milliseconds timeout) const {
  // count is polled every 5 ms, the default of eventually.
  return eventually([&] { return count(target, level, text) > 0; }, timeout);
}

void LogCapture::clear() {
  std::lock_guard lock(store_->mutex);
  // After this, wait_for sees only lines logged from now on.
  store_->lines.clear();
}

} // namespace quorvel::test
