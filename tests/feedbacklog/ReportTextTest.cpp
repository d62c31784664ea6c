// The activity record and its report text: what a report carries for given package settings,
// installer settings, GUIDs and profiler output, and that the text is always valid JSON.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "feedbacklog/FeedbackLog.h"
#include "machineid.h"

using nlohmann::json;
using platform::PlistValue;
using OptText = classQVFeedbackLog::OptText;

namespace {

// The reference example report: the text the report service documents for step
// "Install-step1" with PID 17, VID 2, LID 1 and OEM 0, which the report must match byte for byte.
const char kExample[] =
    R"({"UserActivityInfo":{"GUID":"0F6B3C2A-5D4E-4A7B-9C1D-2E3F4A5B6C7D","MachineID":"RFFFFFFFFFFF","APType":0,"SN":"","ProductID":0,"Version":0,"LanguageID":0,"OEMCode":0,"OS_Name":"Mac OS X","OS_Version":"10.13.6","OS_TypeId":1,"OSBit":1,"Email":"","Description":"Mac","ProductBuild":"1234","CheckUpdateEdition":"1","PackageLanguageID":1},"UserActivityLog":{"GUID":"0F6B3C2A-5D4E-4A7B-9C1D-2E3F4A5B6C7D","APType":0,"Name":"Install-step1","Description":"Mac","TargetPID":17,"TargetVID":2,"TargetLID":1,"TargetOEM":0}})";

const char* const kGuid = fbtest::kExampleGuid;

// The record of the reference example report (kExample), without a bundle to read.
classQVFeedbackLog ExampleRecord() {
  classQVFeedbackLog r(platform::Bundle("/nonexistent/None.app"));
  fbtest::SetExampleFields(r);
  return r;
}

std::string KernelVersion() {
  utsname u{};
  uname(&u);
  long v[3] = {0, 0, 0};
  std::sscanf(u.release, "%ld.%ld.%ld", &v[0], &v[1], &v[2]);
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

std::string ExpectedMachineId() {
  char id[13] = {};
  PASSGetID(id, sizeof id);
  return id;
}

}  // namespace

TEST(ReportText, ReferenceExampleByteForByte) {
  const classQVFeedbackLog r = ExampleRecord();
  const std::string text = r.ComposeReport("Install-step1", "17", "2", "1", "0");
  EXPECT_EQ(text, kExample);
  EXPECT_EQ(text.size(), 512u);
  json doc;
  EXPECT_NO_THROW(doc = json::parse(text));
  EXPECT_EQ(doc["UserActivityLog"]["TargetPID"], 17);
}

// Values that would break the JSON if written as they stand.
// A missing string member is the text (null) in quotes; a missing bare one is null.
TEST(ReportText, StringMembersAreEscapedAndMissingOnesAreTheNullText) {
  struct Case {
    OptText em2;
    json expected;         // the value a JSON reader gets for "SN"
    std::string rawInText;  // and how it is written
  };
  const Case cases[] = {
      {std::string("ab\"c"), "ab\"c", R"("SN":"ab\"c")"},
      {std::string("C:\\x"), "C:\\x", R"("SN":"C:\\x")"},
      {std::string("a\nb\x01\x1f"), "a\nb\x01\x1f", R"("SN":"a\u000Ab\u0001\u001F")"},
      {std::string("\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"), "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80",
       "\"SN\":\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""},
      {std::string("x\xFFy"), "x\xEF\xBF\xBDy", "\"SN\":\"x\xEF\xBF\xBDy\""},
      {std::string("   "), "   ", R"("SN":"   ")"},
      {std::nullopt, "(null)", R"x("SN":"(null)")x"},
  };
  for (const Case& c : cases) {
    classQVFeedbackLog r = ExampleRecord();
    r.gsFBEM2 = c.em2;
    const std::string text = r.ComposeReport("Install-step1", "17", "2", "1", "0");
    SCOPED_TRACE(text);
    const json doc = json::parse(text);
    EXPECT_EQ(doc["UserActivityInfo"]["SN"], c.expected);
    EXPECT_NE(text.find(c.rawInText), std::string::npos);
  }
}

TEST(ReportText, BareMembersStayNumbersOnlyWhenTheyAreJsonNumbers) {
  struct Case {
    OptText pid;
    std::string raw;
  };
  const Case cases[] = {
      {std::string("17"), R"("TargetPID":17)"},   {std::string("-5"), R"("TargetPID":-5)"},
      {std::string("2.5"), R"("TargetPID":2.5)"}, {std::string("0"), R"("TargetPID":0)"},
      {std::string("1e5"), R"("TargetPID":1e5)"}, {std::string("12x"), R"("TargetPID":"12x")"},
      {std::string("007"), R"("TargetPID":"007")"}, {std::string(""), R"("TargetPID":"")"},
      {std::string("1."), R"("TargetPID":"1.")"}, {std::string("+1"), R"("TargetPID":"+1")"},
      {std::string("1,2"), R"("TargetPID":"1,2")"}, {std::string("5}"), R"("TargetPID":"5}")"},
      {std::nullopt, R"("TargetPID":null)"},
  };
  for (const Case& c : cases) {
    const classQVFeedbackLog r = ExampleRecord();
    const std::string text = r.ComposeReport("Install-step1", c.pid, "2", "1", "0");
    SCOPED_TRACE(text);
    EXPECT_NE(text.find(c.raw + ",\"TargetVID\":2"), std::string::npos);
    const json doc = json::parse(text);  // throws, failing the test, when not valid JSON
    EXPECT_EQ(doc["UserActivityLog"].size(), 8u);
  }
  // The package's language is a bare member too.
  classQVFeedbackLog r = ExampleRecord();
  r.gsFBLanguageID = "en";
  EXPECT_EQ(json::parse(r.ComposeReport("t", "1", "1", "1", "1"))["UserActivityInfo"]
                ["PackageLanguageID"],
            "en");
}

// ---------------------------------------------------------------------------------------
// The record as the report task fills it: package settings read from the bundle for every
// report, the machine identifier from the profiler, the product fields rule.

class Record : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    profilerDir_ = new fbtest::fs::path(fbtest::MakeTempDir("profiler"));
    profiler_.emplace(
        *profilerDir_, fbtest::ProfilerReport("FixtureDisk 2000", " FIX-SERIAL-77 "));
    service_ = new fbtest::ReportService();
  }
  static void TearDownTestSuite() {
    delete service_;
    profiler_.reset();
    fbtest::fs::remove_all(*profilerDir_);
    delete profilerDir_;
  }
  void SetUp() override { dir_ = fbtest::MakeTempDir("record"); }
  void TearDown() override { fbtest::fs::remove_all(dir_); }

  static PlistValue Settings() {
    PlistValue s = PlistValue::Dictionary();
    s.set("Check Update Edition", PlistValue::String("2"));
    s.set("Language ID", PlistValue::Integer(3));
    s.set("Product Build", PlistValue::String("5.4.3"));
    s.set("EM2", PlistValue::String("SER-1"));
    return s;
  }
  std::unique_ptr<classQVFeedbackLog> NewRecord(const std::optional<PlistValue>& settings) {
    app_ = fbtest::MakeBundle(dir_, settings);
    auto r = std::make_unique<classQVFeedbackLog>(platform::Bundle(app_));
    r->setReportEndpoint(service_->endpoint());
    return r;
  }
  fbtest::fs::path PatchSetup() const { return app_ / "Contents/Resources/PatchSetup.plist"; }
  // One report through CollectLog; the report text as a reader parses it.
  json Report(classQVFeedbackLog& r, const OptText& guid = std::string(kGuid),
              const OptText& pid = std::string("17"), const std::string& em2Override = "") {
    EXPECT_TRUE(r.CollectLog(false, "Install-step1", em2Override, guid, pid, "2", "1", "0"));
    return json::parse(r.GetUserLog().value_or(""));
  }

  static fbtest::fs::path* profilerDir_;
  static std::optional<fbtest::FakeProfilerFirstOnPath> profiler_;
  static fbtest::ReportService* service_;
  fbtest::fs::path dir_;
  fbtest::fs::path app_;
};
fbtest::fs::path* Record::profilerDir_ = nullptr;
std::optional<fbtest::FakeProfilerFirstOnPath> Record::profiler_;
fbtest::ReportService* Record::service_ = nullptr;

TEST_F(Record, CarriesPackageSettingsSystemAndMachine) {
  auto r = NewRecord(Settings());
  const std::size_t before = service_->requests().size();
  const json doc = Report(*r);
  const json& info = doc["UserActivityInfo"];
  const json& log = doc["UserActivityLog"];
  EXPECT_EQ(info["GUID"], kGuid);
  EXPECT_EQ(log["GUID"], kGuid);
  EXPECT_EQ(info["MachineID"], ExpectedMachineId());
  EXPECT_NE(info["MachineID"], "RFFFFFFFFFFF");
  EXPECT_EQ(info["SN"], "SER-1");
  EXPECT_EQ(info["CheckUpdateEdition"], "2");
  EXPECT_EQ(info["PackageLanguageID"], 3);  // an integer setting as its decimal text, bare
  EXPECT_EQ(info["ProductBuild"], "5.4.3");
  EXPECT_EQ(info["OS_Name"], "Mac OS X");
  EXPECT_EQ(info["OS_Version"], KernelVersion());
  for (const char* k : {"ProductID", "Version", "LanguageID", "OEMCode"}) EXPECT_EQ(info[k], 0) << k;
  EXPECT_EQ(log["Name"], "Install-step1");
  EXPECT_EQ(log["TargetPID"], 17);
  EXPECT_EQ(log["TargetOEM"], 0);

  // The text that was kept is the text that went out.
  const auto reqs = service_->requests();
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(fbtest::Rc4(fbtest::Unhex(reqs.back().body), "Kq7#vM2!pZx4&tR9wL"), *r->GetUserLog());
}

TEST_F(Record, MissingValuesAndDefaults) {
  PlistValue s = Settings();
  s.erase("Language ID");
  auto r = NewRecord(s);
  const json doc = Report(*r, kGuid, std::nullopt);
  EXPECT_TRUE(doc["UserActivityLog"]["TargetPID"].is_null());
  EXPECT_NE(r->GetUserLog()->find(R"("TargetPID":null)"), std::string::npos);
  EXPECT_EQ(doc["UserActivityInfo"]["PackageLanguageID"], 1);
}

// A package setting that is not text enters the report in its text form, as read back from
// the file a packager writes; a container leaves the field without a value.
TEST_F(Record, NonTextSettingsEnterInTheirTextForms) {
  struct Case {
    const char* what;
    PlistValue value;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"true", PlistValue::Boolean(true), "1"},
      {"false", PlistValue::Boolean(false), "0"},
      {"integer", PlistValue::Integer(-7), "-7"},
      {"real", PlistValue::Real(2.5), "2.5"},
      {"date", PlistValue::Date(819282605), "2026-12-18 10:30:05 +0000"},
      {"reference date", PlistValue::Date(0), "2001-01-01 00:00:00 +0000"},
      {"date before 1970", PlistValue::Date(-978307200 - 86399), "1969-12-31 00:00:01 +0000"},
      {"five bytes", PlistValue::Data({1, 2, 3, 4, 5}), "<01020304 05>"},
      {"eight bytes", PlistValue::Data({0xde, 0xad, 0xbe, 0xef, 0, 0x11, 0xa0, 0xff}),
       "<deadbeef 0011a0ff>"},
      {"no bytes", PlistValue::Data({}), "<>"},
      {"array", [] {
         PlistValue a = PlistValue::Array();
         a.append(PlistValue::String("x"));
         return a;
       }(), std::nullopt},
      {"dictionary", [] {
         PlistValue d = PlistValue::Dictionary();
         d.set("k", PlistValue::String("v"));
         return d;
       }(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlistValue s = Settings();
    for (const char* key : {"Check Update Edition", "Product Build", "EM2"}) s.set(key, c.value);
    auto r = NewRecord(s);
    const json info = Report(*r)["UserActivityInfo"];
    EXPECT_EQ(r->gsFBEdition, c.text);
    EXPECT_EQ(r->gsFBProductBuild, c.text);
    EXPECT_EQ(r->gsFBEM2, c.text);
    for (const char* k : {"CheckUpdateEdition", "ProductBuild", "SN"}) {
      EXPECT_EQ(info[k], c.text ? *c.text : "(null)") << k;
    }
  }
  // The package language is a bare member: a boolean goes out as the number 1.
  PlistValue s = Settings();
  s.set("Language ID", PlistValue::Boolean(true));
  auto r = NewRecord(s);
  EXPECT_EQ(Report(*r)["UserActivityInfo"]["PackageLanguageID"], 1);
}

TEST_F(Record, Em2Cases) {
  struct Case {
    std::string packageEm2;
    std::string override_;
    std::string sn;
  };
  const Case cases[] = {
      {"   ", "", "   "},        // spaces only: no serial, kept as it is
      {"ab\"c", "", "ab\"c"},     // a quote inside the serial
      {"SER-1", "OVR-9", "OVR-9"},  // a non-empty override wins
      {"SER-1", "", "SER-1"},       // an empty one leaves the package setting
  };
  for (const Case& c : cases) {
    PlistValue s = Settings();
    s.set("EM2", PlistValue::String(c.packageEm2));
    auto r = NewRecord(s);
    const json doc = Report(*r, kGuid, "17", c.override_);
    SCOPED_TRACE(*r->GetUserLog());
    EXPECT_EQ(doc["UserActivityInfo"]["SN"], c.sn);
    EXPECT_EQ(r->gsFBEM2, c.sn);
    for (const char* k : {"ProductID", "Version", "LanguageID", "OEMCode"})
      EXPECT_EQ(doc["UserActivityInfo"][k], 0) << k;
  }
}

TEST_F(Record, NoPackageSettingsAtAll) {
  auto r = NewRecord(std::nullopt);
  EXPECT_FALSE(r->FEEDBACKGetPlist(""));
  const json info = Report(*r)["UserActivityInfo"];
  for (const char* k : {"SN", "ProductBuild", "CheckUpdateEdition"})
    EXPECT_EQ(info[k], "(null)") << k;
  EXPECT_TRUE(info["PackageLanguageID"].is_null());
  const std::string text = *r->GetUserLog();
  EXPECT_NE(text.find(R"x("ProductBuild":"(null)","CheckUpdateEdition":"(null)","PackageLanguageID":null})x"),
            std::string::npos) << text;
  EXPECT_EQ(info["OS_Name"], "Mac OS X");
  EXPECT_EQ(info["OS_Version"], KernelVersion());
}

// The settings are read afresh for each report; when they stop parsing, the record keeps the
// last values it read.
TEST_F(Record, SettingsThatStopParsingKeepTheLastValues) {
  auto r = NewRecord(Settings());
  const json first = Report(*r)["UserActivityInfo"];
  fbtest::WriteFile(PatchSetup(), "this is no property list");
  const json second = Report(*r)["UserActivityInfo"];
  for (const char* k : {"SN", "ProductBuild", "CheckUpdateEdition", "PackageLanguageID"})
    EXPECT_EQ(second[k], first[k]) << k;
  EXPECT_EQ(second["SN"], "SER-1");

  PlistValue changed = Settings();
  changed.set("Product Build", PlistValue::String("6.0"));
  changed.erase("EM2");
  platform::WritePropertyListAtomically(PatchSetup(), changed);
  const json third = Report(*r)["UserActivityInfo"];
  EXPECT_EQ(third["ProductBuild"], "6.0");
  EXPECT_EQ(third["SN"], "(null)");  // a missing entry clears the field when settings parse
}

TEST_F(Record, EmptyGuidSendsNothingAndMissingGuidIsNull) {
  auto r = NewRecord(Settings());
  const json first = Report(*r);
  const std::string kept = *r->GetUserLog();
  const std::size_t before = service_->requests().size();
  {
    fbtest::LogCapture log;
    EXPECT_FALSE(r->CollectLog(false, "Install-step2", "", std::string(), "1", "2", "3", "4"));
    EXPECT_EQ(log.raw().find("sUserLog"), std::string::npos);
  }
  EXPECT_EQ(service_->requests().size(), before);
  EXPECT_EQ(r->GetUserLog(), kept);
  EXPECT_EQ(r->GetGuid(), std::string());

  const json doc = Report(*r, std::nullopt);
  EXPECT_EQ(doc["UserActivityInfo"]["GUID"], "(null)");
  EXPECT_EQ(doc["UserActivityLog"]["GUID"], "(null)");
  EXPECT_EQ(service_->requests().size(), before + 1);
}

TEST_F(Record, NewGuidFlagMakesAGuidPerReport) {
  auto r = NewRecord(Settings());
  std::vector<std::string> guids;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(r->CollectLog(true, "Install-step1", "", std::string(), "1", "2", "3", "4"));
    const json doc = json::parse(*r->GetUserLog());
    const std::string g = doc["UserActivityInfo"]["GUID"];
    EXPECT_TRUE(fbtest::HasShape(g, fbtest::kUuidShape)) << g;
    EXPECT_EQ(doc["UserActivityLog"]["GUID"], g);
    guids.push_back(g);
  }
  EXPECT_NE(guids[0], guids[1]);
}

TEST_F(Record, NoDiskGivesTheNoIdentifierValue) {
  fbtest::WriteFile(*profilerDir_ / "report.xml", fbtest::ProfilerReport("", ""));
  auto r = NewRecord(Settings());
  const json doc = Report(*r);
  fbtest::WriteFile(*profilerDir_ / "report.xml",
                    fbtest::ProfilerReport("FixtureDisk 2000", " FIX-SERIAL-77 "));
  EXPECT_EQ(doc["UserActivityInfo"]["MachineID"], "RFFFFFFFFFFF");
}
