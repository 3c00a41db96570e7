#pragma once
// Checks of a configuration document against what the driver will make of it: fed each device as
// completion leaves it, with the reads planned over its tags, it finds what would fail or be lost
// at run time (a tag whose read or decoding cannot succeed, tags read twice, devices that replace
// or answer for each other, line settings the port refuses or ignores). The rules are those of the
// driver's own planning, decoding, request checks and port set-up, called here, not restated.
// `modbus-rtu-driver check` prints the result; the driver logs it once per start.

#include "models/device.h"
#include "models/tag.h"
#include "services/device/completion.h"
#include "services/device/read_plan.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace services {

// One problem and where it is. Ids are empty where they do not apply: a line's own problem names
// only the line, a device's no tag. A tag's problem shared by several devices of one model is one entry: `Device` is the first
// of them and `OtherDevices` counts the rest.
struct ConfigProblem {
  std::string Line;
  std::string Model;
  std::string Device;
  std::string Tag;
  std::string Text;  // what is wrong, as logged
  std::size_t OtherDevices = 0;
};

// "型号 [m] 资产 [d] 点 [t]: text", naming what the problem has.
std::string describeProblem(const ConfigProblem& problem);

// One planned read of a device: what the poll sends.
struct PlannedRead {
  std::int64_t Area = 0;
  std::int64_t Start = 0;
  std::int64_t Quantity = 0;
  std::vector<std::string> Tags;  // ids, ascending offset
};

struct PlannedDevice {
  std::string Id;
  std::string Model;
  std::string Line;
  std::int64_t Address = 0;   // as configured (the low 8 bits are sent)
  std::int64_t Interval = 0;  // seconds
  std::vector<PlannedRead> Reads;
};

class ConfigCheck {
 public:
  // `defaults` are the line settings completion used. With `keepPlan`, each device's planned reads
  // are kept for Plan(); the driver keeps none.
  explicit ConfigCheck(const LineDefaults& defaults, bool keepPlan = false) : keepPlan_(keepPlan), defaults_(defaults) {}

  // A device as completion made it, in document order; `tags` are its tags (completion may have
  // moved them out of the record) and `reads` the reads planned over them.
  void Device(const models::Device& device, const std::vector<models::Tag>& tags, std::span<const ReadGroup> reads);
  // The checks of each line, after the last device: `lines` is completion's port table.
  void Lines(const PortTable& lines);

  // In the order found: per device, then per line.
  std::vector<ConfigProblem> Problems() const;
  // The devices in document order, a device replaced by a later one of the same id left out.
  std::vector<PlannedDevice> Plan() const;
  // With `keepPlan`: the lines' settings as given to Lines.
  const PortTable& Ports() const { return ports_; }

  // Completes `models` as the driver does, plans every device and checks it all.
  static ConfigCheck Run(const std::vector<models::Model>& models, const LineDefaults& defaults, bool keepPlan);

 private:
  void add(const models::Device& device, std::string tag, std::string text);
  void tagProblems(const models::Device& device, const std::vector<models::Tag>& tags);
  void overlaps(const models::Device& device, const std::vector<models::Tag>& tags);

  bool keepPlan_;
  std::vector<ConfigProblem> problems_;
  // Where a tag's problem of a model was first listed: (model, tag, text) -> index in problems_.
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> shared_;
  std::vector<PlannedDevice> plan_;
  std::vector<std::size_t> planSeq_;  // each plan_ entry's place in document order
  // device id -> its model and place in document order, the last device of that id
  std::unordered_map<std::string, std::pair<std::string, std::size_t>> latest_;
  std::size_t seen_ = 0;  // devices so far
  // Per line: the devices on it in order, with their line settings and slave addresses.
  struct OnLine {
    std::size_t Seq = 0;  // the device's place in document order
    std::string Device;
    std::string Model;
    std::int64_t Address = 0;
    ConnConfig Settings;
  };
  std::map<std::string, std::vector<OnLine>> lines_;
  LineDefaults defaults_;
  PortTable ports_;  // with keepPlan_
};

}  // namespace services
