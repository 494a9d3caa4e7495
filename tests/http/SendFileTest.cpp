// Files sent into an answer, by their Linux paths.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "SessionFixture.h"
#include "TestSupport.h"
#include "http/Limits.h"

namespace {

// A file under /tmp of size bytes in a pattern, removed when it goes.
class TTempFile {
 public:
  explicit TTempFile(int size) : Descriptor(::mkstemp(Name)) {
    for (int i = 0; i < size; ++i) Content += static_cast<char>(i * 7);
    EXPECT_EQ(::write(Descriptor, Content.data(), Content.size()),
              static_cast<ssize_t>(Content.size()));
  }
  ~TTempFile() {
    ::close(Descriptor);
    ::unlink(Name);
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;

  TText Path() const { return FromUtf8(Name); }
  void Shrink(int size) { EXPECT_EQ(::ftruncate(Descriptor, size), 0); }
  const std::string& Bytes() const { return Content; }

 private:
  char Name[32] = "/tmp/tolvane-sendfile-XXXXXX";
  int Descriptor;
  std::string Content;
};

// The file may change size as it goes out, so its head states no length.
TEST_F(SessionTest, SendFileCopiesTheWholeFile) {
  Request("GET / HTTP/1.0\r\n\r\n");
  ASSERT_EQ(Session.ReadIncData(), 1);
  TTempFile file(3 * FileChunkSize + 17);
  Session.SendFile(file.Path());
  Session.SendFile(u"/no/such/file");
  Session.SendLine(u"tail");
  EXPECT_EQ(Answer(), AnswerHead("HTTP/1.0") + file.Bytes() + "tail\r\n");
}

// A folder, or a file that shrinks while it goes out, ends the copy early:
// what was read goes out, and the session goes on.
TEST_F(SessionTest, SendFileOfAFolderSendsNothingAndGoesOn) {
  Session.SendLine(u"head");
  Session.SendFile(u"/tmp");
  Session.SendLine(u"tail");
  EXPECT_EQ(Answer(), "head\r\ntail\r\n");
}

TEST_F(SessionTest, SendFileOfAFileThatShrinksSendsWhatItRead) {
  // Far more than the connection takes before the client reads: its buffers
  // are kept small, where loopback's would otherwise grow to take it all.
  TTempFile file(256 * FileChunkSize);
  int small = 64 * 1024;
  const char* size = reinterpret_cast<const char*>(&small);
  ::setsockopt(Session.Connection->Socket.Handle(), SOL_SOCKET, SO_SNDBUF, size, sizeof small);
  ::setsockopt(Client.Handle(), SOL_SOCKET, SO_RCVBUF, size, sizeof small);
  std::thread sender([&] {
    Session.SendFile(file.Path());
    Session.SendLine(u"tail");
    Session.Connection->Close();
  });
  // Once bytes arrive the copy has begun; the file then shrinks under it.
  std::string answer;
  char buffer[4096];
  ssize_t n = ::recv(Client.Handle(), buffer, sizeof buffer, 0);
  EXPECT_GT(n, 0);
  file.Shrink(FileChunkSize);
  for (; n > 0; n = ::recv(Client.Handle(), buffer, sizeof buffer, 0)) {
    answer.append(buffer, static_cast<size_t>(n));
  }
  sender.join();
  ASSERT_TRUE(answer.ends_with("tail\r\n"));
  answer.resize(answer.size() - 6);
  EXPECT_LT(answer.size(), file.Bytes().size());
  EXPECT_EQ(answer, file.Bytes().substr(0, answer.size()));
}

}  // namespace
