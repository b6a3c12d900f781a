// The live tuning page in a real browser: tests/tune/page_test.py drives
// headless Chromium (chromium-driver, python3-selenium) against a running
// `tk-vboard tune`: it holds key 12's touch button, sees LED 12's lamp light and
// key 12's chart move, changes key 12's threshold and sees the firmware's
// LINMIDU change, and finds no console error. Its screenshot is kept in the
// test's output folder (build/tests/tune-output/TunePage.*/page.png).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "tune_helpers.h"

namespace {

using namespace tk_tune;

TEST(TunePage, KeyTwelveTouchedAndItsThresholdChangedInHeadlessChromium) {
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver", TK_SYSTEM_PYTHON}) {
    ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is missing (tools/setup.sh installs chromium, chromium-driver and python3-selenium)";
  }
  TuneServer s({"--scenario", data_file("quiet.json")});
  ASSERT_GT(s.port(), 0) << s.output();
  const std::string shot = output_dir() + "page.png";
  // The script bounds each of its own waits; `timeout` bounds the whole.
  const std::string out = run_command(std::string("timeout 180 ") + TK_SYSTEM_PYTHON + " " + TK_TUNE_TESTS + "/page_test.py " +
                                     s.url() + " " + shot);
  EXPECT_THAT(out, ::testing::HasSubstr("failures: 0\n\nexit status 0")) << out;
  EXPECT_THAT(out, ::testing::HasSubstr("ok: LED 12's lamp lights while key 12 is held"));
  EXPECT_THAT(out, ::testing::HasSubstr("ok: the firmware's LINMIDU of key 12 becomes 30 (was 40)"));
  EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
  EXPECT_FALSE(s.exited()) << s.output();
}

}  // namespace
