#include "support/running_server.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <signal.h>

namespace quorvel::e2e {

using namespace std::chrono_literals;

RunningServer::RunningServer(std::vector<std::string> extra, std::vector<std::string> env) {
  std::vector<std::string> args{"--bind", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  process_ = Process::spawn(QUORVEL_SERVER_BIN, args, env);
  auto line = process_->wait_for_line(Stream::Out, "listening on udp://", 10s);
  if (!line) {
    ADD_FAILURE() << "no start-up line; stdout:\n"
                  << process_->text(Stream::Out) << "\nstderr:\n"
                  << process_->text(Stream::Err);
    return;
  }
  start_line_ = *line;
  port_ = listening_port(*line).value_or(0);
}

RunningServer::~RunningServer() {
  if (!process_) {
    return;
  }
  if (!process_->wait(0ms)) {
    process_->signal(SIGINT);
    process_->wait(5s);
  }
  // A sanitizer build of the server reports on its standard error.
  process_->wait_for_eof(Stream::Err, 2s);
  const std::string err = process_->text(Stream::Err);
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

} // namespace quorvel::e2e
