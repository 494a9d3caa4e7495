#include "platform/NetworkAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace {

struct TInterfaceListFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

constexpr unsigned MulticastDnsPort = 5353;
// The state that /proc/net/udp gives an unconnected socket, which is how a
// responder waits for queries from anyone (TCP_CLOSE's number).
constexpr unsigned UnconnectedState = 7;

// Whether a UDP socket of this network namespace waits on port, as listed in
// file (/proc/net/udp, /proc/net/udp6): lines of "slot: address:port
// remote:port state ...", numbers in hexadecimal.
bool ListsWaitingSocket(const char* file, unsigned port) {
  std::ifstream table(file);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote;
    unsigned state = 0;
    fields >> slot >> local >> remote >> std::hex >> state;
    size_t colon = local.rfind(':');
    if (!fields || colon == std::string::npos) continue;
    unsigned localPort = 0;
    const char* end = local.data() + local.size();
    auto [parsed, error] = std::from_chars(local.data() + colon + 1, end, localPort, 16);
    if (error == std::errc{} && parsed == end && localPort == port && state == UnconnectedState) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<TText> NetworkAddresses() {
  ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) return {};
  std::unique_ptr<ifaddrs, TInterfaceListFree> list(first);
  std::vector<TText> addresses;
  for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if (std::optional<TText> dotted = DottedAddressForOthers(ntohl(address.s_addr))) {
      addresses.push_back(std::move(*dotted));
    }
  }
  return addresses;
}

TText MulticastDnsName() {
  if (!ListsWaitingSocket("/proc/net/udp", MulticastDnsPort) &&
      !ListsWaitingSocket("/proc/net/udp6", MulticastDnsPort)) {
    return {};
  }
  utsname system;
  if (uname(&system) != 0) return {};
  std::string_view name = system.nodename;
  name = name.substr(0, name.find('.'));
  if (name.empty()) return {};
  return FromUtf8(name) + u".local";
}
