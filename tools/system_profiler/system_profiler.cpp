// system_profiler: reports the machine's disks, grouped by the host adapter they hang off,
// in the hardware profiler's property-list shape, read from sysfs.
//
//   system_profiler [SPSerialATADataType ...] [-xml] [--sysfs-root DIR] [--dev-root DIR]
//
// With -xml the report is an XML property list: a root array with one dictionary per known
// data type ("_dataType", "_items" = one controller dictionary per host adapter, each with
// "_name" and "_items" = its disks). Only fixed, internal disks count (see IsFixedDisk).
// Without -xml the same report is printed as indented
// text. Unknown data types contribute nothing (an empty array when none is known).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <plist/plist.h>

#include "platform/PlistNode.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDataType = "SPSerialATADataType";

struct Options {
  fs::path sysfsRoot = "/sys";
  fs::path devRoot = "/dev";
  bool xml = false;
  bool listTypes = false;
  std::vector<std::string> dataTypes;
};

struct Disk {
  std::string bsdName;
  std::string model;                 // the kernel's disk name where there is no model
  std::optional<std::string> serial;
  uint64_t bytes = 0;                // 0: no media
  std::string partitionMapType;      // only for disks with media
};

struct Controller {
  std::string name;
  std::vector<Disk> disks;
};

std::string Trim(std::string_view text) {
  const char* blanks = " \t\r\n\v\f";
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return std::string();
  const size_t end = text.find_last_not_of(blanks);
  return std::string(text.substr(begin, end - begin + 1));
}

std::optional<std::string> ReadFile(const fs::path& path, size_t limit = 65536) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(limit, '\0');
  in.read(data.data(), static_cast<std::streamsize>(limit));
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

// A text attribute, trimmed and cut at its first NUL; none when absent or empty.
std::optional<std::string> ReadAttribute(const fs::path& path) {
  auto data = ReadFile(path);
  if (!data) return std::nullopt;
  data->resize(std::min(data->size(), data->find('\0')));
  std::string text = Trim(*data);
  if (text.empty()) return std::nullopt;
  return text;
}

// The unit serial number page: a 4-byte header (the last two bytes its length), the text.
std::optional<std::string> ReadVpdSerial(const fs::path& path) {
  auto page = ReadFile(path);
  if (!page || page->size() < 4) return std::nullopt;
  const size_t length = (size_t{static_cast<unsigned char>((*page)[2])} << 8) |
                        size_t{static_cast<unsigned char>((*page)[3])};
  std::string text = page->substr(4, length);
  text.resize(std::min(text.size(), text.find('\0')));
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  return text;
}

uint64_t ReadNumber(const fs::path& path, uint64_t fallback) {
  const auto text = ReadAttribute(path);
  if (!text) return fallback;
  try {
    size_t used = 0;
    const uint64_t value = std::stoull(*text, &used);
    return used == text->size() ? value : fallback;
  } catch (...) {
    return fallback;
  }
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Block devices that are not disks: memory, loop-back, compressed swap, software RAID and
// device-mapper volumes.
bool IsVirtualBlockName(std::string_view name) {
  for (std::string_view prefix : {"loop", "ram", "zram", "md", "dm-"})
    if (StartsWith(name, prefix)) return true;
  return false;
}

std::string PartitionMapType(const fs::path& device, uint64_t logicalBlock) {
  if (logicalBlock < 512 || logicalBlock > 65536) logicalBlock = 512;
  const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unknown_partition_map_type";
  std::vector<unsigned char> head(logicalBlock + 8);
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = read(fd, head.data() + got, head.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got >= logicalBlock + 8 && std::memcmp(head.data() + logicalBlock, "EFI PART", 8) == 0)
    return "GPT_partition_map_type";
  if (got >= 512 && head[510] == 0x55 && head[511] == 0xaa) return "MBR_partition_map_type";
  return "unknown_partition_map_type";
}

bool IsPciAddress(const std::string& name) {
  static const std::regex pattern("[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\\.[0-7]");
  return std::regex_match(name, pattern);
}

bool IsScsiHost(const std::string& name) {
  static const std::regex pattern("host[0-9]+");
  return std::regex_match(name, pattern);
}

// The host adapter a disk hangs off: the nearest PCI device at or above the disk's device,
// else the nearest SCSI host, else the device's parent.
fs::path HostAdapter(const fs::path& device, const fs::path& devicesRoot) {
  std::optional<fs::path> host;
  for (fs::path p = device; p != devicesRoot && p.has_relative_path() && p != p.parent_path();
       p = p.parent_path()) {
    const std::string name = p.filename().string();
    if (IsPciAddress(name)) return p;
    if (!host && IsScsiHost(name)) host = p;
  }
  return host ? *host : device.parent_path();
}

// Hot-plug buses, by the name the kernel gives their devices in a sysfs path: USB buses
// ("usb1", ...), FireWire nodes ("fw1", "fw1.0") and the old ieee1394 stack, Thunderbolt.
bool IsHotPlugComponent(const std::string& name) {
  static const std::regex firewire("fw[0-9]+(\\.[0-9]+)?");
  return StartsWith(name, "usb") || std::regex_match(name, firewire) ||
         StartsWith(name, "ieee1394") || StartsWith(name, "thunderbolt");
}

// Only the machine's internal, fixed disks are reported, so that plugging something in never
// changes the report: a disk is left out when it has removable media (the block device's
// "removable" is 1), when its device hangs off a hot-plug bus, or when a device on its path
// says it is removable (external-facing PCI ports, which is how sysfs shows Thunderbolt-attached
// storage). ATA, SCSI, NVMe and virtio disks on fixed ports stay.
bool IsFixedDisk(const fs::path& block, const fs::path& device, const fs::path& devicesRoot) {
  if (ReadNumber(block / "removable", 0) == 1) return false;
  const fs::path below = device.lexically_relative(devicesRoot);
  fs::path p = devicesRoot;
  for (const fs::path& part : below) {
    if (part == "." || part == "..") continue;
    p /= part;
    if (IsHotPlugComponent(part.string())) return false;
    if (ReadAttribute(p / "removable") == "removable") return false;
  }
  return true;
}

std::string ControllerName(const fs::path& adapter) {
  std::error_code ec;
  const fs::path driver = fs::read_symlink(adapter / "driver", ec);
  if (!ec && !driver.filename().empty()) return driver.filename().string();
  return adapter.filename().string();
}

std::vector<Controller> ScanDisks(const Options& options) {
  std::error_code ec;
  const fs::path blockDir = options.sysfsRoot / "block";
  const fs::path devicesRoot = fs::weakly_canonical(options.sysfsRoot / "devices", ec);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(blockDir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());

  std::map<fs::path, Controller> controllers;  // ordered by the adapter's sysfs path
  for (const std::string& name : names) {
    if (IsVirtualBlockName(name)) continue;
    const fs::path block = blockDir / name;
    const fs::path device = fs::canonical(block / "device", ec);
    if (ec) continue;  // no hardware behind it
    if (!IsFixedDisk(block, device, devicesRoot)) continue;

    Disk disk;
    disk.bsdName = name;
    disk.bytes = ReadNumber(block / "size", 0) * 512;
    if (disk.bytes == 0 && (StartsWith(name, "sr") || StartsWith(name, "nbd"))) continue;
    disk.model = ReadAttribute(block / "device" / "model").value_or(name);
    disk.serial = ReadAttribute(block / "device" / "serial");
    if (!disk.serial) disk.serial = ReadAttribute(block / "serial");
    if (!disk.serial) disk.serial = ReadVpdSerial(block / "device" / "vpd_pg80");
    if (disk.bytes != 0)
      disk.partitionMapType = PartitionMapType(
          options.devRoot / name, ReadNumber(block / "queue" / "logical_block_size", 512));

    const fs::path adapter = HostAdapter(device, devicesRoot);
    Controller& controller = controllers[adapter];
    if (controller.name.empty()) controller.name = ControllerName(adapter);
    controller.disks.push_back(std::move(disk));
  }

  std::vector<Controller> list;
  for (auto& [path, controller] : controllers) list.push_back(std::move(controller));
  return list;
}

std::string SizeText(uint64_t bytes) {
  static const char* units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1000.0 && unit + 1 < std::size(units)) {
    value /= 1000.0;
    ++unit;
  }
  char text[64];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  else
    std::snprintf(text, sizeof text, "%.2f %s", value, units[unit]);
  return text;
}

using PlistPtr = platform::PlistNode;

plist_t DiskNode(const Disk& disk) {
  plist_t node = plist_new_dict();
  plist_dict_set_item(node, "_name", plist_new_string(disk.model.c_str()));
  plist_dict_set_item(node, "bsd_name", plist_new_string(disk.bsdName.c_str()));
  if (disk.serial) plist_dict_set_item(node, "device_serial", plist_new_string(disk.serial->c_str()));
  if (disk.bytes != 0) {
    plist_dict_set_item(node, "size", plist_new_string(SizeText(disk.bytes).c_str()));
    plist_dict_set_item(node, "size_in_bytes", plist_new_uint(disk.bytes));
    plist_dict_set_item(node, "partition_map_type",
                        plist_new_string(disk.partitionMapType.c_str()));
  }
  return node;
}

plist_t DataTypeNode(const std::vector<Controller>& controllers) {
  plist_t items = plist_new_array();
  for (const Controller& controller : controllers) {
    plist_t node = plist_new_dict();
    plist_dict_set_item(node, "_name", plist_new_string(controller.name.c_str()));
    plist_t disks = plist_new_array();
    for (const Disk& disk : controller.disks) plist_array_append_item(disks, DiskNode(disk));
    plist_dict_set_item(node, "_items", disks);
    plist_array_append_item(items, node);
  }
  plist_t node = plist_new_dict();
  plist_dict_set_item(node, "_dataType", plist_new_string(kDataType));
  plist_dict_set_item(node, "_items", items);
  return node;
}

void PrintText(const std::vector<Controller>& controllers) {
  std::printf("Serial-ATA:\n\n");
  for (const Controller& controller : controllers) {
    std::printf("    %s:\n\n", controller.name.c_str());
    for (const Disk& disk : controller.disks) {
      std::printf("        %s:\n\n", disk.model.c_str());
      if (disk.serial) std::printf("          Serial Number: %s\n", disk.serial->c_str());
      std::printf("          BSD Name: %s\n", disk.bsdName.c_str());
      if (disk.bytes != 0) {
        std::printf("          Capacity: %s\n", SizeText(disk.bytes).c_str());
        std::printf("          Partition Map Type: %s\n", disk.partitionMapType.c_str());
      }
      std::printf("\n");
    }
  }
}

int Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "system_profiler: %s\n", problem);
  std::fprintf(stderr,
               "usage: system_profiler [-listDataTypes] [SPSerialATADataType ...] [-xml]\n"
               "                       [--sysfs-root DIR] [--dev-root DIR]\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-xml") {
      options.xml = true;
    } else if (arg == "-listDataTypes") {
      options.listTypes = true;
    } else if (arg == "--sysfs-root" || arg == "--dev-root") {
      if (i + 1 >= argc) return Usage("missing folder after an option");
      (arg == "--sysfs-root" ? options.sysfsRoot : options.devRoot) = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      Usage(nullptr);
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("unknown option");
    } else {
      options.dataTypes.emplace_back(arg);
    }
  }
  if (options.listTypes) {
    std::printf("Available Datatypes:\n%s\n", kDataType);
    return 0;
  }

  const bool wanted = options.dataTypes.empty() ||
                      std::find(options.dataTypes.begin(), options.dataTypes.end(), kDataType) !=
                          options.dataTypes.end();
  const std::vector<Controller> controllers = wanted ? ScanDisks(options) : std::vector<Controller>();

  if (!options.xml) {
    if (wanted) PrintText(controllers);
    return 0;
  }
  PlistPtr root(plist_new_array());
  if (wanted) plist_array_append_item(root.get(), DataTypeNode(controllers));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (xml == nullptr) return 1;
  const bool written = std::fwrite(xml, 1, length, stdout) == length;
  plist_to_xml_free(xml);
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}
