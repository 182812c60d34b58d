#include "args.hpp"
#include "quorvel/common/log.hpp"
#include "quorvel/common/standard_streams.hpp"
#include "server_main.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>

int main(int argc, char** argv) {
  using namespace quorvel;

  // Before anything opens a file or socket: the socket must never become a
  // standard stream.
  ensure_standard_streams();

  // A closed standard output (a log collector gone, `| head`) must not end the
  // server: the write fails and the line is lost, the session goes on.
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<server::Runtime> runtime;
  try {
    runtime = std::make_unique<server::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  try {
    log::install();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Unable to install global subscriber: %s\n", e.what());
    return 1;
  }

  auto args = server::Args::parse(argc, argv);
  if (!args) {
    std::fputs(args.error().out.c_str(), stdout);
    std::fputs(args.error().err.c_str(), stderr);
    std::fflush(stdout);
    return args.error().status;
  }

  auto result = server::server_main(*runtime, *args);
  if (!result) {
    // The log lines queued so far come before the error line.
    log::flush(log::kExitFlushTimeout);
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", result.error().render().c_str());
    return 1;
  }
  return 0;
}
