// The GDB server's conversation with a client, on a fake target: the packets
// GDB sends, and what bad input gets.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gdb_fake_target.h"
#include "vboard/gdb/packet.h"
#include "vboard/gdb/session.h"

namespace {

using gdb_test::FakeTarget;
using vb::gdb::Incoming;
using vb::gdb::Session;
using Kind = vb::gdb::Incoming::Kind;

// Drives a Session against a FakeTarget in memory, with no socket or thread. Tests feed client
// bytes in, the session's output callback appends to sent, and take() or replies() drains and
// splits what came out. A continue only marks the session as running; the target advances when a
// test calls run_slice, directly or through run(). Output left undrained in sent counts towards
// the next replies() or ask().
class GdbSession : public testing::Test {
 protected:
  GdbSession() : session(target, [this](std::string_view b) { sent.append(b); }) {}

  // What the server sent since the last call, split like the client splits it.
  std::vector<Incoming> take() {
    // The Framer is new on each call and sent is emptied afterwards, so a packet that was only
    // half written would be lost, not completed by the next call.
    vb::gdb::Framer f;
    std::vector<Incoming> out;
    f.feed(sent, out);
    sent.clear();
    return out;
  }
  // The packets only (acks dropped).
  std::vector<std::string> replies() {
    std::vector<std::string> r;
    for (auto& e : take()) {
      if (e.kind == Kind::Packet) r.push_back(e.payload);
    }
    return r;
  }
  // Sends one packet; its one reply.
  std::string ask(const std::string& payload) {
    // The payload goes in bare; frame() adds the packet's start, end and checksum. Since replies()
    // drops acks, this works in both ack modes.
    session.feed(vb::gdb::frame(payload));
    auto r = replies();
    EXPECT_EQ(r.size(), 1u) << payload;
    // EXPECT_EQ does not leave the function, so the empty case needs its own value: back() on an
    // empty vector is undefined.
    return r.empty() ? "<none>" : r.back();
  }
  // Runs slices until the target stops (at most `limit`).
  void run(int limit = 100) {
    // The limit keeps a target that never stops from hanging the test. The session is then still
    // running, which the interrupt test uses on purpose with run(5).
    for (int i = 0; i < limit && session.running(); ++i) session.run_slice();
  }

  // The declaration order matters: session uses target and, through its callback, sent, so both
  // must be built before it and destroyed after it.
  FakeTarget target;
  std::string sent;
  Session session;
};

struct Exchange {
  // Becomes part of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores.
  const char* name;
  std::string packet;
  std::string reply;
};

// Each exchange gets a fresh fixture, so no row sees registers, memory or breakpoints changed by
// another.
class GdbReplies : public GdbSession, public testing::WithParamInterface<Exchange> {};

// Numbers in packets are hex and register values travel low byte first. p14 asks for register 20,
// which holds 0x14001, so the reply is 01400100; p15 is one past the last register and gets E04.
// The read at 8000ffe asks for four bytes but only two are left in flash, so it returns those two,
// while a write that runs over the end of RAM is refused with E02. The watchpoint at ffffffff of
// length 2 would pass the top of the 32-bit address space.
TEST_P(GdbReplies, AnswerAsGdbExpects) { EXPECT_EQ(ask(GetParam().packet), GetParam().reply); }

// FakeTarget: register n holds 0x1000 n + 1, the PC 0x08000100; flash byte i is i & 0xFF.
INSTANTIATE_TEST_SUITE_P(
    Packets, GdbReplies,
    testing::Values(
        Exchange{"Supported", "qSupported:multiprocess+;swbreak+;xmlRegisters=i386",
                 "PacketSize=4000;qXfer:features:read+;QStartNoAckMode+;vContSupported+"},
        Exchange{"MustReplyEmpty", "vMustReplyEmpty", ""},
        Exchange{"UnknownQuery", "qTStatus", ""},
        Exchange{"UnknownPacket", "j", ""},
        Exchange{"UnknownV", "vFile:open:x", ""},
        Exchange{"NoExtendedMode", "!", ""},
        Exchange{"Attached", "qAttached", "1"},
        Exchange{"CurrentThread", "qC", "QC1"},
        Exchange{"FirstThreads", "qfThreadInfo", "m1"},
        Exchange{"MoreThreads", "qsThreadInfo", "l"},
        Exchange{"Offsets", "qOffsets", "Text=0;Data=0;Bss=0"},
        Exchange{"SelectThread", "Hg0", "OK"},
        Exchange{"ThreadAlive", "T1", "OK"},
        Exchange{"ContActions", "vCont?", "vCont;c;C;s;S;t"},
        Exchange{"HaltStatus", "?", "T05thread:1;0d:01d00000;0e:01e00000;0f:00010008;"},
        Exchange{"ReadPc", "pf", "00010008"},
        Exchange{"ReadControl", "p14", "01400100"},
        Exchange{"ReadNoSuchRegister", "p15", "E04"},
        Exchange{"ReadRegisterMalformed", "pxyz", "E01"},
        Exchange{"WriteRegisterMalformed", "P1=1234", "E01"},
        Exchange{"WriteNoSuchRegister", "P99=00000000", "E04"},
        Exchange{"WriteRegistersOddLength", "G0000", "E01"},
        Exchange{"WriteRegistersTooMany", "G" + std::string(22 * 8, '0'), "E01"},
        Exchange{"ReadFlash", "m8000010,4", "10111213"},
        Exchange{"ReadEmpty", "m8000010,0", ""},
        Exchange{"ReadPartial", "m8000ffe,4", "feff"},
        Exchange{"ReadUnmapped", "m30000000,4", "E02"},
        Exchange{"ReadNoLength", "m8000010", "E01"},
        Exchange{"ReadBadAddress", "mzz,4", "E01"},
        Exchange{"WriteHexLengthMismatch", "M20000000,3:abcd", "E01"},
        Exchange{"WriteHexNotHex", "M20000000,1:zz", "E01"},
        Exchange{"WriteUnmapped", "M30000000,1:00", "E02"},
        Exchange{"WriteAcrossTheEnd", "M200007ff,2:0000", "E02"},
        Exchange{"WriteBinaryProbe", "X20000000,0:", "OK"},
        Exchange{"WriteBinaryNoColon", "X20000000,0", "E01"},
        Exchange{"WriteBinaryLengthMismatch", "X20000000,2:a", "E01"},
        Exchange{"WriteBinaryEndsInEscape", "X20000000,1:}", "E01"},
        Exchange{"BreakpointBadKind", "Z0,8000100,9", "E01"},
        Exchange{"BreakpointMalformed", "Z0,8000100", "E01"},
        Exchange{"BreakpointRefused", "Z1,dead0000,2", "E05"},
        Exchange{"WatchpointRefused", "Z2,dead0000,4", "E05"},
        Exchange{"WatchpointNoLength", "Z3,20000000,0", "E01"},
        Exchange{"WatchpointWraps", "Z4,ffffffff,2", "E01"},
        Exchange{"RemoveUnknownBreakpoint", "z0,8000200,2", "E05"},
        Exchange{"UnsupportedPointType", "Z5,8000100,2", ""},
        Exchange{"ContinueBadAddress", "cxyz", "E01"},
        Exchange{"ContinueWithSignalMalformed", "Cxx", "E01"},
        Exchange{"ContOtherThread", "vCont;c:2", "E01"},
        Exchange{"ContUnknownAction", "vCont;r0,10", "E01"},
        Exchange{"ContStop", "vCont;t", "T00thread:1;0d:01d00000;0e:01e00000;0f:00010008;"},
        Exchange{"FeaturesOtherAnnex", "qXfer:features:read:other.xml:0,100", "E04"},
        Exchange{"FeaturesMalformed", "qXfer:features:read:target.xml:0", "E01"},
        Exchange{"FeaturesPastTheEnd", "qXfer:features:read:target.xml:ffff,100", "l"},
        Exchange{"MonitorNotHex", "qRcmd,6x", "E01"}),
    [](const testing::TestParamInfo<Exchange>& i) { return std::string(i.param.name); });

TEST_F(GdbSession, RegistersReadAndWrittenInTheDescriptionsOrder) {
  const std::string g = ask("g");
  // A register is 32 bits, so eight hex digits. This has to be fatal: substr below throws if the
  // reply is too short.
  ASSERT_EQ(g.size(), vb::gdb::kRegisterCount * 8u);
  for (int n = 0; n < vb::gdb::kRegisterCount; ++n) {
    EXPECT_EQ(vb::gdb::parse_le_hex(g.substr(static_cast<size_t>(n) * 8, 8)), target.regs[static_cast<size_t>(n)])
        << vb::gdb::register_name(n);
  }
  // G with fewer registers than the target has writes those only.
  EXPECT_EQ(ask("G" + vb::gdb::le_hex(0xCAFE0000) + vb::gdb::le_hex(0xCAFE0001)), "OK");
  EXPECT_EQ(target.regs[0], 0xCAFE0000u);
  EXPECT_EQ(target.regs[1], 0xCAFE0001u);
  // Register 2 still has its initial 0x1000 * 2 + 1, so the short G left it alone.
  EXPECT_EQ(target.regs[2], 0x2001u);
  // The register number is hex too: f is 15, the PC. The value is sent as 00020008.
  EXPECT_EQ(ask("Pf=" + vb::gdb::le_hex(0x08000200)), "OK");
  EXPECT_EQ(target.regs[vb::gdb::kRegPc], 0x08000200u);
}

TEST_F(GdbSession, MemoryWrittenAsHexAndAsEscapedBinary) {
  EXPECT_EQ(ask("M20000000,2:abcd"), "OK");
  EXPECT_EQ(target.ram[0], 0xAB);
  EXPECT_EQ(target.ram[1], 0xCD);
  // Binary: 0x23 '#', 0x24 '$', 0x7d '}', 0x2a '*' escaped, and a zero byte.
  const std::string data("#$}*\0", 5);
  // The length in the packet counts the bytes after unescaping, so it stays 5 although the escaped
  // text is longer. The explicit 5 in the string above keeps its trailing zero byte, which a plain
  // literal conversion would cut off.
  EXPECT_EQ(ask("X20000010,5:" + vb::gdb::escape_binary(data)), "OK");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&target.ram[0x10]), 5), data);
  EXPECT_EQ(ask("m20000010,5"), "23247d2a00");
  // Reads are cut to what fits in a packet; the client asks for the rest.
  EXPECT_EQ(ask("m20000000,ffffffff").size(), 2u * FakeTarget::kRamSize);
}

TEST_F(GdbSession, BreakpointsAndWatchpointsReachTheTarget) {
  using vb::gdb::BreakType;
  using vb::gdb::WatchType;
  // For Z0 and Z1 the last number is the breakpoint kind, 2 or 4, and the fake records only type
  // and address. For Z2 to Z4 it is the length in bytes, which is recorded.
  EXPECT_EQ(ask("Z0,8000100,2"), "OK");
  EXPECT_EQ(ask("Z1,8000104,4"), "OK");
  EXPECT_EQ(ask("Z2,20000010,4"), "OK");
  EXPECT_EQ(ask("Z3,40000410,2;X2,abcd"), "OK");  // a condition list is ignored
  EXPECT_EQ(ask("Z4,20000020,1"), "OK");
  EXPECT_EQ(target.breakpoints, (std::set<std::pair<BreakType, uint32_t>>{{BreakType::Software, 0x8000100},
                                                                          {BreakType::Hardware, 0x8000104}}));
  EXPECT_EQ(target.watchpoints, (std::set<std::tuple<WatchType, uint32_t, uint32_t>>{
                                    {WatchType::Write, 0x20000010, 4},
                                    {WatchType::Read, 0x40000410, 2},
                                    {WatchType::Access, 0x20000020, 1}}));
  EXPECT_EQ(ask("z0,8000100,2"), "OK");
  EXPECT_EQ(ask("z3,40000410,2"), "OK");
  // The hardware breakpoint is left, and of the watchpoints the write and the access one: a
  // removal takes out only the point it names.
  EXPECT_EQ(target.breakpoints.size(), 1u);
  EXPECT_EQ(target.watchpoints.size(), 2u);
}

TEST_F(GdbSession, TargetDescriptionReadInPiecesIsTheWholeDocument) {
  std::string xml;
  // Bounds the loop, so that a server which never sends the final 'l' piece fails the comparison
  // below instead of hanging. At 0x40 bytes a piece, 1000 rounds cover 64000 bytes.
  for (int guard = 0; guard < 1000; ++guard) {
    // The offset is the number of document bytes received so far. That is why each piece is
    // unescaped before it is appended: counting escape characters would make the next request skip
    // text.
    const std::string r = ask(fmt::format("qXfer:features:read:target.xml:{:x},40", xml.size()));
    ASSERT_FALSE(r.empty());
    ASSERT_TRUE(r[0] == 'm' || r[0] == 'l') << r;
    xml += *vb::gdb::unescape_binary(r.substr(1));
    if (r[0] == 'l') break;
  }
  EXPECT_EQ(xml, vb::gdb::target_xml());
  EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-profile\">"), std::string::npos);
  EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-system\">"), std::string::npos);
  for (int n = 0; n < vb::gdb::kRegisterCount; ++n) {
    // The regnum must equal the index used by p, P and g, or GDB would show one register's value
    // under another's name.
    EXPECT_NE(xml.find(fmt::format("name=\"{}\" bitsize=\"32\" regnum=\"{}\"", vb::gdb::register_name(n), n)),
              std::string::npos)
        << vb::gdb::register_name(n);
  }
}

TEST_F(GdbSession, AckModeAcksPacketsAndAsksAgainForBadOnes) {
  // The right checksum is the byte sum 0x4f + 0x4b = 0x9a.
  session.feed("$OK#00");  // bad checksum
  EXPECT_EQ(take(), (std::vector<Incoming>{{Kind::Nack, ""}}));
  session.feed(vb::gdb::frame("qC"));
  EXPECT_EQ(take(), (std::vector<Incoming>{{Kind::Ack, ""}, {Kind::Packet, "QC1"}}));
  // The client did not get the reply right: it comes again.
  session.feed("-");
  // Only the kept reply is sent again, without a new ack, and the command is not run a second time
  // for it.
  EXPECT_EQ(take(), (std::vector<Incoming>{{Kind::Packet, "QC1"}}));
  session.feed("+");
  session.feed("-");  // nothing outstanding any more
  EXPECT_TRUE(take().empty());
}

TEST_F(GdbSession, NoAckModeDropsBadPacketsSilently) {
  session.feed(vb::gdb::frame("QStartNoAckMode"));
  // The switch itself is still acknowledged.
  EXPECT_EQ(take(), (std::vector<Incoming>{{Kind::Ack, ""}, {Kind::Packet, "OK"}}));
  // The mode changes only after the request itself was acked, since the client still expects that
  // '+'.
  EXPECT_FALSE(session.ack_mode());
  session.feed("+");  // the client's ack of that OK
  // The sum of "qC" is 0xb4, so this is a bad packet. With acks off there is no '-' to ask for it
  // again.
  session.feed("$qC#00");
  EXPECT_TRUE(take().empty());
  session.feed(vb::gdb::frame("qC"));
  EXPECT_EQ(take(), (std::vector<Incoming>{{Kind::Packet, "QC1"}}));
}

TEST_F(GdbSession, OversizedPacketRefusedAndTheNextOneServed) {
  // One letter and more digits than a packet may hold.
  session.feed("$m" + std::string(vb::gdb::kPacketSize + 10, '0') + "#00");
  EXPECT_EQ(replies(), std::vector<std::string>{"E03"});
  // The reader must find the end of the refused packet, or this one would be swallowed as its
  // tail.
  EXPECT_EQ(ask("qC"), "QC1");
}

TEST_F(GdbSession, ContinueReportsTheStopWhenTheTargetStops) {
  // The fake reports run_stop in its third slice.
  target.slices_to_stop = 3;
  target.run_stop = vb::gdb::StopEvent::watched(vb::gdb::WatchType::Write, 0x20000010);
  session.feed(vb::gdb::frame("vCont;c:1"));
  EXPECT_TRUE(replies().empty());  // no reply while running
  EXPECT_TRUE(session.running());
  run();
  // Exactly three: the session must not run the target on after it has reported a stop.
  EXPECT_EQ(target.slices, 3);
  // The reason comes first, then the thread, then registers 13, 14 and 15 (0d, 0e, 0f), so the
  // client need not ask for them. Register 13 holds 0xd001, sent as 01d00000.
  EXPECT_EQ(replies(), std::vector<std::string>{"T05watch:20000010;thread:1;0d:01d00000;0e:01e00000;0f:00010008;"});
  // ? repeats the last stop.
  EXPECT_EQ(ask("?"), "T05watch:20000010;thread:1;0d:01d00000;0e:01e00000;0f:00010008;");
}

TEST_F(GdbSession, WatchpointKindsInTheStopReply) {
  const std::pair<vb::gdb::WatchType, std::string> kinds[] = {{vb::gdb::WatchType::Write, "T05watch:40000410;"},
                                                               {vb::gdb::WatchType::Read, "T05rwatch:40000410;"},
                                                               {vb::gdb::WatchType::Access, "T05awatch:40000410;"}};
  // One session is resumed three times, which also shows that a stop leaves it ready to continue.
  // Note that a write is plain "watch", while reads and any access have a prefix letter.
  for (const auto& [type, prefix] : kinds) {
    target.slices_to_stop = 1;
    target.run_stop = vb::gdb::StopEvent::watched(type, 0x40000410);
    session.feed(vb::gdb::frame("c"));
    run();
    const auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].substr(0, prefix.size()), prefix);
  }
}

TEST_F(GdbSession, ContinueAtAnAddressMovesThePcFirst) {
  target.slices_to_stop = 1;
  // The command letter is itself a hex digit, so it must be taken off before the address 8000300
  // is parsed.
  session.feed(vb::gdb::frame("c8000300"));
  run();
  // The fake's slices do not move the PC, so it still has the value set by the command.
  EXPECT_EQ(target.regs[vb::gdb::kRegPc], 0x08000300u);
  EXPECT_EQ(replies().size(), 1u);
}

TEST_F(GdbSession, InterruptStopsARunningTargetWithSigint) {
  session.feed(vb::gdb::frame("c"));
  run(5);
  EXPECT_TRUE(session.running());
  EXPECT_EQ(target.slices, 5);
  // The interrupt is a single raw byte outside any packet, so it has no checksum and gets no ack.
  session.feed("\x03");
  EXPECT_TRUE(session.running());  // it stops between slices
  session.run_slice();
  EXPECT_FALSE(session.running());
  // Still 5: the pending interrupt is served before the target would run, so this call only
  // reports the stop, with signal 2.
  EXPECT_EQ(target.slices, 5);
  EXPECT_EQ(replies(), std::vector<std::string>{"T02thread:1;0d:01d00000;0e:01e00000;0f:00010008;"});
  // An interrupt while halted changes nothing.
  session.feed("\x03");
  session.run_slice();
  EXPECT_TRUE(replies().empty());
}

TEST_F(GdbSession, PacketsThatComeWhileRunningAreAnsweredAfterTheStop) {
  target.slices_to_stop = 2;
  // Both packets arrive in one feed. The second has to wait, since the client would take an early
  // QC1 for the answer to its continue.
  session.feed(vb::gdb::frame("c") + vb::gdb::frame("qC"));
  EXPECT_TRUE(replies().empty());
  run();
  EXPECT_EQ(replies(), (std::vector<std::string>{"T05thread:1;0d:01d00000;0e:01e00000;0f:00010008;", "QC1"}));
}

TEST_F(GdbSession, StepReportsAtOnce) {
  // Steps thread 1 and continues the others. There is only one thread, so the continue applies to
  // nothing and the step is finished inside feed, with no run_slice.
  session.feed(vb::gdb::frame("vCont;s:1;c"));
  EXPECT_FALSE(session.running());
  EXPECT_EQ(target.steps, 1);
  // A step in the fake adds 2 to the PC: 0x08000100 becomes 0x08000102, sent as 02010008, and the
  // next step gives 04010008.
  EXPECT_EQ(replies(), std::vector<std::string>{"T05thread:1;0d:01d00000;0e:01e00000;0f:02010008;"});
  EXPECT_EQ(ask("s"), "T05thread:1;0d:01d00000;0e:01e00000;0f:04010008;");
  EXPECT_EQ(target.steps, 2);
}

TEST_F(GdbSession, FaultPrintsItsCauseBeforeTheStop) {
  target.step_stop = vb::gdb::StopEvent::signalled(vb::gdb::kSigSegv, "HardFault: bus error\n");
  session.feed(vb::gdb::frame("s"));
  // Console text goes in an O packet as hex and must come before the stop reply, which ends the
  // client's wait. Signal 11 is 0b.
  EXPECT_EQ(replies(), (std::vector<std::string>{"O" + vb::gdb::to_hex("HardFault: bus error\n"),
                                                 "T0bthread:1;0d:01d00000;0e:01e00000;0f:02010008;"}));
}

TEST_F(GdbSession, ExitIsReportedAndEndsResuming) {
  target.slices_to_stop = 1;
  target.run_stop = vb::gdb::StopEvent::exited(0);
  session.feed(vb::gdb::frame("c"));
  run();
  EXPECT_EQ(replies(), std::vector<std::string>{"W00"});
  EXPECT_EQ(ask("?"), "W00");
  // After an exit there is nothing to resume, so both c and s are refused before they reach the
  // target, as the step count shows.
  EXPECT_EQ(ask("c"), "E07");
  EXPECT_EQ(ask("s"), "E07");
  EXPECT_EQ(target.steps, 0);
}

TEST_F(GdbSession, TargetErrorsBecomeErrorRepliesOrAFaultStop) {
  target.throw_on_register = true;
  // ask() does not fit here, because it expects one reply and this command gives two: the reason
  // as console text, then the error.
  const auto r = [&] {
    session.feed(vb::gdb::frame("g"));
    return replies();
  }();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "O" + vb::gdb::to_hex("error: register file unavailable\n"));
  EXPECT_EQ(r[1], "E06");
  target.throw_on_register = false;
  target.throw_in_run = true;
  session.feed(vb::gdb::frame("c"));
  run();
  EXPECT_FALSE(session.running());
  const auto s = replies();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], "O" + vb::gdb::to_hex("error: the core lost its way\n"));
  // A throw during a slice halts the session and is reported as a fault. An error reply would not
  // do, as a client that continued is waiting for a stop.
  EXPECT_EQ(s[1].substr(0, 3), "T0b");
}

TEST_F(GdbSession, StopReplyWithoutRegistersWhenTheTargetCannotReadThem) {
  target.slices_to_stop = 1;
  session.feed(vb::gdb::frame("c"));
  // Set after the continue, so that only the building of the stop reply meets the error.
  target.throw_on_register = true;
  run();
  // The register fields are a convenience and are left out; the stop itself must still be
  // reported, or the client would wait for ever.
  EXPECT_EQ(replies(), std::vector<std::string>{"T05thread:1;"});
}

// A failed command is answered OK after its reason: GDB stops a script at an
// error reply ("Protocol error with Rcmd"), and a typo must not do that.
TEST_F(GdbSession, MonitorOutputGoesToTheConsoleAndAFailureIsNoProtocolError) {
  session.feed(vb::gdb::frame("qRcmd," + vb::gdb::to_hex("echo touch 12 10")));
  EXPECT_EQ(replies(), (std::vector<std::string>{"O" + vb::gdb::to_hex("touch 12 10\n"), "OK"}));
  session.feed(vb::gdb::frame("qRcmd," + vb::gdb::to_hex("frobnicate")));
  EXPECT_EQ(replies(), (std::vector<std::string>{"O" + vb::gdb::to_hex("unknown command: frobnicate\n"), "OK"}));
  // The target gets the decoded text, with its spaces intact, and is asked in both cases; success
  // or failure is its decision.
  EXPECT_EQ(target.monitor_commands, (std::vector<std::string>{"echo touch 12 10", "frobnicate"}));
}

TEST_F(GdbSession, DetachAndKillEndTheSession) {
  EXPECT_EQ(ask("D"), "OK");
  EXPECT_TRUE(session.finished());
  EXPECT_EQ(target.detaches, 1);
  // Nothing more is served on a finished session.
  session.feed(vb::gdb::frame("qC"));
  EXPECT_TRUE(replies().empty());

  // The fixture's session is finished, so the kill needs a session and target of its own.
  FakeTarget other;
  std::string out;
  Session killed(other, [&](std::string_view b) { out.append(b); });
  killed.feed(vb::gdb::frame("k"));
  EXPECT_TRUE(killed.finished());
  EXPECT_EQ(out, "+");  // acked, no reply
  // A kill lets go of the target through the same detach call as D.
  EXPECT_EQ(other.detaches, 1);
}

TEST_F(GdbSession, ClientGoneWhileRunningLeavesTheTargetHalted) {
  session.feed(vb::gdb::frame("c"));
  run(3);
  session.client_gone();
  EXPECT_FALSE(session.running());
  EXPECT_EQ(target.detaches, 1);
  session.run_slice();
  // Still 3: once the client is gone, a late call from the loop that drives the session must not
  // run the target.
  EXPECT_EQ(target.slices, 3);
}

TEST_F(GdbSession, RandomBytesNeverBreakTheSession) {
  // The fixed seed makes a failure repeatable: the standard defines this generator's output
  // exactly, and plain % is used because the library's distributions may differ between platforms.
  std::mt19937 rng(7);
  // Mostly protocol characters, so that many packets frame and reach the dispatcher.
  const std::string alphabet = "$#+-}*:,;=0123456789abcdefmMXgGpPZzqQvcsk?\x03";
  for (int round = 0; round < 200; ++round) {
    std::string junk;
    const int n = static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      // About one character in four is any byte at all, the rest come from the alphabet.
      junk += rng() % 4 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    }
    // Never kill or detach here: the point is that the session survives.
    for (char& c : junk) {
      // Either command would finish the session, and the remaining rounds would then test nothing.
      if (c == 'k' || c == 'D') c = 'g';
    }
    session.feed(junk);
    run(3);
    // Junk may have started the target. It is interrupted here because packets that come while it
    // runs are held back until the stop.
    if (session.running()) {
      session.feed("\x03");
      session.run_slice();
    }
  }
  // Whatever came before, a complete packet gets its answer.
  sent.clear();
  // The leading #00 closes a packet that the junk may have left open; without it the start of qC
  // could be read as part of that packet.
  session.feed("#00" + vb::gdb::frame("qC"));
  const auto r = replies();
  ASSERT_FALSE(r.empty());
  // Only the last reply is compared, since the packet closed by #00 may draw a reply of its own
  // first.
  EXPECT_EQ(r.back(), "QC1");
}

}  // namespace
