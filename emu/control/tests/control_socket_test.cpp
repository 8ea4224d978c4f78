// The emulated host's control socket as a client meets it: who may connect,
// each command and the emulated state it changes, and the error replies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "eventually.h"
#include "kavro/emu/control/control_commands.h"
#include "kavro/emu/control/control_socket.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/driver/queue_host.h"
#include "kavro/emu/emu_clock.h"
#include "kavro/emu/storage/storage_stack.h"
#include "kavro/emu/temp_host.h"

using namespace kavro::emu;
using namespace kavro::emu::control;

namespace {

constexpr std::uint64_t P = 4096;

// Connects to `path`; -1 when it cannot.
int connect_to(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sends one line and reads up to the reply's last line ("ok" or "error: ...");
// everything read when the socket closes first.
std::string exchange(int fd, const std::string& line) {
  std::string out = line + "\n";
  EXPECT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
  std::string reply;
  char buf[1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return reply;
    reply.append(buf, static_cast<std::size_t>(n));
    // The search starts before the final newline to find where the last line begins. For "released
    // 1\nok\n" (14 bytes) it starts at 12, finds the newline at 10, and the tail is "ok\n". A tail
    // that is another line, such as a drive of "list", means more is to come.
    auto last = reply.rfind('\n', reply.size() - 2);
    std::string tail = reply.substr(last == std::string::npos ? 0 : last + 1);
    if (reply.back() == '\n' && (tail == "ok\n" || tail.rfind("error: ", 0) == 0)) return reply;
  }
}

// Boots a host with two drives of 256 MiB and opens the socket in its root. Members are destroyed
// in reverse order, so the socket's thread has ended before the host it acts on goes away.
struct ControlSocketTest : ::testing::Test {
  TempHost host{{.nvme_count = 2, .nvme_size = 256ull << 20}};
  std::shared_ptr<EmuDriver> drv = host.machine()->part<EmuDriver>("driver");
  std::string path = host.root() + "/control.sock";
  std::unique_ptr<ControlSocket> socket;

  void SetUp() override {
    int rc = 0;
    socket = ControlSocket::open(path, &rc);
    ASSERT_TRUE(socket) << rc;
  }
  // Opens a new connection for each command, so whatever one command leaves for the next must live
  // in the emulated machine and not in the connection. An empty reply means the connection failed
  // or closed without an answer.
  std::string send(const std::string& line) {
    int fd = connect_to(path);
    EXPECT_GE(fd, 0);
    std::string reply = fd >= 0 ? exchange(fd, line) : "";
    if (fd >= 0) ::close(fd);
    return reply;
  }
  // The name comes from the running machine's description, so expected replies need no fixed
  // strings.
  std::string nqn(int i) const { return host.machine()->description().devices[static_cast<std::size_t>(i)].nqn; }
};

// The reset joins the server thread and unlinks the file before it returns, so the checks after it
// need no waiting.
TEST_F(ControlSocketTest, SocketFileIsRootOnlyAndGoesAtStop) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  socket.reset();
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
  EXPECT_LT(connect_to(path), 0);
}

// The "list" reply shows nvme1 as not present, which proves that the earlier command on the same
// connection had taken effect before the next was run.
TEST_F(ControlSocketTest, OneConnectionRunsSeveralCommandsInOrder) {
  int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(exchange(fd, "hot-remove nvme1"), "ok\n");
  EXPECT_EQ(exchange(fd, "list"), "nvme0 nqn=" + nqn(0) + " present=yes held=no instance=-\n" +
                                      "nvme1 nqn=" + nqn(1) + " present=no held=no instance=-\nok\n");
  ::close(fd);
}

// Checks the controller's state and the last posted event after each change. A repeated remove or
// add is an error rather than a silent success.
TEST_F(ControlSocketTest, HotRemoveAndAddMoveTheDriveAndPostEvents) {
  EXPECT_EQ(send("hot-remove nvme0"), "ok\n");
  EXPECT_FALSE(drv->controller(nqn(0))->present);
  ASSERT_FALSE(drv->events().empty());
  EXPECT_EQ(drv->events().back().kind, DriveEvent::Kind::REMOVAL);
  EXPECT_EQ(drv->events().back().device, "nvme0");
  EXPECT_EQ(send("hot-remove nvme0"), "error: nvme0 is removed already\n");
  EXPECT_EQ(send("hot-add nvme0"), "ok\n");
  EXPECT_TRUE(drv->controller(nqn(0))->present);
  EXPECT_EQ(drv->events().back().kind, DriveEvent::Kind::ARRIVAL);
  EXPECT_EQ(send("hot-add nvme0"), "error: nvme0 is present already\n");
}

// The upper bound in the last check tells the units apart: 250 read as seconds would move the
// clock by more than 90 seconds and fail it.
TEST_F(ControlSocketTest, ClockAdvanceMovesTheEmulationClock) {
  auto before = kavro::emu::clock::now();
  EXPECT_EQ(send("advance 90s"), "ok\n");
  EXPECT_GE(kavro::emu::clock::now() - before, std::chrono::seconds(90));
  before = kavro::emu::clock::now();
  EXPECT_EQ(send("advance 250"), "ok\n");  // bare numbers are milliseconds
  EXPECT_GE(kavro::emu::clock::now() - before, std::chrono::milliseconds(250));
  EXPECT_LT(kavro::emu::clock::now() - before, std::chrono::seconds(90));
}

// Faults go to the emulated controller of a drive the kernel driver holds; each
// is seen the way the engine will see it, through the drive's queues.
struct HeldDrive : ControlSocketTest {
  std::shared_ptr<NvmeController> ctrl;
  std::unique_ptr<QueueHost> q;
  std::uint16_t cid = 0;

  // The order matters: the base opens the socket, then the kernel driver takes nvme0, and only
  // then does the controller have an instance to look up. The queue is built last, on that
  // controller, and being declared after ctrl it is also destroyed first.
  void SetUp() override {
    ControlSocketTest::SetUp();
    ASSERT_EQ(storage::StorageStack::current()->set_nvme_driver("nvme0", true), 0);
    auto c = drv->controller(nqn(0));
    ASSERT_TRUE(c && c->held);
    ctrl = drv->nvme_controller(c->instance);
    ASSERT_TRUE(ctrl);
    q = std::make_unique<QueueHost>(*ctrl, drv->dma(), 1);
  }
  // Each command uses this same buffer address, so these tests judge a command by its status and
  // not by the data moved.
  std::uint64_t page() const { return drv->dma().pool().kern_node_paddr[0]; }
  // Each command covers 8 blocks from slba. The id is raised before use, so the first is 1 and a
  // later command does not share the id of one still outstanding.
  void submit(std::uint8_t op, std::uint64_t slba) {
    q->push(nvme::block_command(op, ++cid, 1, slba, 8, page()));
    q->ring();
  }
  // 0xFFFF stands for anything but exactly one completion. No test expects it as a status, so a
  // missing completion fails the comparison instead of passing as 0.
  std::uint16_t status_of_next() {
    auto e = q->wait(1);
    return e.size() == 1 ? e[0].code() : 0xFFFF;
  }
  std::uint16_t run(std::uint8_t op, std::uint64_t slba) {
    submit(op, slba);
    return status_of_next();
  }
};

// The expected status joins type and code as type << 8 | code: 2/0x81 becomes 0x281. The write in
// between must not use up the count, or the second read would already succeed.
TEST_F(HeldDrive, FailTakesTheNextMatchingCommandsWithTheStatus) {
  EXPECT_EQ(send("inject nvme0 fail count=2 status=2/0x81 opcode=read"), "ok\n");
  EXPECT_EQ(run(nvme::OP_WRITE, 0), 0);  // not a read: untouched
  EXPECT_EQ(run(nvme::OP_READ, 0), 0x281);
  EXPECT_EQ(run(nvme::OP_READ, 0), 0x281);
  EXPECT_EQ(run(nvme::OP_READ, 0), 0);  // the count is used up
}

// lba=100+8 means blocks 100 to 107. The read at 0 covers 0 to 7 and misses; the read at 104
// covers 104 to 111 and overlaps at its start; the write at 96 overlaps with its last four blocks.
// One shared block is enough, and without an opcode option reads and writes both match.
TEST_F(HeldDrive, FailWithARangeTakesOnlyCommandsMeetingIt) {
  EXPECT_EQ(send("inject nvme0 fail count=0 lba=100+8"), "ok\n");
  EXPECT_EQ(run(nvme::OP_READ, 0), 0);
  EXPECT_EQ(run(nvme::OP_READ, 104), 0x006);  // default: Internal Error
  EXPECT_EQ(run(nvme::OP_WRITE, 96), 0x006);   // blocks 96..103 meet the range
  EXPECT_EQ(run(nvme::OP_READ, 104), 0x006);   // count=0: until cleared
  EXPECT_EQ(send("clear nvme0"), "ok\n");
  EXPECT_EQ(run(nvme::OP_READ, 104), 0);
}

// Waits until the controller counts the command as outstanding before looking for completions;
// otherwise an empty queue might only mean that the command had not been picked up. The number in
// the reply is how many were let go, so a second release gives 0.
TEST_F(HeldDrive, HoldKeepsTheCompletionUntilReleased) {
  EXPECT_EQ(send("inject nvme0 hold"), "ok\n");
  submit(nvme::OP_READ, 0);
  ASSERT_TRUE(eventually([&] { return ctrl->outstanding() == 1; }));
  EXPECT_TRUE(q->reap().empty());
  EXPECT_EQ(send("release nvme0"), "released 1\nok\n");
  EXPECT_EQ(status_of_next(), 0);
  EXPECT_EQ(send("release nvme0"), "released 0\nok\n");
}

// Unlike a held command, this one ends with an abort status instead of success. Moving the
// emulation clock by 31 seconds is enough to pass the time-out, so the test need not wait in real
// time.
TEST_F(HeldDrive, HangEndsOnlyByTheTimeOutWhenTheClockIsAdvanced) {
  EXPECT_EQ(send("inject nvme0 hang"), "ok\n");
  submit(nvme::OP_READ, 0);
  ASSERT_TRUE(eventually([&] { return ctrl->outstanding() == 1; }));
  EXPECT_EQ(send("advance 31s"), "ok\n");
  EXPECT_EQ(status_of_next(), nvme::SC_ABORT_REQUESTED);
}

// The command stays outstanding with no completion until the clock moves. Advancing by exactly the
// delay is enough, and the command then succeeds, so a delay changes the time and not the result.
TEST_F(HeldDrive, DelayCompletesOnceTheClockPassesIt) {
  EXPECT_EQ(send("inject nvme0 delay time=5s"), "ok\n");
  submit(nvme::OP_READ, 0);
  ASSERT_TRUE(eventually([&] { return ctrl->outstanding() == 1; }));
  EXPECT_TRUE(q->reap().empty());
  EXPECT_EQ(send("advance 5s"), "ok\n");
  EXPECT_EQ(status_of_next(), 0);
}

TEST_F(HeldDrive, VanishSilencesTheController) {
  EXPECT_EQ(send("inject nvme0 vanish"), "ok\n");
  EXPECT_TRUE(ctrl->vanished());
}

// Writes and reads the image directly, not through the queues. The offset 4099 is 4096 + 3, so the
// flip must work from an unaligned start; inverting each bit of 0x5A gives 0xA5.
TEST_F(HeldDrive, FlipInvertsTheImageBytes) {
  auto image = host.machine()->image("nvme0");
  std::vector<std::uint8_t> data(16, 0x5A), back(16);
  ASSERT_EQ(image->write(4096 + 3, data.data(), data.size()), 0);
  EXPECT_EQ(send("inject nvme0 flip offset=4099 length=16"), "ok\n");
  ASSERT_EQ(image->read(4096 + 3, back.data(), back.size()), 0);
  EXPECT_EQ(back, std::vector<std::uint8_t>(16, 0xA5));
}

// The drive is not held here, which pins the order of the checks: an unknown fault or a malformed
// option is reported before the missing hold, since "teleport" and a bare "count" get their own
// errors. A repeated option is rejected at its second use, so the reply names "count=2".
TEST_F(ControlSocketTest, BadCommandsGetErrorReplies) {
  struct Case {
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"", "error: empty command (try help)\n"},
      {"frobnicate", "error: unknown command 'frobnicate' (try help)\n"},
      {"hot-remove", "error: usage: hot-remove <drive>\n"},
      {"hot-remove nvme9", "error: no drive nvme9\n"},
      {"hot-add nvme0 nvme1", "error: usage: hot-add <drive>\n"},
      {"list all", "error: usage: list\n"},
      {"advance", "error: usage: advance D\n"},
      {"advance 5h", "error: bad duration '5h'\n"},
      {"advance -5s", "error: bad duration '-5s'\n"},
      {"inject nvme0", "error: usage: inject <drive> fail|delay|hold|hang|vanish|flip [options]\n"},
      {"inject nvme0 teleport", "error: unknown fault 'teleport'\n"},
      {"inject nvme9 fail", "error: no drive nvme9\n"},
      {"inject nvme0 fail", "error: nvme0 is not held by the kernel driver\n"},
      {"inject nvme0 fail count", "error: bad option 'count'\n"},
      {"inject nvme0 fail count=1 count=2", "error: bad option 'count=2'\n"},
      {"release nvme0", "error: nvme0 is not held by the kernel driver\n"},
      {"clear", "error: usage: clear <drive>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.line), c.reply) << "'" << c.line << "'";
  // Nothing above changed a drive.
  EXPECT_TRUE(drv->controller(nqn(0))->present);
  EXPECT_TRUE(drv->events().empty());
}

// Runs with the drive held, so each reply comes from the option checks. The image has 256 MiB, or
// 268435456 bytes, and its last byte is at 268435455; a flip of 2 bytes from there would run one
// byte past the end. A range needs a length above zero, so both "100" and "100+0" fail.
TEST_F(HeldDrive, BadFaultOptionsGetErrorRepliesAndInjectNothing) {
  struct Case {
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"inject nvme0 fail count=x", "error: bad value of count: 'x'\n"},
      {"inject nvme0 fail status=0", "error: bad value of status: '0'\n"},
      {"inject nvme0 fail status=8/0x81", "error: bad value of status: '8/0x81'\n"},
      {"inject nvme0 fail opcode=erase", "error: bad value of opcode: 'erase'\n"},
      {"inject nvme0 fail lba=100", "error: bad value of lba: '100'\n"},
      {"inject nvme0 fail lba=100+0", "error: bad value of lba: '100+0'\n"},
      {"inject nvme0 fail time=5s", "error: option 'time' does not apply to fail\n"},
      {"inject nvme0 hold status=6", "error: option 'status' does not apply to hold\n"},
      {"inject nvme0 delay", "error: delay needs time=D\n"},
      {"inject nvme0 vanish count=1", "error: vanish takes no options\n"},
      {"inject nvme0 flip offset=0", "error: usage: inject <drive> flip offset=B length=B\n"},
      {"inject nvme0 flip offset=0 length=2097152", "error: flip at most 1048576 bytes at once\n"},
      {"inject nvme0 flip offset=268435455 length=2", "error: cannot flip 2 bytes at 268435455\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.line), c.reply) << "'" << c.line << "'";
  // An ordinary read must still succeed: a fault armed before its options were rejected would show
  // up here.
  EXPECT_EQ(run(nvme::OP_READ, 0), 0);
  EXPECT_FALSE(ctrl->vanished());
}

// The first argument is the peer and the second the service's own uid. The last case shows that
// the rule is not symmetric: a service running as root does not accept user 1000.
TEST(ControlSocketPeers, RootAndTheServiceUserOnly) {
  EXPECT_TRUE(ControlSocket::peer_allowed(0, 1000));
  EXPECT_TRUE(ControlSocket::peer_allowed(1000, 1000));
  EXPECT_TRUE(ControlSocket::peer_allowed(0, 0));
  EXPECT_FALSE(ControlSocket::peer_allowed(1001, 1000));
  EXPECT_FALSE(ControlSocket::peer_allowed(1000, 0));
}

// Opens its own socket instead of using the fixture, because the peer_uid hook must be given to
// open(). The hook replaces the kernel's answer, so the refusal can be tested without a second
// user account.
TEST(ControlSocketRefusal, APeerOfAnotherUserIsRefusedBeforeAnyCommand) {
  TempHost host{{.nvme_count = 1, .nvme_size = 256ull << 20}};
  auto drv = host.machine()->part<EmuDriver>("driver");
  const std::string path = host.root() + "/control.sock";
  const uid_t other = ::geteuid() + 4242;
  auto socket = ControlSocket::open(path, nullptr, {.peer_uid = [other](int, uid_t* uid) {
                                      *uid = other;
                                      return 0;
                                    }});
  ASSERT_TRUE(socket);
  int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(exchange(fd, "hot-remove nvme0"), "error: permission denied\n");
  char c;
  EXPECT_LE(::recv(fd, &c, 1, 0), 0);  // closed (reset: the line sent was never read)
  ::close(fd);
  // The drive is still there, so the hot-remove sent on the refused connection was not run.
  EXPECT_TRUE(drv->controller(host.machine()->description().devices[0].nqn)->present);
}

// The mode is examined when a connection is accepted, and send() connects anew each time. That is
// why the change takes effect on a running server, and why restoring 0600 brings service back
// without reopening.
TEST_F(ControlSocketTest, ALoosenedSocketModeRefusesEveryConnection) {
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(send("hot-remove nvme0"),
            "error: the control socket " + path + " is not a socket of mode 0600 owned by root\n");
  EXPECT_TRUE(drv->controller(nqn(0))->present);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(send("hot-remove nvme0"), "ok\n");
}

// Opening a live path fails at the probing connect, before a second Server exists, so nothing
// unlinks the first one's file.
TEST_F(ControlSocketTest, AStaleSocketIsReplacedALiveOneIsNot) {
  int rc = 0;
  EXPECT_FALSE(ControlSocket::open(path, &rc));
  EXPECT_EQ(rc, -EADDRINUSE);
  EXPECT_EQ(send("list").substr(0, 5), "nvme0");  // the first one still serves

  // A socket file nobody listens on, as a killed service leaves it.
  const std::string stale = host.root() + "/stale.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, stale.c_str(), stale.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // bind alone creates the file, and closing the descriptor does not remove it. With no listener
  // behind it the probe's connect fails, and open() may replace the file.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  auto second = ControlSocket::open(stale, &rc);
  ASSERT_TRUE(second) << rc;
  fd = connect_to(stale);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(exchange(fd, "help").substr(0, 5), "list\n");
  ::close(fd);

  // A path that is no socket is never removed.
  const std::string file = host.root() + "/file.sock";
  ::close(::creat(file.c_str(), 0600));
  // The file type is checked before any probe or unlink, so an ordinary file gives -EEXIST.
  EXPECT_FALSE(ControlSocket::open(file, &rc));
  EXPECT_EQ(rc, -EEXIST);
}

// Calls the command runner directly, which also lets the test see its return code; the socket
// server passes on only the reply text. The shutdown comes first so that no machine from an
// earlier test is still current.
TEST(ControlCommands, WithoutARunningMachineDriveCommandsFail) {
  Machine::shutdown();
  std::string reply;
  EXPECT_EQ(run_control_command("list", reply), -ENODEV);
  EXPECT_EQ(reply, "error: the emulated machine is not running\n");
  EXPECT_FALSE(Machine::current());  // and none was booted
}

}  // namespace
