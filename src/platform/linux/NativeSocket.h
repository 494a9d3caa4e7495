// What the socket layer is made of on Linux: a socket is a file
// descriptor, and so is everything that the server's wait watches.
#pragma once

#include <sys/socket.h>

#include "platform/linux/FileDescriptor.h"

using TNativeSocket = int;
using TSocketOwner = TFileDescriptor;

// The longest queue of connections not yet accepted that the system grants.
inline constexpr int LongestListenQueue = SOMAXCONN;
