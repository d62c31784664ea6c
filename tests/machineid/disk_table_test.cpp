// The disk table as GetHDSN builds it from the profiler's report, with a fake profiler first
// on PATH.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "machineid.h"
#include "support/Profiler.h"

namespace {

using namespace testsupport;
using Table = std::map<std::wstring, std::wstring>;

// The fake profiler has to outlive the GetHDSN call, so it is a local held until the return. The
// table starts empty, so what comes back stems from this report alone.
Table TableFor(const std::string& report) {
  FakeProfiler profiler(report);
  Table table;
  GetHDSN(table);
  return table;
}

// One report and the whole table it must give. Tables are compared for equality, so an unexpected
// extra disk fails as surely as a missing one.
struct Case {
  const char* what;
  std::string report;
  Table expected;
};

// Each case feeds one report through the full path: find the data type's dictionary, walk its
// controllers, clean the texts, fill the table. In a Device the third and fourth values say
// whether size and partition_map_type are present, and the fifth is raw XML for keys the other
// values cannot express.
TEST(DiskTable, WalkAndCleaning) {
  // The complete device reused below. Its name is cut at the first space, so it appears in the
  // table as Vendor with X1234567.
  const Device ok{"Vendor SSD 850", "X1234567"};
  // The last device of a controller decides for all of its devices: without size or map type
  // there, even a complete first device is dropped. That last device need not yield an entry
  // itself: in the other-types case, one with empty texts still lets Last through. Names collide
  // after cleaning, not before, so "Vendor SSD 850" and "Vendor SSD 860" both become Vendor and
  // FIRST stays. Ü is two UTF-8 bytes, c3 9c, and so two wide characters. The bytes c0 a0 are an
  // overlong form of a space, which strict UTF-8 rejects, so they are kept.
  const Case cases[] = {
      {"several controllers, keys in ascending order whatever the controller order",
       ReportXml({ControllerXml({{"Zeta HDD", "Z9"}, {"Mid Disk", "M5"}}),
                  ControllerXml({{"Alpha", "A1"}})}),
       {{L"Alpha", L"A1"}, {L"Mid", L"M5"}, {L"Zeta", L"Z9"}}},
      {"the last device lacks size: the controller gives nothing, even its full first device",
       ReportXml({ControllerXml({ok, {"Other", "O1", false, true}}),
                  ControllerXml({{"Kept", "K1"}})}),
       {{L"Kept", L"K1"}}},
      {"the last device lacks partition_map_type",
       ReportXml({ControllerXml({ok, {"Other", "O1", true, false}})}), {}},
      {"the last device passes: earlier devices count without size or map type",
       ReportXml({ControllerXml({{"Optical", "OP1", false, false}, ok})}),
       {{L"Optical", L"OP1"}, {L"Vendor", L"X1234567"}}},
      {"a device without name or without serial is skipped",
       ReportXml({ControllerXml({{std::nullopt, "S1"}, {"NoSerial", std::nullopt}, ok})}),
       {{L"Vendor", L"X1234567"}}},
      {"the same name word twice: the first met wins, across controllers",
       ReportXml({ControllerXml({{"Vendor SSD 850", "FIRST"}}),
                  ControllerXml({{"Vendor SSD 860", "SECOND"}, {"Vendor", "THIRD"}})}),
       {{L"Vendor", L"FIRST"}}},
      {"trimmed at both ends (blanks, tabs, line breaks), cut at the first inner space",
       ReportXml({ControllerXml({{"  Vendor SSD 850  ", " X1234567 "},
                                 {"\n\tDisk2\r\n", "\tAB CD\n"},
                                 {"Tab\tName", "S3"}})}),
       {{L"Disk2", L"AB"}, {L"Tab\tName", L"S3"}, {L"Vendor", L"X1234567"}}},
      {"Unicode blanks are trimmed too",
       ReportXml({ControllerXml({{"\u00a0\u3000Wide\u2028", "\u2003W1"}})}),
       {{L"Wide", L"W1"}}},
      {"empty after cleaning: skipped, and the next device keeps its own texts",
       ReportXml({ControllerXml({{"Blank", "   "}, {"   ", "NONAME"}, {"Next", "N1"}})}),
       {{L"Next", L"N1"}}},
      {"a text whose UTF-8 form exceeds 1,023 bytes gives no word",
       ReportXml({ControllerXml({{"Long", std::string(1024, 'L')},
                                 {"Fits", std::string(1023, 'F')}})}),
       {{L"Fits", std::wstring(1023, L'F')}}},
      {"UTF-8 bytes are kept one wide character per byte",
       ReportXml({ControllerXml({{"\u00dcn\u00ef SSD", "S\u00e9r"}})}),
       {{L"\xc3\x9cn\xc3\xaf", L"S\xc3\xa9r"}}},
      {"bytes that are not UTF-8 are not white space, even where they would decode to a blank",
       ReportXml({ControllerXml({{"Cut", "C1\xe0\xa0"}, {"\xc0\xa0Over", "O1"}})}),
       {{L"Cut", L"C1\xe0\xa0"}, {L"\xc0\xa0Over", L"O1"}}},
      {"values of other types are skipped like absent ones",
       ReportXml({ControllerXml({{std::nullopt, std::nullopt, true, true,
                                  "<key>_name</key><integer>5</integer>"
                                  "<key>device_serial</key><string>S</string>"},
                                 {"Num", std::nullopt, true, true,
                                  "<key>device_serial</key><integer>7</integer>"},
                                 ok}),
                  "<string>not a controller</string>",
                  "<dict><key>_items</key><string>x</string></dict>",
                  "<dict><key>_items</key><array/></dict>",
                  ControllerXml({{"Last", "L1"}, {"", "", true, true}}),
                  ControllerXml({{"Final", "F1"}, {std::nullopt, std::nullopt, true, true}})}),
       {{L"Final", L"F1"}, {L"Last", L"L1"}, {L"Vendor", L"X1234567"}}},
      {"the data type may sit under any key; the first matching element is used",
       PlistXml("<array><dict><key>_dataType</key><string>SPUSBDataType</string>"
                "<key>_items</key><array>" + ControllerXml({{"Usb", "U1"}}) + "</array></dict>"
                "<dict><key>kind</key><string>SPSerialATADataType</string>"
                "<key>_items</key><array>" + ControllerXml({{"Sata", "S1"}}) + "</array></dict>"
                "<dict><key>_dataType</key><string>SPSerialATADataType</string>"
                "<key>_items</key><array>" + ControllerXml({{"Later", "L1"}}) + "</array></dict>"
                "</array>"),
       {{L"Sata", L"S1"}}},
      {"no controllers", ReportXml({}), {}},
      {"malformed XML", ReportXml({ControllerXml({ok})}).substr(0, 200), {}},
      {"not a property list at all", "hello\n", {}},
      {"empty output", "", {}},
      {"the root is not an array",
       PlistXml("<dict><key>_dataType</key><string>SPSerialATADataType</string>"
                "<key>_items</key><array>" + ControllerXml({ok}) + "</array></dict>"),
       {}},
      {"no element holds the data type",
       PlistXml("<array><dict><key>_dataType</key><string>SPUSBDataType</string>"
                "<key>_items</key><array>" + ControllerXml({ok}) + "</array></dict></array>"),
       {}},
      {"the data-type dictionary has no _items",
       PlistXml("<array><dict><key>_dataType</key><string>SPSerialATADataType</string>"
                "</dict></array>"),
       {}},
  };
  // Non-fatal, so one failing case does not hide the rest; its description names it.
  for (const Case& c : cases) EXPECT_EQ(TableFor(c.report), c.expected) << c.what;
}

// The whole argument line is compared, so an option added, dropped or moved fails here. The table
// size shows that the same run also delivered the disk.
TEST(DiskTable, RunsTheProfilerForTheSerialAtaReport) {
  FakeProfiler profiler(ReportXml({ControllerXml({{"Alpha", "A1"}})}));
  Table table;
  GetHDSN(table);
  EXPECT_EQ(profiler.Arguments(), "SPSerialATADataType -xml\n");
  EXPECT_EQ(table.size(), 1u);
}

// GetHDSN adds to the caller's table without clearing it. Alpha is already there, so OLD beats
// NEW, while Beta is new and goes in: the same first-wins rule as between two devices of one
// report.
TEST(DiskTable, AnExistingKeyKeepsItsValue) {
  FakeProfiler profiler(ReportXml({ControllerXml({{"Alpha", "NEW"}, {"Beta", "B1"}})}));
  Table table{{L"Alpha", L"OLD"}};
  GetHDSN(table);
  EXPECT_EQ(table, (Table{{L"Alpha", L"OLD"}, {L"Beta", L"B1"}}));
}

TEST(DiskTable, NoProfilerAnywhereLeavesTheTableUnchanged) {
  // PATH holds no profiler, and the library's folder holds no stand-in.
  TempDir empty;
  // Replaces PATH entirely with one empty folder, so a profiler installed on the machine cannot be
  // found through it.
  ScopedEnv path("PATH", empty.path().string());
  Table table{{L"Keep", L"K"}};
  GetHDSN(table);
  EXPECT_EQ(table, (Table{{L"Keep", L"K"}}));
  char id[13];
  PASSGetID(id, sizeof id);
  // A profiler that cannot be found reads as no disk: R, eleven times F and the terminating NUL
  // fill the 13 bytes.
  EXPECT_STREQ(id, "RFFFFFFFFFFF");
}

// The lookup is the one every command lookup uses: an empty PATH entry does not stand for the
// current folder, so a profiler lying there is never run.
TEST(DiskTable, EmptyPathEntryIsNotTheCurrentFolder) {
  // One folder holds the profiler and becomes the current one; the other is the only folder PATH
  // really names.
  TempDir here, empty;
  WriteFakeProfiler(here.path(), ReportXml({ControllerXml({{"Alpha", "A1"}})}));
  // The current folder belongs to the whole process, so it is saved here and put back before the
  // checks, ahead of the removal of the temporary folder.
  const fs::path old = fs::current_path();
  fs::current_path(here.path());
  Table table;
  {
    // The leading and the trailing colon each make an empty entry, which a POSIX shell would take
    // as the current folder. The inner scope restores PATH as soon as the call is done.
    ScopedEnv path("PATH", ":" + empty.path().string() + ":");
    GetHDSN(table);
  }
  fs::current_path(old);
  EXPECT_TRUE(table.empty());
  // The args file is the trace of a run. Its absence shows the profiler was not started, which an
  // empty table alone would not prove.
  EXPECT_FALSE(fs::exists(here.path() / "args"));
}

TEST(DiskTable, LargeReportIsReadWhole) {
  // Many controllers push the report past any single read: the last one must still count.
  std::vector<std::string> controllers;
  // Each controller has a single device with a name of its own, so no two keys merge and the
  // expected size is exactly the number of controllers.
  for (int i = 0; i < 2000; ++i)
    controllers.push_back(ControllerXml({{"Disk" + std::to_string(i), "S" + std::to_string(i)}}));
  const Table table = TableFor(ReportXml(controllers));
  EXPECT_EQ(table.size(), 2000u);
  // Disk1999 comes from the last controller written, so a report cut short would lose it first. It
  // is not the last key: Disk999 sorts after it. A missing key makes at() throw, which fails the
  // test.
  EXPECT_EQ(table.at(L"Disk1999"), L"S1999");
}

// Builds a small property list by hand to call the two lookups directly, without a profiler.
// Appending a node or setting it as an item hands it to its parent, so root comes to own the whole
// tree.
TEST(DiskTable, LookupsAnswerBorrowedNodesOrNull) {
  plist_t root = plist_new_array();
  plist_t other = plist_new_dict();
  plist_dict_set_item(other, "_dataType", plist_new_string("SPUSBDataType"));
  plist_array_append_item(root, other);
  plist_t sata = plist_new_dict();
  plist_dict_set_item(sata, "_dataType", plist_new_string("SPSerialATADataType"));
  plist_array_append_item(root, sata);

  // Compares pointers: the answer must be the node in the tree, not a copy. The search also has to
  // pass over the first element, whose type is another one.
  EXPECT_EQ(FindDictionaryForDataType(root, "SPSerialATADataType"), sata);
  // The type must match as a whole string; a prefix of it is not enough.
  EXPECT_EQ(FindDictionaryForDataType(root, "SPSerialATA"), nullptr);
  EXPECT_EQ(FindDictionaryForDataType(nullptr, "SPSerialATADataType"), nullptr);
  EXPECT_EQ(FindDictionaryForDataType(sata, "SPSerialATADataType"), nullptr);  // not an array
  // Asked before _items is set, to see the null answer for a dictionary without the key.
  EXPECT_EQ(GetItemsArrayFromDictionary(sata), nullptr);
  plist_t items = plist_new_array();
  // The dictionary owns the array from here on, so it must not be freed separately.
  plist_dict_set_item(sata, "_items", items);
  EXPECT_EQ(GetItemsArrayFromDictionary(sata), items);
  EXPECT_EQ(GetItemsArrayFromDictionary(nullptr), nullptr);
  plist_free(root);  // the answers were borrowed: freeing the tree frees everything
}

}  // namespace
