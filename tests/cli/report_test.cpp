// The tuning report: its numbers for a noisy scenario, and the page in a real
// browser (headless Chromium): it loads from a file with no console errors, and
// its screenshot (kept in the test's output directory) shows each key's chart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "cli_helpers.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace tk_cli;

// Chromium from $TK_CHROMIUM, or the first of the usual names on PATH.
std::string chromium() {
  if (const char* env = std::getenv("TK_CHROMIUM"); env != nullptr && *env != '\0') return env;
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    if (shell(std::string("command -v ") + name + " >/dev/null").status == 0) return name;
  }
  return "";
}

std::string browser_command(const std::string& profile, const std::string& what) {
  std::string c = chromium() + " --headless --disable-gpu --no-first-run --disable-background-networking "
                               "--disable-component-update --disable-sync --hide-scrollbars --window-size=1280,5200 "
                               "--user-data-dir=" + profile;
  if (::geteuid() == 0) c += " --no-sandbox";  // Chromium refuses to run as root with its sandbox
  return c + " " + what;
}

struct Png {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

Png read_png(const std::string& path) {
  Png p;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return p;
  image.format = PNG_FORMAT_RGB;
  p.rgb.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr) == 0) return {};
  p.width = image.width;
  p.height = image.height;
  return p;
}

// A scenario of two keys: key 12 touched clearly, key 11 barely, in noise.
std::string noisy_scenario() {
  return file("report.json", std::string(R"({"seed": 5, "electrodes": {"noise": 5},
      "events": [{"at_ms": 400, "touch": 12, "strength": 10}, {"at_ms": 650, "release": 12},
                 {"at_ms": 800, "touch": 11, "strength": 2}, {"at_ms": 1050, "release": 11}],
      "duration_ms": 1200, )") + kOutputs + "}");
}

TEST(Report, IsOneSelfContainedPageWithTheTablesAndTheRule) {
  const std::string page = temp_path("report.html");
  const Result r = run("--quiet --scenario " + noisy_scenario() + " --report " + page);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string html = slurp(page);
  // Nothing from the network or another file: no src or href, no link element.
  EXPECT_THAT(html, Not(ContainsRegex("<(script|img|iframe)[^>]* src=")));
  EXPECT_THAT(html, Not(HasSubstr("<link")));
  EXPECT_THAT(html, HasSubstr("Dygraph"));
  EXPECT_THAT(html, HasSubstr("At least 5 noise standard deviations above the untouched mean difference, and at most 80 % "
                              "of the weakest touch's signal"));
  // Key 12: a clear touch, far above the noise: a suggestion, no SNR warning.
  std::smatch m;
  const std::regex row12("<tr id=\"row-12\">(.*?)</tr>");
  ASSERT_TRUE(std::regex_search(html, m, row12)) << html.substr(0, 2000);
  const std::string r12 = m[1];
  EXPECT_THAT(r12, ContainsRegex("<td class=\"ok\">[0-9]+\\.[0-9]</td>")) << r12;
  EXPECT_THAT(r12, ContainsRegex("<td class=\"ok\">[0-9]+ \\([0-9]+ to [0-9]+\\)</td>")) << r12;
  // Key 11: 2 % is about 16 units of working value, lost in the noise (the
  // library keeps the sample nearest its baseline): SNR warning, and no
  // threshold separates touch from noise.
  const std::regex row11("<tr id=\"row-11\">(.*?)</tr>");
  ASSERT_TRUE(std::regex_search(html, m, row11));
  const std::string r11 = m[1];
  EXPECT_THAT(r11, ContainsRegex("<td class=\"warn\">-?[0-4]\\.[0-9]</td>")) << r11;
  EXPECT_THAT(r11, HasSubstr("<td class=\"warn\">none (")) << r11;
  EXPECT_THAT(html, ContainsRegex("Key 11: SNR -?[0-4]\\.[0-9] is below 5"));
  EXPECT_THAT(html, ContainsRegex("Key 11: no threshold separates them: the noise needs at least [0-9]+, the weakest touch "
                                  "allows at most [0-9]+"));
}

TEST(Report, DrawsEveryKeysChartInHeadlessChromium) {
  ASSERT_FALSE(chromium().empty()) << "no Chromium on PATH (tools/setup.sh installs it; TK_CHROMIUM names another)";
  const std::string page = temp_path("report.html"), shot = temp_path("report.png");
  const Result r = run("--quiet --scenario " + noisy_scenario() + " --report " + page);
  ASSERT_EQ(r.status, 0) << r.out;

  char profile_template[] = "/tmp/tk-report-chromium-XXXXXX";
  ASSERT_NE(::mkdtemp(profile_template), nullptr);
  const std::string profile = profile_template;
  const std::string url = "file://" + page;

  // The page's own status element says what it drew; console errors come on stderr.
  const Result dom = shell(browser_command(profile, "--enable-logging=stderr --v=0 --dump-dom " + url + " 2>" +
                                                        temp_path("console.txt")));
  ASSERT_EQ(dom.status, 0) << dom.out;
  const std::string console = slurp(temp_path("console.txt"));
  EXPECT_THAT(console, Not(HasSubstr("Uncaught"))) << console;
  EXPECT_THAT(console, Not(ContainsRegex("CONSOLE.*[Ee]rror"))) << console;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom.out, m, std::regex("<div id=\"tk-status\"([^>]*)>([^<]*)</div>"))) << dom.out.substr(0, 3000);
  const std::string attributes = m[1], text = m[2];
  EXPECT_EQ(text, "drawn 8 of 8") << "the demo enables keys 9 to 16";
  EXPECT_THAT(attributes, Not(HasSubstr("data-errors")));
  ASSERT_TRUE(std::regex_search(attributes, m, std::regex("data-rects=\"\\[(.*)\\]\"")));
  std::vector<std::array<int, 4>> rects;
  const std::string list = m[1];
  const std::regex rect("\\[(\\d+),(\\d+),(\\d+),(\\d+)\\]");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), rect); it != std::sregex_iterator(); ++it) {
    rects.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4])});
  }
  ASSERT_EQ(rects.size(), 8u) << attributes;

  const Result screenshot = shell(browser_command(profile, "--screenshot=" + shot + " " + url + " 2>/dev/null"));
  ASSERT_EQ(screenshot.status, 0) << screenshot.out;
  std::filesystem::remove_all(profile);
  const Png png = read_png(shot);
  ASSERT_GT(png.width, 0u) << "no screenshot at " << shot;
  for (const auto& [x, y, w, h] : rects) {
    ASSERT_LE(static_cast<unsigned>(x + w), png.width);
    ASSERT_LE(static_cast<unsigned>(y + h), png.height) << "the chart lies below the screenshot";
    // A drawn chart: lines, shading and labels in several colours, a fair share
    // of the area not white.
    std::set<uint32_t> colours;
    size_t inked = 0;
    for (int yy = y; yy < y + h; ++yy) {
      for (int xx = x; xx < x + w; ++xx) {
        const uint8_t* p = &png.rgb[3 * (static_cast<size_t>(yy) * png.width + xx)];
        colours.insert((p[0] >> 4) << 8 | (p[1] >> 4) << 4 | (p[2] >> 4));
        if (p[0] < 200 || p[1] < 200 || p[2] < 200) ++inked;
      }
    }
    EXPECT_GE(colours.size(), 6u) << "chart at " << x << "," << y;
    EXPECT_GT(inked, static_cast<size_t>(w * h / 50)) << "chart at " << x << "," << y;
  }
}

}  // namespace
