// Throughput of the JSON writer on point-shaped payloads and of decoding a configuration document.
#include "json/writer.h"
#include "models/decode.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// One point: device id, 20 numeric fields, time; the output string is reused as a publisher would.
void BM_WritePoint(benchmark::State& state) {
  // Declared outside the loop so that clear() keeps its capacity and each iteration formats into
  // the same buffer.
  std::string out;
  std::int64_t i = 0;
  // Pointers into names, built once so the loop times only the writer; they stay valid because
  // names is never modified afterwards.
  const char* keys[20];
  std::string names[20];
  for (int k = 0; k < 20; ++k) {
    names[k] = "tag" + std::to_string(k);
    keys[k] = names[k].c_str();
  }
  for (auto _ : state) {
    out.clear();
    json::Writer w(out);
    w.begin_object();
    w.key("id");
    w.string("device-0001");
    w.key("fields");
    w.begin_object();
    for (int k = 0; k < 20; ++k) {
      w.key(keys[k]);
      // The value changes with both the iteration and the field, for example i = 2, k = 3 gives
      // 0.74 + 3.3 = 4.04.
      w.float64(static_cast<double>(i) * 0.37 + k * 1.1);
    }
    w.end_object();
    w.key("time");
    w.int64(1700000000000 + i);
    w.end_object();
    benchmark::DoNotOptimize(out.data());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  // Size of the last point written; it varies slightly as the formatted numbers grow.
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WritePoint);

void BM_AppendDouble(benchmark::State& state) {
  std::string out;
  // Division by 7 gives a non-terminating fraction, for example Arg(1) starts at 0.142857…, and
  // each iteration adds 1.0 to it.
  double v = static_cast<double>(state.range(0)) / 7.0;
  for (auto _ : state) {
    out.clear();
    json::append_double(out, v);
    benchmark::DoNotOptimize(out.data());
    v += 1.0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendDouble)->Arg(1)->Arg(1000000)->Arg(1 << 30);

void BM_AppendString(benchmark::State& state) {
  std::string out;
  // Mixes multi-byte UTF-8 with ASCII punctuation.
  const std::string text = "设备数据读取失败, device-0001 <timeout>";
  for (auto _ : state) {
    out.clear();
    json::append_string(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts UTF-8 bytes of the input, not characters.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_AppendString);

// A document of 10 models with 100 tags each and 10 devices per model.
std::string Document() {
  std::string doc = "[";
  for (int m = 0; m < 10; ++m) {
    if (m) doc += ',';
    // Every model shares one serial path and a 5 s interval; the tag and device arrays follow.
    doc += R"({"id":"m)" + std::to_string(m) + R"(","device":{"settings":{"devPath":"/dev/ttyS0","interval":5},"tags":[)";
    for (int t = 0; t < 100; ++t) {
      if (t) doc += ',';
      doc += R"({"id":"t)" + std::to_string(t) + R"(","name":"温度","offset":)" + std::to_string(t * 2) +
             R"(,"area":3,"dataType":"Float32BE","tagValue":{"minValue":0,"maxValue":100},"fixed":2})";
    }
    doc += R"(]},"devices":[)";
    for (int d = 0; d < 10; ++d) {
      if (d) doc += ',';
      // Ids m*10+d run 0 to 99, unique across models, while addresses 1 to 10 repeat in each
      // model.
      doc += R"({"id":"d)" + std::to_string(m * 10 + d) + R"(","device":{"settings":{"address":)" +
             std::to_string(d + 1) + "}}}";
    }
    doc += "]}";
  }
  return doc + "]";
}

void BM_DecodeModels(benchmark::State& state) {
  const std::string doc = Document();
  for (auto _ : state) {
    auto models = models::DecodeModels(doc);
    if (!models) state.SkipWithError(models.error().c_str());
    benchmark::DoNotOptimize(models);
  }
  // Each iteration decodes the whole document, so throughput is its full size per decode.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_DecodeModels)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
