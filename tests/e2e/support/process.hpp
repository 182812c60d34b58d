#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace quorvel::e2e {

enum class Stream { Out, Err };

// A program started by a test, with its standard input, output and error on
// pipes. Output lines are collected by reader threads. Destroying a Process that
// still runs kills it (SIGKILL, by its pid) and reaps it, so no test leaves a
// program behind.
class Process {
 public:
  // Starts the program with the arguments; `env` entries ("NAME=value") are
  // added to (or replace) the test's own environment.
  static std::unique_ptr<Process> spawn(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env = {"NO_COLOR=1"});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The first line (seen so far or arriving before the time-out) that contains
  // the needle; the search starts at line `from` (counted from 0).
  std::optional<std::string> wait_for_line(Stream stream,
                                           std::string_view needle,
                                           std::chrono::milliseconds timeout,
                                           size_t from = 0);
  // Every line seen so far.
  std::vector<std::string> lines(Stream stream) const;
  // Every line, joined with "\n" (for failure messages).
  std::string text(Stream stream) const;
  // Waits until the stream is closed (the program ended or closed it).
  bool wait_for_eof(Stream stream, std::chrono::milliseconds timeout);

  void write_stdin(std::string_view text);
  void close_stdin();
  void signal(int sig);

  // The exit status (128 + signal number when killed by a signal), or none when
  // the program is still running after the time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  struct Pipe {
    std::vector<std::string> lines;
    std::string partial;
    bool eof = false;
  };
  Process() = default;
  void read_loop(int fd, Stream stream);
  Pipe& pipe(Stream s) { return s == Stream::Out ? out_ : err_; }
  const Pipe& pipe(Stream s) const { return s == Stream::Out ? out_ : err_; }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Pipe out_;
  Pipe err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// The port of a "listening on udp://ADDR:PORT (...)" line, or none.
std::optional<uint16_t> listening_port(std::string_view line);

} // namespace quorvel::e2e
