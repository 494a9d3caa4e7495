// The addresses at which other machines on the network reach this one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/Text.h"

// The IPv4 addresses of the network interfaces that are up, dotted
// ("192.168.1.20"), in the system's order of the interfaces and of their
// addresses; only those that DottedAddressForOthers takes. Empty when there is
// none, or when the system cannot list them.
std::vector<TText> NetworkAddresses();

// The IPv4 address (host byte order) dotted, when other machines may reach
// this one at it: not at loopback's (127.0.0.0/8), nor at a link-local one
// (169.254.0.0/16), which a machine gives itself when no server hands it one.
inline std::optional<TText> DottedAddressForOthers(uint32_t address) {
  bool loopback = (address >> 24) == 127;
  bool linkLocal = (address >> 16) == ((169u << 8) | 254u);
  if (loopback || linkLocal) return std::nullopt;
  std::string dotted;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!dotted.empty()) dotted += '.';
    dotted += std::to_string((address >> shift) & 0xffu);
  }
  return FromUtf8(dotted);
}

// The machine's name in the local network's multicast DNS ("jukebox.local")
// where a responder on this machine answers for it, else empty. On Linux: the
// host name's first label, when something listens on the mDNS port (UDP 5353)
// as Avahi does. On Windows always empty: whether Windows answers for its
// name depends on its version and its firewall, which the program cannot tell.
TText MulticastDnsName();
