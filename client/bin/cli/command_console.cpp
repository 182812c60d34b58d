#include "command_console.hpp"

#include "quorvel/client/console.hpp"
#include "quorvel/client/engine.hpp"
#include "quorvel/common/text.hpp"

#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::cli {
namespace {

void print_line(std::ostream& out, const std::string& text) {
  // One write per line, so a reply is never split by other output.
  std::string line = text + "\n";
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
}

} // namespace

void command_console(std::istream& in,
                     std::ostream& out,
                     client::SessionShared& shared,
                     client::UdpSocket& socket,
                     uint16_t own_id) {
  client::MixTable table;
  print_line(out, "Type `help` for mix commands (vol, pan, mute, who).");

  std::string line;
  while (std::getline(in, line)) {
    // getline took the "\n"; without eof it was there, and a "\r" before it goes too.
    if (!in.eof() && !line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (!text::is_valid_utf8(line)) {
      break;
    }
    if (text::is_blank(line)) {
      continue;
    }
    auto command = client::parse_command(line);
    if (!command) {
      if (!command.error().empty()) {
        print_line(out, command.error());
      }
      continue;
    }
    std::vector<proto::RosterEntry> roster;
    {
      std::lock_guard lock(shared.roster.mutex);
      roster = shared.roster.value;
    }
    auto outcome = client::execute_command(table, *command, roster, own_id);
    if (outcome.packet) {
      // Always a SetMix; the engine thread sends it again.
      if (const auto* mix = outcome.packet->get_if<proto::SetMix>()) {
        client::send_mix_change(socket, shared, *mix);
      }
    }
    print_line(out, outcome.reply);
  }
}

void run_command_console(std::shared_ptr<client::SessionShared> shared,
                         client::UdpSocket socket,
                         uint16_t own_id) {
  command_console(std::cin, std::cerr, *shared, socket, own_id);
}

} // namespace quorvel::cli
