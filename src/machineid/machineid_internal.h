// Pieces of the disk enumeration that the tests and the fuzzer drive directly; not exported
// from the shared library.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace machineid_internal {

using DiskTable = std::map<std::wstring, std::wstring>;

// Parses one profiler report (an XML or binary property list) and adds one entry per
// accepted disk; an existing key keeps its value. Bad input adds nothing.
void AddDisksFromReport(const char* data, size_t size, DiskTable& table);

// The profiler to run: the one found on PATH (platform::FindOnPath's rules), otherwise the
// stand-in in the library's own folder; none when neither exists.
std::optional<std::filesystem::path> ProfilerPath();

// Runs the profiler directly (no shell) with the arguments "SPSerialATADataType" "-xml" and
// answers its whole standard output; none when it cannot be started.
std::optional<std::string> ReadProfilerOutput(const std::filesystem::path& profiler);

}  // namespace machineid_internal
