// Local stream sockets: room reserved for whole messages.
#include <platform/local_socket.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

namespace local = trovix::platform::local;

// A megabyte goes into a socket with reserved room in one write, with nobody
// reading yet; the default room takes a fifth of it.
TEST(LocalSocket, ReservedRoomTakesAWholeMegabyteInOneWrite) {
  long limit = 0;
  std::ifstream("/proc/sys/net/core/wmem_max") >> limit;
  if (limit < (2 << 20)) GTEST_SKIP() << "the system caps send buffers at " << limit << " bytes";
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  local::SendBufferReserve(pair[0], size_t{2} << 20);
  std::vector<char> message(1 << 20, 'm');
  EXPECT_EQ(::send(pair[0], message.data(), message.size(), MSG_DONTWAIT), static_cast<ssize_t>(message.size()));
  // Asking again for less leaves the room as it is.
  local::SendBufferReserve(pair[0], 4096);
  int size = 0;
  socklen_t length = sizeof size;
  ASSERT_EQ(::getsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
  EXPECT_GE(size, 2 << 20);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
