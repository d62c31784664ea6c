// The profiler stand-in run on sysfs trees made by the test, its report read back with
// libplist, and the library reading the stand-in's report.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "machineid.h"
#include "support/Command.h"
#include "support/Profiler.h"

namespace {

using namespace testsupport;
using Disk = std::map<std::string, std::string>;  // key -> text (integers in decimal)

// Equality compares the disks in their order, so an expected list must follow the report's order.
// Within a disk the map sorts the keys, so their order in the report does not matter.
struct Controller {
  std::string name;
  std::vector<Disk> disks;
  bool operator==(const Controller&) const = default;
};

// GoogleTest prints values through this operator, so a failed comparison shows names and key=value
// pairs instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Controller& c) {
  out << "{" << c.name << ":";
  for (const Disk& d : c.disks) {
    out << " {";
    for (const auto& [k, v] : d) out << k << "=" << v << ";";
    out << "}";
  }
  return out << "}";
}

// A sysfs tree in the kernel's shape: devices under devices/, block/<name> links to them.
class SysfsTree {
 public:
  const fs::path& root() const { return dir_.path(); }
  fs::path devRoot() const { return dir_.path() / "dev"; }

  // The driver link is what ties a device to its adapter's name: the expected reports call the
  // controller "ahci" or "virtio-pci", the last component of the link's target. Making a link that
  // exists throws, so an address can be used once in a tree.
  fs::path PciDevice(const std::string& address, const std::string& driver) {
    const fs::path device = root() / "devices" / "pci0000:00" / address;
    fs::create_directories(device);
    const fs::path drivers = root() / "bus" / "pci" / "drivers" / driver;
    fs::create_directories(drivers);
    fs::create_directory_symlink(drivers, device / "driver");
    return device;
  }

  // A block device `name` behind `device` (none: a virtual one) with `sectors` of 512 bytes
  // and the given files, relative to its block folder.
  void BlockDevice(const std::string& name, const std::optional<fs::path>& device,
                   uint64_t sectors, const std::map<std::string, std::string>& files = {}) {
    // Without a device the folder lies under devices/virtual and gets no "device" link, as for
    // loop0 and zram0 below.
    const fs::path block = device ? *device / "block" / name
                                  : root() / "devices" / "virtual" / "block" / name;
    fs::create_directories(block);
    if (device) {
      fs::create_directories(*device);
      // The link has to stand before the files are written: a path such as "device/model" passes
      // through it and lands in the hardware's folder, not in the block folder.
      fs::create_directory_symlink(*device, block / "device");
    }
    // The size is in 512-byte units: 976773168 sectors are 500107862016 bytes, the size_in_bytes
    // the tests expect. Zero stands for a drive without media.
    WriteFile(block / "size", std::to_string(sectors) + "\n");
    for (const auto& [path, content] : files) WriteFile(block / path, content);
    fs::create_directories(root() / "block");
    // The entry under block/ is a link, so the path it resolves to shows the buses and bridges the
    // disk hangs from.
    fs::create_directory_symlink(block, root() / "block" / name);
  }

  // A device at `path` below devices/ (a chain of folders, as behind PCI bridges), bound to
  // `driver`.
  fs::path DeviceAt(const fs::path& path, const std::string& driver) {
    // Missing parents are created too, and the returned path can be extended for a device further
    // down. The driver folder lies in bus/drivers here, not in bus/pci/drivers; the link's last
    // component is still the driver's name.
    const fs::path device = root() / "devices" / path;
    fs::create_directories(device);
    const fs::path drivers = root() / "bus" / "drivers" / driver;
    fs::create_directories(drivers);
    fs::create_directory_symlink(drivers, device / "driver");
    return device;
  }

  // Stands in for the start of a disk's device node. Machines that skip this step have no content
  // to examine, and their disks with media are expected to have an unknown partition map type.
  void DevFile(const std::string& name, const std::string& content) {
    WriteFile(devRoot() / name, content);
  }

 private:
  TempDir dir_;
};

using Outcome = testsupport::CommandRun;

// The arguments go into the shell line as they stand, so callers quote paths themselves, as
// Arguments() does. Standard error is dropped to keep messages out of the output that is parsed.
Outcome Profiler(const std::string& arguments) {
  return testsupport::RunCommand(platform::ShellQuote(SYSTEM_PROFILER) + " " + arguments +
                                 " 2>/dev/null");
}

std::string Arguments(const SysfsTree& tree) {
  return "--sysfs-root " + platform::ShellQuote(tree.root().string()) + " --dev-root " +
         platform::ShellQuote(tree.devRoot().string());
}

// plist_t is a plain void pointer, so the owner is a unique_ptr<void> with this deleter. Freeing
// the root frees the nodes below it, and unique_ptr does not call the deleter for null.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The root stays null when the text does not parse, which callers check. Nodes fetched from the
// tree are borrowed, so the returned pointer must outlive them.
PlistPtr Parse(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  return PlistPtr(root);
}

// Integers become decimal text, so that a whole disk fits in one map of strings: 500107862016 is
// compared as "500107862016". A node that yields no string gives a marker text, which shows up in
// the failed comparison.
std::string Text(plist_t node) {
  if (plist_get_node_type(node) == PLIST_UINT) {
    uint64_t v = 0;
    plist_get_uint_val(node, &v);
    return std::to_string(v);
  }
  // libplist hands out its own allocated copy of the string, which is freed here once it has been
  // copied.
  char* s = nullptr;
  plist_get_string_val(node, &s);
  std::string text = s ? s : "<not a string>";
  free(s);
  return text;
}

// Flattens one dictionary. The iterator and the keys are allocated by libplist and freed here,
// while the values still belong to the tree.
Disk Dictionary(plist_t dict) {
  Disk out;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  char* key = nullptr;
  plist_t value = nullptr;
  // A null value marks the end, so value must start as null: an empty dictionary then ends the
  // loop at its first step.
  for (plist_dict_next_item(dict, it, &key, &value); value != nullptr;
       plist_dict_next_item(dict, it, &key, &value)) {
    // "_items" holds an array of children, which has no text form.
    if (std::string(key) != "_items") out[key] = Text(value);
    free(key);
    key = nullptr;
  }
  free(key);
  free(it);
  return out;
}

// The controllers of the report's one data-type dictionary.
std::vector<Controller> Controllers(const std::string& xml) {
  PlistPtr root = Parse(xml);
  EXPECT_NE(root, nullptr) << xml;
  // The function returns a value, so ASSERT cannot be used in it; the check above records the
  // failure and this line stops before the null root is used.
  if (!root) return {};
  EXPECT_EQ(plist_array_get_size(root.get()), 1u);
  plist_t type = plist_array_get_item(root.get(), 0);
  EXPECT_EQ(Text(plist_dict_get_item(type, "_dataType")), "SPSerialATADataType");
  plist_t items = plist_dict_get_item(type, "_items");
  std::vector<Controller> out;
  for (uint32_t i = 0; i < plist_array_get_size(items); ++i) {
    plist_t c = plist_array_get_item(items, i);
    // The name is kept apart from the disks, which come from the nested "_items" array. A
    // controller without disks would still appear, with an empty list.
    Controller controller{Text(plist_dict_get_item(c, "_name")), {}};
    plist_t disks = plist_dict_get_item(c, "_items");
    for (uint32_t j = 0; j < plist_array_get_size(disks); ++j)
      controller.disks.push_back(Dictionary(plist_array_get_item(disks, j)));
    out.push_back(controller);
  }
  return out;
}

// This machine's shape: one virtio disk with a serial and no model.
void VirtioMachine(SysfsTree& tree) {
  // The serial lies in the block folder itself, not under device/ as on the SATA and NVMe
  // machines. The two virtual devices have a nonzero size, so size alone does not keep them out of
  // the report.
  const fs::path pci = tree.PciDevice("0000:00:02.0", "virtio-pci");
  tree.BlockDevice("vda", pci / "virtio1", 536870912, {{"serial", "156665268922837"}});
  tree.BlockDevice("loop0", std::nullopt, 2048);
  tree.BlockDevice("zram0", std::nullopt, 8388608);
}

// Two host adapters: an AHCI controller with two SATA ports and a CD drive, an NVMe drive;
// and the block devices that are not disks.
void WorkstationMachine(SysfsTree& tree) {
  const fs::path ahci = tree.PciDevice("0000:00:1f.2", "ahci");
  const fs::path nvme = tree.PciDevice("0000:01:00.0", "nvme");
  // The blanks around the serial test the trimming: 18 characters go in, and the 15 of
  // S3Z9NB0K123456X are expected back.
  const std::string serial = "  S3Z9NB0K123456X ";
  // A SCSI unit serial number page: the page code 0x80 is the second byte and the length, 18, the
  // fourth. The explicit length 3 is needed because the literal starts with a zero byte and would
  // otherwise give an empty string.
  const std::string vpd = std::string("\x00\x80\x00", 3) + static_cast<char>(serial.size()) + serial;
  tree.BlockDevice("sda", ahci / "ata1/host0/target0:0:0/0:0:0:0", 976773168,
                   {{"device/model", "Samsung SSD 860 EVO 500GB               \n"},
                    {"device/vpd_pg80", vpd}});
  // Zero sectors mean an empty reader. It is still reported, but without size and partition map
  // type.
  tree.BlockDevice("sdb", ahci / "ata2/host1/target1:0:0/1:0:0:0", 0,
                   {{"device/model", "Card Reader\n"}, {"device/serial", "CR0001\n"}});
  // The CD drive shares the controller and the zero size of the reader, yet it is missing from the
  // expected report.
  tree.BlockDevice("sr0", ahci / "ata3/host2/target2:0:0/2:0:0:0", 0,
                   {{"device/model", "DVD-RW\n"}});
  tree.BlockDevice("nvme0n1", nvme / "nvme/nvme0", 1000215216,
                   {{"device/model", "INTEL SSDPEKNW512G8 \n"},
                    {"device/serial", "BTNH12345678512A    \n"}});
  // Not disks, even one with hardware behind its name.
  tree.BlockDevice("dm-0", std::nullopt, 1000);
  tree.BlockDevice("md127", std::nullopt, 1000);
  // Here the hardware link exists, so leaving this device out cannot rest on a missing link.
  tree.BlockDevice("loop3", nvme / "fake-loop", 1000);

  // Two sectors of 512 bytes. The boot signature 55 AA ends the first one at offsets 510 and 511,
  // and "EFI PART" opens the second at 512. A GPT disk carries both marks, so the GPT header has
  // to win over the signature.
  std::string gpt(1024, '\0');
  gpt[510] = '\x55';
  gpt[511] = '\xaa';
  gpt.replace(512, 8, "EFI PART");
  tree.DevFile("sda", gpt);
  // The same signature with an empty second sector, which makes it an MBR disk.
  std::string mbr(1024, '\0');
  mbr[510] = '\x55';
  mbr[511] = '\xaa';
  tree.DevFile("nvme0n1", mbr);
}

// A desktop's internal SATA disk; with `plugged`, also a USB stick and a FireWire disk, both
// with media and names that sort before the internal disk's.
void DesktopMachine(SysfsTree& tree, bool plugged) {
  // The internal disk is the same with and without the plugged ones, so two trees differ just in
  // what was added.
  const fs::path ahci = tree.PciDevice("0000:00:17.0", "ahci");
  tree.BlockDevice("sda", ahci / "ata1/host0/target0:0:0/0:0:0:0", 976773168,
                   {{"device/model", "Samsung SSD 870 EVO 500GB\n"},
                    {"device/serial", "S6PXNM0T123456A\n"},
                    {"removable", "0\n"}});
  if (!plugged) return;
  const fs::path xhci = tree.PciDevice("0000:00:14.0", "xhci_hcd");
  // A USB disk that calls its media fixed: the bus alone leaves it out.
  tree.BlockDevice("sdb", xhci / "usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", 60437492,
                   {{"device/model", "DataTraveler 3.0\n"},
                    {"device/serial", "E0D55EA573DCF450\n"},
                    {"removable", "0\n"}});
  // Like the USB disk it says "removable" is 0, so the FireWire part of its path has to exclude
  // it.
  const fs::path ohci = tree.PciDevice("0000:05:00.0", "firewire_ohci");
  tree.BlockDevice("sdc", ohci / "fw1/fw1.0/host7/target7:0:0/7:0:0:0", 976773168,
                   {{"device/model", "Apricorn FW800\n"},
                    {"device/serial", "FW0001\n"},
                    {"removable", "0\n"}});
}

// A SATA disk and, on the same AHCI controller, a card reader with a card in it.
void CardReaderMachine(SysfsTree& tree) {
  // Both devices are on one SATA controller and both have media. The reader's "removable" flag of
  // 1 is what sets it apart, since the bus is the same.
  const fs::path ahci = tree.PciDevice("0000:00:1f.2", "ahci");
  tree.BlockDevice("sda", ahci / "ata1/host0/target0:0:0/0:0:0:0", 976773168,
                   {{"device/model", "WDC WD5000AAKX\n"}, {"device/serial", "WCAYUH123456\n"}});
  tree.BlockDevice("sdb", ahci / "ata2/host1/target1:0:0/1:0:0:0", 62521344,
                   {{"device/model", "Card Reader\n"}, {"device/serial", "CR0001\n"},
                    {"removable", "1\n"}});
}

// A laptop with one NVMe drive and, behind a Thunderbolt port (sysfs marks the port's
// downstream PCI devices removable), an NVMe enclosure.
void LaptopMachine(SysfsTree& tree) {
  const fs::path nvme = tree.PciDevice("0000:02:00.0", "nvme");
  tree.BlockDevice("nvme0n1", nvme / "nvme/nvme0", 1000215216,
                   {{"device/model", "WDC PC SN730 SDBQNTY-512G\n"},
                    {"device/serial", "20235A801234\n"}, {"removable", "0\n"}});
  // The port itself is marked fixed and the devices below it removable. The enclosure's disk says
  // 0 for itself, so the mark has to be found on a PCI device above the disk.
  const fs::path bridge = tree.DeviceAt("pci0000:00/0000:00:07.0", "pcieport");
  WriteFile(bridge / "removable", "fixed\n");
  const fs::path external = tree.DeviceAt("pci0000:00/0000:00:07.0/0000:2c:00.0", "pcieport");
  WriteFile(external / "removable", "removable\n");
  // The path runs through both bridges, so the disk's resolved location contains the whole chain.
  const fs::path enclosure =
      tree.DeviceAt("pci0000:00/0000:00:07.0/0000:2c:00.0/0000:2d:00.0", "nvme");
  WriteFile(enclosure / "removable", "removable\n");
  tree.BlockDevice("nvme1n1", enclosure / "nvme/nvme1", 1000215216,
                   {{"device/model", "Acasis TBU405\n"}, {"device/serial", "TB0001\n"},
                    {"removable", "0\n"}});
}

TEST(SystemProfiler, OnlyFixedInternalDisksAreReported) {
  // The builder is a plain function pointer, which a lambda without captures converts to. The
  // desktop needs such a lambda to pass its second argument.
  struct Case {
    const char* machine;
    void (*make)(SysfsTree&);
    std::vector<Controller> expected;
  };
  // In these cases the expected list holds the internal disk alone. None of the trees has a dev
  // file, hence the unknown partition maps.
  const Case cases[] = {
      {"desktop with a USB stick and a FireWire disk",
       [](SysfsTree& t) { DesktopMachine(t, true); },
       {{"ahci",
         {{{"_name", "Samsung SSD 870 EVO 500GB"},
           {"bsd_name", "sda"},
           {"device_serial", "S6PXNM0T123456A"},
           {"size", "500.11 GB"},
           {"size_in_bytes", "500107862016"},
           {"partition_map_type", "unknown_partition_map_type"}}}}}},
      {"card reader with a card in it", CardReaderMachine,
       {{"ahci",
         {{{"_name", "WDC WD5000AAKX"},
           {"bsd_name", "sda"},
           {"device_serial", "WCAYUH123456"},
           {"size", "500.11 GB"},
           {"size_in_bytes", "500107862016"},
           {"partition_map_type", "unknown_partition_map_type"}}}}}},
      {"NVMe laptop with a Thunderbolt enclosure", LaptopMachine,
       {{"nvme",
         {{{"_name", "WDC PC SN730 SDBQNTY-512G"},
           {"bsd_name", "nvme0n1"},
           {"device_serial", "20235A801234"},
           {"size", "512.11 GB"},
           {"size_in_bytes", "512110190592"},
           {"partition_map_type", "unknown_partition_map_type"}}}}}},
  };
  // A new tree for each case keeps one machine's disks out of the next report, and the trace names
  // the machine in a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    SysfsTree tree;
    c.make(tree);
    const Outcome run = Profiler("SPSerialATADataType -xml " + Arguments(tree));
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(Controllers(run.output), c.expected) << run.output;
  }
}

// With no model to show, the disk's name falls back to its device name, so "_name" and "bsd_name"
// are both vda. Sizes are decimal: 536870912 sectors are 274877906944 bytes, shown as 274.88 GB.
TEST(SystemProfiler, VirtioDiskWithSerialAndNoModel) {
  SysfsTree tree;
  VirtioMachine(tree);
  const Outcome run = Profiler("SPSerialATADataType -xml " + Arguments(tree));
  ASSERT_EQ(run.status, 0);
  const std::vector<Controller> expected = {
      {"virtio-pci",
       {{{"_name", "vda"},
         {"bsd_name", "vda"},
         {"device_serial", "156665268922837"},
         {"size", "274.88 GB"},
         {"size_in_bytes", "274877906944"},
         {"partition_map_type", "unknown_partition_map_type"}}}}};
  EXPECT_EQ(Controllers(run.output), expected) << run.output;
}

// Checks the grouping by adapter, the trimmed serials, both partition map kinds and the devices
// left out. One exact comparison covers these, so an extra disk fails it as surely as a missing
// one.
TEST(SystemProfiler, HostAdaptersDisksAndPartitionMaps) {
  SysfsTree tree;
  WorkstationMachine(tree);
  const Outcome run = Profiler("SPSerialATADataType -xml " + Arguments(tree));
  ASSERT_EQ(run.status, 0);
  const std::vector<Controller> expected = {
      {"ahci",
       {{{"_name", "Samsung SSD 860 EVO 500GB"},
         {"bsd_name", "sda"},
         {"device_serial", "S3Z9NB0K123456X"},
         {"size", "500.11 GB"},
         {"size_in_bytes", "500107862016"},
         {"partition_map_type", "GPT_partition_map_type"}},
        // no media: no size, no partition map type
        {{"_name", "Card Reader"}, {"bsd_name", "sdb"}, {"device_serial", "CR0001"}}}},
      {"nvme",
       {{{"_name", "INTEL SSDPEKNW512G8"},
         {"bsd_name", "nvme0n1"},
         {"device_serial", "BTNH12345678512A"},
         {"size", "512.11 GB"},
         {"size_in_bytes", "512110190592"},
         {"partition_map_type", "MBR_partition_map_type"}}}}};
  EXPECT_EQ(Controllers(run.output), expected) << run.output;
}

// An unknown data type is no error: the exit status is 0 and the report is an empty array.
TEST(SystemProfiler, UnknownDataTypeAndBadOptions) {
  SysfsTree tree;
  VirtioMachine(tree);
  const Outcome unknown = Profiler("SPUSBDataType -xml " + Arguments(tree));
  EXPECT_EQ(unknown.status, 0);
  PlistPtr root = Parse(unknown.output);
  ASSERT_NE(root, nullptr) << unknown.output;
  EXPECT_EQ(plist_get_node_type(root.get()), PLIST_ARRAY);
  EXPECT_EQ(plist_array_get_size(root.get()), 0u);

  // Unlike an unknown data type, an unknown option has to fail, and so does an option whose value
  // is missing at the end of the line.
  EXPECT_NE(Profiler("SPSerialATADataType -xml --bogus").status, 0);
  EXPECT_NE(Profiler("SPSerialATADataType -xml --sysfs-root").status, 0);
}

// The text form is searched for two lines, not compared whole, so its layout may change around
// them.
TEST(SystemProfiler, TextFormWithoutXml) {
  SysfsTree tree;
  VirtioMachine(tree);
  const Outcome run = Profiler("SPSerialATADataType " + Arguments(tree));
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("Serial Number: 156665268922837"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("BSD Name: vda"), std::string::npos) << run.output;
}

// The tree is an empty folder without even block/. Controllers() still checks that the data-type
// dictionary is there, so an empty result means a well-formed report without adapters.
TEST(SystemProfiler, EmptySysfsGivesNoControllers) {
  SysfsTree tree;
  const Outcome run = Profiler("SPSerialATADataType -xml " + Arguments(tree));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(Controllers(run.output).empty()) << run.output;
}

// The library reads the stand-in's report: a wrapper on PATH points it at the test's tree.
class LibraryOnTree {
 public:
  explicit LibraryOnTree(const SysfsTree& tree)
      : path_("PATH", bin_.path().string()) {
    WriteFile(bin_.path() / "system_profiler",
              "#!/bin/sh\nexec " + platform::ShellQuote(SYSTEM_PROFILER) + " \"$@\" " + Arguments(tree) +
                  "\n");
    fs::permissions(bin_.path() / "system_profiler", fs::perms::owner_all);
  }

 private:
  // Members are built in the order they are declared, and path_ takes its value from bin_, so bin_
  // has to come first.
  TempDir bin_;
  ScopedEnv path_;
};

// The identifier the library makes from the stand-in's report of `tree`.
std::string IdentifierOn(const SysfsTree& tree) {
  // The wrapper is on PATH for this one call, so two trees can be measured one after the other.
  LibraryOnTree on(tree);
  // Twelve characters and the closing zero.
  char id[13] = {};
  PASSGetID(id, sizeof id);
  return id;
}

// Plugging in a USB stick (or a FireWire disk) leaves the machine identifier as it was.
TEST(SystemProfiler, IdentifierStaysWhenADiskIsPluggedIn) {
  SysfsTree alone, plugged;
  DesktopMachine(alone, false);
  DesktopMachine(plugged, true);
  const std::string id = IdentifierOn(alone);
  EXPECT_EQ(id.size(), 12u);
  // This is the identifier of a machine without a disk. Without the check, two runs that both
  // found nothing would be equal and pass.
  EXPECT_NE(id, "RFFFFFFFFFFF");
  EXPECT_EQ(IdentifierOn(plugged), id);

  // The identifier alone does not show which disk was used, so the table is read as well. It maps
  // the first word of the model, "Samsung", to the serial, and has no entry for the plugged disks.
  LibraryOnTree on(plugged);
  std::map<std::wstring, std::wstring> table;
  GetHDSN(table);
  EXPECT_EQ(table, (std::map<std::wstring, std::wstring>{{L"Samsung", L"S6PXNM0T123456A"}}));
}

TEST(SystemProfiler, LibraryTakesTheStandInsReport) {
  SysfsTree virtio;
  VirtioMachine(virtio);
  {
    // The block ends this wrapper before the next one is set up, so the two changes to PATH do not
    // overlap.
    LibraryOnTree on(virtio);
    char id[13] = {};
    PASSGetID(id, sizeof id);
    EXPECT_STREQ(id, "R3008V963Q8Q");  // md5("vda156665268922837") through the coding table
  }

  // The AHCI controller's last device has no media, so only the NVMe drive counts.
  SysfsTree workstation;
  WorkstationMachine(workstation);
  LibraryOnTree on(workstation);
  std::map<std::wstring, std::wstring> table;
  GetHDSN(table);
  EXPECT_EQ(table, (std::map<std::wstring, std::wstring>{{L"INTEL", L"BTNH12345678512A"}}));
}

}  // namespace
