// The host's network interfaces and their main IPv4 addresses.
#pragma once

#include <string>
#include <vector>

namespace pellwick {

/// The main (first) IPv4 address of each network interface that has one, in the order the system lists them.
std::vector<std::string> HostInterfaceIps();

}  // namespace pellwick
