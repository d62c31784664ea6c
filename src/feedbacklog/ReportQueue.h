// Report tasks: each runs on a serial queue, after every earlier one has returned, because
// the reports share one record and the support library's single request.
#pragma once

#include <functional>
#include <string>

#include "platform/Dispatch.h"
#include "feedbacklog/FeedbackLog.h"

namespace feedbacklog {

// What one report task reads when it starts: the record and the values it reports.
struct ReportInputs {
  classQVFeedbackLog* record = nullptr;  // no report when null
  classQVFeedbackLog::OptText guid;
  classQVFeedbackLog::OptText pid;
  classQVFeedbackLog::OptText vid;
  classQVFeedbackLog::OptText lid;
  classQVFeedbackLog::OptText oem;
};

// Queues one report for `stepTag` and returns at once. On the queue's thread the task calls
// `read`, then the record's CollectLog(false, stepTag, "", guid, pid, vid, lid, oem). `read`
// and what it returns must stay valid until the task has run.
void QueueReport(platform::SerialQueue& queue, std::string stepTag,
                 std::function<ReportInputs()> read);

}  // namespace feedbacklog
