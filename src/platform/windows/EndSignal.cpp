// The end signal on Windows, where WSAPoll waits for sockets alone: a UDP
// socket on loopback, connected to itself, that sends a datagram per end.
#include <winsock2.h>

#include "platform/Thread.h"

TEndSignal::TEndSignal() {
  TSocketOwner socket(::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  u_long on = 1;
  // Connected to its own address, it takes datagrams from itself alone.
  if (!socket.IsOpen() ||
      ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::ioctlsocket(socket.Get(), FIONBIO, &on) != 0) {
    return;
  }
  Owner = std::move(socket);
}

void TEndSignal::Notify() {
  // A datagram that finds the queue full is lost, but the queue then holds
  // others: the signal is set all the same.
  char end = 1;
  ::send(Owner.Get(), &end, 1, 0);
}

bool TEndSignal::Take() {
  char scrap[16];
  bool ended = false;
  while (::recv(Owner.Get(), scrap, sizeof scrap, 0) > 0) ended = true;
  return ended;
}
