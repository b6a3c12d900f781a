// `tk-vboard tune --remote`: the page follows a board through a GDB server,
// here the virtual board's own (`tk-vboard --gdb`), whose `monitor touch`
// (sent by gdb-multiarch) stands in for a finger on a real board. The server
// serves one debugger at a time, so the page's client and gdb-multiarch take
// turns: the page watches the untouched board, gdb-multiarch puts the finger
// on, the page sees LED 12 light, and a threshold edit from the page lands in
// the target's LINMIDU.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "tune_helpers.h"

namespace {

using ::testing::HasSubstr;
using namespace tk_tune;

std::string gdb_batch(int port, const std::vector<std::string>& commands) {
  std::string c = std::string("timeout 60 ") + GDB_MULTIARCH + " -batch -nx -ex 'set pagination off' -ex 'set confirm off'" +
                  " -ex 'target remote :" + std::to_string(port) + "'";
  for (const auto& x : commands) c += " -ex '" + x + "'";
  c += std::string(" ") + TOUCHKEY_IMAGE;
  return run_command(c);
}

std::vector<std::string> remote_args(int gdb_port) {
  return {"--remote", "127.0.0.1:" + std::to_string(gdb_port), "--image", TOUCHKEY_IMAGE, "--scenario",
          data_file("quiet.json"), "--poll-hz", "50"};
}

TEST(TuneRemote, FollowsATouchMadeThroughTheGdbServerAndWritesAThreshold) {
  TuneServer board({"--gdb", "0", "--scenario", data_file("quiet.json")}, 30, false, "target remote :(\\d+)'");
  ASSERT_GT(board.port(), 0) << board.output();
  const int gdb_port = board.port();

  nlohmann::json st;
  {
    // The untouched board, polled: the demo's keys with their baselines, LEDs dark.
    TuneServer page(remote_args(gdb_port));
    ASSERT_GT(page.port(), 0) << page.output();
    const auto d = page.get("/api/describe");
    ASSERT_TRUE(d.is_object());
    EXPECT_EQ(d["board"], "remote");
    EXPECT_TRUE(d["controls"].empty()) << "no touch, fault or pace controls on a real board";
    // Past the library's warm-up (its first 20 passes, some 270 ms), which
    // would take a finger put on now into the baseline: on a slow machine the
    // board may not be there after 20 polls.
    ASSERT_TRUE(eventually([&] {
      st = page.state();
      const auto* k = key_of(st, 12);
      return k != nullptr && (*k)["baseline"].get<int>() > 700 && st["polls"].get<int>() > 20 &&
             st["time_ms"].get<double>() > 600;
    }, 60)) << st.dump();
    EXPECT_EQ(st["keys"].size(), 8u);
    EXPECT_EQ(output_on(st, "LED 12"), false);
    EXPECT_GT(st["poll_hz"].get<double>(), 10);
    // No finger from the page on a real board.
    const Reply touch = page.post("/api/touch", R"({"key": 12, "strength": 10})");
    EXPECT_EQ(touch.status, 409) << touch.raw;
    EXPECT_THAT(touch.body, HasSubstr("not on a real board"));
    EXPECT_EQ(page.stop(), 0) << page.output();
  }

  const std::string touched = gdb_batch(gdb_port, {"monitor touch 12 10", "detach"});
  ASSERT_THAT(touched, HasSubstr("key 12")) << touched;

  TuneServer page(remote_args(gdb_port));
  ASSERT_GT(page.port(), 0) << page.output();
  ASSERT_TRUE(eventually([&] { st = page.state(); return output_on(st, "LED 12") == true; }, 30)) << st.dump();
  const auto* k = key_of(st, 12);
  ASSERT_NE(k, nullptr);
  EXPECT_GT((*k)["working_value"].get<int>() - (*k)["baseline"].get<int>(), 40) << st.dump();
  EXPECT_EQ(st["strongest"], 12);

  // A threshold from the page, written into the target at its next TSC_Start.
  ASSERT_EQ(page.post("/api/threshold", R"({"key": 12, "value": 33})").status, 200);
  EXPECT_TRUE(eventually([&] { st = page.state(); return (*key_of(st, 12))["threshold"] == 33; }, 20)) << st.dump();
  EXPECT_EQ((*key_of(st, 11))["threshold"], 40);
  ASSERT_EQ(page.post("/api/setting", R"({"name": "StrongFilter", "value": 3})").status, 200);
  EXPECT_TRUE(eventually([&] { st = page.state(); return st["settings"]["StrongFilter"] == 3; }, 20)) << st.dump();
  EXPECT_EQ(page.stop(), 0) << page.output();

  // What GDB itself reads back: the firmware's own LINMIDU of key 12.
  const std::string read = gdb_batch(gdb_port, {"print TK_STRUCT[11].UN.LINMIDU", "print TK_OK_strongest", "detach"});
  EXPECT_THAT(read, HasSubstr("= 33")) << read;
  EXPECT_THAT(read, HasSubstr("= 3")) << read;
}

TEST(TuneRemote, ABadAddressOrAMissingImageIsOneLine) {
  TuneServer a({"--remote", "nowhere", "--image", TOUCHKEY_IMAGE});
  ASSERT_TRUE(eventually([&] { return a.exited(); }, 20));
  EXPECT_EQ(a.status(), 1);
  EXPECT_THAT(a.output(), HasSubstr("tk-vboard: --remote nowhere: give HOST:PORT of a GDB server, such as localhost:3333\n"));
  TuneServer b({"--remote", "127.0.0.1:1"});
  ASSERT_TRUE(eventually([&] { return b.exited(); }, 20));
  EXPECT_EQ(b.status(), 1);
  EXPECT_THAT(b.output(), HasSubstr("--remote: give --image FILE.elf"));
  TuneServer c({"--remote", "127.0.0.1:1", "--image", TOUCHKEY_IMAGE});
  ASSERT_TRUE(eventually([&] { return c.exited(); }, 20));
  EXPECT_EQ(c.status(), 1);
  EXPECT_THAT(c.output(), HasSubstr("tk-vboard: --remote 127.0.0.1:1: cannot connect: Connection refused"));
}

}  // namespace
