/*
 * Checks property list handling from both ends: parsing XML and binary input into PlistValue
 * trees, editing and comparing those trees, and writing them out as XML. The parsing tests go from
 * fixed input to expected values, while the writing tests send a built tree through the
 * serialiser, in memory or by way of a file, and read it back. The file tests share a fixture with
 * a temporary folder, whose listing shows whether stray files stay behind. One of them runs
 * python3, which must be on PATH, so a mistake that writer and parser here have in common would
 * still show.
 */
#include "platform/PropertyList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "TestSupport.h"
#include "platform/Process.h"
#include "platform/Tools.h"

using platform::PlistValue;
using testsupport::ReadFileIfAny;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The keys are not in alphabetical order, so a parser that sorted them would fail the order check.
// Big is 2^53 + 1, which a double cannot hold: a detour through floating point would turn it into
// 9007199254740992.
const char kXml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Zeta</key>
	<string>Quorvane &amp; Co &lt;Hub&gt;</string>
	<key>Alpha</key>
	<integer>-5</integer>
	<key>Big</key>
	<integer>9007199254740993</integer>
	<key>Ratio</key>
	<real>2.5</real>
	<key>Yes</key>
	<true/>
	<key>No</key>
	<false/>
	<key>When</key>
	<date>2021-03-04T05:06:07Z</date>
	<key>Blob</key>
	<data>AAH/</data>
	<key>Empty</key>
	<string></string>
	<key>List</key>
	<array>
		<string>a</string>
		<integer>1</integer>
		<dict>
			<key>k</key>
			<string>v</string>
		</dict>
	</array>
</dict>
</plist>
)";

// The same kind of content as a binary property list (written by another implementation).
const unsigned char kBinary[] = {
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xda, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
    0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x19, 0x54,
    0x4e, 0x61, 0x6d, 0x65, 0x55, 0x43, 0x6f, 0x75, 0x6e, 0x74, 0x53, 0x42, 0x69, 0x67, 0x55,
    0x52, 0x61, 0x74, 0x69, 0x6f, 0x52, 0x4f, 0x6e, 0x53, 0x4f, 0x66, 0x66, 0x54, 0x57, 0x68,
    0x65, 0x6e, 0x54, 0x42, 0x6c, 0x6f, 0x62, 0x54, 0x4c, 0x69, 0x73, 0x74, 0x55, 0x45, 0x6d,
    0x70, 0x74, 0x79, 0x53, 0x48, 0x75, 0x62, 0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xf9, 0x13, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x23, 0x40, 0x04, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x09, 0x08, 0x33, 0x41, 0xc2, 0xf8, 0x51, 0x1f, 0x80, 0x00, 0x00,
    0x43, 0x00, 0x01, 0xff, 0xa3, 0x14, 0x15, 0x16, 0x51, 0x61, 0x10, 0x01, 0xd1, 0x17, 0x18,
    0x51, 0x6b, 0x51, 0x76, 0x50, 0x08, 0x1d, 0x22, 0x28, 0x2c, 0x32, 0x35, 0x39, 0x3e, 0x43,
    0x48, 0x4e, 0x52, 0x5b, 0x64, 0x6d, 0x6e, 0x6f, 0x78, 0x7c, 0x80, 0x82, 0x84, 0x87, 0x89,
    0x8b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x1a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x8c};

// 2021-03-04T05:06:07Z in seconds since 2001-01-01.
constexpr double kWhen = 636527167.0;

// Keeps the order that entries() gives, so comparing two results checks the order as well as the
// names. PlistValue equality alone would not notice reordered keys.
std::vector<std::string> Keys(const PlistValue& dict) {
  std::vector<std::string> keys;
  for (const auto& e : dict.entries()) keys.push_back(e.first);
  return keys;
}

TEST(PropertyList, ReadsEveryTypeFromXmlInDocumentOrder) {
  auto v = platform::ParsePropertyList(kXml);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->isDictionary());
  EXPECT_EQ(Keys(*v), (std::vector<std::string>{"Zeta", "Alpha", "Big", "Ratio", "Yes", "No",
                                                "When", "Blob", "Empty", "List"}));
  EXPECT_EQ(*v->find("Zeta")->stringValue(), "Quorvane & Co <Hub>");
  EXPECT_EQ(v->find("Alpha")->integerValue(), -5);
  EXPECT_EQ(v->find("Big")->integerValue(), 9007199254740993LL);
  EXPECT_EQ(v->find("Ratio")->realValue(), 2.5);
  EXPECT_TRUE(v->find("Yes")->boolValue());
  // A false answer alone would not prove that the element was read as a Boolean, so the type is
  // checked too.
  EXPECT_EQ(v->find("No")->type(), PlistValue::Type::Boolean);
  EXPECT_FALSE(v->find("No")->boolValue());
  EXPECT_EQ(v->find("When")->type(), PlistValue::Type::Date);
  // A date is held as seconds since the start of 2001 and read with realValue. Here that is 7305
  // days for 2001 to 2020 plus 62 days up to 4 March, so 7367 * 86400 = 636508800, and 05:06:07
  // adds 18367 to give 636527167.
  EXPECT_EQ(v->find("When")->realValue(), kWhen);
  EXPECT_EQ(*v->find("Blob")->dataValue(), (std::vector<uint8_t>{0x00, 0x01, 0xff}));
  EXPECT_EQ(v->find("Empty")->text(), std::optional<std::string>(""));
  const auto& list = v->find("List")->items();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(*list[0].stringValue(), "a");
  EXPECT_EQ(list[1].integerValue(), 1);
  EXPECT_EQ(*list[2].find("k")->stringValue(), "v");
}

TEST(PropertyList, ReadsBinary) {
  // The length is passed explicitly because the data contains zero bytes; a view made from the
  // pointer alone would end at the first of them.
  auto v = platform::ParsePropertyList(
      std::string_view(reinterpret_cast<const char*>(kBinary), sizeof kBinary));
  ASSERT_TRUE(v);
  EXPECT_EQ(Keys(*v), (std::vector<std::string>{"Name", "Count", "Big", "Ratio", "On", "Off",
                                                "When", "Blob", "List", "Empty"}));
  EXPECT_EQ(*v->find("Name")->stringValue(), "Hub");
  EXPECT_EQ(v->find("Count")->integerValue(), -7);
  // The cast comes before the shift because 1 << 40 does not fit a 32-bit int. The value,
  // 1099511627776, also shows that integers wider than 32 bits are read whole.
  EXPECT_EQ(v->find("Big")->integerValue(), int64_t(1) << 40);
  EXPECT_EQ(v->find("Ratio")->realValue(), 2.5);
  EXPECT_TRUE(v->find("On")->boolValue());
  EXPECT_FALSE(v->find("Off")->boolValue());
  EXPECT_EQ(v->find("When")->realValue(), kWhen);
  EXPECT_EQ(*v->find("Blob")->dataValue(), (std::vector<uint8_t>{0x00, 0x01, 0xff}));
  EXPECT_EQ(v->find("List")->items().size(), 3u);
  EXPECT_EQ(*v->find("Empty")->stringValue(), "");
}

TEST(PropertyList, RefusesWhatIsNotAPropertyList) {
  // In turn: no text, text that is no list, a dict left open after a key without a value, a binary
  // header with only two bytes behind it, and a string closed by the wrong tag.
  for (std::string_view bad : {std::string_view(""), std::string_view("hello"),
                               std::string_view("<plist><dict><key>a</key></plist>"),
                               std::string_view("bplist00\xff\xff"),
                               std::string_view("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>x</dict></plist>")}) {
    EXPECT_FALSE(platform::ParsePropertyList(bad)) << bad;
  }
}

TEST(PropertyList, RefusesBinaryTextWithNulCharacters) {
  // Keys and strings with a NUL (ASCII and UTF-16): refused, not read or crashed on.
  const std::string_view lists[] = {
      {"\x62\x70\x6c\x69\x73\x74\x30\x30\xd1\x01\x02\x53\x61\x00\x62\x10\x01\x08\x0b\x0f\x00\x00"
       "\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00"
       "\x00\x00\x00\x00\x00\x00\x00\x11", 52},
      {"\x62\x70\x6c\x69\x73\x74\x30\x30\xd1\x01\x02\x51\x6b\x53\x78\x00\x79\x08\x0b\x0d\x00\x00"
       "\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00"
       "\x00\x00\x00\x00\x00\x00\x00\x11", 52},
      {"\x62\x70\x6c\x69\x73\x74\x30\x30\xd1\x01\x02\x51\x6b\x62\x00\xfc\x00\x00\x08\x0b\x0d\x00"
       "\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00"
       "\x00\x00\x00\x00\x00\x00\x00\x00\x12", 53},
  };
  // Each view was given its length, 52 or 53, since a view built from the literal alone would stop
  // at its first NUL and test only a fragment.
  for (auto bytes : lists) EXPECT_FALSE(platform::ParsePropertyList(bytes));
  // The same layout without the NUL reads normally.
  std::string clean(lists[0]);
  // Index 13 is the NUL inside the key. Overwriting one byte leaves all lengths and offsets as
  // they were, so the key becomes axb, and a successful parse shows that the NUL was the reason
  // for refusing the first list.
  clean[13] = 'x';
  auto v = platform::ParsePropertyList(clean);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("axb")->integerValue(), 1);
}

// Strings, integers and reals have a text; the other types give nullopt, which differs from the
// empty text of an empty string. Reals come out in short form: 3.0 gives 3 without a decimal
// point, and 0.1 gives 0.1 without the digits of its inexact binary value.
TEST(PropertyList, TextOfEachType) {
  struct Case {
    PlistValue value;
    std::optional<std::string> text;
  } cases[] = {
      {PlistValue::String("Quorvane Hub"), "Quorvane Hub"},
      {PlistValue::String(""), ""},
      {PlistValue::Integer(42), "42"},
      {PlistValue::Integer(-5), "-5"},
      {PlistValue::Real(2.5), "2.5"},
      {PlistValue::Real(3.0), "3"},
      {PlistValue::Real(0.1), "0.1"},
      {PlistValue::Real(-1.25), "-1.25"},
      {PlistValue::Boolean(true), std::nullopt},
      {PlistValue::Date(1.0), std::nullopt},
      {PlistValue::Data({1, 2}), std::nullopt},
      {PlistValue::Array(), std::nullopt},
      {PlistValue::Dictionary(), std::nullopt},
  };
  // ToXmlPropertyList needs no namespace here because it is found through its argument's type. Its
  // output tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(c.value.text(), c.text) << ToXmlPropertyList(c.value);
}

TEST(PropertyList, DictionaryEditsKeepOrderAndNonDictionariesIgnoreThem) {
  // A default-constructed value is an empty dictionary, so set works on it at once.
  PlistValue d;
  d.set("b", PlistValue::Integer(1));
  d.set("a", PlistValue::Integer(2));
  d.set("c", PlistValue::Integer(3));
  // Setting an existing key replaces the value in its old place, even with another type: b stays
  // first instead of moving behind c.
  d.set("b", PlistValue::String("replaced"));
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(*d.find("b")->stringValue(), "replaced");
  EXPECT_TRUE(d.erase("a"));
  // The result tells whether the key was there, so erasing it a second time gives false.
  EXPECT_FALSE(d.erase("a"));
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"b", "c"}));

  PlistValue s = PlistValue::String("x");
  // On a string, set and append change nothing and raise no error. A caller who edits a value of
  // the wrong type gets no sign of it other than the missing entry.
  s.set("k", PlistValue::Integer(1));
  s.append(PlistValue::Integer(1));
  EXPECT_EQ(s.find("k"), nullptr);
  EXPECT_TRUE(s.entries().empty());
  EXPECT_TRUE(s.items().empty());
  EXPECT_EQ(s, PlistValue::String("x"));
}

TEST(PropertyList, EqualityComparesTypeAndValueNotKeyOrder) {
  PlistValue a, b;
  a.set("x", PlistValue::Integer(1));
  a.set("y", PlistValue::String("z"));
  b.set("y", PlistValue::String("z"));
  b.set("x", PlistValue::Integer(1));
  EXPECT_EQ(a, b);
  // Same key and same number, but Real instead of Integer, which is enough to make the
  // dictionaries unequal.
  b.set("x", PlistValue::Real(1));
  EXPECT_NE(a, b);
  EXPECT_NE(PlistValue::String(""), PlistValue::Data({}));
  EXPECT_NE(PlistValue::Date(5), PlistValue::Real(5));
}

// Covers characters that XML must escape, text beyond ASCII, both ends of the 64-bit range, a real
// with a whole value and empty containers. The Python test spells out these values and their order
// in its expected output, so a change here must be made there too.
PlistValue Sample() {
  PlistValue root;
  root.set("Name", PlistValue::String("Quorvane \"Hub\" <&> 'ü' ✓"));
  root.set("Negative", PlistValue::Integer(-5));
  root.set("Max", PlistValue::Integer(INT64_MAX));
  root.set("Min", PlistValue::Integer(INT64_MIN));
  root.set("Ratio", PlistValue::Real(0.1));
  root.set("Whole", PlistValue::Real(3));
  root.set("On", PlistValue::Boolean(true));
  root.set("When", PlistValue::Date(kWhen));
  root.set("Blob", PlistValue::Data({0, 1, 2, 250, 255}));
  root.set("Empty", PlistValue::String(""));
  PlistValue list = PlistValue::Array();
  list.append(PlistValue::String("one"));
  list.append(PlistValue::Dictionary());
  list.append(PlistValue::Array());
  root.set("List", list);
  return root;
}

TEST(PropertyList, XmlRoundTripKeepsValuesAndOrder) {
  const PlistValue root = Sample();
  const std::string xml = platform::ToXmlPropertyList(root);
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC", 0), 0u);
  EXPECT_NE(xml.find("<integer>-5</integer>"), std::string::npos);
  auto back = platform::ParsePropertyList(xml);
  ASSERT_TRUE(back);
  // Equality includes the type, so the real 3 must be written in a way that reads back as Real and
  // not as Integer.
  EXPECT_EQ(*back, root);
  // Needed besides the comparison above, which would accept the same keys in another order.
  EXPECT_EQ(Keys(*back), Keys(root));
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder
// and sees no files from the others.
class WriteTest : public ::testing::Test {
 protected:
  // Lists only the direct entries, files and folders alike, without going into subfolders.
  std::vector<std::string> FolderNames() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      names.push_back(e.path().filename().string());
    // The directory iterator promises no order, so the names are sorted to make comparisons
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir;
};

TEST_F(WriteTest, WritesAFileThatAnotherReaderUnderstands) {
  const auto path = dir / "Quorvane Setting.plist";
  ASSERT_TRUE(platform::WritePropertyListAtomically(path, Sample()));
  // A temporary file left beside the target would appear here as a second name.
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"Quorvane Setting.plist"});

  // Python's plistlib reads it and sees the same values.
  const auto python = platform::FindOnPath("python3");
  ASSERT_TRUE(python) << "python3 is not on PATH";
  platform::ProcessRequest run;
  // The path travels as an argument of its own and reaches the script as sys.argv[1], so the space
  // in the file name needs no quoting.
  run.argv = {python->string(), "-c",
              "import plistlib,sys,datetime\n"
              "d=plistlib.load(open(sys.argv[1],\"rb\"))\n"
              "print(list(d.keys()))\n"
              "print(d[\"Name\"], d[\"Negative\"], d[\"Max\"], d[\"Min\"], d[\"Ratio\"], d[\"Whole\"], d[\"On\"])\n"
              "print(d[\"When\"].isoformat(), d[\"Blob\"].hex(), repr(d[\"Empty\"]), d[\"List\"])",
              path.string()};
  run.stdoutTo = platform::ProcessOutput::kCapture;
  // A Python traceback goes to standard error; merged, it lands in read.out and so in the failure
  // message below.
  run.mergeStderrIntoStdout = true;
  const platform::ProcessResult read = platform::RunProcess(run);
  ASSERT_EQ(read.exitCode(), 0) << read.out;
  // Python tells the types apart in print: Whole appears as 3.0 because it was read as a real, and
  // On as True. The bytes 0, 1, 2, 250, 255 appear as 000102faff.
  EXPECT_EQ(read.out,
            "['Name', 'Negative', 'Max', 'Min', 'Ratio', 'Whole', 'On', 'When', 'Blob', 'Empty', "
            "'List']\n"
            "Quorvane \"Hub\" <&> 'ü' ✓ -5 9223372036854775807 -9223372036854775808 0.1 3.0 True\n"
            "2021-03-04T05:06:07 000102faff '' ['one', {}, []]\n");

  auto back = platform::ReadDictionaryFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Sample());
}

TEST_F(WriteTest, ReplacesAnExistingFileWhole) {
  const auto path = dir / "a.plist";
  // The old content is far longer than the new list, so writing over it in place without
  // truncating would leave a tail of x characters.
  WriteFile(path, std::string(10000, 'x'));
  PlistValue v;
  v.set("k", PlistValue::String("v"));
  ASSERT_TRUE(platform::WritePropertyListAtomically(path, v));
  EXPECT_EQ(ReadFileIfAny(path), platform::ToXmlPropertyList(v));
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"a.plist"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 for a moment and put back by the next
  // call.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The file must get the mode of an ordinarily created one, for instance 0644 under a mask of
  // 022, and not the 0600 that mkstemp gives a temporary file.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(WriteTest, FailsWithoutLeavingAnythingBehind) {
  // The parent folder is missing: nothing is created.
  EXPECT_FALSE(platform::WritePropertyListAtomically(dir / "missing" / "a.plist", PlistValue()));
  EXPECT_TRUE(FolderNames().empty());
  // The path is a non-empty folder: the rename fails and the temporary file goes again.
  std::filesystem::create_directories(dir / "taken" / "inside");
  EXPECT_FALSE(platform::WritePropertyListAtomically(dir / "taken", PlistValue()));
  // The folder that stood in the way is still there, and it is the only entry.
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"taken"});
}

TEST_F(WriteTest, ReadingFilesAnswersNoneForMissingOrWrongRoot) {
  EXPECT_FALSE(platform::ReadPropertyListFile(dir / "none.plist"));
  WriteFile(dir / "array.plist", platform::ToXmlPropertyList(PlistValue::Array()));
  // An array is a valid root for the general reader; only ReadDictionaryFile, called next on the
  // same file, insists on a dictionary.
  EXPECT_TRUE(platform::ReadPropertyListFile(dir / "array.plist"));
  EXPECT_FALSE(platform::ReadDictionaryFile(dir / "array.plist"));
  WriteFile(dir / "junk.plist", "not a plist");
  // Content that does not parse gives the same empty answer as a missing file, so callers cannot
  // tell the two apart from the result.
  EXPECT_FALSE(platform::ReadPropertyListFile(dir / "junk.plist"));
}

}  // namespace
