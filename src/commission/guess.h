#pragma once
// Which data type, byte order and offset a register value is: every numeric data type of the
// driver decoded at an offset and one register either side (the one-based / zero-based slip), and,
// given what the meter's display shows, the candidates ranked by how close they come.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace commission {

// One data type tried at the three offsets: offset - 1, offset, offset + 1.
struct GuessRow {
  std::string type;     // the driver's data type name
  std::int64_t length;  // registers, as a tag of that type takes them
  std::optional<double> values[3];  // nothing where the registers read do not cover it
  std::string texts[3];             // as the driver would publish the value; "-" where none
};

// `data`: the bytes of holding or input registers read from register `first`; `offset` is the
// register asked about. Each type is decoded by the driver's own decoding of a tag of that type
// and its default length ("BCD" also as two registers).
std::vector<GuessRow> GuessTypes(std::span<const std::uint8_t> data, std::uint16_t first, std::uint16_t offset);

struct Candidate {
  const GuessRow* row = nullptr;
  int slip = 0;       // -1, 0, +1
  double value = 0;   // as decoded
  double scale = 1;   // a power of ten the value is multiplied by to meet the display
  double error = 0;   // relative distance to the expected value after scaling
};

// The candidates closest to `expect` first: within a rounding's reach (a display's last digit)
// the plainest reading wins: no scaling before a scale, the offset asked before a slip, fewer
// registers before more, then the table's order. At most `limit`.
std::vector<Candidate> RankCandidates(const std::vector<GuessRow>& rows, double expect, std::size_t limit);

// The candidate as a tag record of the configuration document, ready to paste:
// {"id":"TAG","offset":N,"area":A,"dataType":"T","length":L} (with "mod" when scaled). `offset` is
// the register asked about; the record's offset counts from zero (add one under autoAddr).
std::string TagRecord(const Candidate& c, std::uint16_t offset, std::int64_t area);

}  // namespace commission
