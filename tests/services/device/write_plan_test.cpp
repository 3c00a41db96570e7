/*
 * Checks the write path. encodeOp turns an operation's value into ValueBytes and a Length counted
 * in registers or coils. opsTrim splits a command into groups of adjacent operations of one type
 * and area, plus the operations carrying a bit index. writeRequest lays one group out as the area,
 * start, quantity and bytes of a Modbus write. Operations with the same start or lying inside
 * another are refused, and opsTrim leaves the command's first operation in place.
 */
#include "services/device/write_plan.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using fixtures::Bytes;
using fixtures::Op;
using namespace std::string_literals;

// An encoded operation as the planner sees it.
models::Op encoded(std::string type, std::string area, std::int64_t offset, std::int64_t length) {
  models::Op op = Op(std::move(type), std::move(area), offset);
  op.Length = length;
  // Coils carry one byte per value and registers two, so a register Length of 2 gives 4 bytes; the
  // 0xAB content plays no part in planning.
  op.ValueBytes.assign(static_cast<std::size_t>(op.Area == "coil" ? length : 2 * length), 0xAB);
  return op;
}

// A group as "Int16BE/register start 5 q 3 bytes 6".
std::vector<std::string> describe(const std::vector<services::OpGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) {
    // Quantity runs from the first op's offset to the last op's end, so it assumes the group's ops
    // are in offset order.
    const auto& last = g.back();
    std::size_t bytes = 0;
    for (const auto& op : g) bytes += op.ValueBytes.size();
    out.push_back(g.front().DataType + "/" + g.front().Area + " start " + std::to_string(g.front().Offset) +
                  " q " + std::to_string(last.Offset + last.Length - g.front().Offset) + " bytes " +
                  std::to_string(bytes));
  }
  std::sort(out.begin(), out.end());  // bucket order is not part of the contract
  return out;
}

TEST(OpsTrim, GroupsContiguousOperationsOfOneTypeAndArea) {
  struct Case {
    const char* name;
    std::vector<models::Op> ops;
    std::vector<std::string> groups;
  };
  // Unlike read planning, any gap splits: 8 after 5..6 starts a new group because the previous end
  // is 7. FloatBE at 10 and 12 join as 10..13 while Int32BE at 12 stands alone. FloatBE at 11
  // after 10..11 is neither adjacent nor contained, so it starts its own group instead of failing.
  const Case cases[] = {
      {"contiguous run",
       {encoded("Int16BE", "register", 5, 1), encoded("Int16BE", "register", 6, 1),
        encoded("Int16BE", "register", 7, 1)},
       {"Int16BE/register start 5 q 3 bytes 6"}},
      {"descending input plans the same",
       {encoded("Int16BE", "register", 7, 1), encoded("Int16BE", "register", 6, 1),
        encoded("Int16BE", "register", 5, 1)},
       {"Int16BE/register start 5 q 3 bytes 6"}},
      {"a gap splits",
       {encoded("Int16BE", "register", 5, 1), encoded("Int16BE", "register", 6, 1),
        encoded("Int16BE", "register", 8, 1)},
       {"Int16BE/register start 5 q 2 bytes 4", "Int16BE/register start 8 q 1 bytes 2"}},
      {"types never share a group",
       {encoded("Int16BE", "register", 5, 1), encoded("UInt16BE", "register", 6, 1)},
       {"Int16BE/register start 5 q 1 bytes 2", "UInt16BE/register start 6 q 1 bytes 2"}},
      {"areas never share a group",
       {encoded("Boolean", "coil", 5, 1), encoded("Boolean", "register", 6, 1)},
       {"Boolean/coil start 5 q 1 bytes 1", "Boolean/register start 6 q 1 bytes 2"}},
      {"two-register operations",
       {encoded("FloatBE", "register", 10, 2), encoded("Int32BE", "register", 12, 2),
        encoded("FloatBE", "register", 12, 2)},
       {"FloatBE/register start 10 q 4 bytes 8", "Int32BE/register start 12 q 2 bytes 4"}},
      {"starting inside the previous range and ending beyond is not refused",
       {encoded("FloatBE", "register", 10, 2), encoded("FloatBE", "register", 11, 2)},
       {"FloatBE/register start 10 q 2 bytes 4", "FloatBE/register start 11 q 2 bytes 4"}},
      {"coils count one per value",
       {encoded("Boolean", "coil", 0, 1), encoded("Boolean", "coil", 1, 1), encoded("Boolean", "coil", 2, 1)},
       {"Boolean/coil start 0 q 3 bytes 3"}},
  };
  for (const auto& c : cases) {
    models::Command cmd;
    cmd.Ops = c.ops;
    auto plan = services::opsTrim(cmd);
    ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.error();
    EXPECT_EQ(describe(plan->Groups), c.groups) << c.name;
    // No op here has an Index, so nothing is handed back separately.
    EXPECT_TRUE(plan->Indexed.empty()) << c.name;
    // In the descending case this stays 7: opsTrim orders its groups without reordering cmd.Ops.
    EXPECT_EQ(cmd.Ops[0].Offset, c.ops[0].Offset) << c.name << ": the command keeps its order";
  }
}

TEST(OpsTrim, RefusesOverlapsAndEmptyCommands) {
  // Refused cases: the same start twice; 11 inside 10..12; and 11 inside 10..11, even with another
  // op between them in the input.
  const std::vector<std::vector<models::Op>> overlapping = {
      {encoded("Int16BE", "register", 5, 1), encoded("Int16BE", "register", 5, 1)},
      {encoded("String", "register", 10, 3), encoded("String", "register", 11, 1)},
      {encoded("String", "register", 11, 1), encoded("Int16BE", "register", 0, 1),
       encoded("String", "register", 10, 2)},
  };
  for (std::size_t i = 0; i < overlapping.size(); ++i) {
    models::Command cmd;
    cmd.Ops = overlapping[i];
    auto plan = services::opsTrim(cmd);
    ASSERT_FALSE(plan.ok()) << "case " << i;
    EXPECT_EQ(plan.error(), services::kErrOpsOverlap) << "case " << i;
  }
  // A command with no operations is an error, not an empty plan.
  EXPECT_EQ(services::opsTrim(models::Command{}).error(), services::kErrNoOps);
}

// Operations with a bit index are not written as whole registers, but they must reach the caller.
TEST(OpsTrim, HandsBackOperationsWithAnIndex) {
  models::Command cmd;
  cmd.Ops = {encoded("Int16BE", "register", 5, 1), encoded("Int16BE", "register", 5, 1),
             encoded("Int16BE", "register", 6, 1)};
  // Index 3 on the first of two identical ops moves it to Indexed. The remaining op at 5 and the
  // one at 6 then form 5..6 without an overlap error.
  cmd.Ops[0].Index = 3;
  auto plan = services::opsTrim(cmd);
  ASSERT_TRUE(plan.ok()) << plan.error();  // the indexed op does not collide with the others
  EXPECT_EQ(describe(plan->Groups), std::vector<std::string>{"Int16BE/register start 5 q 2 bytes 4"});
  ASSERT_EQ(plan->Indexed.size(), 1u);
  EXPECT_EQ(plan->Indexed[0].Index, 3);

  cmd.Ops = {encoded("Int16BE", "register", 5, 1)};
  cmd.Ops[0].Index = 0;
  // With only an indexed op the plan still succeeds, with no groups at all.
  plan = services::opsTrim(cmd);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->Groups.empty());
  EXPECT_EQ(plan->Indexed.size(), 1u);
}

struct RequestCase {
  const char* name;
  std::vector<models::Op> ops;  // not yet encoded
  bool single;
  std::vector<std::string> requests;  // "area start quantity [bytes]", in start order
};

// Renders a request as area, start, quantity and its bytes in decimal, in the format RequestCase
// expects.
std::string show(const services::WriteRequest& r) {
  std::string s = r.Area + " " + std::to_string(r.Start) + " " + std::to_string(r.Quantity) + " [";
  for (std::size_t i = 0; i < r.Value.size(); ++i) s += (i ? " " : "") + std::to_string(r.Value[i]);
  return s + "]";
}

// Encode, plan and lay out: what reaches the Modbus write functions.
TEST(WriteRequest, LaysOutOperationsForTheWire) {
  // Packed coils put the lowest address in bit 0: coils on at 20, 27 and 28 give 1 + 128 = 129,
  // then 1 for bit 0 of the second byte. With single set, each coil takes two bytes, 255 0 for on
  // and 0 0 for off. Int8 -1 and UInt8 2 on a coil count as on.
  const RequestCase cases[] = {
      {"coils packed, lowest address in bit 0",
       {Op("Boolean", "coil", 0, "1"s), Op("Boolean", "coil", 1, "false"s), Op("Boolean", "coil", 2, 1.0)},
       false,
       {"coil 0 3 [5]"}},
      {"coils one word each when single",
       {Op("Boolean", "coil", 0, "1"s), Op("Boolean", "coil", 1, "0"s), Op("Boolean", "coil", 2, "T"s)},
       true,
       {"coil 0 3 [255 0 0 0 255 0]"}},
      {"ten coils span two bytes",
       {Op("Boolean", "coil", 27, "1"s), Op("Boolean", "coil", 20, "1"s), Op("Boolean", "coil", 21, "0"s),
        Op("Boolean", "coil", 22, "0"s), Op("Boolean", "coil", 23, "0"s), Op("Boolean", "coil", 24, "0"s),
        Op("Boolean", "coil", 25, "0"s), Op("Boolean", "coil", 26, "0"s), Op("Boolean", "coil", 28, "1"s),
        Op("Boolean", "coil", 29, "0"s)},
       false,
       {"coil 20 10 [129 1]"}},
      {"byte types on a coil: non-zero is on",
       {Op("Int8", "coil", 4, -1.0), Op("Int8", "coil", 5, 0.0), Op("UInt8", "coil", 9, 2.0)},
       false,
       {"coil 4 2 [1]", "coil 9 1 [1]"}},
      {"registers high byte first",
       {Op("Int16BE", "register", 5, -2.0), Op("Int16BE", "register", 6, 513.0)},
       false,
       {"register 5 2 [255 254 2 1]"}},
      {"registers one by one keep two bytes each",
       {Op("FloatBE", "register", 10, 10.0), Op("FloatBE", "register", 12, 10.0)},
       true,
       {"register 10 4 [65 32 0 0 65 32 0 0]"}},
      {"texts of whole registers",
       {Op("String", "register", 0, "ABCD"s), Op("String", "register", 2, "EF"s)},
       false,
       {"register 0 3 [65 66 67 68 69 70]"}},
  };
  for (const auto& c : cases) {
    models::Command cmd;
    cmd.Ops = c.ops;
    // encodeOp fills ValueBytes and Length in place, and opsTrim needs both.
    for (auto& op : cmd.Ops) {
      const auto st = services::encodeOp(op);
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error();
    }
    auto plan = services::opsTrim(cmd);
    ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.error();
    std::vector<services::WriteRequest> requests;
    for (const auto& g : plan->Groups) {
      // single changes only the coil layout; the two FloatBE registers still arrive as one request
      // of quantity 4 with all eight bytes.
      auto r = services::writeRequest(g, c.single);
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      requests.push_back(*r);
    }
    // Groups come back in no fixed order, so requests are sorted by start before comparing.
    std::sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) { return a.Start < b.Start; });
    std::vector<std::string> got;
    for (const auto& r : requests) got.push_back(show(r));
    EXPECT_EQ(got, c.requests) << c.name;
  }
}

TEST(EncodeOp, RefusesValuesThatDoNotFitTheArea) {
  struct Case {
    models::Op op;
    std::string wantPrefix;
  };
  // Coils take only Boolean and byte types. Registers need a whole number of registers, so a byte
  // type, an odd-length text or an empty one is refused. The UInt8 row shows that a conversion
  // failure passes through with its own text.
  const Case cases[] = {
      {Op("Int16BE", "coil", 0, 1.0), "modbus:线圈只能写入"},
      {Op("FloatBE", "coil", 0, 1.0), "modbus:线圈只能写入"},
      {Op("String", "coil", 0, "1"s), "modbus:线圈只能写入"},
      {Op("Int8", "register", 0, 1.0), "modbus:寄存器写入需要整数个寄存器"},
      {Op("Boolean", "register", 0, "1"s), "modbus:寄存器写入需要整数个寄存器"},
      {Op("String", "register", 0, "ABC"s), "modbus:寄存器写入需要整数个寄存器"},
      {Op("String", "register", 0, ""s), "modbus:寄存器写入需要整数个寄存器"},
      {Op("UInt8", "coil", 0, 256.0), "modbus:写入类型转换失败:256到UInt8"},
  };
  for (const auto& c : cases) {
    models::Op op = c.op;
    const auto st = services::encodeOp(op);
    ASSERT_FALSE(st.ok()) << op.DataType << "/" << op.Area;
    EXPECT_EQ(st.error().rfind(c.wantPrefix, 0), 0u) << st.error();
    EXPECT_TRUE(op.ValueBytes.empty());
  }
  // Lengths count registers and coils.
  models::Op dbl = Op("DoubleBE", "register", 0, 1.0);
  ASSERT_TRUE(services::encodeOp(dbl).ok());
  // DoubleBE is eight bytes, counted as four registers, while a coil counts as one.
  EXPECT_EQ(dbl.Length, 4);
  models::Op coil = Op("Boolean", "coil", 0, "1"s);
  ASSERT_TRUE(services::encodeOp(coil).ok());
  EXPECT_EQ(coil.Length, 1);
}

TEST(WriteRequest, RefusesGroupsWhoseBytesDisagreeWithTheirLength) {
  services::OpGroup bad = {encoded("Int16BE", "register", 0, 2)};
  // Dropping a byte leaves 3 where a Length of 2 needs 4.
  bad[0].ValueBytes.pop_back();
  EXPECT_FALSE(services::writeRequest(bad, false).ok());
  EXPECT_FALSE(services::writeRequest({}, false).ok());
  // Offsets lowered below zero wrap to the low 16 bits, as the wire carries them.
  auto r = services::writeRequest({encoded("Int16BE", "register", -1, 1)}, false);
  ASSERT_TRUE(r.ok());
  // Start is carried in 16 bits, so -1 becomes 0xFFFF, which is 65535.
  EXPECT_EQ(r->Start, 0xFFFF);
}

}  // namespace
