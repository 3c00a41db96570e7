#pragma once
// "modbus-rtu-driver probe": one request from the command line, without any configuration, through
// the driver's RTU master and decoders.

#include <cstdio>
#include <string>
#include <vector>

namespace commission {

// Runs the command with the words after "probe". Results go to `out`, errors and the usage text
// to `err`. Returns the exit status: 0 answered, 1 time-out, Modbus exception or line failure (with
// the driver's error text), 2 usage error.
int Probe(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

extern const char* const kProbeUsage;

}  // namespace commission
