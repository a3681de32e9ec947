#include "process/listen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "child_process.h"

namespace launcher::process {
namespace {

TEST(ListeningInodesTest, Tables) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      // LISTEN on 8080 (0x1F90), on 127.0.0.1 and on every address.
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
      "       0 111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
      "       0 222 1 0000000000000000 100 0 0 10 0\n"
      // Connected to 8080 (ESTABLISHED), and a connection from it.
      "   2: 0100007F:C000 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0 "
      "       0 333 1 0000000000000000 20 4 30 10 -1\n"
      "   3: 0100007F:1F90 0100007F:C000 01 00000000:00000000 00:00000000 00000000     0 "
      "       0 444 1 0000000000000000 20 4 30 10 -1\n"
      // LISTEN on another port; one without an inode; lower-case hex.
      "   4: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
      "       0 555 1 0000000000000000 100 0 0 10 0\n"
      "   5: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
      "       0 0 1 0000000000000000 100 0 0 10 0\n"
      "   6: 0100007f:1f90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
      "       0 666 1 0000000000000000 100 0 0 10 0\n"
      // tcp6, and lines that are no entries.
      "   7: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 777 1 0000000000000000 100 0 0 "
      "10 0\n"
      "garbage\n"
      "   8: 0100007F:1F90 00000000:0000 0A\n"
      "   9: 0100007F:XY90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
      "       0 999 1";
  EXPECT_EQ(ListeningInodes(table, 8080), (std::vector<uint64_t>{111, 222, 666, 777}));
  EXPECT_EQ(ListeningInodes(table, 8081), (std::vector<uint64_t>{555}));
  EXPECT_EQ(ListeningInodes(table, 49152), (std::vector<uint64_t>{}));
  EXPECT_EQ(ListeningInodes("", 8080), (std::vector<uint64_t>{}));
}

// A listening socket on 127.0.0.1 and a port chosen by the system; -1 on
// failure.
int ListenOnLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A leader of a session of its own whose member listens; the port goes to
// standard output.
LAUNCHER_CHILD(LeaderWithListeningMember) {
  if (setsid() < 0) return 2;
  int fds[2];
  if (pipe(fds) != 0) return 3;
  const pid_t member = fork();
  if (member < 0) return 4;
  if (member == 0) {
    int port = 0;
    if (ListenOnLoopback(&port) < 0) _exit(5);
    dprintf(fds[1], "%d\n", port);
    for (;;) pause();
  }
  char buf[16] = {};
  if (read(fds[0], buf, sizeof(buf) - 1) <= 0) return 6;
  dprintf(1, "%d %s", member, buf);
  for (;;) pause();
}

TEST(ListensTest, OnlyTheServersOwnSocketsCount) {
  int own_port = 0;
  const int own = ListenOnLoopback(&own_port);
  ASSERT_GE(own, 0);
  EXPECT_TRUE(Listens(getpid(), own_port));

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t leader = testing::SpawnChild("LeaderWithListeningMember", {}, -1, fds[1]);
  close(fds[1]);
  char buf[64] = {};
  ASSERT_GT(read(fds[0], buf, sizeof(buf) - 1), 0);
  close(fds[0]);
  int member = 0;
  int port = 0;
  ASSERT_EQ(sscanf(buf, "%d %d", &member, &port), 2);
  // The member of the leader's session holds it; for this process it is
  // another process's port, listed in the same table all the same.
  EXPECT_TRUE(Listens(leader, port));
  EXPECT_FALSE(Listens(getpid(), port));
  EXPECT_FALSE(Listens(leader, own_port));
  close(own);
  EXPECT_FALSE(Listens(getpid(), own_port));

  kill(member, SIGKILL);
  kill(leader, SIGKILL);
  testing::WaitChild(leader);
}

}  // namespace
}  // namespace launcher::process
