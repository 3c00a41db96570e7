// A serial line's RS-485 settings from its options, the settings file's defaults and "rtscts".
#include "services/client/rs485_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace services {
namespace {

// Sets only Enabled and leaves every other member default-constructed, so a case can switch RS-485
// on or off at one level while another level, or nothing, supplies the rest.
models::Rs485Options Enabled(bool on) {
  models::Rs485Options r;
  r.Enabled = on;
  return r;
}

TEST(LineRs485, OptionsDefaultsAndRtsctsGiveTheSettingsOrANamedError) {
  // Default-constructed, so every case that ends with RS-485 disabled must equal it, whatever else
  // was configured.
  rtu::Rs485Config off;
  rtu::Rs485Config plain;  // "rtscts": true as it has always been: on, nothing else
  plain.Enabled = true;
  // Starts from plain and changes each member to match tunedLine: "low" for RtsOnSend gives false,
  // "high" for RtsAfterSend gives true, and the delays carry over as milliseconds.
  rtu::Rs485Config tuned = plain;
  tuned.RtsOnSend = false;
  tuned.RtsAfterSend = true;
  tuned.DelayBeforeSendMs = 3;
  tuned.DelayAfterSendMs = 100;
  tuned.RxDuringTx = true;

  models::Rs485Options tunedLine = Enabled(true);
  tunedLine.RtsOnSend = "low";
  tunedLine.RtsAfterSend = "high";
  tunedLine.DelayBeforeSend = 3;
  tunedLine.DelayAfterSend = 100;
  tunedLine.RxDuringTx = true;
  // Enabled is reset, so these defaults fill members without switching a line on; in "rtscts takes
  // the file's defaults" rtscts turns it on and the file gives the rest.
  models::Rs485Options tunedDefaults = tunedLine;
  tunedDefaults.Enabled.reset();

  struct Case {
    const char* name;
    bool rtscts;
    models::Rs485Options line;
    models::Rs485Options defaults;
    rtu::Rs485Config want;
    std::string error;  // when not empty, the error instead
  } cases[] = {
      {"nothing configured", false, {}, {}, off, ""},
      {"rtscts alone", true, {}, {}, plain, ""},
      {"rtscts takes the file's defaults", true, {}, tunedDefaults, tuned, ""},
      {"the file switches every line on", false, {}, Enabled(true), plain, ""},
      {"the line's own enabled wins over rtscts", true, Enabled(false), Enabled(true), off, ""},
      {"every member from the line", false, tunedLine, {}, tuned, ""},
      {"members the line leaves out from the file", false, Enabled(true), tunedDefaults, tuned, ""},
      {"settings of a line left off are not checked", false, [] {
         // The level is invalid, yet the line is off, so the expected result is off with no error.
         models::Rs485Options r = Enabled(false);
         r.RtsOnSend = "sideways";
         return r;
       }(), {}, off, ""},
      {"level not high or low", true, [] {
         models::Rs485Options r;
         r.RtsOnSend = "HIGH";
         return r;
       }(), {}, {}, "rs485: rtsOnSend 'HIGH' must be \"high\" or \"low\""},
      {"levels the same", false, [] {
         // Neither level alone is wrong: the line gives RtsAfterSend "low" and the defaults give
         // RtsOnSend "low", so the clash only shows after merging.
         models::Rs485Options r = Enabled(true);
         r.RtsAfterSend = "low";
         return r;
       }(), [] {
         models::Rs485Options r;
         r.RtsOnSend = "low";
         return r;
       }(), {}, "rs485: rtsOnSend and rtsAfterSend are both 'low': the transceiver would never switch"},
      {"delay above 100 ms", true, [] {
         models::Rs485Options r;
         r.DelayAfterSend = 101;
         return r;
       }(), {}, {}, "rs485: delayAfterSend '101' must be between '0' and '100' ms"},
      {"negative delay", false, Enabled(true), [] {
         // The line only switches RS-485 on; the bad delay comes from the defaults, so default
         // values are range-checked too.
         models::Rs485Options r;
         r.DelayBeforeSend = -1;
         return r;
       }(), {}, "rs485: delayBeforeSend '-1' must be between '0' and '100' ms"},
  };
  for (const auto& c : cases) {
    models::Options options;
    options.Rtscts = c.rtscts;
    options.Rs485 = c.line;
    auto got = LineRs485(options, c.defaults);
    // Error cases compare the whole message exactly and skip the settings comparison.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    // Rs485Text only renders the result for the failure message.
    EXPECT_EQ(*got, c.want) << c.name << ": " << rtu::Rs485Text(*got);
  }
}

}  // namespace
}  // namespace services
