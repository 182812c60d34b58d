#pragma once

#include "quorvel/client/session_shared.hpp"
#include "quorvel/client/udp_socket.hpp"

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>

namespace quorvel::cli {

// Reads mix commands line by line until the end of `in` or a read error (a line
// that is not UTF-8 counts as one), sends each resulting SetMix on `socket`
// (client::send_mix_change: the engine thread repeats it) and prints every
// reply and error text as one line on `out`. Holds the roster lock only to copy
// the roster.
void command_console(std::istream& in,
                     std::ostream& out,
                     client::SessionShared& shared,
                     client::UdpSocket& socket,
                     uint16_t own_id);

// The body of the thread "quorvel-commands": command_console on standard input
// and standard error, owning its references until input ends.
void run_command_console(std::shared_ptr<client::SessionShared> shared,
                         client::UdpSocket socket,
                         uint16_t own_id);

} // namespace quorvel::cli
