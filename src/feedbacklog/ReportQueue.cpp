/*
 * Turns a step tag and a reader callback into a queued task that collects one report.
 */
#include "feedbacklog/ReportQueue.h"

#include <utility>

namespace feedbacklog {

void QueueReport(platform::SerialQueue& queue, std::string stepTag,
                 std::function<ReportInputs()> read) {
  // An empty std::function would throw std::bad_function_call inside the task, so nothing is
  // queued.
  if (!read) return;
  queue.async([tag = std::move(stepTag), read = std::move(read)] {
    const ReportInputs in = read();
    if (!in.record) return;
    in.record->CollectLog(false, tag, std::string(), in.guid, in.pid, in.vid, in.lid, in.oem);
  });
}

}  // namespace feedbacklog
