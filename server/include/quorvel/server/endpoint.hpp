#pragma once

#include "quorvel/common/net_address.hpp"

namespace quorvel::server {

// A player's key in the server state and the address the program binds to.
using Endpoint = NetAddress;

} // namespace quorvel::server
