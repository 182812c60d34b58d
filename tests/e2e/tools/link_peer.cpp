// A second Ableton Link peer for end-to-end tests, in a process of its own.
// Every 100 ms it prints "tempo {bpm with two decimals} peers {count}" on
// standard output. Standard input takes "tempo {bpm}" (commit that tempo now)
// and "quit"; it also ends at end of input and after its lifetime (first
// argument, seconds, default 60). Link discovers peers by multicast on every
// interface, so it runs only where the test marked a private network namespace
// (QUORVEL_LINK_NETNS=1).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

#pragma GCC diagnostic push
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <ableton/Link.hpp>
#pragma GCC diagnostic pop

namespace {

constexpr int kStepMs = 100;

// Reads what standard input holds now; false at its end.
bool read_input(std::string& pending) {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  if (::poll(&fd, 1, kStepMs) <= 0) {
    return true;
  }
  char buf[256];
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n <= 0) {
    return false;
  }
  pending.append(buf, static_cast<size_t>(n));
  return true;
}

} // namespace

int main(int argc, char** argv) {
  const char* netns = std::getenv("QUORVEL_LINK_NETNS");
  if (netns == nullptr || std::strcmp(netns, "1") != 0) {
    std::fprintf(stderr,
                 "link_peer: run only inside a private network namespace (QUORVEL_LINK_NETNS=1)\n");
    return 2;
  }
  const int lifetime_s = argc > 1 ? std::atoi(argv[1]) : 60;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime_s);

  ableton::Link link(120.0);
  link.enable(true);

  std::string pending;
  bool open = true;
  bool quit = false;
  while (open && !quit && std::chrono::steady_clock::now() < end) {
    open = read_input(pending);
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "quit") {
        quit = true;
      } else if (line.rfind("tempo ", 0) == 0) {
        const double bpm = std::atof(line.c_str() + 6);
        auto state = link.captureAppSessionState();
        state.setTempo(bpm, link.clock().micros());
        link.commitAppSessionState(state);
      }
    }
    const auto state = link.captureAppSessionState();
    std::printf("tempo %.2f peers %zu\n", state.tempo(), link.numPeers());
    std::fflush(stdout);
  }
  link.enable(false);
  return 0;
}
