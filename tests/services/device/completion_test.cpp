/*
 * Tests completeDevices, which turns models into a table of completed devices keyed by id and a
 * table of lines keyed by device path, and also tests tagsMerge. Each device's settings come from
 * its own values first, then its model's, then line defaults or built-ins. Its tag list comes from
 * the model, from the device, or from both merged. A model's automatic addressing lowers offsets
 * by one, and a hook sees each completed device before it enters the table. The helpers build
 * minimal devices and commands, so each test sets only what it checks.
 */
#include "services/device/completion.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using fixtures::Tag;

// Every device sits on "/dev/ttyS0" unless told otherwise, so by default all devices share one
// line.
models::Device device(std::string id, std::string path = "/dev/ttyS0") {
  models::Device d;
  d.Id = std::move(id);
  d.DeviceConfig.Settings.DevPath = std::move(path);
  return d;
}

// Commands carry offsets too, so automatic addressing is checked on command ops as well as on
// tags.
models::Command command(std::int64_t offset) {
  models::Command c;
  c.Id = "set";
  c.Ops = {fixtures::Op("Int16BE", "register", offset, 1.0)};
  return c;
}

// Wraps one model; with empty defaults, every line value falls back to a built-in.
services::CompletedDevices complete(const models::Model& m, services::LineDefaults d = {}) {
  return services::completeDevices({m}, d);
}

// What the hook takes (a start takes the tags into its poll plans) is taken from completed
// devices, and is gone from the table.
TEST(CompleteDevices, TakingSeesEachCompletedDeviceBeforeTheTable) {
  models::Model m;
  m.Id = "meter";
  m.DeviceConfig.Settings.AutoAddr = true;
  m.DeviceConfig.Tags = {Tag("Int32BE", 3, 5, 0)};
  m.Devices = {device("d1"), device("d2")};
  // Zero asks for the length to be derived. Int32BE gives 2, which the hook checks along with
  // offset 5 lowered to 4 by the model's AutoAddr.
  m.DeviceConfig.Tags[0].Length = 0;  // derived from the type
  std::vector<std::string> seen;
  // The hook runs once per device in model order and may change it. Clearing the tags here shows
  // that the table stores the device as the hook left it.
  const auto out = services::completeDevices({m}, {}, [&](models::Device& d) {
    seen.push_back(d.Id);
    ASSERT_EQ(d.DeviceConfig.Tags.size(), 1u) << d.Id;
    EXPECT_EQ(d.DeviceConfig.Tags[0].Offset, 4) << d.Id;
    EXPECT_EQ(d.DeviceConfig.Tags[0].Length, 2) << d.Id;
    d.DeviceConfig.Tags.clear();
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"d1", "d2"}));
  ASSERT_EQ(out.Devices.size(), 2u);
  for (const auto& [id, d] : out.Devices) EXPECT_TRUE(d.DeviceConfig.Tags.empty()) << id;
}

TEST(CompleteDevices, FillsSettingsFromTheModelThenDefaults) {
  models::Model m;
  m.Id = "meter";
  auto& ms = m.DeviceConfig.Settings;
  ms.DevPath = "/dev/ttyS1";
  ms.Interval = 20;
  ms.Address = 7;
  ms.Timeout = 4;
  ms.Options = {9600, 8, 1, "none", true};
  m.Devices = {device("own", "/dev/ttyS2"), device("inherits", "")};
  m.Devices[0].DeviceConfig.Settings.Timeout = -3;
  m.Devices[0].DeviceConfig.Settings.Interval = 3;
  m.Devices[0].DeviceConfig.Settings.Options.Parity = "even";
  // RS-485 members, like the other options, each from the model where the device has none.
  ms.Options.Mode = "ascii";
  ms.Options.Rs485.RtsOnSend = "high";
  ms.Options.Rs485.DelayAfterSend = 5;
  m.Devices[0].DeviceConfig.Settings.Options.Rs485.RtsOnSend = "low";

  // The first default, 7, becomes the line time-out; the zeros leave built-ins, seen below as 30,
  // 1 and 1.
  const auto out = complete(m, {7, 0, 0, 0});
  const auto& own = out.Devices.at("own").DeviceConfig.Settings;
  // Device values win (interval 3, parity even), and gaps take the model's (address 7, baud 9600,
  // rtscts, mode). RS-485 merges member by member: RtsOnSend "low" from the device, DelayAfterSend
  // 5 from the model.
  EXPECT_EQ(own.Interval, 3);
  EXPECT_EQ(own.Timeout, -3);  // not 0, so the model's 4 is not consulted
  EXPECT_EQ(own.Address, 7);
  EXPECT_EQ(own.Model, "meter");
  EXPECT_EQ(own.Options.BaudRate, 9600);
  EXPECT_EQ(own.Options.Parity, "even");
  EXPECT_TRUE(own.Options.Rtscts);
  EXPECT_EQ(own.Options.Mode, "ascii");
  EXPECT_EQ(own.Options.Rs485.RtsOnSend, "low");
  EXPECT_EQ(own.Options.Rs485.DelayAfterSend, 5);

  // An empty device path takes the model's, and values neither of them sets take built-ins: idle
  // 30, sleep 1.
  const auto& inh = out.Devices.at("inherits").DeviceConfig.Settings;
  EXPECT_EQ(inh.DevPath, "/dev/ttyS1");
  EXPECT_EQ(inh.Interval, 20);
  EXPECT_EQ(inh.Timeout, 4);
  EXPECT_EQ(inh.Idle, 30);
  EXPECT_EQ(inh.Sleep, 1);
  EXPECT_EQ(inh.Options.Parity, "none");

  // The line of a negative device time-out takes the line default; unset defaults mean built-ins.
  const auto& line = out.Ports.at("/dev/ttyS2");
  EXPECT_EQ(line.Address, "/dev/ttyS2");
  EXPECT_EQ(line.Timeout, 7);
  EXPECT_EQ(line.Idle, 30);
  EXPECT_EQ(line.Sleep, 1);
  EXPECT_EQ(line.Delay, 1);
  EXPECT_EQ(line.Options.Parity, "even");
}

TEST(CompleteDevices, IntervalFallsBackToFiveSeconds) {
  models::Model m;
  m.Devices = {device("d")};
  EXPECT_EQ(complete(m).Devices.at("d").DeviceConfig.Settings.Interval, 5);
}

TEST(CompleteDevices, FirstDeviceOnAPathDecidesTheLine) {
  models::Model a, b;
  a.Devices = {device("d1"), device("d2")};
  a.Devices[0].DeviceConfig.Settings.Options.BaudRate = 9600;
  a.Devices[1].DeviceConfig.Settings.Options.BaudRate = 19200;
  a.Devices[1].DeviceConfig.Settings.Delay = 500;
  b.DeviceConfig.Settings.Delay = 200;  // the model's delay never reaches a line
  b.Devices = {device("d3", "/dev/ttyS9"), device("d1", "/dev/ttyS9")};
  b.Devices[1].DeviceConfig.Settings.Address = 42;

  // a's d1 (9600) is the first device met on /dev/ttyS0, so its line keeps 9600 even though b's d1
  // later replaces it in the device table, and d2's 19200 and 500 ms are ignored. Neither first
  // device sets a delay, so both lines take the default 50, never model b's 200.
  const auto out = services::completeDevices({a, b}, {10, 30, 1, 50});
  ASSERT_EQ(out.Ports.size(), 2u);
  EXPECT_EQ(out.Ports.at("/dev/ttyS0").Options.BaudRate, 9600);
  EXPECT_EQ(out.Ports.at("/dev/ttyS0").Delay, 50);
  EXPECT_EQ(out.Ports.at("/dev/ttyS9").Delay, 50);
  // A later device with the same Id replaces the earlier one.
  ASSERT_EQ(out.Devices.size(), 3u);
  EXPECT_EQ(out.Devices.at("d1").DeviceConfig.Settings.Address, 42);
}

// An empty path is not skipped: it keys its own line.
TEST(CompleteDevices, EmptyPathIsALineLikeAnyOther) {
  models::Model m;
  m.Devices = {device("d", "")};
  const auto out = complete(m);
  EXPECT_EQ(out.Ports.count(""), 1u);
}

// Returns the first tag with that ID, or null, so the checks don't depend on the order of the
// merge result.
const models::Tag* find(const std::vector<models::Tag>& tags, const std::string& id) {
  const auto it = std::find_if(tags.begin(), tags.end(), [&](const auto& t) { return t.ID == id; });
  return it == tags.end() ? nullptr : &*it;
}

TEST(TagsMerge, DeviceTagsTakeTheModelsPublishingSettingsWhereEmpty) {
  auto a = Tag("Int16BE", 3, 1, 0, {}, "A");
  a.Fixed = 2.0;
  a.Mod = 3.0;
  auto modelA2 = Tag("Int16BE", 3, 1, 0, {}, "A");
  modelA2.Range = std::string("r");
  auto devA = Tag("FloatBE", 4, 9, 0, {}, "A");
  devA.Mod = 10.0;
  // Device tag A keeps its own type, offset and Mod (10). Its unset Fixed comes from the first
  // model A (2) and its Range from the second model A ("r"). B and C pass through, giving three
  // tags.
  const auto merged = services::tagsMerge({a, Tag("Int16BE", 3, 2, 0, {}, "B"), modelA2},
                                          {devA, Tag("Int16BE", 3, 3, 0, {}, "C")});
  ASSERT_EQ(merged.size(), 3u);
  const auto* m = find(merged, "A");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Fixed, json::Any{2.0});
  EXPECT_EQ(m->Mod, json::Any{10.0});
  EXPECT_EQ(m->Range, json::Any{std::string("r")});  // from the second model tag with that ID
  EXPECT_EQ(m->DataType, "FloatBE");
  EXPECT_EQ(m->Offset, 9);
  EXPECT_NE(find(merged, "B"), nullptr);
  EXPECT_NE(find(merged, "C"), nullptr);

  // A later device tag with the same ID replaces the earlier one.
  const auto dup = services::tagsMerge({}, {Tag("Int16BE", 3, 1, 0, {}, "X"), Tag("Int16BE", 3, 5, 0, {}, "X")});
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].Offset, 5);
}

TEST(CompleteDevices, OverWriteChoosesTheTagList) {
  models::Model m;
  m.DeviceConfig.Tags = {Tag("Int16BE", 3, 1, 0, {}, "M")};
  m.Devices = {device("none"), device("own"), device("merged")};
  m.Devices[0].DeviceConfig.Settings.OverWrite = true;
  m.Devices[1].DeviceConfig.Settings.OverWrite = true;
  m.Devices[1].DeviceConfig.Tags = {Tag("Int16BE", 3, 2, 0, {}, "D")};
  m.Devices[2].DeviceConfig.Tags = {Tag("Int16BE", 3, 2, 0, {}, "D")};
  // "none" asks to overwrite but has no tags, so it still gets the model's M. "own" overwrites,
  // leaving only D. "merged" does not overwrite and gets both.
  const auto out = complete(m);
  const auto ids = [&](const char* id) {
    std::vector<std::string> r;
    for (const auto& t : out.Devices.at(id).DeviceConfig.Tags) r.push_back(t.ID);
    // Sorted, so the order of the merged tags is not checked.
    std::sort(r.begin(), r.end());
    return r;
  };
  EXPECT_EQ(ids("none"), std::vector<std::string>{"M"});
  EXPECT_EQ(ids("own"), std::vector<std::string>{"D"});
  EXPECT_EQ(ids("merged"), (std::vector<std::string>{"D", "M"}));
}

TEST(CompleteDevices, DerivesTagLengthsFromTheType) {
  models::Model m;
  m.Devices = {device("d")};
  auto& tags = m.Devices[0].DeviceConfig.Tags;
  tags = {Tag("FloatBE", 3, 0), Tag("DoubleLE-", 3, 2), Tag("Int16BE", 3, 6), Tag("FloatBE", 3, 8, 3)};
  // Only the first three lengths are zeroed: FloatBE gives 2, DoubleLE- 4 and Int16BE 1. The
  // fourth keeps its explicit 3, though FloatBE alone would give 2.
  for (std::size_t i = 0; i < 3; ++i) tags[i].Length = 0;
  const auto out = complete(m);
  std::vector<std::int64_t> lengths;
  for (const auto& t : out.Devices.at("d").DeviceConfig.Tags) lengths.push_back(t.Length);
  EXPECT_EQ(lengths, (std::vector<std::int64_t>{2, 4, 1, 3}));
}

TEST(CompleteDevices, AutomaticAddressingLowersEachOffsetOnce) {
  models::Model m;
  m.DeviceConfig.Settings.AutoAddr = true;
  m.DeviceConfig.Tags = {Tag("Int16BE", 3, 1, 0, {}, "T")};
  m.DeviceConfig.Commands = {command(1)};
  m.Devices = {device("a"), device("b"), device("own")};
  m.Devices[2].DeviceConfig.Commands = {command(10)};
  m.Devices[2].DeviceConfig.Settings.AutoAddr = false;  // only the model decides

  // a and b share the model's tag and command at offset 1, and each ends at 0, not -1 for the
  // second. "own"'s command goes from 10 to 9 because the model's AutoAddr overrides the device's
  // false.
  const auto out = complete(m);
  for (const char* id : {"a", "b"}) {
    const auto& cfg = out.Devices.at(id).DeviceConfig;
    EXPECT_EQ(cfg.Tags.at(0).Offset, 0) << id;
    EXPECT_EQ(cfg.Commands.at(0).Ops.at(0).Offset, 0) << id;
    EXPECT_TRUE(cfg.Settings.AutoAddr) << id;
  }
  EXPECT_EQ(out.Devices.at("own").DeviceConfig.Commands.at(0).Ops.at(0).Offset, 9);
  EXPECT_TRUE(out.Devices.at("own").DeviceConfig.Settings.AutoAddr);
  EXPECT_EQ(m.DeviceConfig.Commands[0].Ops[0].Offset, 1);  // the model itself is untouched

  // A device that asks for automatic addressing under a model that does not is not lowered.
  models::Model plain;
  plain.Devices = {device("p")};
  plain.Devices[0].DeviceConfig.Settings.AutoAddr = true;
  plain.Devices[0].DeviceConfig.Tags = {Tag("Int16BE", 3, 1)};
  // AutoAddr false in the result shows that the device's own true is replaced by the model's
  // false, and offset 1 is kept.
  const auto p = complete(plain).Devices.at("p").DeviceConfig;
  EXPECT_EQ(p.Tags.at(0).Offset, 1);
  EXPECT_FALSE(p.Settings.AutoAddr);
}

}  // namespace
