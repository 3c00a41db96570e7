// Fuzz target: a message of the control channel through its reader, the "run" data through the
// command reader and its normalised form, and the reply written back.

#include "driver/control_request.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  driver::ControlRequest request;
  if (!driver::ControlRequestReader().decode(text, request)) return 0;
  if (request.Action == "run") {
    driver::ControlCommand command;
    if (driver::ControlCommandReader().read(request.Data, command)) {
      if (auto normalized = driver::NormalizedCommandJson(command.Command)) {
        (void)driver::ReplyJson(request.RequestId, 200, json::Any(*normalized));
      }
    }
  }
  if (auto any = request.Data.to_any()) (void)driver::ReplyJson(request.RequestId, 200, *any);
  (void)driver::ReplyMessageJson(request.RequestId, 400, request.Action);
  return 0;
}
