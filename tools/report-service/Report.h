// The activity report as the service reads it: the enciphered body checked and deciphered,
// the text parsed into the columns the store keeps, and the install funnel computed from the
// stored steps of each installation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace reportservice {

inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// Why a body was refused; the text is the reason's name in the rejected counters. kSlow: the
// request was not received whole within the request deadline.
enum class Rejection { kNone, kTooLarge, kNotHex, kNotUtf8, kNotJson, kNotReport, kSlow };
const char* RejectionName(Rejection r);

using Column = std::optional<std::string>;

// One accepted report: the deciphered text kept whole and its fields.
struct Report {
  std::string text;
  Column guid, machineId, step, productBuild, osVersion, pid, vid, lid, oem, packageLanguage,
      checkUpdateEdition;
};

// Deciphers `body` under `key` and reads it. kNone with `out` filled when the body is a report;
// kNotJson and kNotReport with the deciphered text in `out.text`.
Rejection ReadReport(const std::string& body, const std::string& key, Report& out);

// The steps the wizard reports.
inline constexpr char kStepOpened[] = "Install-step1";
inline constexpr char kStepInstall[] = "Install-step2";
inline constexpr char kStepInstalled[] = "Install-step3";
inline constexpr char kStepQuit[] = "Install-step999";

// One stored step of an installation, in the order received.
struct StepRow {
  std::string guid;
  std::string step;
  int64_t receivedMs = 0;
};

struct Funnel {
  uint64_t installations = 0, opened = 0, reachedInstall = 0, installed = 0, retried = 0,
           quit = 0;
  // Of `installed`: the plain-mode installations that found the product already there.
  uint64_t foundInstalled = 0;
  std::optional<double> medianSecondsToInstalled;  // step1 -> step3
};

// `rows` sorted by guid, then time.
Funnel ComputeFunnel(const std::vector<StepRow>& rows);

}  // namespace reportservice
