#pragma once

namespace quorvel {

// Opens /dev/null on each of descriptors 0 to 2 that is closed. A program started
// with a closed standard stream (`>&-`, some service managers) would otherwise
// hand that descriptor to the next file or socket it opens, and its log lines or
// console input would go to or come from that socket. Call first in main, before
// anything opens a file or socket. Returns false when a closed one could not be
// opened; the program may go on.
// Thread-safe: no (call before any thread starts). Realtime-safe: no.
bool ensure_standard_streams();

} // namespace quorvel
