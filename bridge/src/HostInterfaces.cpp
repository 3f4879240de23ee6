// The host's network interfaces and their main IPv4 addresses, from getifaddrs.
#include "HostInterfaces.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <utility>

namespace pellwick {

// Walks the getifaddrs list once and keeps, for each interface name, the first IPv4 address that
// inet_ntop can render, in the order the names first appear. Names are used only to drop later
// addresses and are not returned. A failed getifaddrs gives an empty list.
std::vector<std::string> HostInterfaceIps() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::vector<std::pair<std::string, std::string>> found;  // interface name, address
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) {
            continue;
        }
        const std::string name(entry->ifa_name);
        // Later addresses of a name already kept are skipped, so each interface gives at most one
        // entry.
        if (std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.first == name; })) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) found.emplace_back(name, text);
    }
    ::freeifaddrs(list);
    std::vector<std::string> ips;
    for (auto& f : found) ips.push_back(std::move(f.second));
    return ips;
}

}  // namespace pellwick
