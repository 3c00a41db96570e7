#pragma once
// "modbus-rtu-driver scan": which slave ids answer on a line, at which settings. For each baud
// rate and parity, one short read per slave id; an answer or a Modbus exception counts as present.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace commission {

// Runs the command with the words after "scan". The table of slaves found goes to `out`; the
// progress line (rewritten in place), errors and the usage text go to `err`. `stop` ends the scan
// after the request in flight (Ctrl-C); the slaves found so far are still listed.
// Returns the exit status: 0 one or more found, 1 none found or the line failed, 2 usage error,
// 130 interrupted.
int Scan(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, const std::atomic<bool>& stop);

extern const char* const kScanUsage;

// The basic objects of a device identification answer (from its read code on) added to `objects`
// by id, and those of them named (vendor, product, revision) as text: vendor "Acme", product
// "PM-1", revision "1.2". Empty when none is there; control characters shown as '?'.
std::string DescribeIdentification(std::span<const std::uint8_t> answer, std::map<int, std::string>& objects);

}  // namespace commission
