// The GDB server's TCP side on a fake target: where it listens, one client at a
// time, the interrupt byte over the socket, and clients that go away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "gdb_fake_target.h"
#include "vboard/error.h"
#include "vboard/gdb/packet.h"
#include "vboard/gdb/server.h"

namespace {

using gdb_test::FakeTarget;

// A raw client: packets out, packets in (acks dropped).
class Client {
 public:
  // Connects to the loopback address, with port and address in network byte order. A failure is
  // only recorded, so a test should check connected() before it talks.
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(); }
  // Resetting fd_ makes a second call harmless: the destructor after an explicit close() would
  // otherwise close a descriptor number that may already belong to something else.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  // With MSG_NOSIGNAL, sending to a peer that has gone returns an error instead of raising
  // SIGPIPE, which would end the test program.
  void send_raw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void send(const std::string& payload) { send_raw(vb::gdb::frame(payload)); }
  // The next packet, or "<timeout>".
  std::string receive(int timeout_ms = 5000) {
    // The deadline is fixed once, so data that trickles in without completing a packet cannot
    // extend the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      std::vector<vb::gdb::Incoming> in;
      // One recv() may bring half a packet or several. The framer keeps the half between calls,
      // and packets_ queues the extra ones for later calls, oldest first.
      framer_.feed(pending_, in);
      pending_.clear();
      for (auto& e : in) {
        if (e.kind == vb::gdb::Incoming::Kind::Packet) packets_.push_back(e.payload);
      }
      if (!packets_.empty()) {
        std::string p = packets_.front();
        packets_.erase(packets_.begin());
        return p;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above then
      // decides whether to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "<closed>";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  std::string ask(const std::string& payload) {
    send(payload);
    return receive();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  vb::gdb::Framer framer_{vb::gdb::kPacketSize * 2};
  std::string pending_;
  std::vector<std::string> packets_;
};

TEST(GdbServer, LoopbackAddresses) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "localhost", "::1"}) EXPECT_TRUE(vb::gdb::is_loopback(h)) << h;
  for (const char* h : {"0.0.0.0", "192.168.1.10", "::", "example.org", ""}) EXPECT_FALSE(vb::gdb::is_loopback(h)) << h;
}

TEST(GdbServer, ListensOnLoopbackAndWarnsForAnyOtherAddress) {
  std::ostringstream log;
  {
    // Port 0 lets the system pick a free port, which port() then reports, so tests do not collide
    // over a fixed number.
    vb::gdb::Server s({"127.0.0.1", 0, true, &log});
    EXPECT_GT(s.port(), 0);
  }
  EXPECT_EQ(log.str(), "");
  vb::gdb::Server open({"0.0.0.0", 0, true, &log});
  EXPECT_NE(log.str().find(fmt::format("warning: the GDB server listens on 0.0.0.0:{}:", open.port())), std::string::npos)
      << log.str();
}

TEST(GdbServer, AddressesItCannotUseAreErrorsNamingThem) {
  // This server has to stay alive through the test, since it holds the port the second one is
  // refused.
  vb::gdb::Server first({"127.0.0.1", 0, true, nullptr});
  try {
    vb::gdb::Server second({"127.0.0.1", first.port(), true, nullptr});
    FAIL() << "a second server on the same port";
  } catch (const vb::Error& e) {
    EXPECT_NE(std::string(e.what()).find(fmt::format("127.0.0.1:{}", first.port())), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
  // The .invalid domain is reserved and does not resolve, so this fails on the name, before any
  // bind.
  EXPECT_THROW(vb::gdb::Server({"no-such-host.invalid", 0, true, nullptr}), vb::Error);
}

TEST(GdbServer, InterruptByteOverTheSocketStopsARunningTarget) {
  FakeTarget target;
  vb::gdb::Server server({"127.0.0.1", 0, true, nullptr});
  // run() blocks while it serves, so it gets a thread of its own and the test plays the client.
  std::thread serving([&] { server.run(target); });
  {
    Client c(server.port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.ask("QStartNoAckMode"), "OK");
    c.send("vCont;c");
    EXPECT_EQ(c.receive(200), "<timeout>");  // running, nothing to say
    c.send_raw("\x03");
    EXPECT_EQ(c.receive().substr(0, 3), "T02");
    EXPECT_GT(target.slices, 0);
    EXPECT_EQ(c.ask("qC"), "QC1");
    // Detaching ends the session, which lets run() return and the join below finish.
    EXPECT_EQ(c.ask("D"), "OK");
  }
  serving.join();  // --once: returns after the client
  EXPECT_EQ(target.detaches, 1);
}

TEST(GdbServer, AClientGoneWhileRunningLeavesTheTargetHaltedAndTheServerListening) {
  FakeTarget target;
  vb::gdb::Server server({"127.0.0.1", 0, false, nullptr});
  // Two serve_one() calls take exactly two clients, so the thread ends after the second one.
  std::thread serving([&] {
    server.serve_one(target);
    server.serve_one(target);
  });
  {
    Client c(server.port());
    c.send("vCont;c");
    // Gives the server time to take the packet and run some slices before the socket closes; the
    // slice count checked below depends on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }  // closed without a word
  Client next(server.port());
  ASSERT_TRUE(next.connected());
  // The same thread serves both clients in turn, so this answer shows that the first session is
  // over and its detach already counted.
  EXPECT_EQ(next.ask("qC"), "QC1");
  const int slices = target.slices;
  EXPECT_GT(slices, 0);
  EXPECT_EQ(target.detaches, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(target.slices, slices);  // halted: no more slices
  // A kill gets no reply, so it is sent without waiting; the second detach is checked only after
  // the join.
  next.send("k");
  serving.join();
  EXPECT_EQ(target.detaches, 2);
}

}  // namespace
