/*
 * Finds how a register value is encoded. GuessTypes decodes each numeric data type through the
 * driver's own tag decoding at offset - 1, offset and offset + 1 within the block read.
 * RankCandidates scales each decoded value by powers of ten from 10^-3 to 10^3, measures its
 * relative distance from the displayed value, sorts, and keeps one entry per type and slip.
 * Candidates point into the rows vector, so that vector must outlive them unchanged. TagRecord
 * writes a candidate as a tag record.
 */
#include "commission/guess.h"

#include "json/writer.h"
#include "models/tag.h"
#include "services/device/decode.h"
#include "utils/data_type.h"
#include "utils/type_to_qua.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <type_traits>
#include <variant>

namespace commission {
namespace {

// Turns any arithmetic alternative except bool into a double; anything else gives nothing, so the
// row keeps its text but offers no value to rank.
std::optional<double> Number(const json::Any& v) {
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<double>(x);
        } else {
          return std::nullopt;
        }
      },
      v);
}

// A value's place in the ranking: below the tolerance every candidate counts as exact.
constexpr double kTolerance = 5e-4;

}  // namespace

std::vector<GuessRow> GuessTypes(std::span<const std::uint8_t> data, std::uint16_t first, std::uint16_t offset) {
  std::vector<GuessRow> rows;
  const auto registers = static_cast<std::int64_t>(data.size() / 2);
  // Walks the data types by their numeric order, from 0 up to String.
  for (int t = 0; t <= static_cast<int>(utils::DataType::String); ++t) {
    const auto type = static_cast<utils::DataType>(t);
    // Text and a register's flag say nothing about a number on the display.
    if (type == utils::DataType::String || type == utils::DataType::HEX || type == utils::DataType::Boolean) continue;
    const std::string name(utils::DataTypeName(type));
    const std::int64_t length = utils::TypeToQua(name);
    std::vector<std::int64_t> lengths{length};
    if (type == utils::DataType::BCD) lengths.push_back(2);
    for (const std::int64_t len : lengths) {
      GuessRow row{name, len, {}, {}};
      for (int k = 0; k < 3; ++k) {
        row.texts[k] = "-";
        // k = 0, 1, 2 gives offset - 1, offset and offset + 1. With first 100, four registers (100
        // to 103) and offset 103, a two-register type at 103 would need 104 and is left as "-".
        const std::int64_t at = std::int64_t{offset} + k - 1;
        if (at < first || at + len > first + registers) continue;
        models::Tag tag;
        tag.ID = "guess";
        tag.Offset = at;
        tag.Area = models::kAreaHoldingRegister;
        tag.DataType = name;
        tag.Length = len;
        const models::Tag* one[] = {&tag};
        std::vector<json::Any> values;
        // Two bytes per register: at 102 with first 100, the tag's bytes start at index 4.
        const auto from = static_cast<std::size_t>(2 * (at - first));
        if (!services::decodeValues(one, data.subspan(from, static_cast<std::size_t>(2 * len)), values)) continue;
        row.values[k] = Number(values.front());
        row.texts[k] = json::write(values.front());
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::vector<Candidate> RankCandidates(const std::vector<GuessRow>& rows, double expect, std::size_t limit) {
  std::vector<Candidate> all;
  // The floor keeps an expected 0 from dividing by zero.
  const double magnitude = std::max(std::fabs(expect), 1e-9);
  for (const GuessRow& row : rows) {
    for (int k = 0; k < 3; ++k) {
      if (!row.values[k] || !std::isfinite(*row.values[k])) continue;
      for (int p = -3; p <= 3; ++p) {
        const double scale = std::pow(10.0, p);
        // Value 2305 against an expected 230.5: p = -1 gives 230.5 with error 0, while p = 0 gives
        // an error of 9.
        const double error = std::fabs(*row.values[k] * scale - expect) / magnitude;
        all.push_back({&row, k - 1, *row.values[k], scale, error});
      }
    }
  }
  const auto key = [&](const Candidate& c) {
    // Errors under kTolerance count as equal, so ties go to the unscaled value, then no slip, then
    // fewer registers, then the row's place in the table.
    const double error = c.error < kTolerance ? 0 : c.error;
    return std::make_tuple(error, c.scale != 1, c.slip != 0, c.row->length, c.row - rows.data());
  };
  std::stable_sort(all.begin(), all.end(), [&](const Candidate& a, const Candidate& b) { return key(a) < key(b); });
  // One entry per reading: the best scale of each type at each offset.
  std::vector<Candidate> out;
  for (const Candidate& c : all) {
    // Only the first, and so best-ranked, scale of each row and slip is kept.
    if (out.size() >= limit) break;
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const Candidate& o) { return o.row == c.row && o.slip == c.slip; });
    if (!seen) out.push_back(c);
  }
  return out;
}

std::string TagRecord(const Candidate& c, std::uint16_t offset, std::int64_t area) {
  std::string record = R"({"id":"TAG","offset":)" + std::to_string(std::int64_t{offset} + c.slip) +
                       R"(,"area":)" + std::to_string(area) + R"(,"dataType":")" + c.row->type +
                       R"(","length":)" + std::to_string(c.row->length);
  // "mod" appears only when the value is scaled, written by the JSON writer.
  if (c.scale != 1) record += R"(,"mod":)" + json::write(json::Any{c.scale});
  return record + "}";
}

}  // namespace commission
