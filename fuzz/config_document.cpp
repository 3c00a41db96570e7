// Fuzz target: a configuration document as the platform hands it over, through everything a start
// and its polls do with it: decoding, device completion, the poll plans the devices share (read
// planning and the prepared tags), decoding of a response to every read the request check lets
// through, and writing the published payload.
//
// Devices with equal tag lists share one plan, as in a start; each plan is polled once, since its
// other devices would decode the same bytes through the same code.

#include "driver/payload.h"
#include "driver/point.h"
#include "models/decode.h"
#include "rtu/frame.h"
#include "services/device/completion.h"
#include "services/device/decode.h"
#include "services/modbus/poll_plan_cache.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#define FUZZ_ASSERT(c) \
  do {                 \
    if (!(c)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  auto models = models::DecodeModels(document);
  if (!models) return 0;
  services::PollPlanCache plans;
  std::unordered_map<std::string, std::shared_ptr<const services::PollPlan>> planOf;  // by device Id
  const services::CompletedDevices completed =
      services::completeDevices(*models, services::LineDefaults{}, [&](models::Device& device) {
        auto& tags = device.DeviceConfig.Tags;
        if (tags.empty()) {
          planOf.erase(device.Id);
          return;
        }
        planOf.insert_or_assign(device.Id, plans.For(std::move(tags)));
      });

  // Response bytes: the document's own bytes over and over, so values vary with the input.
  std::vector<std::uint8_t> response;
  std::vector<json::Any> values;
  std::unordered_set<const services::PollPlan*> polled;
  for (const auto& [id, plan] : planOf) {
    FUZZ_ASSERT(completed.Devices.contains(id));
    if (!polled.insert(plan.get()).second) continue;
    const services::PreparedTags& prepared = plan->Prepared();
    driver::Point point;
    point.ID = id;
    std::size_t at = 0;  // the first prepared tag of the read
    for (const services::ReadGroup& group : plan->Reads()) {
      const std::size_t first = at;
      at += group.Tags.size();
      FUZZ_ASSERT(at <= prepared.size());
      // The request carries the start's and quantity's low 16 bits; one the request check refuses
      // (an area without a function, more than 125 registers or 2,000 bits) never reaches the line.
      if (group.Area < models::kAreaCoil || group.Area > models::kAreaInputRegister) continue;
      static constexpr std::uint8_t kFunctions[] = {rtu::kReadCoils, rtu::kReadDiscreteInputs,
                                                    rtu::kReadHoldingRegisters, rtu::kReadInputRegisters};
      const auto quantity = static_cast<std::uint16_t>(group.Quantity);
      const auto request =
          rtu::MakeRequest(1, kFunctions[group.Area - 1], static_cast<std::uint16_t>(group.Start), quantity);
      if (!rtu::CheckRequest(request)) continue;
      const bool bits = group.Area == models::kAreaCoil || group.Area == models::kAreaDiscreteInput;
      const std::size_t bytes = bits ? (quantity + 7u) / 8u : 2u * quantity;
      response.resize(bytes);
      for (std::size_t i = 0; i < bytes; ++i) response[i] = size == 0 ? 0 : data[(i * 31 + bytes) % size];
      values.clear();
      if (!services::decodeValues(group.Tags, response, values)) continue;
      FUZZ_ASSERT(values.size() == group.Tags.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        FUZZ_ASSERT(prepared[first + i].first == group.Tags[i]->ID);
        point.Fields.push_back(driver::Field{prepared[first + i].second, std::move(values[i])});
      }
    }
    FUZZ_ASSERT(at == prepared.size());
    driver::WritePayload(point);
  }
  return 0;
}
