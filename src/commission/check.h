#pragma once
// "modbus-rtu-driver check FILE": a configuration document (the platform's JSON, as fetched)
// completed and planned as the driver would, without a line or a platform: the reads each device
// will make, and every problem the driver would meet with it.

#include <cstdio>
#include <string>
#include <vector>

namespace commission {

// Runs the command with the words after "check". The plan and the problems go to `out`; an
// unreadable document and usage errors to `err`. Returns the exit status: 0 no problem, 1
// problems found, 2 unreadable document or usage error.
int Check(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

extern const char* const kCheckUsage;

}  // namespace commission
