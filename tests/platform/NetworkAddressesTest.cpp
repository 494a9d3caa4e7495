#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/NetworkAddresses.h"
#include "text/Text.h"

namespace {

TEST(NetworkAddresses, LeaveOutLoopbackAndLinkLocalOnes) {
  struct TCase {
    uint32_t Address;
    bool ForOthers;
  } const cases[] = {
      {0x7F000001, false},  // 127.0.0.1
      {0x7F0A0B0C, false},  // 127.10.11.12
      {0xA9FE0707, false},  // 169.254.7.7
      {0xA9FEFFFF, false},  // 169.254.255.255
      {0xA9FD0101, true},   // 169.253.1.1
      {0xA9FF0101, true},   // 169.255.1.1
      {0x0A4D0005, true},   // 10.77.0.5
      {0xC0A84D09, true},   // 192.168.77.9
      {0x7E000001, true},   // 126.0.0.1
      {0x80000001, true},   // 128.0.0.1
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(IsAddressForOthers(c.Address), c.ForOthers) << std::hex << c.Address;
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
