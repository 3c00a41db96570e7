// probe and scan as the program runs them, against rtu-sim on a pseudo-terminal and over TCP.

#include "support/process.h"
#include "support/pty_pair.h"
#include "support/rtu_sim.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Outcome {
  int status = -1;
  std::string output;  // standard output and error together
};

Outcome Command(const testsupport::TempDir& dir, std::vector<std::string> args) {
  static int runs = 0;
  testsupport::Process::Options options;
  options.output_file = dir.file("run" + std::to_string(++runs) + ".txt");
  args.insert(args.begin(), MRD_DRIVER);
  testsupport::Process p(args, options);
  Outcome r;
  r.status = p.wait(60s);
  r.output = testsupport::read_file(options.output_file);
  return r;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Slave 1: a float32 12.34 (0x414570A4) in holding registers 0-1 and coils; slave 5 answers every
// request with exception 2.
const char* kDevices = R"({"slaves":[
  {"id":1,"holding":[{"offset":0,"type":"float32","value":12.34},{"offset":2,"values":[65535,7]}],
   "coils":[{"offset":0,"values":[true,false]}]},
  {"id":5,"holding":[{"offset":0,"values":[1]}],"fault":{"mode":"exception","code":2}}]})";

// The program's own --help names every commissioning command, and each answers its own --help.
TEST(Help, ListsTheCommissioningCommands) {
  testsupport::TempDir dir;
  const Outcome help = Command(dir, {"--help"});
  EXPECT_EQ(help.status, 2) << help.output;
  EXPECT_TRUE(Has(help.output, "Usage of modbus-rtu-driver:\n      --project string")) << help.output;
  for (const std::string command : {"probe", "scan", "check"}) {
    EXPECT_TRUE(Has(help.output, "\n  modbus-rtu-driver " + command + " ")) << command << "\n" << help.output;
    const Outcome own = Command(dir, {command, "--help"});
    EXPECT_EQ(own.status, 0) << own.output;
    EXPECT_TRUE(Has(own.output, "Usage: modbus-rtu-driver " + command + " ")) << own.output;
  }
}

class Probe : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  testsupport::RtuSim sim_{kDevices, {"--verbose"}};

  Outcome probe(std::vector<std::string> args) {
    args.insert(args.begin(), {"probe", sim_.path(), "--baud", "9600", "--parity", "N"});
    return Command(dir_, std::move(args));
  }
};

TEST_F(Probe, ReadsAndDecodesRegisters) {
  ASSERT_TRUE(sim_.ok());
  Outcome r = probe({"--slave", "1", "--read", "holding:0:4", "--type", "FloatBE", "--type", "Int16BE", "-v"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "slave 1 holding 0-3:\n"
                            "      0  0x4145  16709\n"
                            "      1  0x70a4  28836\n"
                            "      2  0xffff  65535\n"
                            "      3  0x0007      7\n")) << r.output;
  // Exactly the float written, not a widened double.
  EXPECT_TRUE(Has(r.output, "FloatBE @0: 12.34\nFloatBE @2: ")) << r.output;
  EXPECT_TRUE(Has(r.output, "Int16BE @2: -1\nInt16BE @3: 7\n")) << r.output;
  // The frame trace of -v.
  EXPECT_TRUE(Has(r.output, "modbus: sending 01 03 00 00 00 04 ")) << r.output;
  EXPECT_TRUE(Has(r.output, "modbus: received 01 03 08 41 45 70 a4 ff ff 00 07 ")) << r.output;
}

TEST_F(Probe, WritesACoilTheSimulatorKeeps) {
  ASSERT_TRUE(sim_.ok());
  Outcome w = probe({"--slave", "1", "--write", "coil:1=1"});
  ASSERT_EQ(w.status, 0) << w.output;
  EXPECT_TRUE(Has(w.output, "slave 1 coil 1 written: 1")) << w.output;
  EXPECT_TRUE(Has(sim_.log(), "rx 01 05 00 01 ff 00")) << sim_.log();
  Outcome r = probe({"--slave", "1", "--read", "coil:0:2"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "      0  1\n      1  1\n")) << r.output;

  Outcome regs = probe({"--slave", "1", "--write", "holding:2=1.5", "--type", "FloatBE"});
  ASSERT_EQ(regs.status, 0) << regs.output;
  EXPECT_TRUE(Has(sim_.log(), "rx 01 10 00 02 00 02 04 3f c0 00 00")) << sim_.log();
}

TEST_F(Probe, TimeOutAndExceptionExitOneWithTheDriversText) {
  ASSERT_TRUE(sim_.ok());
  Outcome silent = probe({"--slave", "9", "--read", "holding:0", "--timeout", "200ms"});
  EXPECT_EQ(silent.status, 1) << silent.output;
  EXPECT_TRUE(Has(silent.output, "设备数据读取失败,serial: read timeout\n")) << silent.output;

  Outcome refused = probe({"--slave", "5", "--read", "holding:0"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_TRUE(Has(refused.output, "设备数据读取失败,modbus: exception '2' (illegal data address), function '3'\n"))
      << refused.output;

  Outcome write = probe({"--slave", "5", "--write", "holding:0=1"});
  EXPECT_EQ(write.status, 1) << write.output;
  EXPECT_TRUE(Has(write.output, "设备数据写入失败,modbus: exception '2'")) << write.output;
}

TEST_F(Probe, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"probe"},
      {"probe", sim_.path()},                                                     // neither read nor write
      {"probe", sim_.path(), "--read", "holding:0", "--write", "coil:0=1"},       // both
      {"probe", sim_.path(), "--read", "registers:0"},
      {"probe", sim_.path(), "--read", "holding:0", "--type", "Float"},
      {"probe", sim_.path(), "--read", "coil:0", "--type", "FloatBE"},
      {"probe", sim_.path(), "--read", "holding:0", "--slave", "0"},
      {"probe", sim_.path(), "--read", "holding:0", "--timeout", "soon"},
      {"probe", sim_.path(), "--read", "holding:0", "--bogus", "1"},
      {"probe", sim_.path(), "--read"},
      {"probe", sim_.path(), "--write", "holding:0=abc", "--type", "UInt16BE"},
  };
  for (const auto& args : cases) {
    Outcome r = Command(dir_, args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args) << "\n" << r.output;
    EXPECT_TRUE(Has(r.output, "Usage: modbus-rtu-driver probe")) << r.output;
  }
  Outcome missing = Command(dir_, {"probe", dir_.file("no-such-line"), "--read", "holding:0"});
  EXPECT_EQ(missing.status, 1) << missing.output;
  EXPECT_TRUE(Has(missing.output, "创建modbus连接失败,open " + dir_.file("no-such-line") + ": ")) << missing.output;
}

// The frames of a read of holding registers 0-1 of slave 1 and of a write of coil 1 (on) to it, as
// the trace and the simulator print them, in each framing.
struct Frames {
  const char* read;
  const char* write;
};
Frames FramesOf(const std::string& framing) {
  if (framing == "mbap") return {"00 01 00 00 00 06 01 03 00 00 00 02", "00 01 00 00 00 06 01 05 00 01 ff 00"};
  // ":010300000002FA\r\n" and ":01050001FF00FA\r\n"
  if (framing == "ascii") {
    return {"3a 30 31 30 33 30 30 30 30 30 30 30 32 46 41 0d 0a", "3a 30 31 30 35 30 30 30 31 46 46 30 30 46 41 0d 0a"};
  }
  return {"01 03 00 00 00 02 c4 0b", "01 05 00 01 ff 00 dd fa"};
}

// On every TCP line: RTU or ASCII frames through a serial device server, and Modbus TCP (MBAP).
TEST(ProbeTcp, ReadsWritesAndFailsAsOnASerialLine) {
  testsupport::TempDir dir;
  for (const std::string framing : {"rtu", "mbap", "ascii"}) {
    SCOPED_TRACE(framing);
    testsupport::RtuSim sim(testsupport::RtuSim::Tcp{framing}, kDevices, {"--verbose"});
    ASSERT_TRUE(sim.ok());
    Outcome r = Command(dir, {"probe", sim.path(), "--read", "holding:0:2", "--type", "FloatBE", "-v"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r.output, "FloatBE @0: 12.34\n")) << r.output;
    // The frames of the line's own framing: an MBAP header without CRC, RTU with its CRC, ASCII.
    EXPECT_TRUE(Has(r.output, std::string("modbus: sending ") + FramesOf(framing).read + "\n")) << r.output;

    Outcome w = Command(dir, {"probe", sim.path(), "--write", "coil:1=1"});
    ASSERT_EQ(w.status, 0) << w.output;
    EXPECT_TRUE(Has(sim.log(), std::string("rx ") + FramesOf(framing).write)) << sim.log();

    Outcome silent = Command(dir, {"probe", sim.path(), "--slave", "9", "--read", "holding:0", "--timeout", "200ms"});
    EXPECT_EQ(silent.status, 1) << silent.output;
    EXPECT_TRUE(Has(silent.output, "设备数据读取失败,tcp: read timeout\n")) << silent.output;
    Outcome refused = Command(dir, {"probe", sim.path(), "--slave", "5", "--read", "holding:0"});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_TRUE(Has(refused.output, "设备数据读取失败,modbus: exception '2' (illegal data address)")) << refused.output;

    // Serial settings mean nothing here: typed anyway, they are a usage error, not silently dropped.
    const std::pair<std::string, std::string> serialOptions[] = {
        {"--baud", "9600"}, {"--parity", "N"}, {"--data-bits", "8"}, {"--stop-bits", "1"}};
    for (const auto& [option, value] : serialOptions) {
      Outcome u = Command(dir, {"probe", sim.path(), "--read", "holding:0", option, value});
      EXPECT_EQ(u.status, 2) << u.output;
      EXPECT_TRUE(Has(u.output, "probe: " + option + " applies to serial lines only, and " + sim.path() +
                                    " is a TCP line\n"))
          << u.output;
    }
    Outcome ascii = Command(dir, {"probe", sim.path(), "--read", "holding:0", "--ascii"});
    EXPECT_EQ(ascii.status, 2) << ascii.output;
    EXPECT_TRUE(Has(ascii.output, "probe: --ascii applies to serial lines only")) << ascii.output;
  }
  Outcome malformed = Command(dir, {"probe", "tcp://127.0.0.1", "--read", "holding:0"});
  EXPECT_EQ(malformed.status, 2) << malformed.output;
  EXPECT_TRUE(Has(malformed.output, "probe: tcp: address 'tcp://127.0.0.1' has no port")) << malformed.output;
  // Port 1 of loopback: nobody listens.
  Outcome nobody = Command(dir, {"probe", "rtu+tcp://127.0.0.1:1", "--read", "holding:0"});
  EXPECT_EQ(nobody.status, 1) << nobody.output;
  EXPECT_TRUE(Has(nobody.output, "创建modbus连接失败,tcp: connect 127.0.0.1:1: ")) << nobody.output;
}

// Register contents as meters lay them out, each around its own offset; a neighbour left 0 would
// let a wider type at the offset asked read the same number, so the slip case has both set.
struct GuessCase {
  const char* name;
  std::uint16_t offset;  // asked
  const char* expect;
  std::string tag;  // the best reading's record
};
const std::vector<std::pair<int, int>> kGuessRegisters = {
    {10, 0x6666}, {11, 0x4366},  // 230.4 as a float, low word first
    {20, 0xC01D}, {21, 0xFEFF},  // -123456, least significant byte first
    {30, 7}, {31, 40000}, {32, 3},  // 40000 one register past the offset asked
    {40, 0x1234},                // BCD 1234
    {50, 2304},                  // 230.4 in tenths
};
const GuessCase kGuessCases[] = {
    {"float, words swapped", 10, "230.4", R"({"id":"TAG","offset":10,"area":3,"dataType":"FloatBE-","length":2})"},
    {"int32, little endian", 20, "-123456", R"({"id":"TAG","offset":20,"area":3,"dataType":"Int32LE","length":2})"},
    {"uint16 at offset + 1", 30, "40000", R"({"id":"TAG","offset":31,"area":3,"dataType":"UInt16BE","length":1})"},
    {"BCD", 40, "1234", R"({"id":"TAG","offset":40,"area":3,"dataType":"BCD","length":1})"},
    {"tenths", 50, "230.4", R"({"id":"TAG","offset":50,"area":3,"dataType":"Int16BE","length":1,"mod":0.1})"},
};

// Runs every guess case on `line` (slave 1) and checks the record printed.
void ExpectGuesses(const testsupport::TempDir& dir, const std::string& line, const std::vector<std::string>& serial) {
  for (const GuessCase& c : kGuessCases) {
    std::vector<std::string> args{"probe", line};
    args.insert(args.end(), serial.begin(), serial.end());
    args.insert(args.end(), {"--read", "holding:" + std::to_string(c.offset), "--type", "all", "--expect", c.expect});
    const Outcome r = Command(dir, args);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.output;
    EXPECT_TRUE(Has(r.output, "\ntag: " + c.tag + "\n")) << c.name << "\n" << r.output;
  }
}

TEST(ProbeGuess, FindsTypeByteOrderAndOffsetOnTheSimulator) {
  testsupport::TempDir dir;
  std::string holding;
  for (const auto& [offset, value] : kGuessRegisters) {
    holding += (holding.empty() ? "" : ",") + std::string(R"({"offset":)") + std::to_string(offset) +
               R"(,"values":[)" + std::to_string(value) + "]}";
  }
  testsupport::RtuSim sim(R"({"slaves":[{"id":1,"holding":[)" + holding + "]}]}");
  ASSERT_TRUE(sim.ok());
  ExpectGuesses(dir, sim.path(), {"--parity", "N"});

  // The table itself: every type at the three offsets, "-" where the read does not reach.
  const Outcome r = Command(dir, {"probe", sim.path(), "--parity", "N", "--read", "holding:0", "--guess"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "slave 1 holding 0-4:\n")) << r.output;
  EXPECT_TRUE(Has(r.output, "type         @-1 (-1)")) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex("\nDoubleLE- +- +0 +0\n"))) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex("\nBCD x2 +- +0 +0\n"))) << r.output;
  EXPECT_FALSE(Has(r.output, "closest")) << "no ranking without --expect";

  for (const auto& wrong : std::vector<std::vector<std::string>>{
           {"--read", "coil:0", "--guess"},
           {"--read", "holding:0", "--guess", "--type", "FloatBE"},
           {"--read", "holding:0", "--expect", "3"},
           {"--read", "holding:0", "--guess", "--expect", "three"}}) {
    std::vector<std::string> args{"probe", sim.path()};
    args.insert(args.end(), wrong.begin(), wrong.end());
    EXPECT_EQ(Command(dir, args).status, 2) << testing::PrintToString(wrong);
  }
}

TEST(ProbeGuess, FindsTypeByteOrderAndOffsetOnPymodbus) {
  testsupport::TempDir dir;
  testsupport::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  std::string holding;
  for (const auto& [offset, value] : kGuessRegisters) {
    holding += (holding.empty() ? "" : ",") + std::string("\"") + std::to_string(offset) + "\":" + std::to_string(value);
  }
  testsupport::Process slave({"/usr/bin/python3", MRD_PYMODBUS_SLAVES, pty.b(), R"({"holding":{)" + holding + "}}"});
  // pymodbus takes a few seconds to import and open its port.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return Command(dir, {"probe", pty.a(), "--parity", "N", "--read", "holding:0", "--timeout", "200ms"}).status == 0; },
      20s));
  ExpectGuesses(dir, pty.a(), {"--parity", "N"});
}

// A configuration document checked without a line: a clean one prints its plan, a broken one
// each problem with its ids, and an unreadable one nothing but why.
TEST(Check, PrintsThePlanAndEveryProblem) {
  testsupport::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.file(name)) << text;
    return dir.file(name);
  };
  const std::string clean = write("clean.json", R"([{"id":"meter","device":{"settings":{"devPath":"/dev/ttyUSB0",
      "options":{"baudRate":9600,"parity":"none"}},
      "tags":[{"id":"u","offset":0,"area":3,"dataType":"FloatBE"},{"id":"i","offset":2,"area":3,"dataType":"FloatBE"},
              {"id":"run","offset":0,"area":1,"dataType":"Boolean"}]},
      "devices":[{"id":"m1","device":{"settings":{"address":1}}},{"id":"m2","device":{"settings":{"address":2}}}]}])");
  Outcome ok = Command(dir, {"check", clean});
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_TRUE(Has(ok.output, "line /dev/ttyUSB0 (serial 9600 8N1, timeout 10 s, sleep 1 ms)\n"
                             "  device m1 (model meter, slave 1, every 5 s)\n")) << ok.output;
  EXPECT_TRUE(Has(ok.output, "    holding  0-3         (4): u, i\n")) << ok.output;
  EXPECT_TRUE(Has(ok.output, "    coil     0-0         (1): run\n")) << ok.output;
  EXPECT_TRUE(Has(ok.output, "check: 1 lines, 2 devices, 4 reads, 0 problems\n")) << ok.output;

  const std::string broken = write("broken.json", R"([{"id":"meter","device":{"settings":{"devPath":"/dev/ttyUSB0"},
      "tags":[{"id":"u","offset":0,"area":3,"dataType":"FloatBE"},{"id":"x","offset":1,"area":5,"dataType":"Int16"}]},
      "devices":[{"id":"m1","device":{"settings":{"address":1}}},{"id":"m2","device":{"settings":{"address":1}}}]}])");
  Outcome bad = Command(dir, {"check", broken});
  EXPECT_EQ(bad.status, 1) << bad.output;
  EXPECT_TRUE(Has(bad.output, "problems:\n  型号 [meter] 资产 [m1](同型号另有1台) 点 [x]: 区域5不对应任何功能码")) << bad.output;
  EXPECT_TRUE(Has(bad.output, "  型号 [meter] 资产 [m2]: 与资产 [m1] 在线路 [/dev/ttyUSB0] 上使用同一从站地址1\n"))
      << bad.output;
  EXPECT_TRUE(Has(bad.output, "check: 1 lines, 2 devices, 4 reads, 2 problems\n")) << bad.output;

  Outcome missing = Command(dir, {"check", dir.file("none.json")});
  EXPECT_EQ(missing.status, 2) << missing.output;
  EXPECT_TRUE(Has(missing.output, "check: cannot read " + dir.file("none.json") + ": No such file or directory"))
      << missing.output;
  Outcome notJson = Command(dir, {"check", write("text.json", "devices: 1")});
  EXPECT_EQ(notJson.status, 2) << notJson.output;
  EXPECT_TRUE(Has(notJson.output, "is not a configuration document: ")) << notJson.output;
  EXPECT_EQ(Command(dir, {"check"}).status, 2);
}

// The rows of a scan table after its header ("-" for the baud rate and parity of a TCP line).
std::vector<std::string> Rows(const std::string& output) {
  std::vector<std::string> rows;
  static const std::regex row(R"((\d+|-) +([NEO-]) +(\d+) +(.*))");
  std::smatch m;
  std::string::size_type at = 0;
  while (at < output.size()) {
    const auto end = output.find('\n', at);
    const std::string line = output.substr(at, end - at);
    if (std::regex_match(line, m, row)) rows.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str() + " " + m[4].str());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return rows;
}

TEST(Scan, ListsExactlyTheSlavesThatAnswer) {
  testsupport::TempDir dir;
  // Slave 17 refuses the read: an exception still means a slave is there.
  testsupport::RtuSim sim(R"({"slaves":[{"id":3,"holding":[{"offset":0,"values":[42]}]},
                                        {"id":17,"fault":{"mode":"exception","code":2}}]})");
  ASSERT_TRUE(sim.ok());
  // The time-out leaves a loaded machine room: a slave found late would be missing from the rows.
  Outcome r = Command(dir, {"scan", sim.path(), "--slaves", "1-20", "--baud", "9600,19200", "--parity", "N",
                        "--timeout", "250ms"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Rows(r.output), (std::vector<std::string>{
                                "9600 N 3 answered 0x002a",
                                "9600 N 17 exception '2' (illegal data address), function '3'",
                                "19200 N 3 answered 0x002a",
                                "19200 N 17 exception '2' (illegal data address), function '3'"}))
      << r.output;
  EXPECT_TRUE(Has(r.output, "scan 19200 N: slave  20 (20 of 20), 4 found")) << r.output;

  Outcome none = Command(dir, {"scan", sim.path(), "--slaves", "4-6", "--parity", "N", "--timeout", "50ms"});
  EXPECT_EQ(none.status, 1) << none.output;
  EXPECT_TRUE(Rows(none.output).empty()) << none.output;
  EXPECT_TRUE(Has(none.output, "scan: 0 found")) << none.output;

  EXPECT_EQ(Command(dir, {"scan", sim.path(), "--slaves", "0-3"}).status, 2);
  EXPECT_EQ(Command(dir, {"scan", sim.path(), "--baud", "9600;19200"}).status, 2);
  EXPECT_EQ(Command(dir, {"scan"}).status, 2);
}

TEST(Scan, OnTcpLinesOncePerLine) {
  testsupport::TempDir dir;
  // Behind a Modbus TCP gateway, 10 and 11 are the gateway telling that no slave answered it.
  const std::string devices = R"({"slaves":[{"id":3,"holding":[{"offset":0,"values":[42]}]},
                                            {"id":17,"fault":{"mode":"exception","code":2}},
                                            {"id":8,"fault":{"mode":"exception","code":10}},
                                            {"id":9,"fault":{"mode":"exception","code":11}}]})";
  for (const std::string framing : {"rtu", "mbap"}) {
    SCOPED_TRACE(framing);
    testsupport::RtuSim sim(testsupport::RtuSim::Tcp{framing}, devices);
    ASSERT_TRUE(sim.ok());
    Outcome r = Command(dir, {"scan", sim.path(), "--slaves", "1-20", "--timeout", "100ms"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Rows(r.output), (std::vector<std::string>{
                                  "- - 3 answered 0x002a",
                                  "- - 17 exception '2' (illegal data address), function '3'"}))
        << r.output;
    EXPECT_TRUE(Has(r.output, "scan " + sim.path() + ": slave  20 (20 of 20), 2 found")) << r.output;
    Outcome serial = Command(dir, {"scan", sim.path(), "--baud", "9600,19200"});
    EXPECT_EQ(serial.status, 2) << serial.output;
    EXPECT_TRUE(Has(serial.output, "scan: --baud applies to serial lines only")) << serial.output;
  }
}

// Slaves that identify themselves are named; pymodbus answers identification with empty objects
// when it has none, and rtu-sim refuses it (exception 1): both are listed by their answer alone.
TEST(Scan, NamesSlavesThatIdentifyThemselves) {
  testsupport::TempDir dir;
  for (const bool identified : {true, false}) {
    SCOPED_TRACE(identified ? "with identification" : "without");
    testsupport::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const std::string identity = identified ? R"(,"identity":{"vendor":"Acme","product":"PM-1","revision":"1.2"})" : "";
    testsupport::Process slave(
        {"/usr/bin/python3", MRD_PYMODBUS_SLAVES, pty.b(), R"({"slaves":[3,17],"holding":{"0":42})" + identity + "}"});
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          return Command(dir, {"probe", pty.a(), "--parity", "N", "--slave", "3", "--read", "holding:0", "--timeout",
                               "200ms"})
                     .status == 0;
        },
        20s));
    Outcome r = Command(dir, {"scan", pty.a(), "--slaves", "1-20", "--parity", "N", "--timeout", "100ms"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string named = identified ? R"(, vendor "Acme", product "PM-1", revision "1.2")" : "";
    EXPECT_EQ(Rows(r.output), (std::vector<std::string>{"19200 N 3 answered 0x002a" + named,
                                                        "19200 N 17 answered 0x002a" + named}))
        << r.output;
  }
}

// A gateway answering for every unit id, all alike, is one row; slaves that differ stay apart.
TEST(Scan, FoldsAGatewayThatAnswersEveryId) {
  testsupport::TempDir dir;
  testsupport::RtuSim gateway(R"({"slaves":[{"ids":{"from":1,"to":247},"holding":[{"offset":0,"values":[42]}]}]})");
  ASSERT_TRUE(gateway.ok());
  Outcome r = Command(dir, {"scan", gateway.path(), "--slaves", "1-40", "--parity", "N", "--timeout", "100ms"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "\n19200    N      1-40  gateway: every id answers alike (40 ids): answered 0x002a\n"))
      << r.output;
  EXPECT_TRUE(Rows(r.output).empty()) << r.output;

  // Two slaves among silent ids are not a gateway.
  testsupport::RtuSim two(R"({"slaves":[{"ids":[1,2],"holding":[{"offset":0,"values":[42]}]}]})");
  ASSERT_TRUE(two.ok());
  Outcome t = Command(dir, {"scan", two.path(), "--slaves", "1-3", "--parity", "N", "--timeout", "100ms"});
  EXPECT_EQ(Rows(t.output), (std::vector<std::string>{"19200 N 1 answered 0x002a", "19200 N 2 answered 0x002a"}))
      << t.output;
}

// Modbus ASCII on a serial line: probe reads, decodes and writes, scan finds the slaves.
TEST(AsciiLine, ProbeAndScanSpeakIt) {
  testsupport::TempDir dir;
  testsupport::RtuSim sim(kDevices, {"--framing", "ascii", "--verbose"});
  ASSERT_TRUE(sim.ok());
  Outcome r = Command(dir, {"probe", sim.path(), "--ascii", "--parity", "N", "--read", "holding:0:2", "--type",
                            "FloatBE", "-v"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "FloatBE @0: 12.34\n")) << r.output;
  EXPECT_TRUE(Has(r.output, std::string("modbus: sending ") + FramesOf("ascii").read + "\n")) << r.output;
  Outcome w = Command(dir, {"probe", sim.path(), "--ascii", "--parity", "N", "--write", "coil:1=1"});
  ASSERT_EQ(w.status, 0) << w.output;
  EXPECT_TRUE(Has(sim.log(), std::string("rx ") + FramesOf("ascii").write)) << sim.log();
  // An RTU master on an ASCII line hears nothing it can take.
  Outcome rtu = Command(dir, {"probe", sim.path(), "--parity", "N", "--read", "holding:0", "--timeout", "200ms"});
  EXPECT_EQ(rtu.status, 1) << rtu.output;

  Outcome found = Command(dir, {"scan", sim.path(), "--ascii", "--slaves", "1-6", "--parity", "N", "--timeout", "200ms"});
  ASSERT_EQ(found.status, 0) << found.output;
  EXPECT_EQ(Rows(found.output), (std::vector<std::string>{
                                    "19200 N 1 answered 0x4145",
                                    "19200 N 5 exception '2' (illegal data address), function '3'"}))
      << found.output;
}

TEST(Scan, CtrlCEndsItWithWhatWasFound) {
  testsupport::TempDir dir;
  testsupport::RtuSim sim(R"({"slaves":[{"id":2,"holding":[{"offset":0,"values":[1]}]}]})");
  ASSERT_TRUE(sim.ok());
  testsupport::Process::Options options;
  options.output_file = dir.file("scan.txt");
  testsupport::Process scan({MRD_DRIVER, "scan", sim.path(), "--parity", "N", "--timeout", "100ms"}, options);
  // Past slave 2, well before the end of 1-247.
  ASSERT_TRUE(testsupport::wait_until([&] { return Has(testsupport::read_file(options.output_file), "(5 of 247)"); }, 20s))
      << testsupport::read_file(options.output_file);
  scan.signal(SIGINT);
  EXPECT_EQ(scan.wait(5s), 130);
  const std::string output = testsupport::read_file(options.output_file);
  EXPECT_EQ(Rows(output), std::vector<std::string>{"19200 N 2 answered 0x0001"}) << output;
  EXPECT_TRUE(Has(output, "scan: interrupted, 1 found so far")) << output;
}

}  // namespace
