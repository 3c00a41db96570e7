/*
 * Resolves a serial line's RS-485 settings. Pick takes each member from the line's own options,
 * else from the file-level defaults. Level and Delay check the resolved values before they are
 * copied into the Rs485Config.
 */
#include "services/client/rs485_settings.h"

#include <string>
#include <type_traits>

namespace services {
namespace {

template <class T>
const T& Pick(const T& own, const T& fallback) {
  // A string counts as unset when empty, an optional when it holds no value. For example, an own
  // "" with a default "low" gives "low".
  if constexpr (std::is_same_v<T, std::string>) {
    return own.empty() ? fallback : own;
  } else {
    return own ? own : fallback;
  }
}

utils::Result<std::optional<bool>> Level(const char* key, const std::string& text) {
  // An unset level stays nullopt. It skips the equality check below and is passed into the config
  // as is.
  if (text.empty()) return std::optional<bool>();
  if (text == "high") return std::optional<bool>(true);
  if (text == "low") return std::optional<bool>(false);
  return utils::Err(std::string("rs485: ") + key + " '" + text + "' must be \"high\" or \"low\"");
}

utils::Result<std::uint32_t> Delay(const char* key, const std::optional<std::int64_t>& ms) {
  // An unset delay counts as 0 ms. The allowed range is 0 to kMaxRs485DelayMs, both ends included.
  const std::int64_t v = ms.value_or(0);
  if (v < 0 || v > rtu::kMaxRs485DelayMs) {
    return utils::Err(std::string("rs485: ") + key + " '" + std::to_string(v) + "' must be between '0' and '" +
                      std::to_string(rtu::kMaxRs485DelayMs) + "' ms");
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

utils::Result<rtu::Rs485Config> LineRs485(const models::Options& options, const models::Rs485Options& defaults) {
  const models::Rs485Options& own = options.Rs485;
  rtu::Rs485Config c;
  // An explicit "enabled" wins, even false against rtscts true. When it is absent, rtscts or the
  // defaults' enabled turns RS-485 mode on.
  if (own.Enabled) {
    c.Enabled = *own.Enabled;
  } else {
    c.Enabled = options.Rtscts || defaults.Enabled.value_or(false);
  }
  // A disabled line returns without checking anything, so bad levels or delays are reported only
  // when the mode is on.
  if (!c.Enabled) return c;

  auto on = Level("rtsOnSend", Pick(own.RtsOnSend, defaults.RtsOnSend));
  if (!on) return on.failure();
  auto after = Level("rtsAfterSend", Pick(own.RtsAfterSend, defaults.RtsAfterSend));
  if (!after) return after.failure();
  // Only two levels that are both set and equal fail. One set with the other unset passes.
  if (*on && *after && **on == **after) {
    return utils::Err(std::string("rs485: rtsOnSend and rtsAfterSend are both '") + (**on ? "high" : "low") +
                      "': the transceiver would never switch");
  }
  auto before = Delay("delayBeforeSend", Pick(own.DelayBeforeSend, defaults.DelayBeforeSend));
  if (!before) return before.failure();
  auto afterDelay = Delay("delayAfterSend", Pick(own.DelayAfterSend, defaults.DelayAfterSend));
  if (!afterDelay) return afterDelay.failure();
  c.RtsOnSend = *on;
  c.RtsAfterSend = *after;
  c.DelayBeforeSendMs = *before;
  c.DelayAfterSendMs = *afterDelay;
  // When neither the line nor the defaults set RxDuringTx, it is false.
  c.RxDuringTx = Pick(own.RxDuringTx, defaults.RxDuringTx).value_or(false);
  return c;
}

}  // namespace services
