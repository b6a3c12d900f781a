// `tk-vboard tune`'s JSON API from plain HTTP clients: the state, touches and
// releases that light and darken the demo's LEDs, threshold and setting edits
// that the board writes into the firmware, pause and step, bad requests of
// every kind (each a 4xx with a one-line JSON error, the server going on), many
// clients at once and clients that leave in the middle of the stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "tune_helpers.h"

namespace {

using ::testing::HasSubstr;
using namespace tk_tune;

// The command line most tests here start from; the ones that try other options write out their own
// list.
std::vector<std::string> quiet() { return {"--scenario", data_file("quiet.json")}; }

// One snapshot of /api/state is taken once the board has run, and its keys, outputs and settings
// are compared with what the demo firmware and the scenario should give.
TEST(TuneApi, StateNamesEveryEnabledKeyAndEveryOutput) {
  TuneServer s(quiet());
  ASSERT_GT(s.port(), 0) << s.output();
  // Declared outside the wait so that the checks below look at the very snapshot that ended it,
  // not at a later one.
  nlohmann::json st;
  // The demo enables keys 9 to 16 at start-up; wait for its first passes.
  ASSERT_TRUE(eventually([&] { st = s.state(); return st.is_object() && st["passes"].get<int>() > 25; }, 20)) << st.dump();
  EXPECT_GT(st["time_ms"].get<double>(), 0);
  std::vector<int> keys;
  for (const auto& k : st["keys"]) {
    keys.push_back(k["key"]);
    // Presence and number type are checked apart from the values, so a missing field is reported
    // by name.
    for (const char* field : {"reading", "working_value", "baseline", "threshold", "flags"}) {
      EXPECT_TRUE(k.contains(field) && k[field].is_number()) << field << " of " << k.dump();
    }
    EXPECT_EQ(k["threshold"], 40) << "the demo's threshold";
    EXPECT_NEAR(k["reading"].get<double>(), 400, 5) << "untouched count of the scenario";
    // 80 * 4096 / 400 = 819.2. The 5 counts allowed for the reading move this by about 10 (395
    // gives 829.6, 405 gives 809.1), so 15 covers the noise.
    EXPECT_NEAR(k["working_value"].get<double>(), 80 * 4096 / 400.0, 15) << "TK_AP x 4096 / reading";
  }
  // Compares order as well as content: the keys must come in ascending order, with none beyond the
  // eight enabled ones.
  EXPECT_EQ(keys, (std::vector<int>{9, 10, 11, 12, 13, 14, 15, 16}));
  // Must stop the test on failure, because the next line indexes the array. Index 3 is the fourth
  // output, LED 12, just as key 12 is fourth when counting from 9.
  ASSERT_EQ(st["outputs"].size(), 8u);
  EXPECT_EQ(st["outputs"][3]["label"], "LED 12");
  for (const auto& o : st["outputs"]) EXPECT_FALSE(o["on"].get<bool>()) << o.dump();
  EXPECT_EQ(st["settings"]["SingleFilter"], 4);
  EXPECT_EQ(st["settings"]["SignalNoiseRatio"], 30);
}

// A touch is posted, its effect awaited in the state, then the same for the release. The POST's
// answer comes before the firmware has scanned the key, so each effect is polled for.
TEST(TuneApi, TouchLightsOnlyTheKeysLampAndReleaseDarkensIt) {
  TuneServer s(quiet());
  ASSERT_GT(s.port(), 0) << s.output();
  // More than 25 passes, because the library's first 20 are its warm-up: a finger put on during
  // those would be taken into the baseline and the LED might never light.
  ASSERT_TRUE(eventually([&] { const auto st = s.state(); return st.is_object() && st["passes"].get<int>() > 25; }, 20));
  const Reply r = s.post("/api/touch", R"({"key": 12, "strength": 10})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_THAT(r.body, HasSubstr("\"ok\""));
  nlohmann::json st;
  ASSERT_TRUE(eventually([&] { st = s.state(); return output_on(st, "LED 12") == true; }, 20)) << st.dump();
  for (const auto& o : st["outputs"]) {
    if (o["label"] != "LED 12") {
      EXPECT_FALSE(o["on"].get<bool>()) << o.dump();
    }
  }
  // Looked up only after the wait has settled st; once st is assigned again below, the key is
  // looked up afresh instead of going through k12.
  const auto* k12 = key_of(st, 12);
  ASSERT_NE(k12, nullptr);
  // Both low bits must be set; the mask lets other flag bits have any value.
  EXPECT_EQ((*k12)["flags"].get<int>() & 3, 3) << "single and strongest";
  // A strength of 10 takes 400 down to about 360, so a limit of 370 leaves 10 counts for noise.
  EXPECT_LT((*k12)["reading"].get<int>(), 370) << "10 % lower than 400";
  EXPECT_EQ(st["strongest"], 12);

  ASSERT_EQ(s.post("/api/release", R"({"key": 12})").status, 200);
  ASSERT_TRUE(eventually([&] { st = s.state(); return output_on(st, "LED 12") == false; }, 20)) << st.dump();
  // Has its own wait, since the snapshot that first shows the LED dark need not show the flags
  // cleared yet.
  EXPECT_TRUE(eventually([&] { st = s.state(); return (*key_of(st, 12))["flags"] == 0; }, 20)) << st.dump();
}

// A 200 only says that the edit was accepted. The new value shows in the state once the firmware
// starts its next scan, so the test polls for it, then reads the matching message from the event
// stream.
TEST(TuneApi, ThresholdAndSettingAreWrittenAtTheFirmwaresNextTscStart) {
  TuneServer s(quiet());
  ASSERT_GT(s.port(), 0) << s.output();
  ASSERT_TRUE(eventually([&] { const auto st = s.state(); return st.is_object() && st["passes"].get<int>() > 25; }, 20));
  ASSERT_EQ(s.post("/api/threshold", R"({"key": 14, "value": 21})").status, 200);
  ASSERT_EQ(s.post("/api/setting", R"({"name": "SingleFilter", "value": 2})").status, 200);
  nlohmann::json st;
  EXPECT_TRUE(eventually([&] { st = s.state(); return (*key_of(st, 14))["threshold"] == 21; }, 20)) << st.dump();
  EXPECT_TRUE(eventually([&] { st = s.state(); return st["settings"]["SingleFilter"] == 2; }, 20)) << st.dump();
  // Key 13 is the neighbour of key 14, so an index that is off by one would show here.
  EXPECT_EQ((*key_of(st, 13))["threshold"], 40) << "no other key's threshold";
  EXPECT_EQ(st["settings"]["StrongFilter"], 4) << "no other setting";
  // The stream says when the board wrote them.
  const int fd = connect_to(s.port());
  // The stream is requested before the second edit, so that the edit's message comes while this
  // client listens. MSG_NOSIGNAL makes a send on a closed socket return an error instead of
  // raising SIGPIPE, which would end the test program.
  const std::string req = request(s.port(), "GET", "/api/stream");
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  ASSERT_EQ(s.post("/api/threshold", R"({"key": 14, "value": 25})").status, 200);
  // Reading stops at the tail of the expected message. The "was 21" in it relies on the first edit
  // having landed: the threshold goes from 40 to 21 to 25.
  const std::string got = read_some(fd, 1 << 22, 20, "to 25, the firmware's was 21");
  ::close(fd);
  EXPECT_NE(got.find("as the firmware entered TSC_Start: the board sets key 14's threshold (LINMIDU in TK_STRUCT) to 25, "
                     "the firmware's was 21"),
            std::string::npos)
      << got.substr(0, 2000);
}

// Pauses, shows that the board's clock stands still, then steps three times and compares the board
// time that the steps took.
TEST(TuneApi, PauseHoldsTheBoardAndStepRunsOneEvaluationPass) {
  TuneServer s(quiet());
  ASSERT_GT(s.port(), 0) << s.output();
  ASSERT_TRUE(eventually([&] { const auto st = s.state(); return st.is_object() && st["passes"].get<int>() > 5; }, 20));
  ASSERT_EQ(s.post("/api/pause", "").status, 200);
  nlohmann::json st;
  ASSERT_TRUE(eventually([&] { st = s.state(); return st["paused"] == true; }, 10));
  // Gives the board time to come to rest before its clock and pass count are taken as the
  // reference.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  st = s.state();
  const double t = st["time_ms"];
  const int passes = st["passes"];
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Exact equality of the doubles is intended: a paused clock must not advance at all.
  EXPECT_EQ(s.state()["time_ms"].get<double>(), t) << "paused";
  // times[0] is where the pause fell, and times[i] is where step i ended.
  std::vector<double> times = {t};
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(s.post("/api/step", "").status, 200);
    // Equality rather than "at least": a step that ran two passes would go past the count and
    // fail.
    ASSERT_TRUE(eventually([&] { st = s.state(); return st["passes"].get<int>() == passes + i; }, 10)) << st.dump();
    // A board that kept running after its step would add passes during this wait, and the checks
    // below would see them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    st = s.state();
    EXPECT_EQ(st["passes"].get<int>(), passes + i) << "one pass per step";
    EXPECT_EQ(st["paused"], true);
    times.push_back(st["time_ms"].get<double>());
  }
  // Each step after the first ends where a pass ends, so the second and third
  // take one whole scan of the eight keys each (72 measurements): the same time
  // but for the noise in the counts.
  const double second = times[2] - times[1], third = times[3] - times[2];
  // Wide bounds around one scan: the library's first 20 passes take some 270 ms, or about 13.5 ms
  // each.
  EXPECT_GT(second, 5.0);
  EXPECT_LT(second, 30.0);
  EXPECT_NEAR(second, third, 1.0);
  ASSERT_EQ(s.post("/api/resume", "").status, 200);
  // passes is still the count at the pause and the steps added 3, so more than passes + 10 needs
  // at least 8 passes run freely after the resume.
  EXPECT_TRUE(eventually([&] { return s.state()["passes"].get<int>() > passes + 10; }, 20));
}

// Bad requests: each gets its 4xx and one line of JSON, and the server goes on.
struct BadRequest {
  // Becomes the last part of the test's name, so it must be unique in the list and hold only
  // letters, digits and underscores.
  const char* name;
  std::string method;
  std::string path;
  std::string body;
  // Extra header lines, each with its own CRLF at the end. If the text begins with "Host:", the
  // test builds the whole request by hand around it.
  std::string headers;
  int status;
  // Text that the decoded error message must contain, not the whole message.
  const char* says;
};

class TuneBadRequest : public ::testing::TestWithParam<BadRequest> {};

TEST_P(TuneBadRequest, GetsA4xxWithAOneLineJsonErrorAndTheServerGoesOn) {
  static TuneServer* s = nullptr;
  // Static, so the cases that run in one process share one server: it starts with the first of
  // them, and a case that upset it would show in the next ones.
  static TuneServer server(quiet());
  s = &server;
  ASSERT_GT(s->port(), 0) << s->output();
  ASSERT_TRUE(eventually([&] { const auto st = s->state(); return st.is_object() && st["passes"].get<int>() > 25; }, 20));
  const BadRequest& b = GetParam();
  std::string req;
  // A case with its own Host gets a hand-built request, so that this Host is the one sent.
  // b.headers already ends in CRLF, which is why "Connection" follows it directly.
  if (b.headers.starts_with("Host:")) {
    req = b.method + " " + b.path + " HTTP/1.1\r\n" + b.headers + "Connection: close\r\nContent-Length: " +
          std::to_string(b.body.size()) + "\r\n\r\n" + b.body;
  } else {
    req = request(s->port(), b.method, b.path, b.body, b.headers);
  }
  const Reply r = http_exchange(s->port(), req);
  EXPECT_EQ(r.status, b.status) << r.raw.substr(0, 500);
  EXPECT_THAT(r.head, HasSubstr("Content-Type: application/json"));
  // Needed before the next check: for an empty body, size() - 1 wraps round to npos, which is also
  // what find returns, and the comparison would pass.
  ASSERT_FALSE(r.body.empty()) << r.raw.substr(0, 500);
  // The first newline must be the last character, which demands both a closing newline and no
  // other.
  EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << "one line: " << r.body;
  // The false turns exceptions off: text that is not JSON gives a discarded value, which is no
  // object, so the next line fails with the body shown.
  const auto j = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(j.is_object() && j.contains("error")) << r.body;
  EXPECT_THAT(j["error"].get<std::string>(), HasSubstr(b.says));
  // Still serving, and nothing was touched.
  const auto st = s->state();
  ASSERT_TRUE(st.is_object()) << "the server stopped answering";
  for (const auto& o : st["outputs"]) EXPECT_FALSE(o["on"].get<bool>()) << o.dump();
}

// Must begin with "Host:" to select the hand-built request, and end in CRLF because the next
// header is joined straight on.
const std::string kForeignHost = "Host: evil.example:80\r\n";

// Keys 3 and 20 are valid numbers that the firmware leaves disabled, hence 409, while 25 is
// outside 1 to 24, hence 400. The oversized body is 5000 spaces before a valid command; JSON
// allows leading spaces, so only its size can get it refused. The second foreign origin begins
// with the loopback address, so comparing just the start of the name would let it through, and it
// shows that a GET is checked too.
INSTANTIATE_TEST_SUITE_P(
    Cases, TuneBadRequest,
    ::testing::Values(
        BadRequest{"MalformedJson", "POST", "/api/touch", R"({"key": 12, "strength": )", "", 400, "is not JSON"},
        BadRequest{"NotAnObject", "POST", "/api/touch", "[12, 10]", "", 400, "must be a JSON object"},
        BadRequest{"UnknownKey", "POST", "/api/touch", R"({"key": 25, "strength": 10})", "", 400, "is not a key number (1 to 24)"},
        BadRequest{"KeyNotANumber", "POST", "/api/release", R"({"key": "twelve"})", "", 400, "must be a number"},
        BadRequest{"KeyTheFirmwareDoesNotEnable", "POST", "/api/touch", R"({"key": 3, "strength": 10})", "", 409,
                   "key 3 is not enabled by the firmware"},
        BadRequest{"ThresholdOfAKeyNotEnabled", "POST", "/api/threshold", R"({"key": 20, "value": 30})", "", 409,
                   "key 20 is not enabled by the firmware"},
        BadRequest{"ThresholdZero", "POST", "/api/threshold", R"({"key": 12, "value": 0})", "", 400, "is not a threshold (1 to 255)"},
        BadRequest{"StrengthOutOfRange", "POST", "/api/touch", R"({"key": 12, "strength": 95})", "", 400, "outside above 0 to 90"},
        BadRequest{"MissingStrength", "POST", "/api/touch", R"({"key": 12})", "", 400, "\"strength\" is missing"},
        BadRequest{"MisspeltMember", "POST", "/api/touch", R"({"key": 12, "strenght": 10})", "", 400, "unknown member \"strenght\""},
        BadRequest{"UnknownSetting", "POST", "/api/setting", R"({"name": "Speed", "value": 2})", "", 400, "not a member of TSC_ParaDef"},
        BadRequest{"UnknownCommand", "POST", "/api/explode", "{}", "", 404, "no such command"},
        BadRequest{"UnknownPage", "GET", "/etc/passwd", "", "", 404, "no such page"},
        BadRequest{"OversizedBody", "POST", "/api/touch", std::string(5000, ' ') + R"({"key": 12, "strength": 10})", "", 413,
                   "larger than 4096 bytes"},
        BadRequest{"ForeignOrigin", "POST", "/api/touch", R"({"key": 12, "strength": 10})", "Origin: http://evil.example\r\n", 403,
                   "Origin \"http://evil.example\" is not this server's page"},
        BadRequest{"ForeignOriginOnState", "GET", "/api/state", "", "Origin: http://127.0.0.1.evil.example\r\n", 403,
                   "is not this server's page"},
        BadRequest{"ForeignHost", "POST", "/api/touch", R"({"key": 12, "strength": 10})", kForeignHost, 403,
                   "Host \"evil.example:80\" is not this server's address"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TuneApi, AnOversizedBodyIsRefusedBeforeItIsRead) {
  TuneServer s(quiet());
  ASSERT_GT(s.port(), 0) << s.output();
  // A claimed gigabyte, none of it sent: the answer comes without waiting for it.
  const int fd = connect_to(s.port());
  // The headers are complete but the body stops at its opening brace, so a server that waited for
  // the full length would never answer.
  const std::string req = "POST /api/touch HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                          "\r\nContent-Type: application/json\r\nContent-Length: 1000000000\r\n\r\n{";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // "}\n" is the end of the one-line JSON error, so the read returns as soon as the answer is
  // there.
  const Reply r = parse_reply(read_some(fd, 1 << 16, 10, "}\n"));
  ::close(fd);
  EXPECT_EQ(r.status, 413) << r.raw;
  EXPECT_TRUE(s.state().is_object());
}

TEST(TuneApi, ServesManyClientsAtOnce) {
  TuneServer s(quiet());
  ASSERT_GT(s.port(), 0) << s.output();
  ASSERT_TRUE(eventually([&] { return s.state().is_object(); }, 20));
  // kClients must stay a multiple of 8 for the sums at the end: with 41, clients 0, 8, 16, 24, 32
  // and 40 would stream, six of them, while 41 / 8 is 5.
  constexpr int kClients = 40, kEach = 10;
  // Threads only count their successes here; the comparison is made once, in the main thread,
  // after they have ended.
  std::atomic<int> good{0}, streamed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop changes it while the thread is starting; the rest
    // outlives the threads, which are joined below.
    clients.emplace_back([&, c] {
      if (c % 8 == 0) {
        // A few stream clients among them: each gets at least three updates.
        const int fd = connect_to(s.port());
        const std::string req = request(s.port(), "GET", "/api/stream");
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string got;
        // Short reads are added to one string and the whole is counted each time, so an update
        // split between two reads is still found.
        eventually([&] { got += read_some(fd, 1 << 22, 0.05); return occurrences(got, "data: {") >= 3; }, 15);
        ::close(fd);
        if (got.find("text/event-stream") != std::string::npos && occurrences(got, "data: {") >= 3) ++streamed;
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        const auto st = s.state();
        if (st.is_object() && st.contains("time_ms")) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  // Five of the 40 clients stream, so 35 * 10 = 350 state requests must all have succeeded.
  EXPECT_EQ(good.load(), (kClients - kClients / 8) * kEach);
  EXPECT_EQ(streamed.load(), kClients / 8);
}

TEST(TuneApi, ClientsThatLeaveInTheMiddleOfTheStreamFreeTheirPlace) {
  TuneServer s(quiet());
  ASSERT_GT(s.port(), 0) << s.output();
  // More clients than the server keeps streams for (16), one after another,
  // each gone after its first update. The server finds a client gone when its
  // next update cannot be sent (an update or an idle comment, at least once a
  // second), so a newcomer may have to try again (429) for a moment, but never
  // for long: a few seconds on a loaded machine, where the first write after
  // the close may still be taken by the kernel.
  for (int i = 0; i < 40; ++i) {
    std::string got;
    const bool served = eventually(
        [&] {
          const int fd = connect_to(s.port());
          const std::string req = request(s.port(), "GET", "/api/stream");
          ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
          // A blank line ends an event. The headers end in CRLF CRLF, which does not contain
          // "\n\n", so the read goes on past them to the first update.
          got = read_some(fd, 1 << 22, 10, "\n\n");
          ::close(fd);
          return got.find("data: {") != std::string::npos;
        },
        15);
    // From the 17th client on, being served depends on the server having freed the place of an
    // earlier one.
    ASSERT_TRUE(served) << "client " << i << ": " << got.substr(0, 300);
  }
  // A stream still works (once the last leaver's place is free), updates keep
  // coming, and the state answers.
  std::string got;
  eventually(
      [&] {
        const int fd = connect_to(s.port());
        const std::string req = request(s.port(), "GET", "/api/stream");
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        // Each try starts empty, so that single updates from several connections cannot add up to
        // the two wanted from one.
        got.clear();
        // A 429 ends the inner wait at once, leaving the outer one time to connect again.
        eventually([&] { got += read_some(fd, 1 << 22, 0.05); return occurrences(got, "data: {") >= 2 || got.find(" 429 ") != std::string::npos; }, 10);
        ::close(fd);
        return occurrences(got, "data: {") >= 2;
      },
      15);
  EXPECT_GE(occurrences(got, "data: {"), 2u) << got.substr(0, 300);
  EXPECT_TRUE(s.state().is_object());
  EXPECT_FALSE(s.exited());
}

// The first server runs in its own block, so it is gone before the second starts. Its output must
// hold no warning, which shows that the warning comes from the --host option.
TEST(TuneCommand, EndsCleanlyOnSigtermAndWarnsForAnAddressOtherThanLoopback) {
  {
    TuneServer s(quiet());
    ASSERT_GT(s.port(), 0) << s.output();
    EXPECT_EQ(s.stop(), 0) << s.output();
    EXPECT_THAT(s.output(), HasSubstr("tk-vboard tune: stopped"));
    EXPECT_THAT(s.output(), ::testing::Not(HasSubstr("warning")));
  }
  TuneServer s({"--scenario", data_file("quiet.json"), "--host", "0.0.0.0"});
  EXPECT_TRUE(eventually([&] { return s.output().find("warning: the tuning page listens on 0.0.0.0") != std::string::npos; }, 20))
      << s.output();
}

// Without --scenario the page's board is quiet, as --gdb's is: the default
// scenario would touch key 9 from 500 to 800 ms under the user's fingers.
TEST(TuneCommand, WithoutAScenarioTheBoardPlaysNoEvents) {
  // The fast pace keeps the wait for 1500 ms of board time short.
  TuneServer s({"--pace", "fast"});
  ASSERT_GT(s.port(), 0) << s.output();
  EXPECT_THAT(s.output(), HasSubstr("a quiet board: no scenario events"));
  nlohmann::json st;
  // 1500 ms is well past the 800 ms at which the default scenario's touch would have ended.
  ASSERT_TRUE(eventually([&] { st = s.state(); return st.is_object() && st["time_ms"].get<double>() > 1500; }, 30)) << st.dump();
  EXPECT_EQ(st["keys"].size(), 8u) << "the demo's keys";
  EXPECT_EQ(st["outputs"].size(), 8u) << "the default scenario's LEDs";
  for (const auto& o : st["outputs"]) EXPECT_FALSE(o["on"].get<bool>()) << o.dump();
  // By now a touch from 500 to 800 ms would be over and its LED dark again, so the lamps alone
  // cannot rule it out; the session's own list of events can.
  const auto played = s.get("/api/download/scenario");
  ASSERT_TRUE(played.is_object()) << played.dump();
  EXPECT_TRUE(played["events"].empty()) << "the session played nothing: " << played.dump();
}

TEST(TuneCommand, ABadPaceIsRefusedWithOneLine) {
  TuneServer s({"--scenario", data_file("quiet.json"), "--pace", "slow"});
  // The refusal ends the program, so the test waits for its exit rather than for a port.
  ASSERT_TRUE(eventually([&] { return s.exited(); }, 20));
  EXPECT_EQ(s.status(), 1);
  EXPECT_THAT(s.output(), HasSubstr("tk-vboard: --pace slow: give real_time, fast or a factor above 0, at most 1000\n"));
}

}  // namespace

namespace {

using ::testing::HasSubstr;
using namespace tk_tune;

// Each refusal ends the program, so the two options are tried in separate runs, each with an
// otherwise valid command line.
TEST(TuneCommand, AnOptionOfOneRunIsRefused) {
  TuneServer s({"--scenario", data_file("quiet.json"), "--log", "passes.csv"});
  ASSERT_TRUE(eventually([&] { return s.exited(); }, 20));
  EXPECT_EQ(s.status(), 1);
  EXPECT_THAT(s.output(), HasSubstr("tk-vboard: tune: --log does not go with it (the page downloads the session)\n"));
  TuneServer t({"--scenario", data_file("quiet.json"), "--threshold", "12=30"});
  ASSERT_TRUE(eventually([&] { return t.exited(); }, 20));
  EXPECT_EQ(t.status(), 1);
  EXPECT_THAT(t.output(), HasSubstr("tk-vboard: tune: --threshold does not go with it"));
}

}  // namespace
