#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/NetworkAddresses.h"
#include "text/Text.h"

namespace {

TEST(NetworkAddresses, LeaveOutLoopbackAndLinkLocalOnesAndDotTheOthers) {
  struct TCase {
    uint32_t Address;
    const char16_t* Dotted;  // none when it is not for others
  } const cases[] = {
      {0x7F000001, nullptr},  // 127.0.0.1
      {0x7F0A0B0C, nullptr},  // 127.10.11.12
      {0xA9FE0707, nullptr},  // 169.254.7.7
      {0xA9FEFFFF, nullptr},  // 169.254.255.255
      {0xA9FD0101, u"169.253.1.1"},
      {0xA9FF0101, u"169.255.1.1"},
      {0x0A4D0005, u"10.77.0.5"},
      {0xC0A84D09, u"192.168.77.9"},
      {0x7E000001, u"126.0.0.1"},
      {0x80000001, u"128.0.0.1"},
      {0xFFFFFFFE, u"255.255.255.254"},
  };
  for (const TCase& c : cases) {
    std::optional<TText> dotted = DottedAddressForOthers(c.Address);
    if (c.Dotted == nullptr) {
      EXPECT_FALSE(dotted) << std::hex << c.Address;
    } else {
      EXPECT_EQ(dotted, TText(c.Dotted)) << std::hex << c.Address;
    }
  }
}

// In the private network namespace of with-test-addresses, which names in
// TOLVANE_TEST_ADDRESSES the addresses it gave interfaces that are up, in
// order; it also gave them a loopback, a link-local address and an interface
// that is down, none of which may be listed.
TEST(NetworkAddresses, ListTheAddressesOfTheInterfacesThatAreUp) {
  const char* given = std::getenv("TOLVANE_TEST_ADDRESSES");
  if (given == nullptr) GTEST_SKIP() << "runs in the namespace of with-test-addresses";
  std::vector<TText> expected = Cut(FromUtf8(given), u" ");
  EXPECT_EQ(NetworkAddresses(), expected);
}

}  // namespace
