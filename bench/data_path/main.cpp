// Cost of the data path per tag and per write operation:
//   BM_PlanAndDecode   one poll of a device with 1,000 tags of mixed types: tagsTrim + decodeValues
//   BM_Decode          decodeValues alone, into a reused list as a poll decodes, with heap
//                      allocations per tag (numeric tags: none)
//   BM_EncodeAndPlan   one 100-operation command: encodeOp + opsTrim + writeRequest
// First, where valgrind is installed, instructions per tag of planning and decoding a poll of 30
// UInt16BE tags (the publishing side of the same poll: bench/publish).
// Run: build/bench/data_path/data_path_bench

#include "services/device/decode.h"
#include "services/device/read_plan.h"
#include "services/device/write_plan.h"
#include "utils/type_to_qua.h"

#include "bench/support/instructions.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counts heap allocations while g_counting is set. GCC cannot see that both sides of the
// replacement use malloc/free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

struct Kind {
  const char* type;
  std::int64_t area;
  std::int64_t length;  // 0: from the type
  bool bits;            // a bit tag (Index) per register
  bool text;            // the value itself is a heap text
};

// CPU seconds per item, printed with an SI prefix ("95n" is 95 ns).
benchmark::Counter perItem(std::uint64_t items) {
  return benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Mostly numbers, as field devices are; some bit, BCD and text tags.
constexpr Kind kKinds[] = {
    {"Int16BE", 3, 0, false, false},  {"UInt16LE", 3, 0, false, false}, {"FloatBE", 3, 0, false, false},
    {"FloatLE-", 4, 0, false, false}, {"Int32BE-", 3, 0, false, false}, {"UInt32LE", 4, 0, false, false},
    {"DoubleBE", 3, 0, false, false}, {"Boolean", 1, 0, false, false},  {"Boolean", 3, 0, true, false},
    {"BCD", 3, 2, false, false},      {"String", 3, 10, false, true},
};
constexpr int kTags = 1000;

models::Device makeDevice(bool numericOnly) {
  models::Device d;
  std::int64_t next[std::size(kKinds)] = {};
  for (int i = 0; i < kTags; ++i) {
    const std::size_t k = static_cast<std::size_t>(i) % (numericOnly ? std::size(kKinds) - 1 : std::size(kKinds));
    const Kind& kind = kKinds[k];
    models::Tag t;
    t.ID = "tag" + std::to_string(i);
    t.DataType = kind.type;
    t.Area = kind.area;
    t.Length = kind.length != 0 ? kind.length : utils::TypeToQua(kind.type);
    // Each kind lives in its own address block; bit tags put 8 tags on one register.
    t.Offset = static_cast<std::int64_t>(k) * 10000 + next[k];
    if (kind.bits) {
      t.Index = next[k] % 8;
      t.Offset = static_cast<std::int64_t>(k) * 10000 + next[k] / 8;
    }
    next[k] += kind.bits ? 1 : t.Length;
    d.DeviceConfig.Tags.push_back(std::move(t));
  }
  return d;
}

// A response of the right size per group, with random contents.
std::vector<std::vector<std::uint8_t>> makeResponses(const std::vector<services::ReadGroup>& groups) {
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& g : groups) {
    const bool bits = g.Area == 1 || g.Area == 2;
    std::vector<std::uint8_t> r(static_cast<std::size_t>(bits ? (g.Quantity + 7) / 8 : 2 * g.Quantity));
    for (auto& b : r) b = static_cast<std::uint8_t>(rng() & 0x99);  // keeps BCD nibbles decimal
    out.push_back(std::move(r));
  }
  return out;
}

void BM_PlanAndDecode(benchmark::State& state) {
  const models::Device device = makeDevice(false);
  const auto responses = makeResponses(services::tagsTrim(device));
  std::uint64_t decoded = 0;
  std::vector<json::Any> values;
  for (auto _ : state) {
    auto groups = services::tagsTrim(device);
    values.clear();
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (auto done = services::decodeValues(groups[i].Tags, responses[i], values); !done.ok()) {
        state.SkipWithError(done.error().c_str());
      }
    }
    decoded += values.size();
    benchmark::DoNotOptimize(values);
  }
  state.counters["tags"] = kTags;
  state.counters["per_tag"] = perItem(decoded);
}

void BM_Decode(benchmark::State& state) {
  const bool numericOnly = state.range(0) != 0;
  const models::Device device = makeDevice(numericOnly);
  auto groups = services::tagsTrim(device);
  const auto responses = makeResponses(groups);
  std::uint64_t allocations = 0;
  std::uint64_t decoded = 0;
  std::vector<json::Any> values;  // reused, as a poll's result is: only the decoding is timed
  values.reserve(kTags);
  for (auto _ : state) {
    values.clear();
    for (std::size_t i = 0; i < groups.size(); ++i) {
      g_allocations = 0;
      g_counting = true;
      auto done = services::decodeValues(groups[i].Tags, responses[i], values);
      g_counting = false;
      allocations += g_allocations;
      if (!done.ok()) state.SkipWithError(done.error().c_str());
    }
    decoded += values.size();
  }
  state.SetLabel(numericOnly ? "numeric tags" : "with text tags");
  state.counters["allocs_per_tag"] = static_cast<double>(allocations) / static_cast<double>(decoded);
  state.counters["per_tag"] = perItem(decoded);
}

models::Command makeCommand() {
  struct OpKind {
    const char* type;
    const char* area;
    json::Any value;
    std::int64_t registers;
  };
  const OpKind kinds[] = {
      {"Int16BE", "register", -1234.0, 1},   {"FloatBE", "register", 12.5, 2},
      {"UInt32LE-", "register", 70000.0, 2}, {"DoubleBE", "register", 0.1, 4},
      {"Boolean", "coil", std::string("true"), 1},
  };
  models::Command c;
  std::int64_t next[std::size(kinds)] = {};
  for (int i = 0; i < 100; ++i) {
    const std::size_t k = static_cast<std::size_t>(i) % std::size(kinds);
    models::Op op;
    op.DataType = kinds[k].type;
    op.Area = kinds[k].area;
    op.Value = kinds[k].value;
    // A few gaps so that the command plans into several requests.
    op.Offset = static_cast<std::int64_t>(k) * 1000 + next[k] + (i % 7 == 0 ? 3 : 0);
    next[k] = op.Offset - static_cast<std::int64_t>(k) * 1000 + kinds[k].registers;
    c.Ops.push_back(std::move(op));
  }
  return c;
}

void BM_EncodeAndPlan(benchmark::State& state) {
  const models::Command command = makeCommand();
  std::uint64_t ops = 0;
  for (auto _ : state) {
    models::Command cmd = command;  // every command arrives as a fresh record
    for (auto& op : cmd.Ops) {
      if (!services::encodeOp(op).ok()) state.SkipWithError("encode");
    }
    auto plan = services::opsTrim(cmd);
    if (!plan.ok()) state.SkipWithError(plan.error().c_str());
    for (const auto& g : plan->Groups) {
      auto req = services::writeRequest(g, false);
      benchmark::DoNotOptimize(req);
    }
    ops += cmd.Ops.size();
  }
  state.counters["ops"] = 100;
  state.counters["per_op"] = perItem(ops);
}

constexpr int kPollTags = 30;

const benchutil::Phases& Phases() {
  static const models::Device device = [] {
    models::Device d;
    for (int i = 0; i < kPollTags; ++i) {
      models::Tag t;
      t.ID = "t" + std::to_string(i);
      t.DataType = "UInt16BE";
      t.Area = 3;
      t.Offset = i;
      t.Length = 1;
      d.DeviceConfig.Tags.push_back(std::move(t));
    }
    return d;
  }();
  static const std::vector<std::uint8_t> response(2 * kPollTags, 0x42);
  static const std::vector<services::ReadGroup> planned = services::tagsTrim(device);
  static std::vector<json::Any> values;
  static const benchutil::Phases phases = {
      {"plan", [] { benchmark::DoNotOptimize(services::tagsTrim(device)); }},
      {"decode",
       [] {
         // As a poll decodes: the values beside the plan's tags, into the run's reused result.
         values.clear();
         if (!services::decodeValues(planned[0].Tags, response, values).ok()) std::abort();
       }},
  };
  return phases;
}

}  // namespace

BENCHMARK(BM_PlanAndDecode);
BENCHMARK(BM_Decode)->Arg(1)->Arg(0);
BENCHMARK(BM_EncodeAndPlan);

int main(int argc, char** argv) {
  if (benchutil::RunPhaseIfAsked(argc, argv, Phases())) return 0;
  std::printf("instructions per tag (callgrind, %d UInt16BE tags):\n", kPollTags);
  for (const char* name : {"plan", "decode"}) {
    const auto n = benchutil::InstructionsPerCall(argv[0], name);
    if (n) {
      std::printf("  %-8s %8.0f\n", name, *n / kPollTags);
    } else {
      std::printf("  %-8s valgrind not available\n", name);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
