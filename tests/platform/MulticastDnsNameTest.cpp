// Linux's alone: Windows names no .local.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "platform/NetworkAddresses.h"
#include "platform/linux/FileDescriptor.h"

namespace {

// A UDP socket bound to the mDNS port of every address of family, as a
// responder's.
TFileDescriptor Responder(int family) {
  TFileDescriptor socket(::socket(family, SOCK_DGRAM, 0));
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5353);
    if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  } else {
    int only = 1;
    ::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(5353);
    if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  }
  return socket;
}

// In the namespaces of with-test-addresses, where the host is named
// jukebox-test.example and nothing listens on the mDNS port but the test's.
TEST(MulticastDnsName, IsTheHostsFirstLabelWhereAResponderListens) {
  if (std::getenv("TOLVANE_TEST_ADDRESSES") == nullptr) {
    GTEST_SKIP() << "runs in the namespaces of with-test-addresses";
  }
  EXPECT_EQ(MulticastDnsName(), u"") << "nothing listens";
  for (int family : {AF_INET, AF_INET6}) {
    TFileDescriptor responder = Responder(family);
    ASSERT_TRUE(responder.IsOpen()) << family;
    EXPECT_EQ(MulticastDnsName(), u"jukebox-test.local") << family;
  }
  EXPECT_EQ(MulticastDnsName(), u"") << "the responders have gone";
}

}  // namespace
