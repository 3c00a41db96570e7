// Publishing one device's point of 30 fields, the way a poll does:
//   payload/prepared   shaping + payload with tags prepared once per device start
//   payload/json_form  the same with each tag's JSON form read on every point
//   write_points       WritePoints through a local mosquitto (QoS 0), process CPU time per point
//   mqtt_send/qos0     Mqtt::Send of a 300-byte payload at QoS 0 to a local mosquitto: the client's
//                      own cost, as user and total process CPU microseconds per publish (every thread
//                      of the process, so a client's reader thread counts too)
// Counters: points/s, fields/s and CPU nanoseconds per field.
// First, where valgrind is installed, instructions per tag of a poll of 30 UInt16BE tags: shaping
// + serialising the point, and building the poll's two platform debug records. Then the status
// page's share of a published point: the board's hook with and without the ten-minute plots of
// its 29 numeric tags, beside the payload's cost measured in the same run (the anchor).

#include "api/client.h"
#include "conn/mqtt/mqtt.h"
#include "conn/rabbit/amqp.h"
#include "driver/application.h"
#include "driver/payload.h"
#include "driver/report_filter.h"
#include "driver/report_settings.h"
#include "logger/logger.h"
#include "models/encode.h"
#include "models/tag.h"
#include "diagnostics/status_board.h"
#include "driver/log_record.h"
#include "services/modbus/poll_job.h"

#include "bench/support/figures.h"
#include "bench/support/instructions.h"

#include "support/mosquitto.h"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <iostream>
#include <memory>
#include <vector>

namespace {

constexpr int kFields = 30;

// A realistic mix: scaled and rounded analogue values, plain counters, a text and a flag.
std::vector<models::Tag> tags() {
  std::vector<models::Tag> out(kFields);
  for (int i = 0; i < kFields; ++i) {
    models::Tag& t = out[i];
    t.ID = "tag" + std::to_string(i);
    t.Name = "Tag " + std::to_string(i);
    t.Offset = i * 2;
    t.Area = models::kAreaHoldingRegister;
    t.DataType = "Float32BE";
    if (i % 3 == 0) {
      t.TagValue = boost::json::parse(R"({"minRaw":0,"maxRaw":4095,"minValue":0,"maxValue":100})");
      t.Fixed = 2.0;
    } else if (i % 3 == 1) {
      t.Mod = 0.1;
      t.Range = boost::json::parse(R"({"minValue":-1000,"maxValue":100000,"active":"boundary"})");
    }
  }
  return out;
}

json::Any value(int i) {
  switch (i % 5) {
    case 0: return std::uint16_t(1234 + i);
    case 1: return 21.5f + static_cast<float>(i);
    case 2: return std::int32_t(-5000 + i);
    case 3: return 3.14159 * i;
    default: return i == 4 ? json::Any(std::string("RUN")) : json::Any(std::uint8_t(1));
  }
}

driver::Point preparedPoint() {
  driver::Point p;
  p.ID = "dev1";
  p.UnixTime = 1700000000000;
  const auto ts = tags();
  for (int i = 0; i < kFields; ++i) p.Fields.push_back({driver::PrepareTag(ts[i]), value(i)});
  return p;
}

driver::Point jsonFormPoint() {
  driver::Point p = preparedPoint();
  const auto ts = tags();
  for (int i = 0; i < kFields; ++i) p.Fields[i].Tag = boost::json::parse(models::ToJson(ts[i]));
  return p;
}

void counters(benchmark::State& state) {
  const double points = static_cast<double>(state.iterations());
  state.counters["points/s"] = benchmark::Counter(points, benchmark::Counter::kIsRate);
  state.counters["fields/s"] = benchmark::Counter(points * kFields, benchmark::Counter::kIsRate);
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_PayloadPrepared(benchmark::State& state) {
  const driver::Point p = preparedPoint();
  for (auto _ : state) benchmark::DoNotOptimize(driver::WritePayload(p));
  counters(state);
}
BENCHMARK(BM_PayloadPrepared)->Name("payload/prepared");

void BM_PayloadJsonForm(benchmark::State& state) {
  const driver::Point p = jsonFormPoint();
  for (auto _ : state) benchmark::DoNotOptimize(driver::WritePayload(p));
  counters(state);
}
BENCHMARK(BM_PayloadJsonForm)->Name("payload/json_form");

void BM_WritePoints(benchmark::State& state) {
  static testsupport::Mosquitto broker;  // one broker for the whole run
  auto m = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
  if (!m) {
    state.SkipWithError(m.error().c_str());
    return;
  }
  driver::Identity id;
  id.driverId = "bench";
  id.projectID = "default";
  driver::app app(id, logger::NewLogger("info"), std::move(*m), nullptr, nullptr);
  const driver::Point p = preparedPoint();
  std::size_t failures = 0;
  const double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    if (!app.WritePoints(p).ok()) ++failures;
  }
  const double cpu = processCpuSeconds() - cpu0;
  counters(state);
  state.counters["cpu_ns/field"] = cpu * 1e9 / (static_cast<double>(state.iterations()) * kFields);
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_WritePoints)->Name("write_points/mosquitto")->MeasureProcessCPUTime()->UseRealTime();

double processUserSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) * 1e-6;
}

void BM_MqttSendQos0(benchmark::State& state) {
  static testsupport::Mosquitto broker;
  auto m = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
  if (!m) {
    state.SkipWithError(m.error().c_str());
    return;
  }
  const std::string topic = "data/default/dev1";
  const std::string payload(300, 'x');
  std::size_t failures = 0;
  const double user0 = processUserSeconds();
  const double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    if (!(*m)->Send(topic, payload).ok()) ++failures;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["user_us/publish"] = (processUserSeconds() - user0) * 1e6 / n;
  state.counters["cpu_us/publish"] = (processCpuSeconds() - cpu0) * 1e6 / n;
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_MqttSendQos0)->Name("mqtt_send/qos0")->MeasureProcessCPUTime()->UseRealTime()->Repetitions(3);

// A poll's result of 30 UInt16BE tags, as read() hands it over, and the response it came from.
struct PlainPoll {
  std::vector<models::Tag> tags;  // the plan's
  services::ReadResult result;
  std::vector<std::uint8_t> response;
  driver::Point point;

  PlainPoll() {
    tags.reserve(kFields);
    result.Id = "dev1";
    point.ID = "dev1";
    point.UnixTime = 1700000000000;
    for (int i = 0; i < kFields; ++i) {
      models::Tag t;
      t.ID = "t" + std::to_string(i);
      t.Name = "T" + std::to_string(i);
      t.Offset = i;
      t.Area = models::kAreaHoldingRegister;
      t.DataType = "UInt16BE";
      t.Length = 1;
      t.Value = std::uint16_t(100 + i);
      point.Fields.push_back({driver::PrepareTag(t), t.Value});
      result.Values.push_back(std::exchange(t.Value, json::Any{}));
      tags.push_back(std::move(t));
      result.Tags.push_back(&tags.back());
      response.push_back(0);
      response.push_back(static_cast<std::uint8_t>(100 + i));
    }
  }
};

const benchutil::Phases& Phases() {
  static PlainPoll poll;
  static std::string record;
  static const std::string uid = "dev1";
  static const benchutil::Phases phases = {
      {"shape_serialise", [] { benchmark::DoNotOptimize(driver::WritePayload(poll.point)); }},
      {"debug_records",
       [] {
         // As a poll writes them (PollRun, through app::LogDebugText): one per request, one for the
         // whole result, each written in place into the reused record buffer.
         record.clear();
         driver::AppendTextLogRecord(
             record,
             [](json::TextOut out) { services::writeResponseMessage(out, 3, 0, kFields, poll.response); },
             &uid, 1700000000);
         record.clear();
         driver::AppendTextLogRecord(
             record, [](json::TextOut out) { services::writeReadResultMessage(out, poll.result); }, &uid,
             1700000000);
       }},
  };
  return phases;
}

// Nanoseconds per call of `f` over `calls` calls, for each of `runs` runs.
template <class F>
std::vector<double> NsPerCall(int runs, int calls, F f) {
  std::vector<double> out;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f(i);
    out.push_back(benchutil::Seconds(std::chrono::steady_clock::now() - t0) * 1e9 / calls);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The status board's hook per published point: with the device's numeric tags plotted (a ring
// store per number), and with none (the last payload only), beside writing the payload itself.
void TrendCost() {
  const driver::Point p = preparedPoint();
  const driver::PointPayload payload = driver::WritePayload(p);
  std::vector<std::string> ids;
  for (const auto& [id, value] : payload.numbers) ids.emplace_back(id);
  diagnostics::StatusBoard plotted;
  diagnostics::StatusBoard plain;
  plotted.SetDevices({{"dev1", "/dev/ttyS0", 1, ids}});
  plain.SetDevices({{"dev1", "/dev/ttyS0", 1, {}}});
  constexpr int kRuns = 7;
  constexpr int kCalls = 100'000;
  // One point a second of a device's time: the rings turn over many times.
  const auto anchor = NsPerCall(kRuns, kCalls, [&](int) { benchmark::DoNotOptimize(driver::WritePayload(p)); });
  const auto without = NsPerCall(kRuns, kCalls, [&](int i) {
    plain.PointPublished("dev1", p.UnixTime + 1000LL * i, payload.json, payload.numbers);
  });
  const auto with = NsPerCall(kRuns, kCalls, [&](int i) {
    plotted.PointPublished("dev1", p.UnixTime + 1000LL * i, payload.json, payload.numbers);
  });
  std::printf("status page plots, per point of %zu numbers (%d runs of %d, load %s):\n", payload.numbers.size(), kRuns,
              kCalls, benchutil::LoadAverage().c_str());
  benchutil::Report("  payload (anchor)", anchor, "ns/point");
  benchutil::Report("  board hook, no plots", without, "ns/point");
  benchutil::Report("  board hook, plots", with, "ns/point");
  // Medians (the lists are sorted).
  const double own = with[kRuns / 2] - without[kRuns / 2];
  std::printf("  plots' own cost (medians): %.0f ns/point, %.1f ns/number, %.3f x the payload\n", own,
              own / static_cast<double>(payload.numbers.size()), own / anchor[kRuns / 2]);
}

// The poll thread's share of publishing one device's point, `driver.report` every beside change
// (deadband 1 %, heartbeat 300 s): shaping, the report filter, the payload, and the status
// board's hook (every: the payload and plots; change: the values read and plots). Two polls in
// three read the values last reported; every third moves one numeric field by 5 %, so change
// holds back two points in three and publishes the third with one field, about as a plant's slow
// values do (bench/report measures the whole process).
void ReportCost() {
  driver::Point p = preparedPoint();
  std::vector<std::string> ids;
  for (const auto& [id, value] : driver::WritePayload(p).numbers) ids.emplace_back(id);
  std::vector<std::size_t> movable;  // fields of numbers, not the text and the flag
  for (std::size_t k = 0; k < p.Fields.size(); ++k) {
    if (k % 5 != 4) movable.push_back(k);
  }
  const std::vector<driver::Field> base = p.Fields;
  const auto move = [&](int i) {
    if (i % 3 != 0) return;
    const std::size_t k = movable[static_cast<std::size_t>(i / 3) % movable.size()];
    // Back and forth between the base value and 5 % above it.
    const bool up = (i / 3 / movable.size()) % 2 == 0;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
            p.Fields[k].Value = up ? static_cast<T>(v * 1.05 + (v >= 0 ? 1 : -1)) : v;
          }
        },
        base[k].Value);
  };
  driver::ReportSettings settings;
  settings.mode = driver::ReportMode::kChange;
  settings.deadband = *driver::Deadband::Parse("1%");
  driver::ReportFilter filter(settings, nullptr);
  diagnostics::StatusBoard everyBoard, changeBoard;
  everyBoard.SetDevices({{"dev1", "/dev/ttyS0", 1, ids}});
  changeBoard.SetDevices({{"dev1", "/dev/ttyS0", 1, ids}});
  std::vector<diagnostics::StatusBoard::ReadValue> read;
  std::uint64_t heldBack = 0, published = 0;
  constexpr int kRuns = 7;
  constexpr int kCalls = 60'000;
  std::vector<double> every, change;
  for (int r = 0; r < kRuns; ++r) {
    // In turns, so that both see the same load.
    p.Fields = base;
    p.Report = nullptr;
    every.push_back(NsPerCall(1, kCalls, [&](int i) {
      move(i);
      p.UnixTime = 1700000000000 + 1000LL * i;
      const driver::PointPayload payload = driver::WritePayload(p);
      everyBoard.PointPublished("dev1", p.UnixTime, payload.json, payload.numbers);
      benchmark::DoNotOptimize(payload.json.data());
    })[0]);
    p.Fields = base;
    p.Report = &filter;
    filter.Forget();
    change.push_back(NsPerCall(1, kCalls, [&](int i) {
      move(i);
      p.UnixTime = 1700000000000 + 1000LL * i;
      const driver::PointPayload payload = driver::WritePayload(p);
      read.clear();
      for (const driver::ShapedField& f : payload.read) {
        auto& v = read.emplace_back();
        v.tag = f.id;
        std::visit([&v](const auto& x) { v.value = x; }, f.value);
      }
      changeBoard.PointRead("dev1", p.UnixTime, read);
      if (payload.heldBack) {
        ++heldBack;
      } else {
        ++published;
        changeBoard.CountPublished();
      }
      benchmark::DoNotOptimize(payload.json.data());
    })[0]);
  }
  std::sort(every.begin(), every.end());
  std::sort(change.begin(), change.end());
  std::printf("report by exception, the poll thread's publishing per point of %d fields (%d runs of %d, load %s):\n",
              kFields, kRuns, kCalls, benchutil::LoadAverage().c_str());
  benchutil::Report("  every (anchor)", every, "ns/point");
  benchutil::Report("  change", change, "ns/point");
  std::printf("  change / every (medians): %.2f, %.0f %% of change's points held back\n",
              change[kRuns / 2] / every[kRuns / 2],
              100.0 * static_cast<double>(heldBack) / static_cast<double>(heldBack + published));
}

}  // namespace

int main(int argc, char** argv) {
  if (benchutil::RunPhaseIfAsked(argc, argv, Phases())) return 0;
  std::printf("instructions per tag (callgrind, %d UInt16BE tags):\n", kFields);
  for (const auto& [name, goal] : {std::pair<const char*, const char*>{"shape_serialise", "with plan + decode <= 1200"},
                                  {"debug_records", "<= 2000"}}) {
    const auto n = benchutil::InstructionsPerCall(argv[0], name);
    if (n) {
      std::printf("  %-16s %8.0f  (goal %s)\n", name, *n / kFields, goal);
    } else {
      std::printf("  %-16s valgrind not available\n", name);
    }
  }
  TrendCost();
  ReportCost();
  const driver::PointPayload sample = driver::WritePayload(preparedPoint());
  std::cout << "payload (" << sample.json.size() << " bytes): " << sample.json << "\n";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
