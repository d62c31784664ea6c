// Report requests: one task per step on the controller's serial report queue.
#include <utility>

#include "feedbacklog/ReportQueue.h"
#include "InstallerWindowController.h"
#include "platform/Log.h"

namespace {
OptText SettingText(const OptValue& v) { return v ? v->text() : std::nullopt; }
}  // namespace

void InstallerWindowController::sendLog(const std::string& stepTag) {
  // Called on the main thread only, so creating the queue here needs no lock.
  if (!m_reportQueue) m_reportQueue = std::make_unique<platform::SerialQueue>();
  feedbacklog::QueueReport(*m_reportQueue, stepTag, [this] {
    feedbacklog::ReportInputs in;
    in.record = m_pQVFeedbackLog.get();
    in.guid = m_pGuid;
    in.pid = SettingText(loadPropertyByName(std::string("PID")));
    in.vid = SettingText(loadPropertyByName(std::string("VID")));
    in.lid = SettingText(loadPropertyByName(std::string("LID")));
    in.oem = SettingText(loadPropertyByName(std::string("OEM")));
    return in;
  });
}

bool InstallerWindowController::waitForReports(std::chrono::steady_clock::time_point deadline) {
  if (!m_reportQueue) return true;
  if (m_reportQueue->waitUntilIdle(deadline)) return true;
  // A report is still under way (a service that does not answer). The queue stays owned by
  // this controller: destroying it finishes the queued tasks while the fields they read are
  // still alive, so it cannot crash, only delay. A caller that must not wait ends the process
  // without running destructors (std::_Exit after flushing).
  platform::Log("reports still under way at exit");
  return false;
}
