// The tuning report: its numbers for a noisy scenario, and the page in a real
// browser (headless Chromium): it loads from a file with no console errors, and
// its screenshot (kept in the test's output directory) shows each key's chart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>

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

// The cells of the table row with this id, tags stripped.
std::vector<std::string> cells(const std::string& html, const std::string& id) {
  std::smatch m;
  if (!std::regex_search(html, m, std::regex("<tr id=\"" + id + "\">(.*?)</tr>"))) return {};
  const std::string row = m[1];
  std::vector<std::string> out;
  const std::regex cell("<td[^>]*>([^<]*)</td>");
  for (auto it = std::sregex_iterator(row.begin(), row.end(), cell); it != std::sregex_iterator(); ++it) out.push_back((*it)[1]);
  return out;
}

// Noise margin: the threshold less the largest difference of an untouched
// pass; touch margin: the smallest difference of a touched pass less the
// threshold. Checked against the pass log: key 9 is never touched, so every
// pass after the warm-up is untouched; key 12's touched passes lie inside its
// touch.
TEST(Report, MarginsAreMeasuredFromTheThreshold) {
  const std::string page = temp_path("margins.html"), log = temp_path("margins.csv");
  const Result r = run("--quiet --scenario " + noisy_scenario() + " --report " + page + " --log " + log);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string html = slurp(page);
  const auto rows = pass_log(log);
  int largest9 = -1000, low12 = 1000, high12 = -1000;
  for (const auto& row : rows) {
    if (row.key == 9 && row.pass > 20) largest9 = std::max(largest9, row.working - row.baseline);
    if (row.key == 12 && row.ms > 400 && row.ms <= 650) {
      low12 = std::min(low12, row.working - row.baseline);
      high12 = std::max(high12, row.working - row.baseline);
    }
  }
  const auto m9 = cells(html, "margin-9");
  ASSERT_EQ(m9.size(), 10u) << html.substr(0, 3000);
  EXPECT_EQ(m9[1], "40");
  EXPECT_EQ(std::stoi(m9[2]), largest9);
  EXPECT_EQ(std::stoi(m9[3]), 40 - largest9);
  EXPECT_EQ(m9[5], "–") << "no touch of key 9";
  const auto m12 = cells(html, "margin-12");
  ASSERT_EQ(m12.size(), 10u);
  const int weakest = std::stoi(m12[4]);
  EXPECT_GE(weakest, low12);
  EXPECT_LE(weakest, high12);
  EXPECT_GT(weakest, 40) << "a clear touch";
  EXPECT_EQ(std::stoi(m12[5]), weakest - 40);
}

// Drift moves the difference to a baseline that follows it in steps: the raw
// noise figure grows two to five times, the one with the drift removed stays near
// the noise of the same electrodes without drift.
TEST(Report, NoiseWithTheDriftRemovedStaysNearTheNoiseWithoutDrift) {
  std::map<int, std::vector<std::string>> plain, drifting;
  for (const double drift : {0.0, 4.0}) {
    const std::string s = file("drift.json", fmt::format(R"({{"seed": 3, "electrodes": {{"noise": 1, "drift": {}}},
        "events": [], "duration_ms": 3000}})", drift));
    const std::string page = temp_path("drift.html");
    const Result r = run("--quiet --scenario " + s + " --report " + page);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string html = slurp(page);
    for (int key = 9; key <= 16; ++key) (drift == 0 ? plain : drifting)[key] = cells(html, "row-" + std::to_string(key));
  }
  for (int key = 9; key <= 16; ++key) {
    SCOPED_TRACE(key);
    ASSERT_GT(plain[key].size(), 8u);
    const double raw = std::stod(plain[key][7]), raw_drift = std::stod(drifting[key][7]), removed = std::stod(drifting[key][8]);
    EXPECT_GT(raw, 0.5);
    EXPECT_GT(raw_drift, 2 * raw) << "drift shows in the raw figure";
    // The estimate from pass-to-pass changes takes in the baseline's steps of 1
    // as it follows the drift, and is itself a noisy figure: within 60 %.
    EXPECT_LT(removed, 1.6 * raw) << "and not once removed";
    EXPECT_GT(removed, 0.7 * raw);
  }
}

// Per touch: SNR = its signal / the key's noise standard deviation, and the
// touch-to-on time made of the wait for the first pass and one scan period
// for each further pass up to the one that turned the state on.
TEST(Report, EachTouchHasItsSnrAndItsTouchToOnTimeSplit) {
  const std::string page = temp_path("split.html"), log = temp_path("split.csv");
  const Result r = run("--quiet --report " + page + " --log " + log);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string html = slurp(page);
  std::vector<double> times;
  for (const auto& row : pass_log(log)) {
    if (times.empty() || times.back() != row.ms) times.push_back(row.ms);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(html, m, std::regex("Scan period \\(median interval between evaluation passes\\): ([0-9.]+) ms")));
  const double period = std::stod(m[1]);
  EXPECT_NEAR(period, (times.back() - times[20]) / static_cast<double>(times.size() - 21), 0.3);
  EXPECT_THAT(html, HasSubstr("The debounce needs 5 touched passes in a row for the single flag (TK_OK_single 4 + 1), 5 for "
                              "the strongest key (TK_OK_strongest 4 + 1)."));
  for (int key : {9, 10, 11, 13, 15, 16}) {  // the keys touched once
    SCOPED_TRACE(key);
    const auto row = cells(html, "row-" + std::to_string(key));
    ASSERT_GT(row.size(), 9u);
    const double noise = std::stod(row[7]);
    // The key's one touch.
    const std::string id = "touches-" + std::to_string(key);
    ASSERT_TRUE(std::regex_search(html, m, std::regex("<table id=\"" + id + "\">.*?</tr>\n<tr>(.*?)</tr>")));
    const std::string touch = m[1];
    std::vector<std::string> t;
    const std::regex cell("<td[^>]*>([^<]*)</td>");
    for (auto it = std::sregex_iterator(touch.begin(), touch.end(), cell); it != std::sregex_iterator(); ++it) t.push_back((*it)[1]);
    ASSERT_EQ(t.size(), 10u) << touch;
    const double from = std::stod(t[0]), signal = std::stod(t[4]), snr = std::stod(t[5]), on = std::stod(t[6]);
    EXPECT_NEAR(snr, signal / noise, 0.05 * snr + 0.1);
    int passes = 0;
    double first = 0;
    for (double ms : times) {
      if (ms <= from || ms > from + on + 0.05) continue;
      if (passes++ == 0) first = ms - from;
    }
    EXPECT_EQ(std::stoi(t[7]), passes);
    EXPECT_NEAR(first + (passes - 1) * period, on, period / 2);
    const auto margin = cells(html, "margin-" + std::to_string(key));
    ASSERT_EQ(margin.size(), 10u);
    EXPECT_EQ(std::stod(margin[8]), passes);
    EXPECT_NEAR(std::stod(margin[7]), first, 0.05);
  }
}

// What headless Chromium made of a page: the rectangles of its charts (from
// the page's own status element) and its screenshot, kept beside the page.
struct Drawn {
  std::vector<std::array<int, 4>> rects;
  Png png;
};

void draw_in_chromium(const std::string& page, Drawn& out) {
  ASSERT_FALSE(chromium().empty()) << "no Chromium on PATH (tools/setup.sh installs it; TK_CHROMIUM names another)";
  const std::string shot = page.substr(0, page.rfind('.')) + ".png";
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
  const std::string list = m[1];
  const std::regex rect("\\[(\\d+),(\\d+),(\\d+),(\\d+)\\]");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), rect); it != std::sregex_iterator(); ++it) {
    out.rects.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4])});
  }
  ASSERT_EQ(out.rects.size(), 8u) << attributes;

  const Result screenshot = shell(browser_command(profile, "--screenshot=" + shot + " " + url + " 2>/dev/null"));
  ASSERT_EQ(screenshot.status, 0) << screenshot.out;
  std::filesystem::remove_all(profile);
  out.png = read_png(shot);
  ASSERT_GT(out.png.width, 0u) << "no screenshot at " << shot;
  for (const auto& [x, y, w, h] : out.rects) {
    ASSERT_LE(static_cast<unsigned>(x + w), out.png.width);
    ASSERT_LE(static_cast<unsigned>(y + h), out.png.height) << "the chart lies below the screenshot";
  }
}

// The share of a chart's pixels in the stalls' shade (red at a quarter over white).
double stall_shade(const Png& png, const std::array<int, 4>& r) {
  const auto [x, y, w, h] = r;
  size_t shaded = 0;
  for (int yy = y; yy < y + h; ++yy) {
    for (int xx = x; xx < x + w; ++xx) {
      const uint8_t* p = &png.rgb[3 * (static_cast<size_t>(yy) * png.width + xx)];
      if (p[0] > 230 && p[1] > 175 && p[1] < 205 && p[2] > 175 && p[2] < 205) ++shaded;
    }
  }
  return static_cast<double>(shaded) / (static_cast<double>(w) * h);
}

TEST(Report, DrawsEveryKeysChartInHeadlessChromium) {
  const std::string page = temp_path("report.html");
  const Result r = run("--quiet --scenario " + noisy_scenario() + " --report " + page);
  ASSERT_EQ(r.status, 0) << r.out;
  Drawn d;
  draw_in_chromium(page, d);
  if (HasFatalFailure()) return;
  for (const auto& rect : d.rects) {
    const auto [x, y, w, h] = rect;
    // A drawn chart: lines, shading and labels in several colours, a fair share
    // of the area not white.
    std::set<uint32_t> colours;
    size_t inked = 0;
    for (int yy = y; yy < y + h; ++yy) {
      for (int xx = x; xx < x + w; ++xx) {
        const uint8_t* p = &d.png.rgb[3 * (static_cast<size_t>(yy) * d.png.width + xx)];
        colours.insert((p[0] >> 4) << 8 | (p[1] >> 4) << 4 | (p[2] >> 4));
        if (p[0] < 200 || p[1] < 200 || p[2] < 200) ++inked;
      }
    }
    EXPECT_GE(colours.size(), 6u) << "chart at " << x << "," << y;
    EXPECT_GT(inked, static_cast<size_t>(w * h / 50)) << "chart at " << x << "," << y;
    EXPECT_LT(stall_shade(d.png, rect), 0.01) << "no stall, no stall shade; chart at " << x << "," << y;
  }
}

// A stall from 500 ms to the end of a 1200 ms run: every chart shades it, over
// about half its plotting area.
TEST(Report, ShadesAStallInEveryChartInHeadlessChromium) {
  const std::string s = file("stall.json", std::string(R"({"events": [{"at_ms": 500, "fault": "shorted", "key": 10}],
      "duration_ms": 1200, )") + kOutputs + "}");
  const std::string page = temp_path("stall.html");
  const Result r = run("--quiet --scenario " + s + " --report " + page);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_THAT(slurp(page), HasSubstr("<p class=\"warn stall\">Scan stalled from "));
  Drawn d;
  draw_in_chromium(page, d);
  if (HasFatalFailure()) return;
  for (const auto& rect : d.rects) EXPECT_GT(stall_shade(d.png, rect), 0.25) << "chart at " << rect[0] << "," << rect[1];
}

}  // namespace
