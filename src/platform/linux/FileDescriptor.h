// One open file descriptor with one owner (Owner.h).
#pragma once

#include <unistd.h>

#include "platform/Owner.h"

struct TFileDescriptorTraits {
  using THandle = int;
  static constexpr int None = -1;
  static void Close(int descriptor) { ::close(descriptor); }
};

using TFileDescriptor = TOwner<TFileDescriptorTraits>;
