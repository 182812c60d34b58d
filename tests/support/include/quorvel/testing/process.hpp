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

namespace quorvel::test {

enum class Stream { Out, Err };

// How a child is started. The environment is the caller's own, changed as given.
struct SpawnOptions {
  // "NAME=value" entries added to the environment, replacing same-named ones.
  std::vector<std::string> env{};
  // Names removed from the environment.
  std::vector<std::string> unset{};
  // Empty: standard input, output and error on pipes, the output collected in
  // lines. Otherwise standard output and error both go to this file (created or
  // truncated) and standard input reads /dev/null.
  std::string output_file{};
  // A descriptor of the caller that stays open in the child under its number
  // (for instance the write end of a pipe the child reports through). Every
  // other descriptor above standard error is closed in the child.
  int keep_fd = -1;
  // The child leads a process group of its own; signals and the final kill then
  // reach the whole group, and what is left of the group when the child has
  // ended is killed as it is reaped, so grandchildren do not outlive it.
  bool own_group = false;
  // Standard descriptors (0, 1 or 2) the child starts without, as after `<&-`,
  // `>&-` or `2>&-`; a closed output stream reads as ended at once.
  std::vector<int> closed{};
};

// A program started by a test or benchmark. Destroying a Process that still
// runs kills it (SIGKILL, by its pid or process group) and reaps it, so nothing
// it started is left behind. Signals blocked in the caller are unblocked in the
// child.
// Thread-safe: the output queries (wait_for_line, lines, text, wait_for_eof)
// yes; the rest no (one owner thread). Realtime-safe: no.
class Process {
 public:
  // Starts the program with the arguments. Throws std::runtime_error when it
  // cannot be started (no pipes, or the program cannot be executed).
  static std::unique_ptr<Process>
  spawn(const std::string& program, const std::vector<std::string>& args, SpawnOptions options);
  // The same with only environment entries added ("NO_COLOR=1" by default).
  static std::unique_ptr<Process> spawn(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env = {"NO_COLOR=1"});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The first line (seen so far or arriving before the time-out) that contains
  // the needle; the search starts at line `from` (counted from 0). None also
  // once the stream is closed without such a line, or when the output goes to a
  // file.
  std::optional<std::string> wait_for_line(Stream stream,
                                           std::string_view needle,
                                           std::chrono::milliseconds timeout,
                                           size_t from = 0);
  // Every complete line seen so far.
  std::vector<std::string> lines(Stream stream) const;
  // Every line, joined with "\n", and the unfinished last line (for failure
  // messages).
  std::string text(Stream stream) const;
  // Waits until the stream is closed (the program ended or closed it).
  bool wait_for_eof(Stream stream, std::chrono::milliseconds timeout);

  // Stops reading the stream and fills its pipe, so that the program's next
  // write to it waits, as behind a reader that stopped reading (a paused pager,
  // a stuck log collector). The pipe is filled with line ends, read as empty
  // lines after resume(). Throws std::runtime_error when the pipe cannot be
  // reached (the output goes to a file, or the program has ended).
  void stall(Stream stream);
  // Reads the stream again after stall().
  void resume(Stream stream);

  void write_stdin(std::string_view text);
  void close_stdin();
  // Sends the signal unless the program has been reaped already (its pid may
  // then belong to another process).
  void signal(int sig);

  // The exit status (128 + signal number when killed by a signal), or none when
  // the program is still running after the time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL when it has not ended after the grace time; the exit
  // status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  struct Pipe {
    std::vector<std::string> lines;
    std::string partial;
    bool eof = false;
    bool stalled = false; // the reader is to stop before its next read
    bool parked = false;  // the reader has stopped
  };
  Process() = default;
  void read_loop(int fd, Stream stream);
  // Collects the exit status once the program has ended (waiting for that when
  // `block`); false while it runs.
  bool reap(bool block);
  Pipe& pipe(Stream s) { return s == Stream::Out ? out_ : err_; }
  const Pipe& pipe(Stream s) const { return s == Stream::Out ? out_ : err_; }
  pid_t target() const { return own_group_ ? -pid_ : pid_; }

  pid_t pid_ = -1;
  bool own_group_ = false;
  bool ending_ = false; // the readers no longer stop for stall()
  int stdin_fd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Pipe out_;
  Pipe err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// The path of an executable found on PATH, or none.
std::optional<std::string> find_program(const std::string& name);

} // namespace quorvel::test
