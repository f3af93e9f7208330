// Descriptors that ride with a call's reply: from a manager routine in this
// process to its caller, over a local connection and over TCP, and what
// becomes of those nobody takes.
#include "wire.h"

#include <platform/local_socket.h>
#include <platform/root.h>
#include <platform/rpc.h>
#include <platform/rpc_ndr.h>

#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using trovix::rpc::ndr::InterfaceSpec;
using trovix::rpc::ndr::Param;
using trovix::rpc::ndr::ParamDesc;
using trovix::rpc::ndr::ProcDesc;
using trovix::rpc::ndr::Result;
using trovix::rpc::ndr::ServerFrame;

RPC_CSTR Text(const char* s) { return reinterpret_cast<RPC_CSTR>(const_cast<char*>(s)); }

// The process's open files by number, the listing's own left out.
std::map<int, std::string> OpenFiles() {
  std::map<int, std::string> files;
  DIR* listing = opendir("/proc/self/fd");
  if (!listing) return files;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == dirfd(listing)) continue;
    std::error_code ignored;
    files[fd] = std::filesystem::read_symlink(std::filesystem::path("/proc/self/fd") / entry->d_name, ignored);
  }
  closedir(listing);
  return files;
}

int OpenFileCount() { return static_cast<int>(OpenFiles().size()); }

// Files open now that were not in `before`: what a case left behind. Files
// that closed meanwhile are not counted: the process's other threads (the
// server's among them) may hold one for a moment when `before` is taken.
// The sanitizers' run time opens short-lived pipes of its own on any thread (to
// probe whether memory is readable), so only what stays open counts as left.
std::string FilesLeft(const std::map<int, std::string>& before) {
  std::string left;
  for (int look = 0; look < 20; ++look) {
    left.clear();
    for (const auto& [fd, target] : OpenFiles()) {
      auto was = before.find(fd);
      if (was == before.end() || was->second != target) left += std::to_string(fd) + " " + target + "; ";
    }
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return left;
}

std::string Contents(int fd) {
  char text[64] = {};
  ssize_t got = pread(fd, text, sizeof text - 1, 0);
  return got > 0 ? std::string(text, static_cast<size_t>(got)) : std::string();
}

int MemoryFile(const std::string& contents) {
  int fd = memfd_create("reply-file", MFD_CLOEXEC);
  if (fd >= 0 && write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) std::abort();
  return fd;
}

// ---- the interface ----
// 0 Attach(count, *size, bytes[*size]): fills the bytes with their index and
//   attaches `count` files holding "file <i>"; returns how many attaches held.
// 1 AttachThenRaise(code): attaches two files, then raises `code`.
// 2 OpenFiles(): the descriptors open in this process.
// 3 AttachThenClose(): attaches a file and closes it after all.

int32_t Attach(int32_t count, int32_t* size, uint8_t* bytes) {
  for (int32_t i = 0; i < *size; ++i) bytes[i] = static_cast<uint8_t>(i);
  int32_t held = 0;
  for (int32_t i = 0; i < count; ++i) held += RpcServerReplyFileAttach(MemoryFile("file " + std::to_string(i)));
  return held;
}

void ThunkAttach(const void*, ServerFrame& f) { f.resultInt = Attach(f.args[1].i32, f.args[2].pi32, f.args[3].bytes); }
void ThunkRaise(const void*, ServerFrame& f) {
  RpcServerReplyFileAttach(MemoryFile("a"));
  RpcServerReplyFileAttach(MemoryFile("b"));
  RpcRaiseException(f.args[1].i32);
}
void ThunkOpenFiles(const void*, ServerFrame& f) { f.resultInt = OpenFileCount(); }
void ThunkAttachThenClose(const void*, ServerFrame& f) {
  int fd = MemoryFile("gone");
  RpcServerReplyFileAttach(fd);
  close(fd);
  f.resultInt = 7;
}

const ParamDesc kAttachParams[] = {
    {Param::kBinding, -1}, {Param::kInt32In, -1}, {Param::kInt32InOut, -1}, {Param::kBytesOutInPlace, 2}};
const ParamDesc kRaiseParams[] = {{Param::kBinding, -1}, {Param::kInt32In, -1}};
const ParamDesc kOpenFilesParams[] = {{Param::kBinding, -1}};
const ProcDesc kProcs[] = {{kAttachParams, 4, Result::kInt32}, {kRaiseParams, 2, Result::kInt32},
                           {kOpenFilesParams, 1, Result::kInt32}, {kOpenFilesParams, 1, Result::kInt32}};
const trovix::rpc::ndr::ManagerThunk kThunks[] = {ThunkAttach, ThunkRaise, ThunkOpenFiles, ThunkAttachThenClose};
const int kEpv = 0;
const InterfaceSpec kSpec = {{0x5d0c1e7a, 0x22b1, 0x4c0e, {0x9a, 0x41, 0x7e, 0x13, 0x60, 0x0b, 0xd2, 0x95}},
                             1, 0, kProcs, 4, kThunks, &kEpv, nullptr};

// Client calls; a failed call gives its status in `status`.
int32_t CallAttach(RPC_BINDING_HANDLE binding, int32_t count, std::vector<uint8_t>& bytes, RPC_STATUS* status) {
  int32_t size = static_cast<int32_t>(bytes.size());
  int32_t* psize = &size;
  uint8_t* data = bytes.data();
  void* args[] = {&binding, &count, &psize, &data};
  *status = RPC_S_OK;
  try {
    return trovix::rpc::ndr::NdrClientCall(&kSpec, 0, args).i32;
  } catch (const trovix::rpc::RpcException& e) {
    *status = e.code;
    return -1;
  }
}

RPC_STATUS CallRaise(RPC_BINDING_HANDLE binding, int32_t code) {
  void* args[] = {&binding, &code};
  try {
    trovix::rpc::ndr::NdrClientCall(&kSpec, 1, args);
  } catch (const trovix::rpc::RpcException& e) {
    return e.code;
  }
  return RPC_S_OK;
}

int32_t CallOpenFiles(RPC_BINDING_HANDLE binding) {
  void* args[] = {&binding};
  return trovix::rpc::ndr::NdrClientCall(&kSpec, 2, args).i32;
}

RPC_STATUS CallOpenFilesStatus(RPC_BINDING_HANDLE binding) {
  try {
    CallOpenFiles(binding);
  } catch (const trovix::rpc::RpcException& e) {
    return e.code;
  }
  return RPC_S_OK;
}

// One server for the process: listening cannot start twice.
class Server : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TROVIX_COMPUTERNAME", "FILESPC", 1);
    // Removed at exit, after the endpoint mapper has unpublished itself from it.
    static trovix::test::ScopedSystemRoot root;
    ASSERT_EQ(RpcServerUseProtseqEpA(Text("ncalrpc"), 10, Text("ReplyFiles"), nullptr), RPC_S_OK);
    ASSERT_EQ(RpcServerUseProtseqEpA(Text("ncacn_ip_tcp"), 10, nullptr, nullptr), RPC_S_OK);
    ASSERT_EQ(RpcServerRegisterIf(const_cast<InterfaceSpec*>(&kSpec), nullptr, nullptr), RPC_S_OK);
    ASSERT_EQ(RpcServerListen(1, 10, 1), RPC_S_OK);
  }
};
const auto* const server = ::testing::AddGlobalTestEnvironment(new Server);

class ReplyFilesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& binding : bindings_) RpcBindingFree(&binding);
  }
  // A binding whose connection is open already, so that counts of open files hold still.
  RPC_BINDING_HANDLE Bind(const char* text) {
    RPC_BINDING_HANDLE binding = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingA(Text(text), &binding), RPC_S_OK);
    bindings_.push_back(binding);
    CallOpenFiles(binding);
    return binding;
  }
  std::vector<RPC_BINDING_HANDLE> bindings_;
};

TEST_F(ReplyFilesTest, ClientTakesTheFilesOfTheReplyWithTheirContents) {
  RPC_BINDING_HANDLE binding = Bind("ncalrpc:[ReplyFiles]");
  const int32_t base = CallOpenFiles(binding);
  // Attached, reply size (64 KiB goes through the shared region, 2 MiB past it), files that arrive.
  struct Case {
    int32_t attached;
    size_t size;
    int32_t arrive;
  } cases[] = {{0, 0, 0}, {1, 16, 1}, {4, 64 * 1024, 4}, {2, 2 << 20, 2}, {5, 0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.attached << " attached, " << c.size << " bytes");
    std::vector<uint8_t> bytes(c.size);
    RPC_STATUS status;
    EXPECT_EQ(CallAttach(binding, c.attached, bytes, &status), c.arrive);  // a fifth attach is refused
    ASSERT_EQ(status, RPC_S_OK);
    for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], static_cast<uint8_t>(i)) << i;
    int fds[8];
    ASSERT_EQ(RpcClientReplyFilesTake(fds, 8), c.arrive);
    for (int i = 0; i < c.arrive; ++i) {
      EXPECT_EQ(Contents(fds[i]), "file " + std::to_string(i));
      EXPECT_TRUE(fcntl(fds[i], F_GETFD) & FD_CLOEXEC);
      close(fds[i]);
    }
    EXPECT_EQ(RpcClientReplyFilesTake(fds, 8), 0);
    EXPECT_EQ(CallOpenFiles(binding), base);  // the server kept no copy, the refused one included
  }
}

TEST_F(ReplyFilesTest, FilesNotTakenAreClosedByTheNextCallOrTheThreadsEnd) {
  RPC_BINDING_HANDLE binding = Bind("ncalrpc:[ReplyFiles]");
  const int32_t base = CallOpenFiles(binding);
  std::vector<uint8_t> none;
  RPC_STATUS status;

  // Taken one at a time, in the order attached; the one left goes with the next call.
  ASSERT_EQ(CallAttach(binding, 3, none, &status), 3);
  int first, second;
  ASSERT_EQ(RpcClientReplyFilesTake(&first, 1), 1);
  ASSERT_EQ(RpcClientReplyFilesTake(&second, 1), 1);
  EXPECT_EQ(Contents(first), "file 0");
  EXPECT_EQ(Contents(second), "file 1");
  EXPECT_EQ(CallOpenFiles(binding), base + 2);
  close(first);
  close(second);

  std::thread([&] {
    RPC_STATUS threadStatus;
    EXPECT_EQ(CallAttach(binding, 2, none, &threadStatus), 2);
  }).join();
  EXPECT_EQ(CallOpenFiles(binding), base);
}

TEST_F(ReplyFilesTest, FilesOfARaisingRoutineAreClosedOnBothSides) {
  RPC_BINDING_HANDLE binding = Bind("ncalrpc:[ReplyFiles]");
  const int32_t base = CallOpenFiles(binding);
  std::vector<uint8_t> none;
  RPC_STATUS status;
  ASSERT_EQ(CallAttach(binding, 2, none, &status), 2);  // left untaken: the failing call closes them
  EXPECT_EQ(CallRaise(binding, 0x4d2), 0x4d2);
  int fd;
  EXPECT_EQ(RpcClientReplyFilesTake(&fd, 1), 0);
  EXPECT_EQ(CallOpenFiles(binding), base);
}

// A reply whose file is no longer open cannot go: the call fails at once
// instead of leaving its caller waiting for a reply.
TEST_F(ReplyFilesTest, ReplyWhoseFileWasClosedBecomesAFault) {
  RPC_BINDING_HANDLE binding = Bind("ncalrpc:[ReplyFiles]");
  const int32_t base = CallOpenFiles(binding);
  void* args[] = {&binding};
  RPC_STATUS status = RPC_S_OK;
  try {
    trovix::rpc::ndr::NdrClientCall(&kSpec, 3, args);
  } catch (const trovix::rpc::RpcException& e) {
    status = e.code;
  }
  EXPECT_EQ(status, RPC_S_OUT_OF_RESOURCES);
  EXPECT_EQ(CallOpenFiles(binding), base);
}

TEST_F(ReplyFilesTest, OverTcpNothingArrivesAndNothingLeaks) {
  RPC_BINDING_HANDLE binding = Bind("ncacn_ip_tcp:FILESPC");
  const int32_t base = CallOpenFiles(binding);
  std::vector<uint8_t> bytes(64 * 1024);
  RPC_STATUS status;
  EXPECT_EQ(CallAttach(binding, 2, bytes, &status), 2);
  ASSERT_EQ(status, RPC_S_OK);
  EXPECT_EQ(bytes[4097], static_cast<uint8_t>(4097));
  int fd;
  EXPECT_EQ(RpcClientReplyFilesTake(&fd, 1), 0);
  EXPECT_EQ(CallOpenFiles(binding), base);
}

TEST_F(ReplyFilesTest, AttachOutsideACallIsRefusedAndClosesTheFile) {
  int fd = MemoryFile("x");
  EXPECT_FALSE(RpcServerReplyFileAttach(fd));
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_FALSE(RpcServerReplyFileAttach(-1));
}

// ---- peers that speak the wire format by hand ----

using trovix::rpc::Header;
using trovix::rpc::kMagic;
using trovix::rpc::MessageType;

std::vector<uint8_t> Message(MessageType type, const void* body, uint32_t size) {
  Header header{kMagic, static_cast<uint16_t>(type), 0, 0, size};
  std::vector<uint8_t> bytes(sizeof header + size);
  std::memcpy(bytes.data(), &header, sizeof header);
  if (size) std::memcpy(bytes.data() + sizeof header, body, size);
  return bytes;
}

// Sends `bytes` with `files` riding on the first of them.
bool SendWithFiles(int fd, const std::vector<uint8_t>& bytes, const std::vector<int>& files) {
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * files.size()));
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  if (!files.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * files.size());
    std::memcpy(CMSG_DATA(c), files.data(), sizeof(int) * files.size());
  }
  return sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool ReadMessage(int fd, Header& header, std::vector<uint8_t>& body) {
  if (!trovix::platform::local::ReceiveAll(fd, &header, sizeof header)) return false;
  body.resize(header.length);
  return header.length == 0 || trovix::platform::local::ReceiveAll(fd, body.data(), body.size());
}

TEST_F(ReplyFilesTest, ServerDropsFilesAClientSends) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::thread serving([&] { trovix::rpc::ndr::ServeLocalConnection(pair[0]); });
  int client = pair[1];
  uint8_t association[16] = {7};
  ASSERT_TRUE(SendWithFiles(client, Message(MessageType::kHello, association, sizeof association), {}));
  Header header;
  int32_t ack = -1;
  iovec iov[2] = {{&header, sizeof header}, {&ack, sizeof ack}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr answer{};
  answer.msg_iov = iov;
  answer.msg_iovlen = 2;
  answer.msg_control = control;
  answer.msg_controllen = sizeof control;
  ASSERT_EQ(recvmsg(client, &answer, MSG_WAITALL | MSG_CMSG_CLOEXEC), static_cast<ssize_t>(sizeof header + 4));
  ASSERT_EQ(ack, RPC_S_OK);
  // The region, then the socket every reply comes on.
  ASSERT_EQ(header.flags, trovix::rpc::kHelloRegion | trovix::rpc::kHelloReplySocket);
  cmsghdr* passed = CMSG_FIRSTHDR(&answer);
  ASSERT_TRUE(passed && passed->cmsg_len == CMSG_LEN(2 * sizeof(int)));
  int given[2];
  std::memcpy(given, CMSG_DATA(passed), sizeof given);
  close(given[0]);
  const int replies = given[1];

  // OpenFiles, as a request: interface, version, procedure.
  std::vector<uint8_t> request(24);
  std::memcpy(request.data(), &kSpec.uuid, 16);
  request[16] = 1;
  request[20] = 2;
  auto openFiles = [&](const std::vector<int>& files) {
    std::vector<uint8_t> body;
    EXPECT_TRUE(SendWithFiles(client, Message(MessageType::kRequest, request.data(), 24), files));
    EXPECT_TRUE(ReadMessage(replies, header, body));
    EXPECT_EQ(header.type, static_cast<uint16_t>(MessageType::kResponse));
    int32_t count = -1;
    if (body.size() == 4) std::memcpy(&count, body.data(), 4);
    return count;
  };
  std::vector<int> files = {MemoryFile("1"), MemoryFile("2"), MemoryFile("3")};
  const int32_t base = openFiles({});
  for (int round = 0; round < 3; ++round) EXPECT_EQ(openFiles(files), base) << round;
  for (int fd : files) close(fd);
  close(client);
  serving.join();
  close(replies);
}

// A server that answers the one call it gets with `reply` and `files` attached.
class FakeServer {
 public:
  // `greeting`, when given, answers the greeting instead of a plain success,
  // with `greetingFiles` memory files.
  FakeServer(std::vector<uint8_t> reply, int files, std::vector<uint8_t> greeting = {}, int greetingFiles = 0)
      : reply_(std::move(reply)),
        files_(files),
        greeting_(std::move(greeting)),
        greetingFiles_(greetingFiles),
        path_(trovix::platform::RunFolder() / "lrpc.FakeFiles") {
    listener_ = trovix::platform::local::ListenUnix(path_.string(), 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    thread_.join();
    close(listener_);
    unlink(path_.c_str());
  }

 private:
  void Serve() {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    Header header;
    std::vector<uint8_t> body;
    int32_t ok = RPC_S_OK;
    std::vector<int> files;
    for (int i = 0; i < files_; ++i) files.push_back(MemoryFile("fake"));
    std::vector<int> greetingFiles;
    for (int i = 0; i < greetingFiles_; ++i) greetingFiles.push_back(MemoryFile("greeting"));
    if (ReadMessage(fd, header, body) &&
        SendWithFiles(fd, greeting_.empty() ? Message(MessageType::kHelloAck, &ok, 4) : greeting_, greetingFiles) &&
        ReadMessage(fd, header, body))
      SendWithFiles(fd, reply_, files);
    for (int file : files) close(file);
    for (int file : greetingFiles) close(file);
    // Until the client has read the reply and closed its end.
    ReadMessage(fd, header, body);
    close(fd);
  }
  std::vector<uint8_t> reply_;
  int files_;
  std::vector<uint8_t> greeting_;
  int greetingFiles_;
  std::filesystem::path path_;
  int listener_ = -1;
  std::thread thread_;
};

TEST_F(ReplyFilesTest, FilesThatCannotBelongToTheReplyAreClosed) {
  int32_t result = 5, fault = 0x4d2;
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    int files;
    RPC_STATUS status;
  } cases[] = {
      {"more than a reply carries", Message(MessageType::kResponse, &result, 4), 5, RPC_S_CALL_FAILED},
      {"on a fault", Message(MessageType::kFault, &fault, 4), 2, fault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = OpenFiles();
    {
      FakeServer fake(c.reply, c.files);
      RPC_BINDING_HANDLE binding = nullptr;
      ASSERT_EQ(RpcBindingFromStringBindingA(Text("ncalrpc:[FakeFiles]"), &binding), RPC_S_OK);
      EXPECT_EQ(CallOpenFilesStatus(binding), c.status);
      int fd;
      EXPECT_EQ(RpcClientReplyFilesTake(&fd, 1), 0);
      RpcBindingFree(&binding);
    }
    EXPECT_EQ(FilesLeft(before), "");
  }
}

// A reply socket the greeting's answer announces must come, and be a Unix
// stream: anything else refuses the connection, and nothing is left open.
TEST_F(ReplyFilesTest, GreetingWhoseReplySocketIsMissingOrNoSocketIsRefused) {
  int32_t ok = RPC_S_OK, result = 5;
  auto announcing = [&](uint16_t flags) {
    auto bytes = Message(MessageType::kHelloAck, &ok, 4);
    std::memcpy(bytes.data() + 6, &flags, sizeof flags);
    return bytes;
  };
  struct Case {
    const char* name;
    uint16_t flags;
    int files;
  } cases[] = {
      {"announced, not sent", trovix::rpc::kHelloReplySocket, 0},
      {"a memory file", trovix::rpc::kHelloReplySocket, 1},
      {"after the region, one file short", trovix::rpc::kHelloRegion | trovix::rpc::kHelloReplySocket, 1},
      {"an unknown flag", 0x80, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = OpenFiles();
    {
      FakeServer fake(Message(MessageType::kResponse, &result, 4), 0, announcing(c.flags), c.files);
      RPC_BINDING_HANDLE binding = nullptr;
      ASSERT_EQ(RpcBindingFromStringBindingA(Text("ncalrpc:[FakeFiles]"), &binding), RPC_S_OK);
      EXPECT_EQ(CallOpenFilesStatus(binding), RPC_S_OUT_OF_RESOURCES);
      RpcBindingFree(&binding);
    }
    EXPECT_EQ(FilesLeft(before), "");
  }
}

}  // namespace

namespace {

RPC_STATUS RaiseThrough(const char* stringBinding, int32_t code) {
  RPC_BINDING_HANDLE binding = nullptr;
  if (RpcBindingFromStringBindingA(Text(stringBinding), &binding) != RPC_S_OK) return RPC_S_INVALID_STRING_BINDING;
  RPC_STATUS status = CallRaise(binding, code);
  RpcBindingFree(&binding);
  return status;
}

}  // namespace

// A local endpoint's name lies under the system root: a process that moved its
// root (as a test program does between tests) opens the name there anew.
TEST(LocalEndpoint, SameNameUnderAnotherRootIsOpenedThere) {
  EXPECT_EQ(RaiseThrough("ncalrpc:[ReplyFiles]", 0x4d2), 0x4d2);
  {
    trovix::test::ScopedSystemRoot other;
    EXPECT_EQ(RaiseThrough("ncalrpc:[ReplyFiles]", 0x4d2), RPC_S_SERVER_UNAVAILABLE);
    ASSERT_EQ(RpcServerUseProtseqEpA(Text("ncalrpc"), 10, Text("ReplyFiles"), nullptr), RPC_S_OK);
    EXPECT_EQ(RpcServerUseProtseqEpA(Text("ncalrpc"), 10, Text("ReplyFiles"), nullptr), RPC_S_OK);
    EXPECT_EQ(RaiseThrough("ncalrpc:[ReplyFiles]", 0x4d2), 0x4d2);
  }
  EXPECT_EQ(RaiseThrough("ncalrpc:[ReplyFiles]", 0x4d2), 0x4d2);  // the first root's endpoint still serves
}

// A connection remembers the interface its last call named: an interface taken
// away (and given back) between two calls on the same connection is seen by the second.
TEST(InterfaceRegistration, CallsOnAnOpenConnectionFollowTheInterfaceList) {
  RPC_BINDING_HANDLE binding = nullptr;
  ASSERT_EQ(RpcBindingFromStringBindingA(Text("ncalrpc:[ReplyFiles]"), &binding), RPC_S_OK);
  EXPECT_EQ(CallRaise(binding, 0x4d2), 0x4d2);
  ASSERT_EQ(RpcServerUnregisterIf(const_cast<InterfaceSpec*>(&kSpec), nullptr, 1), RPC_S_OK);
  EXPECT_EQ(CallRaise(binding, 0x4d2), RPC_S_UNKNOWN_IF);
  EXPECT_EQ(CallRaise(binding, 0x4d2), RPC_S_UNKNOWN_IF);
  ASSERT_EQ(RpcServerRegisterIf(const_cast<InterfaceSpec*>(&kSpec), nullptr, nullptr), RPC_S_OK);
  EXPECT_EQ(CallRaise(binding, 0x4d2), 0x4d2);
  RpcBindingFree(&binding);
}
