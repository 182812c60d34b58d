#pragma once

#include <string_view>

namespace quorvel {

// Names the calling thread. Linux keeps at most 15 bytes of a thread name, so a
// longer name ("quorvel-null-out") is cut to its first 15 bytes.
// Thread-safe: yes (names only the calling thread). Realtime-safe: no (system call).
void set_current_thread_name(std::string_view name);

} // namespace quorvel
