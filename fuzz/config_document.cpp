// Fuzz target: a configuration document as the platform hands it over, through everything a start
// and its polls do with it: decoding, device completion, read planning, decoding of a response to
// every planned read, and writing the published payload.

#include "driver/payload.h"
#include "driver/point.h"
#include "driver/tag.h"
#include "models/decode.h"
#include "services/device/completion.h"
#include "services/device/decode.h"
#include "services/device/read_plan.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  auto models = models::DecodeModels(document);
  if (!models) return 0;
  const services::CompletedDevices completed = services::completeDevices(*models, services::LineDefaults{});

  // Response bytes: the document's own bytes over and over, so values vary with the input.
  std::vector<std::uint8_t> response;
  for (const auto& [id, device] : completed.Devices) {
    driver::Point point;
    point.ID = id;
    for (const services::ReadGroup& group : services::tagsTrim(device)) {
      // The request carries the quantity's low 16 bits, and the answer is sized by those.
      const auto quantity = static_cast<std::uint16_t>(group.Quantity);
      const bool bits = group.Area == models::kAreaCoil || group.Area == models::kAreaDiscreteInput;
      const std::size_t bytes = bits ? (quantity + 7u) / 8u : 2u * quantity;
      response.resize(bytes);
      for (std::size_t i = 0; i < bytes; ++i) response[i] = size == 0 ? 0 : data[(i * 31 + bytes) % size];
      std::vector<json::Any> values;
      if (!services::decodeValues(group.Tags, response, values)) continue;
      for (std::size_t i = 0; i < values.size(); ++i) {
        driver::Field field;
        field.Tag = driver::PrepareTag(*group.Tags[i]);
        field.Value = std::move(values[i]);
        point.Fields.push_back(std::move(field));
      }
    }
    driver::WritePayload(point);
  }
  return 0;
}
