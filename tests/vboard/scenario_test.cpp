// Touch scenario files: what they say, and a clear error for each kind of bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vboard/error.h"
#include "vboard/scenario.h"

namespace {

using ::testing::HasSubstr;
using Kind = vb::ScenarioEvent::Kind;

// Covers a full scenario in one text: optional top-level fields, then touch, release and fault
// events. The raw string lets the JSON keep its own quotes, and the second argument is only a name
// for the source, which parse puts at the front of its error messages.
TEST(Scenario, ReadsEventsElectrodesAndDefaults) {
  const auto s = vb::Scenario::parse(R"({
    "description": "two touches",
    "seed": 7,
    "electrodes": {"count": 380, "noise": 1.5, "period_noise": {"period": 18, "noise": 4}, "drift": -2},
    "events": [
      {"at_ms": 100, "touch": 12, "strength": 10},
      {"at_ms": 250.5, "release": 12},
      {"at_ms": 300, "touch": [11, 14], "strength": [15, 4]},
      {"at_ms": 400, "fault": "shorted", "key": 9}
    ]})",
                                     "t.json");
  EXPECT_EQ(s.description, "two touches");
  EXPECT_EQ(s.seed, 7u);
  EXPECT_EQ(s.electrodes.count, 380);
  // Exact comparison of doubles works here because 1.5, like 250.5 further down, has an exact
  // binary form. A value such as 0.1 would depend on both sides rounding alike.
  EXPECT_EQ(s.electrodes.noise, 1.5);
  // The nested period_noise object is flattened into two fields: its period lands in noisy_period
  // and its noise in period_noise. The names are easy to swap, so the test uses different numbers,
  // 18 and 4.
  EXPECT_EQ(s.electrodes.noisy_period, 18);
  EXPECT_EQ(s.electrodes.period_noise, 4);
  EXPECT_EQ(s.electrodes.drift, -2);
  // ASSERT rather than EXPECT: a wrong count ends the test here, before the lines below index past
  // the end of the vector.
  ASSERT_EQ(s.events.size(), 4u);
  // No field in the JSON states the kind. It follows from which of the naming fields the event
  // carries, here 'touch'.
  EXPECT_EQ(s.events[0].kind, Kind::Touch);
  // A lone key number is stored as a list of one, so code that uses an event handles one key and
  // several in the same way.
  EXPECT_EQ(s.events[0].keys, std::vector<int>{12});
  EXPECT_EQ(s.events[0].strengths, std::vector<double>{10});
  EXPECT_EQ(s.events[1].kind, Kind::Release);
  EXPECT_EQ(s.events[1].at_ms, 250.5);
  EXPECT_EQ(s.events[2].keys, (std::vector<int>{11, 14}));
  // Strengths pair with keys by position: key 11 is touched at 15 and key 14 at 4.
  EXPECT_EQ(s.events[2].strengths, (std::vector<double>{15, 4}));
  EXPECT_EQ(s.events[3].kind, Kind::Fault);
  EXPECT_EQ(s.events[3].fault, "shorted");
  // Without a duration the run ends half a second after the last event.
  EXPECT_EQ(s.duration_ms, 900);
}

// A bare number is spread over the keys, so 5 for keys 9 and 10 becomes {5, 5} and the two lists
// keep equal lengths. Only a bare number spreads: the list [1] for two keys is refused in the bad
// inputs below.
TEST(Scenario, OneStrengthServesEveryKeyOfATouch) {
  const auto s = vb::Scenario::parse(R"({"events": [{"at_ms": 0, "touch": [9, 10], "strength": 5}], "duration_ms": 10})", "t");
  EXPECT_EQ(s.events[0].strengths, (std::vector<double>{5, 5}));
  // A given duration replaces the derived one, which would have been 0 + 500 = 500 ms. It may not
  // end before the last event.
  EXPECT_EQ(s.duration_ms, 10);
  // The text has no seed, so this is the default, 1 rather than 0.
  EXPECT_EQ(s.seed, 1u);
}

// The events list is empty but has to be there: a scenario without 'events' is refused even if it
// only names outputs.
TEST(Scenario, ReadsTheOutputsToWatch) {
  const auto s = vb::Scenario::parse(R"({"outputs": [
      {"pin": "PC14", "label": "LED 12", "active": "low", "key": 12},
      {"pin": "PF1", "label": "buzzer", "active": "high"},
      {"pin": "PB15", "label": "x", "active": "low"}], "events": []})",
                                     "t");
  ASSERT_EQ(s.outputs.size(), 3u);
  // The pin text is split into a port letter and a number, so "PC14" gives 'C' and 14.
  EXPECT_EQ(s.outputs[0].port, 'C');
  EXPECT_EQ(s.outputs[0].pin, 14);
  EXPECT_EQ(s.outputs[0].label, "LED 12");
  EXPECT_TRUE(s.outputs[0].active_low);
  EXPECT_EQ(s.outputs[0].key, 12);
  // pin_name() puts the text together again from port and number. The result matches what the file
  // said because a padded form such as "PC01" is refused.
  EXPECT_EQ(s.outputs[1].pin_name(), "PF1");
  EXPECT_FALSE(s.outputs[1].active_low);
  // The key of an output is optional. When it is left out the field stays empty instead of holding
  // 0, which is not a key number.
  EXPECT_FALSE(s.outputs[1].key.has_value());
  // 15 is the highest pin number a port takes; PC16 is among the bad inputs.
  EXPECT_EQ(s.outputs[2].pin, 15);
}

// Covers the events that change thresholds, settings and electrodes during a run. Two pairs of
// events share a time, 10 and 20 ms, which is allowed: an event is refused only when it comes
// before the previous one.
TEST(Scenario, ReadsThresholdSettingAndElectrodesEvents) {
  const auto s = vb::Scenario::parse(R"({"events": [
      {"at_ms": 10, "threshold": 30, "key": 12},
      {"at_ms": 10, "threshold": 255, "key": [9, 16]},
      {"at_ms": 20, "setting": "SingleFilter", "value": 0},
      {"at_ms": 20, "setting": "Multiple", "value": 255},
      {"at_ms": 30, "electrodes": {"noise": 2.5}},
      {"at_ms": 40, "electrodes": {"drift": -1, "period_noise": {"period": 0, "noise": 0}}}
    ]})",
                                     "t.json");
  ASSERT_EQ(s.events.size(), 6u);
  EXPECT_EQ(s.events[0].kind, Kind::Threshold);
  // The 'key' field of a threshold fills the same keys list as a touch does, and takes a single
  // number or a list in the same way.
  EXPECT_EQ(s.events[0].keys, std::vector<int>{12});
  // The value field serves both thresholds and settings, so check the kind before reading it.
  EXPECT_EQ(s.events[0].value, 30);
  EXPECT_EQ(s.events[1].keys, (std::vector<int>{9, 16}));
  EXPECT_EQ(s.events[1].value, 255);
  EXPECT_EQ(s.events[2].kind, Kind::Setting);
  EXPECT_EQ(s.events[2].setting, "SingleFilter");
  // Zero is a real value for this setting. The lower limit depends on the member: SingleFilter
  // takes 0 to 255, while Multiple starts at 1.
  EXPECT_EQ(s.events[2].value, 0);
  // A setting belongs to no key, so the list stays empty; a 'key' beside a setting is an error.
  EXPECT_TRUE(s.events[2].keys.empty());
  EXPECT_EQ(s.events[3].setting, "Multiple");
  EXPECT_EQ(s.events[3].value, 255);
  EXPECT_EQ(s.events[4].kind, Kind::Electrodes);
  EXPECT_EQ(s.events[4].electrodes.noise, 2.5);
  // Fields the event leaves out stay empty, which keeps "not mentioned" apart from a change to 0.
  EXPECT_FALSE(s.events[4].electrodes.drift.has_value());
  EXPECT_FALSE(s.events[4].electrodes.noisy_period.has_value());
  EXPECT_EQ(s.events[5].electrodes.drift, -1);
  // An empty optional never equals 0, so this also proves that the period was stored. In an event,
  // period 0 means no period noise; in the top-level electrodes object the same 0 is refused as
  // outside 16 to 20.
  EXPECT_EQ(s.events[5].electrodes.noisy_period, 0);
  EXPECT_EQ(s.events[5].electrodes.period_noise, 0);
  EXPECT_FALSE(s.events[5].electrodes.noise.has_value());
  // No duration is given, so the end is derived from the last event: 40 + 500 = 540 ms.
  EXPECT_EQ(s.duration_ms, 540);
}

// Loads the real default file through the path in the macro, so an edit to its outputs must be
// matched here. The pins are compared by position, which makes their order in the file part of the
// test.
TEST(Scenario, TheDefaultScenarioWatchesTheDemosEightLeds) {
  const auto s = vb::Scenario::load(TOUCHKEY_DEFAULT_SCENARIO_FILE);
  const std::vector<std::string> pins = {"PC15", "PF1", "PC13", "PC14", "PB9", "PB8", "PB7", "PB6"};
  ASSERT_EQ(s.outputs.size(), pins.size());
  for (size_t i = 0; i < pins.size(); ++i) {
    EXPECT_EQ(s.outputs[i].pin_name(), pins[i]);
    // Keys run upwards from 9 in the order of the pins: PC15 has key 9 and PB6, the eighth, has
    // key 16. The cast turns the size_t sum back into an int.
    EXPECT_EQ(s.outputs[i].key, static_cast<int>(9 + i));
    EXPECT_TRUE(s.outputs[i].active_low);
  }
}

// One refused input. Both members point at string literals, which live as long as the program, so
// copies of the struct stay valid.
struct BadInput {
  const char* text;
  // A part of the expected message, not the whole of it. Many cases leave out the "s.json: "
  // prefix or stop before the end of a long list.
  const char* error;
};

// Has no members of its own; it exists to hand each BadInput to the TEST_P body through
// GetParam().
class BadScenario : public ::testing::TestWithParam<BadInput> {};

// Passes only if parse throws vb::Error. Another exception type, such as one escaping from the
// JSON parser, is not caught here and fails the test.
TEST_P(BadScenario, IsRefusedWithWhereAndWhat) {
  try {
    vb::Scenario::parse(GetParam().text, "s.json");
    // Reached only when parse accepts the text. FAIL() records the failure and returns; the
    // handler below plays no part.
    FAIL() << "accepted: " << GetParam().text;
  } catch (const vb::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().error));
    // Matters for the inputs whose names hold a line break: the message has to show it escaped, as
    // in 'ev\nents', not print it.
    EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "one line";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadScenario,
    ::testing::Values(
        BadInput{"{", "s.json: not valid JSON: parse error at line 1, column 2"},
        BadInput{"[]", "s.json: must be an object"},
        BadInput{R"({"event": []})", "s.json: unknown field 'event'"},
        BadInput{R"({"seed": 1})", "s.json: missing 'events'"},
        BadInput{R"({"events": {}})", "s.json: events: must be an array"},
        BadInput{R"({"seed": -1, "events": []})", "s.json: seed: must be a whole number"},
        BadInput{R"({"events": [{"touch": 3, "strength": 5}]})", "s.json: events[0]: missing 'at_ms'"},
        BadInput{R"({"events": [{"at_ms": "soon", "touch": 3, "strength": 5}]})", "events[0].at_ms: must be a number"},
        BadInput{R"({"events": [{"at_ms": -1, "touch": 3, "strength": 5}]})", "events[0].at_ms: -1 is outside 0 to"},
        BadInput{R"({"events": [{"at_ms": 1, "touch": 25, "strength": 5}]})", "events[0].touch: key 25 is not a key number (1 to 24)"},
        BadInput{R"({"events": [{"at_ms": 1, "touch": [3, 0], "strength": 5}]})", "events[0].touch[1]: key 0 is not a key number"},
        BadInput{R"({"events": [{"at_ms": 1, "touch": [3, 3], "strength": 5}]})", "events[0].touch: names a key twice"},
        BadInput{R"({"events": [{"at_ms": 1, "touch": 2.5, "strength": 5}]})", "events[0].touch: a key is a whole number"},
        BadInput{R"({"events": [{"at_ms": 1, "touch": 3}]})", "events[0]: a touch needs a 'strength'"},
        BadInput{R"({"events": [{"at_ms": 1, "touch": 3, "strength": 0}]})", "events[0].strength: 0 is outside 0.01 to 90"},
        BadInput{R"({"events": [{"at_ms": 1, "touch": [3, 4], "strength": [1]}]})", "events[0].strength: has 1 values for 2 keys"},
        BadInput{R"({"events": [{"at_ms": 1, "touch": 3, "release": 3, "strength": 1}]})", "needs exactly one of 'touch', 'release', 'fault', 'threshold', 'setting' or 'electrodes'"},
        BadInput{R"({"events": [{"at_ms": 1, "release": 3, "strength": 1}]})", "a release takes only 'at_ms' and 'release'"},
        BadInput{R"({"events": [{"at_ms": 1, "fault": "melted", "key": 3}]})", "events[0].fault: 'melted' is not a fault"},
        BadInput{R"({"events": [{"at_ms": 1, "fault": "shorted"}]})", "events[0]: a fault needs a 'key'"},
        BadInput{R"({"events": [{"at_ms": 1, "tuoch": 3}]})", "events[0]: unknown field 'tuoch'"},
        BadInput{R"({"events": [{"at_ms": 1, "fault": "none", "key": 3, "value": 2}]})", "events[0]: a fault takes no 'value'"},
        // Thresholds.
        BadInput{R"({"events": [{"at_ms": 1, "threshold": 30}]})", "s.json: events[0]: a threshold needs a 'key'"},
        BadInput{R"({"events": [{"at_ms": 1, "threshold": 0, "key": 3}]})", "s.json: events[0].threshold: 0 is outside 1 to 255"},
        BadInput{R"({"events": [{"at_ms": 1, "threshold": 256, "key": 3}]})", "events[0].threshold: 256 is outside 1 to 255"},
        BadInput{R"({"events": [{"at_ms": 1, "threshold": 30.5, "key": 3}]})", "events[0].threshold: 30.5 is not a whole number"},
        BadInput{R"({"events": [{"at_ms": 1, "threshold": "30", "key": 3}]})", "events[0].threshold: must be a number"},
        BadInput{R"({"events": [{"at_ms": 1, "threshold": 30, "key": 25}]})", "events[0].key: key 25 is not a key number (1 to 24)"},
        BadInput{R"({"events": [{"at_ms": 1, "threshold": 30, "key": [4, 4]}]})", "events[0].key: names a key twice"},
        BadInput{R"({"events": [{"at_ms": 1, "threshold": 30, "key": 3, "strength": 5}]})", "events[0]: a threshold takes no 'strength'"},
        BadInput{R"({"events": [{"at_ms": 1, "threshold": 30, "key": 3, "fault": "none"}]})", "events[0]: needs exactly one of"},
        // Settings.
        BadInput{R"({"events": [{"at_ms": 1, "setting": "SingleFilter"}]})", "s.json: events[0]: a setting needs a 'value'"},
        BadInput{R"({"events": [{"at_ms": 1, "setting": "singlefilter", "value": 2}]})",
                 "s.json: events[0].setting: singlefilter: no such setting; did you mean SingleFilter?"},
        BadInput{R"({"events": [{"at_ms": 1, "setting": "TK_OK_single", "value": 2}]})",
                 "events[0].setting: TK_OK_single: no such setting; TK_OK_single is the global that TSC_Init copies SingleFilter into"},
        BadInput{R"({"events": [{"at_ms": 1, "setting": "Colour", "value": 2}]})", "events[0].setting: Colour: no such setting (the members of TSC_ParaDef: MeantimeMaxKeyNum"},
        BadInput{R"({"events": [{"at_ms": 1, "setting": 7, "value": 2}]})", "events[0].setting: must be a member of TSC_ParaDef"},
        BadInput{R"({"events": [{"at_ms": 1, "setting": "Multiple", "value": 0}]})", "s.json: events[0].value: Multiple: 0 is outside 1 to 255"},
        BadInput{R"({"events": [{"at_ms": 1, "setting": "SingleFilter", "value": 256}]})", "events[0].value: SingleFilter: 256 is outside 0 to 255"},
        BadInput{R"({"events": [{"at_ms": 1, "setting": "SingleFilter", "value": 2.5}]})", "events[0].value: 2.5 is not a whole number"},
        BadInput{R"({"events": [{"at_ms": 1, "setting": "SingleFilter", "value": 2, "key": 3}]})", "events[0]: a setting takes no 'key'"},
        BadInput{R"({"events": [{"at_ms": 1, "setting": "Single\nFilter", "value": 2}]})", R"(events[0].setting: Single\x0AFilter: no such setting)"},
        // Electrode changes.
        BadInput{R"({"events": [{"at_ms": 1, "electrodes": 2}]})", "s.json: events[0].electrodes: must be an object"},
        BadInput{R"({"events": [{"at_ms": 1, "electrodes": {}}]})", "events[0].electrodes: changes nothing: give 'noise', 'drift' or 'period_noise'"},
        BadInput{R"({"events": [{"at_ms": 1, "electrodes": {"count": 300}}]})", "events[0].electrodes: unknown field 'count'"},
        BadInput{R"({"events": [{"at_ms": 1, "electrodes": {"noise": -1}}]})", "events[0].electrodes.noise: -1 is outside 0 to 100"},
        BadInput{R"({"events": [{"at_ms": 1, "electrodes": {"drift": 101}}]})", "events[0].electrodes.drift: 101 is outside -100 to 100"},
        BadInput{R"({"events": [{"at_ms": 1, "electrodes": {"period_noise": {"period": 18}}}]})",
                 "events[0].electrodes.period_noise: needs 'period' and 'noise'"},
        BadInput{R"({"events": [{"at_ms": 1, "electrodes": {"period_noise": {"period": 17, "noise": 1}}}]})",
                 "events[0].electrodes.period_noise.period: the PWM periods are 16, 18 and 20 ticks (0: no period noise)"},
        BadInput{R"({"events": [{"at_ms": 1, "electrodes": {"noise": 1}, "key": 3}]})", "events[0]: a change of the electrodes takes no 'key'"},
        BadInput{R"({"electrodes": {"period_noise": {"period": 0, "noise": 1}}, "events": []})",
                 "electrodes.period_noise.period: 0 is outside 16 to 20"},
        BadInput{R"({"events": [{"at_ms": 5, "touch": 3, "strength": 1}, {"at_ms": 4, "release": 3}]})",
                 "events[1].at_ms: 4 ms comes before the previous event (5 ms)"},
        BadInput{R"({"duration_ms": 3, "events": [{"at_ms": 5, "release": 3}]})", "duration_ms: 3 ms ends before the last event (5 ms)"},
        BadInput{R"({"electrodes": {"count": 5}, "events": []})", "electrodes.count: 5 is outside 20 to 1800"},
        BadInput{R"({"electrodes": {"period_noise": {"period": 17, "noise": 1}}, "events": []})",
                 "electrodes.period_noise.period: the PWM periods are 16, 18 and 20 ticks"},
        BadInput{R"({"electrodes": {"colour": 1}, "events": []})", "electrodes: unknown field 'colour'"},
        BadInput{R"({"outputs": {}, "events": []})", "s.json: outputs: must be an array"},
        BadInput{R"({"outputs": [{"label": "a", "active": "low"}], "events": []})", "s.json: outputs[0]: missing 'pin'"},
        BadInput{R"({"outputs": [{"pin": "PE3", "label": "a", "active": "low"}], "events": []})",
                 "s.json: outputs[0].pin: 'PE3' is not a pin"},
        BadInput{R"({"outputs": [{"pin": "PC16", "label": "a", "active": "low"}], "events": []})",
                 "outputs[0].pin: 'PC16' is not a pin"},
        BadInput{R"({"outputs": [{"pin": "PC01", "label": "a", "active": "low"}], "events": []})",
                 "outputs[0].pin: 'PC01' is not a pin"},
        BadInput{R"({"outputs": [{"pin": "PC1", "label": "", "active": "low"}], "events": []})",
                 "outputs[0].label: must be a non-empty string"},
        BadInput{R"({"outputs": [{"pin": "PC1", "label": "a", "active": "up"}], "events": []})",
                 "outputs[0].active: must be \"low\" or \"high\""},
        BadInput{R"({"outputs": [{"pin": "PC1", "label": "a"}], "events": []})", "outputs[0]: missing 'active'"},
        BadInput{R"({"outputs": [{"pin": "PC1", "label": "a", "active": "low", "key": 30}], "events": []})",
                 "outputs[0].key: key 30 is not a key number"},
        BadInput{R"({"outputs": [{"pin": "PC1", "label": "a", "active": "low", "colour": 1}], "events": []})",
                 "outputs[0]: unknown field 'colour'"},
        BadInput{R"({"outputs": [{"pin": "PC1", "label": "a", "active": "low"}, {"pin": "PC1", "label": "b", "active": "low"}],
                     "events": []})",
                 "outputs[1].pin: PC1 is watched twice"},
        BadInput{R"({"outputs": [{"pin": "PC1", "label": "a", "active": "low"}, {"pin": "PC2", "label": "a", "active": "low"}],
                     "events": []})",
                 "outputs[1].label: 'a' names two outputs"},
        BadInput{R"({"outputs": [{"pin": "PC1", "label": "a", "active": "low", "key": 3},
                                 {"pin": "PC2", "label": "b", "active": "low", "key": 3}], "events": []})",
                 "outputs[1].key: key 3 has two outputs"},
        BadInput{"{\"events\": [\n  {\"at_ms\": 1e400, \"release\": 3}]}", "s.json: not valid JSON: line 2, column 17: number overflow parsing '1e400'"},
        // Names from the file are shown escaped: the message stays on one line.
        BadInput{R"({"ev\nents": []})", R"(s.json: unknown field 'ev\nents')"},
        BadInput{R"({"events": [{"at_ms": 1, "fault": "short\r\ned", "key": 3}]})", R"(events[0].fault: 'short\r\ned' is not a fault)"}));

// A file that cannot be opened gives the same error type as bad content, with the path in front
// where parse puts the source name.
TEST(Scenario, AMissingFileIsNamed) {
  try {
    vb::Scenario::load("/nonexistent/scenario.json");
    FAIL();
  } catch (const vb::Error& e) {
    // Compares the full text, unlike the substring checks above, so any change of wording shows up
    // here. STREQ compares the characters; EXPECT_EQ on two C strings would compare pointers.
    EXPECT_STREQ(e.what(), "/nonexistent/scenario.json: cannot open the scenario file");
  }
}

}  // namespace
