#include "feedbacklog/FeedbackLog.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "platform/SystemVersion.h"
#include "platform/Uuid.h"
#include "platform/Utf8.h"
#include "machineid.h"
#include "setupkit.h"

#include "ReportDefaults.h"

namespace {

using OptText = classQVFeedbackLog::OptText;

// Capacities of the delivery's wide buffers, the terminating NUL included.
constexpr std::size_t kReportCapacity = 2048;
constexpr std::size_t kKeyCapacity = 256;
constexpr std::size_t kEndpointCapacity = 256;
constexpr std::size_t kEncipheredCapacity = 2048;
constexpr std::size_t kAnswerCapacity = 2048;
// Two hexadecimal digits per byte and the NUL must fit the enciphered buffer.
constexpr std::size_t kMaxReportBytes = (kEncipheredCapacity - 1) / 2;  // 1023

// How much of a refused report the log shows, in characters.
constexpr std::size_t kLogExcerptCharacters = 256;

// The first characters of a text, as UTF-8, for the log.
std::string LogExcerpt(const std::wstring& text) {
  return platform::WideToUtf8(std::wstring_view(text).substr(0, kLogExcerptCharacters));
}

// A JSON string literal of the text: quotes, backslashes and control characters escaped,
// anything outside ASCII kept as UTF-8 (invalid bytes become U+FFFD).
void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = platform::DecodeUtf8At(text, i);
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(cp));
      out += esc;
    } else {
      platform::AppendUtf8(out, cp);
    }
  }
  out += '"';
}

// True when the text is a JSON number as the grammar has it: -?(0|[1-9][0-9]*)(.[0-9]+)?
// ([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  const auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

void AppendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// A member of kind string: the value quoted; with no value, the text (null) between the
// quotes, the form the service has always received for a missing value.
void StringMember(std::string& out, std::string_view key, const OptText& value) {
  AppendKey(out, key);
  AppendJsonString(out, value ? std::string_view(*value) : std::string_view("(null)"));
}

// A member of kind bare: a JSON number as it stands, any other text as a string, no value
// as null.
void BareMember(std::string& out, std::string_view key, const OptText& value) {
  AppendKey(out, key);
  if (!value)
    out += "null";
  else if (IsJsonNumber(*value))
    out += *value;
  else
    AppendJsonString(out, *value);
}

void ConstMember(std::string& out, std::string_view key, std::string_view raw) {
  AppendKey(out, key);
  out += raw;
}

// Puts the wide form of `text` into `buffer` (capacity wide characters, NUL included).
// False, with nothing written, when it does not fit.
bool FillWide(const std::wstring& text, wchar_t* buffer, std::size_t capacity) {
  if (text.size() + 1 > capacity) return false;
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return true;
}

}  // namespace

classQVFeedbackLog::classQVFeedbackLog(platform::Bundle bundle)
    : m_bundle(std::move(bundle)),
      m_reportEndpoint(SW_DEFAULT_REPORT_ENDPOINT),
      m_reportKey(SW_DEFAULT_REPORT_KEY) {}

void classQVFeedbackLog::setReportEndpoint(std::string endpoint) {
  m_reportEndpoint = std::move(endpoint);
}

void classQVFeedbackLog::setReportKey(std::string key) { m_reportKey = std::move(key); }

namespace {

// Both overrides must fit the delivery's buffers with their NUL.
constexpr std::size_t kMaxSettingCharacters = 255;

// Why an endpoint is not an https URL of at most 255 characters; none when it is one.
std::optional<std::string> EndpointFault(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return "not an https URL";
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kScheme[i]) return "not an https URL";
  }
  // Printable ASCII only: no blanks, control characters or bytes outside ASCII.
  for (const char c : url)
    if (c <= ' ' || c >= 0x7f) return "not an https URL (a character that a URL cannot hold)";
  if (url.size() > kMaxSettingCharacters) return "longer than 255 characters";
  const std::size_t hostEnd = url.find_first_of("/?#", kScheme.size());
  std::string_view authority(url);
  authority = authority.substr(kScheme.size(), hostEnd == std::string::npos
                                                   ? std::string_view::npos
                                                   : hostEnd - kScheme.size());
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return "not an https URL (no host)";
  return std::nullopt;
}

// Why a key is not ASCII text of 1 to 255 characters; none when it is.
std::optional<std::string> KeyFault(const std::string& key) {
  if (key.empty()) return "empty";
  for (const char c : key)
    if (c == '\0' || static_cast<unsigned char>(c) > 0x7f) return "not ASCII text";
  if (key.size() > kMaxSettingCharacters) return "longer than 255 characters";
  return std::nullopt;
}

}  // namespace

bool classQVFeedbackLog::overrideReportEndpoint(const std::optional<platform::PlistValue>& setting) {
  if (!setting) return false;
  const std::string* text = setting->stringValue();
  const std::optional<std::string> fault = text ? EndpointFault(*text) : "not text";
  if (fault) {
    platform::Log("Report Endpoint refused: %@; the build's default report endpoint stands",
                  *fault);
    return false;
  }
  m_reportEndpoint = *text;
  return true;
}

bool classQVFeedbackLog::overrideReportKey(const std::optional<platform::PlistValue>& setting) {
  if (!setting) return false;
  const std::string* text = setting->stringValue();
  const std::optional<std::string> fault = text ? KeyFault(*text) : "not text";
  if (fault) {
    // The refused value itself is never logged: it may be a secret.
    platform::Log("Report Key refused: %@; the build's default report key stands", *fault);
    return false;
  }
  m_reportKey = *text;
  return true;
}

void classQVFeedbackLog::setRequestTimeout(int32_t seconds) {
  if (seconds >= 1) m_nRequestTimeout = seconds;
}

bool classQVFeedbackLog::CollectLog(bool newGuid, const std::string& stepTag,
                                    const std::string& em2Override, const OptText& guid,
                                    const OptText& pid, const OptText& vid, const OptText& lid,
                                    const OptText& oem) {
  if (newGuid) {
    gsFBGuid = MakeGuid();
  } else {
    gsFBGuid = guid;
    // Empty text stops the report; a GUID without any value does not.
    if (guid && guid->empty()) return false;
  }
  FEEDBACKGetPlist(em2Override);
  FEEDBACKGetPhysicID();

  // The product fields. An EM2 text that is empty once its spaces are removed means no serial,
  // and the four are "0". For a serial, and when EM2 has no value, this build has no product
  // data of its own to send either, so the four are "0" in every case.
  // Built afresh rather than assigned over the old text (GCC 12's -Wrestrict misreads the
  // assignment of a literal to a string inside an optional).
  for (OptText* field : {&gsFBProductID, &gsFBLID, &gsFBOEMCode, &gsFBVersion}) field->emplace("0");

  gsFBUserLog = std::string();
  gsFBUserLog = ComposeReport(stepTag, pid, vid, lid, oem);
  FeedBackLog(*gsFBUserLog);
  return true;
}

bool classQVFeedbackLog::FEEDBACKGetPlist(const std::string& em2Override) {
  gsFBOSVersion = GetSystemVersion();
  gsFBOSName = "Mac OS X";

  // Read afresh for every report: a package whose settings change between reports is seen.
  std::optional<platform::PlistValue> settings;
  if (auto path = m_bundle.pathForResource("PatchSetup", "plist"))
    settings = platform::ReadDictionaryFile(*path);
  if (!settings) return false;

  // A setting that is not text enters its field in its text form (none for a container).
  const auto entry = [&](std::string_view key) -> OptText {
    const platform::PlistValue* v = settings->find(key);
    return v ? v->settingText() : std::nullopt;
  };
  gsFBEdition = entry("Check Update Edition");
  gsFBLanguageID = entry("Language ID");
  if (!gsFBLanguageID) gsFBLanguageID = "1";
  gsFBProductBuild = entry("Product Build");
  if (!em2Override.empty())
    gsFBEM2 = em2Override;
  else
    gsFBEM2 = entry("EM2");
  return true;
}

void classQVFeedbackLog::FEEDBACKGetPhysicID() {
  char buffer[13] = {};
  PASSGetID(buffer, sizeof buffer);
  buffer[sizeof buffer - 1] = '\0';
  gsFBMachineID = std::string(buffer);
}

std::string classQVFeedbackLog::GetSystemVersion() {
  const platform::OperatingSystemVersion v = platform::CurrentOperatingSystemVersion();
  char text[80];
  std::snprintf(text, sizeof text, "%ld.%ld.%ld", static_cast<long>(v.majorVersion),
                static_cast<long>(v.minorVersion), static_cast<long>(v.patchVersion));
  return text;
}

std::string classQVFeedbackLog::MakeGuid() { return platform::NewUuidString(); }

std::string classQVFeedbackLog::ComposeReport(const std::string& stepTag, const OptText& pid,
                                              const OptText& vid, const OptText& lid,
                                              const OptText& oem) const {
  std::string out;
  out.reserve(640);
  out += "{\"UserActivityInfo\":{";
  StringMember(out, "GUID", gsFBGuid);
  out += ',';
  StringMember(out, "MachineID", gsFBMachineID);
  out += ',';
  ConstMember(out, "APType", "0");
  out += ',';
  StringMember(out, "SN", gsFBEM2);
  out += ',';
  BareMember(out, "ProductID", gsFBProductID);
  out += ',';
  BareMember(out, "Version", gsFBVersion);
  out += ',';
  BareMember(out, "LanguageID", gsFBLID);
  out += ',';
  BareMember(out, "OEMCode", gsFBOEMCode);
  out += ',';
  StringMember(out, "OS_Name", gsFBOSName);
  out += ',';
  StringMember(out, "OS_Version", gsFBOSVersion);
  out += ',';
  ConstMember(out, "OS_TypeId", "1");
  out += ',';
  ConstMember(out, "OSBit", "1");
  out += ',';
  ConstMember(out, "Email", "\"\"");
  out += ',';
  ConstMember(out, "Description", "\"Mac\"");
  out += ',';
  StringMember(out, "ProductBuild", gsFBProductBuild);
  out += ',';
  StringMember(out, "CheckUpdateEdition", gsFBEdition);
  out += ',';
  BareMember(out, "PackageLanguageID", gsFBLanguageID);
  out += "},\"UserActivityLog\":{";
  StringMember(out, "GUID", gsFBGuid);
  out += ',';
  ConstMember(out, "APType", "0");
  out += ',';
  StringMember(out, "Name", stepTag);
  out += ',';
  ConstMember(out, "Description", "\"Mac\"");
  out += ',';
  BareMember(out, "TargetPID", pid);
  out += ',';
  BareMember(out, "TargetVID", vid);
  out += ',';
  BareMember(out, "TargetLID", lid);
  out += ',';
  BareMember(out, "TargetOEM", oem);
  out += "}}";
  return out;
}

bool classQVFeedbackLog::FeedBackLog(const std::string& report) {
  const std::wstring reportW = platform::Utf8ToWide(report);
  const std::size_t reportBytes = platform::WideToUtf8(reportW).size();
  if (reportBytes > kMaxReportBytes) {
    // Too long to send: the log gets its first characters only, never the whole text.
    platform::Log("sUserLog: %@... (%@ bytes)", LogExcerpt(reportW),
                  std::to_string(reportBytes));
  } else {
    platform::Log("sUserLog: %@", report);
  }

  // Invariant: every buffer below is written only through FillWide, which refuses a text that
  // does not fit with its NUL, and by the library calls that are told (or, for the cipher,
  // bound by the report's length) how much room there is.
  wchar_t wReport[kReportCapacity];
  wchar_t wKey[kKeyCapacity];
  wchar_t wEndpoint[kEndpointCapacity];
  wchar_t wEnciphered[kEncipheredCapacity];
  wchar_t wAnswer[kAnswerCapacity];

  if (reportBytes > kMaxReportBytes || !FillWide(reportW, wReport, kReportCapacity)) {
    platform::Log("report not sent: report text is %@ bytes, at most %@ fit",
                  std::to_string(reportBytes), std::to_string(kMaxReportBytes));
    return true;
  }
  if (!FillWide(platform::Utf8ToWide(m_reportKey), wKey, kKeyCapacity)) {
    platform::Log("report not sent: report key longer than 255 characters");
    return true;
  }
  if (!FillWide(platform::Utf8ToWide(m_reportEndpoint), wEndpoint, kEndpointCapacity)) {
    platform::Log("report not sent: report endpoint longer than 255 characters");
    return true;
  }

  // Enciphered once, straight into the buffer: two digits per UTF-8 byte of the report, which
  // holds at most kMaxReportBytes of them, and the NUL always fit.
  static_assert(2 * kMaxReportBytes + 1 <= kEncipheredCapacity);
  uint32_t length = 0;
  const bool enciphered = EncryptWStringRC4(wReport, wKey, wEnciphered, &length);
  platform::Log("strCNTRC4Result: %@",
                platform::WideToUtf8(std::wstring_view(wEnciphered, enciphered ? length : 0)));

  if (!enciphered) return true;
  if (!CreateHttpRequest(wEndpoint, 1, m_nRequestTimeout)) return true;
  wEnciphered[length] = L'\0';
  if (!SetHttpPostBody(wEnciphered)) return true;
  if (!SendHttpRequest(0)) return true;
  int32_t answerLength = 0;
  GetRequestReturnBounded(wAnswer, static_cast<int32_t>(kAnswerCapacity), &answerLength);
  return true;
}
