// The addresses at which other machines on the network reach this one.
#pragma once

#include <cstdint>
#include <vector>

#include "text/Text.h"

// The IPv4 addresses of the network interfaces that are up, dotted
// ("192.168.1.20"), in the system's order of the interfaces and of their
// addresses; only those that IsAddressForOthers takes. Empty when there is
// none, or when the system cannot list them.
std::vector<TText> NetworkAddresses();

// Whether other machines may reach this one at an IPv4 address (host byte
// order): not at loopback's (127.0.0.0/8), nor at a link-local one
// (169.254.0.0/16), which a machine gives itself when no server hands it one.
inline bool IsAddressForOthers(uint32_t address) {
  return (address >> 24) != 127 && (address >> 16) != ((169u << 8) | 254u);
}

// The machine's name in the local network's multicast DNS ("jukebox.local")
// where a responder on this machine answers for it, else empty. On Linux: the
// host name's first label, when something listens on the mDNS port (UDP 5353)
// as Avahi does. On Windows always empty: whether Windows answers for its
// name depends on its version and its firewall, which the program cannot tell.
TText MulticastDnsName();
