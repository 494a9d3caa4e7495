/*
 * Checks an owner of a descriptor against the kernel's own view: each test opens a pipe, hands one
 * or both ends to owners and asks which numbers are still open in the process. Together the tests
 * fix the rule that a descriptor has one owner at a time and is closed once, by that owner or,
 * after a release, by the code that took it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

#include "platform/linux/FileDescriptor.h"

namespace {

// F_GETFD fails on a closed number. The kernel gives the lowest free number to the next open, so
// nothing may be opened between a close and this check.
bool IsOpenInProcess(int descriptor) {
  return ::fcntl(descriptor, F_GETFD) != -1;
}

// Two fresh descriptors; each test closes both, through an owner or itself.
struct TPipe {
  TPipe() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    Read = ends[0];
    Write = ends[1];
  }
  int Read, Write;
};

TEST(FileDescriptor, ClosesWhatItOwnsWhenItGoes) {
  TPipe pipe;
  { TFileDescriptor owner(pipe.Read); }
  EXPECT_FALSE(IsOpenInProcess(pipe.Read));
  EXPECT_TRUE(IsOpenInProcess(pipe.Write));
  ::close(pipe.Write);
}

TEST(FileDescriptor, AMoveHandsOwnershipOnAndLeavesNone) {
  TPipe pipe;
  TFileDescriptor first(pipe.Read);
  TFileDescriptor second(std::move(first));
  EXPECT_FALSE(first.IsOpen());
  EXPECT_EQ(second.Get(), pipe.Read);

  TFileDescriptor third(pipe.Write);
  third = std::move(second);  // closes what third held
  EXPECT_FALSE(IsOpenInProcess(pipe.Write));
  EXPECT_TRUE(IsOpenInProcess(pipe.Read));
  EXPECT_EQ(third.Get(), pipe.Read);

  auto& alias = third;
  third = std::move(alias);  // a move onto itself keeps the descriptor
  EXPECT_TRUE(IsOpenInProcess(pipe.Read));
  EXPECT_EQ(third.Get(), pipe.Read);
}

TEST(FileDescriptor, ReleaseGivesTheDescriptorUpWithoutClosingIt) {
  TPipe pipe;
  int released;
  {
    TFileDescriptor owner(pipe.Read);
    released = owner.Release();
    EXPECT_FALSE(owner.IsOpen());
  }
  EXPECT_EQ(released, pipe.Read);
  EXPECT_TRUE(IsOpenInProcess(pipe.Read));
  ::close(released);
  ::close(pipe.Write);
}

TEST(FileDescriptor, CloseAndResetCloseOnceAndANoneClosesNothing) {
  TPipe pipe;
  TFileDescriptor owner(pipe.Read);
  owner.Reset(pipe.Write);
  EXPECT_FALSE(IsOpenInProcess(pipe.Read));
  owner.Close();
  owner.Close();
  EXPECT_FALSE(IsOpenInProcess(pipe.Write));
  EXPECT_EQ(owner.Get(), -1);
}

}  // namespace
