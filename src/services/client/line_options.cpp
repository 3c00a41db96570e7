/*
 * Fills in the serial defaults of a line's options and turns them into the port's SerialConfig.
 * connect runs LineOptions first and passes its result to SerialConfigOf, so the port is opened
 * with finished values.
 */
#include "services/client/line_options.h"

namespace services {

models::Options LineOptions(models::Options o) {
  if (o.BaudRate == 0) o.BaudRate = 19200;
  if (o.DataBits == 0) o.DataBits = 8;
  if (o.StopBits == 0) o.StopBits = 1;
  if (o.Parity == "none") {
    o.Parity = "N";
  } else if (o.Parity == "even" || o.Parity.empty()) {
    o.Parity = "E";
  } else if (o.Parity == "odd") {
    o.Parity = "O";
  }
  return o;
}

rtu::SerialConfig SerialConfigOf(const models::Options& options) {
  rtu::SerialConfig serial;
  serial.BaudRate = static_cast<int>(options.BaudRate);
  serial.DataBits = static_cast<int>(options.DataBits);
  serial.StopBits = static_cast<int>(options.StopBits);
  serial.Parity = options.Parity;
  serial.Rs485.Enabled = options.Rtscts;  // the line's own RS-485 settings come on top (LineRs485)
  return serial;
}

}  // namespace services
