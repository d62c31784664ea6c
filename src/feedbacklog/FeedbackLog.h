// The activity record: gathers the values of one report (GUID, machine identifier, operating
// system, package settings, step), composes the JSON report text and posts it enciphered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Bundle.h"
#include "platform/PropertyList.h"

class classQVFeedbackLog {
 public:
  using OptText = std::optional<std::string>;

  // `bundle` is the one whose "PatchSetup.plist" the record reads for every report.
  explicit classQVFeedbackLog(platform::Bundle bundle);

  // Report settings; the build-time defaults until set.
  void setReportEndpoint(std::string endpoint);
  void setReportKey(std::string key);
  // The installer settings' overrides, "Report Endpoint" (an https URL of at most 255
  // characters) and "Report Key" (ASCII text of 1 to 255 characters). A value in another form
  // is refused with a log line saying why, and the current setting stays; no value changes
  // nothing. True when the value was taken.
  bool overrideReportEndpoint(const std::optional<platform::PlistValue>& setting);
  bool overrideReportKey(const std::optional<platform::PlistValue>& setting);
  // Time-out of one delivery in seconds (10 unless set; values below 1 are ignored).
  void setRequestTimeout(int32_t seconds);

  bool CollectLog(bool newGuid, const std::string& stepTag, const std::string& em2Override,
                  const OptText& guid, const OptText& pid, const OptText& vid, const OptText& lid,
                  const OptText& oem);
  bool FEEDBACKGetPlist(const std::string& em2Override);
  void FEEDBACKGetPhysicID();
  std::string GetSystemVersion();
  std::string MakeGuid();
  OptText GetUserLog() const { return gsFBUserLog; }
  OptText GetGuid() const { return gsFBGuid; }
  bool FeedBackLog(const std::string& report);

  // The report text of the current fields for a step and the four target settings: always one
  // line of valid JSON (strings escaped, a missing value as null, a bare member that is not a
  // JSON number written as a string).
  std::string ComposeReport(const std::string& stepTag, const OptText& pid, const OptText& vid,
                            const OptText& lid, const OptText& oem) const;

  // Fields, in declaration order. No value is distinct from empty text.
  OptText gsFBUserLog;
  OptText gsFBGuid;
  OptText gsFBEdition;     // the package settings' "Check Update Edition"
  OptText gsFBLanguageID;  // the package settings' "Language ID" ("1" when absent)
  OptText gsFBEM2;         // the package settings' "EM2", or the caller's override
  OptText gsFBMachineID;
  OptText gsFBProductID;
  OptText gsFBLID;
  OptText gsFBOEMCode;
  OptText gsFBVersion;
  OptText gsFBOSVersion;
  OptText gsFBOSName;
  OptText gsFBProductBuild;  // the package settings' "Product Build"

 private:
  platform::Bundle m_bundle;
  std::string m_reportEndpoint;
  std::string m_reportKey;
  int32_t m_nRequestTimeout = 10;
};
