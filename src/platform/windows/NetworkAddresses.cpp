#include <winsock2.h>
#include <ws2tcpip.h>
// After <winsock2.h>, which it needs.
#include <iphlpapi.h>

#include <utility>
#include <vector>

#include "platform/NetworkAddresses.h"

namespace {

// What GetAdaptersAddresses fills: a list of adapters, with their addresses,
// in memory of the caller's; in elements of the adapter's type, whose
// alignment it needs.
std::vector<IP_ADAPTER_ADDRESSES> Adapters() {
  constexpr ULONG Flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                          GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  // Microsoft's advice: 15 KB, which fits most machines at the first call.
  ULONG size = 15 * 1024;
  std::vector<IP_ADAPTER_ADDRESSES> adapters;
  // The adapters may change between two calls: each asks for what the last
  // one said it lacked.
  for (int tries = 0; tries < 3; ++tries) {
    adapters.resize(size / sizeof(IP_ADAPTER_ADDRESSES) + 1);
    size = static_cast<ULONG>(adapters.size() * sizeof(IP_ADAPTER_ADDRESSES));
    ULONG result = GetAdaptersAddresses(AF_INET, Flags, nullptr, adapters.data(), &size);
    if (result == ERROR_SUCCESS) return adapters;
    if (result != ERROR_BUFFER_OVERFLOW) break;
  }
  return {};
}

}  // namespace

std::vector<TText> NetworkAddresses() {
  std::vector<IP_ADAPTER_ADDRESSES> adapters = Adapters();
  std::vector<TText> addresses;
  if (adapters.empty()) return addresses;
  for (const IP_ADAPTER_ADDRESSES* adapter = adapters.data(); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
      continue;
    }
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
         unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* socketAddress = unicast->Address.lpSockaddr;
      if (socketAddress == nullptr || socketAddress->sa_family != AF_INET) continue;
      in_addr address = reinterpret_cast<const sockaddr_in*>(socketAddress)->sin_addr;
      if (std::optional<TText> dotted = DottedAddressForOthers(ntohl(address.s_addr))) {
        addresses.push_back(std::move(*dotted));
      }
    }
  }
  return addresses;
}

TText MulticastDnsName() {
  return {};
}
