/*
 * Converts RS-485 settings to and from the kernel's serial_rs485 structure, and formats them as
 * one line of text.
 */
#include "rtu/rs485.h"

namespace rtu {
namespace {

const char* Level(const std::optional<bool>& high) {
  if (!high) return "default";
  return *high ? "high" : "low";
}

}  // namespace

serial_rs485 KernelRs485(const Rs485Config& c) {
  serial_rs485 rs{};
  // Disabled yields an all-zero structure: no flags and no delays.
  if (!c.Enabled) return rs;
  rs.flags = SER_RS485_ENABLED;
  // One level given: the other is its opposite (the kernel would replace equal levels).
  std::optional<bool> on = c.RtsOnSend;
  std::optional<bool> after = c.RtsAfterSend;
  // Example: only RtsOnSend=false given, so after becomes true and only SER_RS485_RTS_AFTER_SEND
  // is set; with neither level given, neither flag is set.
  if (on && !after) after = !*on;
  if (after && !on) on = !*after;
  if (on.value_or(false)) rs.flags |= SER_RS485_RTS_ON_SEND;
  if (after.value_or(false)) rs.flags |= SER_RS485_RTS_AFTER_SEND;
  if (c.RxDuringTx) rs.flags |= SER_RS485_RX_DURING_TX;
  rs.delay_rts_before_send = c.DelayBeforeSendMs;
  rs.delay_rts_after_send = c.DelayAfterSendMs;
  return rs;
}

Rs485Config FromKernel(const serial_rs485& rs) {
  Rs485Config c;
  c.Enabled = (rs.flags & SER_RS485_ENABLED) != 0;
  // Both levels always come back set, so a config with unset levels never equals its read-back.
  c.RtsOnSend = (rs.flags & SER_RS485_RTS_ON_SEND) != 0;
  c.RtsAfterSend = (rs.flags & SER_RS485_RTS_AFTER_SEND) != 0;
  c.RxDuringTx = (rs.flags & SER_RS485_RX_DURING_TX) != 0;
  c.DelayBeforeSendMs = rs.delay_rts_before_send;
  c.DelayAfterSendMs = rs.delay_rts_after_send;
  return c;
}

std::string Rs485Text(const Rs485Config& c) {
  return std::string("{Enabled:") + (c.Enabled ? "true" : "false") + " RtsOnSend:" + Level(c.RtsOnSend) +
         " RtsAfterSend:" + Level(c.RtsAfterSend) + " DelayBeforeSend:" + std::to_string(c.DelayBeforeSendMs) +
         " DelayAfterSend:" + std::to_string(c.DelayAfterSendMs) + " RxDuringTx:" + (c.RxDuringTx ? "true" : "false") +
         "}";
}

}  // namespace rtu
