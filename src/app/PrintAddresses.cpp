// tolvane-addresses: prints the addresses at which a phone or a computer on
// the same network opens the jukebox, as the program prints them on its
// console, and on a terminal the QR code of the first one. The package's
// postinst runs it: the service's program prints to the journal, where it
// names no address. It changes nothing.
#include <string>
#include <vector>

#include "app/Addresses.h"
#include "platform/NetworkAddresses.h"
#include "platform/StandardOutput.h"
#include "platform/StreamError.h"

namespace {

// The lines end with LF alone, as a shell script's output: the console
// writer's CR LF line ends would reach dpkg's log.
std::string Announcement() {
  std::vector<TText> addresses = NetworkAddresses();
  TText localName = MulticastDnsName();
  std::string text;
  if (IsStandardOutputConsole()) {
    // With the QR code, for a phone's camera.
    for (char c : ToUtf8(AddressAnnouncement(addresses, localName))) {
      if (c != '\r') text += c;
    }
    return text + '\n';
  }
  for (const TText& line : AddressLines(addresses, localName)) text += ToUtf8(line) + '\n';
  return text;
}

}  // namespace

int main() {
  try {
    WriteStandardOutput(Announcement());
  } catch (const TStreamError&) {
    return 1;
  }
  return 0;
}
