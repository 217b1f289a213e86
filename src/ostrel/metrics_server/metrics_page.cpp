/*
 * Builds the metrics page in one pass over an ExpositionWriter, family by family, from three
 * inputs: the agent's counters and histograms, the live callbacks in MetricsSources and the
 * process figures. The enum-labelled families loop over every value up to a count constant, so a
 * label shows up with zero before its first event. Families whose source is absent are left out
 * whole instead of being shown as zero. Each family is announced once, directly before its
 * samples, as the Prometheus text format expects.
 */
#include "ostrel/metrics_server/metrics_page.h"

#include <algorithm>

#include "ostrel/metrics/exposition.h"

namespace ostrel {

namespace {

// Writes one counter family with a sample for each value of the enum E, read through the given
// member function. The index is cast straight to E, so the enum's values must run from 0 to N - 1
// without gaps. N can't be deduced from the arguments, which is why callers spell out both
// template arguments.
template <class E, size_t N>
void countersBy(ExpositionWriter& w, std::string_view name, std::string_view label, const char* help,
                uint64_t (AgentMetrics::*read)(E) const, const AgentMetrics& m) {
  w.Family(name, "counter", help);
  for (size_t i = 0; i < N; ++i) {
    const E e = static_cast<E>(i);
    w.Sample(name, {{label, LabelOf(e)}}, (m.*read)(e));
  }
}

// Returns before the family header when there is no value, so the page never announces a process
// metric that has no sample.
void processFamily(ExpositionWriter& w, std::string_view name, std::string_view type, const char* help,
                   const std::optional<double>& v) {
  if (!v) return;
  w.Family(name, type, help);
  w.Sample(name, {}, *v);
}

}  // namespace

std::string RenderMetrics(const AgentMetrics& m, const MetricsSources& s, const ProcessStats& p) {
  ExpositionWriter w;

  w.Family("ostrel_steps_total", "counter", "Test steps run, by outcome and by the protocol the target answered with.");
  for (size_t o = 0; o < kStepOutcomes; ++o) {
    for (size_t pr = 0; pr < kStepProtocols; ++pr) {
      const auto outcome = static_cast<StepOutcome>(o);
      const auto protocol = static_cast<StepProtocol>(pr);
      // A success always has a protocol and a failure never does: the impossible pairs stay out.
      if ((outcome == StepOutcome::Success) == (protocol == StepProtocol::None)) continue;
      // Reached by pairs such as Success with Http2 or Timeout with None. Success with None and
      // Timeout with Http2 make the two tests above equal and are skipped.
      w.Sample("ostrel_steps_total", {{"outcome", LabelOf(outcome)}, {"protocol", LabelOf(protocol)}},
               m.Steps(outcome, protocol));
    }
  }

  w.Family("ostrel_step_phase_seconds", "histogram",
           "Duration of each phase of a step's timing trace: dns, connect, tls, first_byte and total.");
  for (size_t i = 0; i < kTracePhases; ++i) {
    const auto phase = static_cast<TracePhase>(i);
    w.Histogram("ostrel_step_phase_seconds", {{"phase", LabelOf(phase)}}, m.Phase(phase));
  }

  countersBy<FetchResult, kFetchResults>(w, "ostrel_work_fetches_total", "result",
                                         "Work fetches from the service, by result.", &AgentMetrics::Fetches, m);

  w.Family("ostrel_result_items_batched_total", "counter", "Result items put into upload batches.");
  w.Sample("ostrel_result_items_batched_total", {}, m.Batched());

  countersBy<UploadResult, kUploadResults>(w, "ostrel_uploads_total", "result",
                                           "Tries to upload a result batch to the service, by result.",
                                           &AgentMetrics::Uploads, m);

  w.Family("ostrel_upload_retries_total", "counter", "Upload tries repeated after a server error or no reply.");
  w.Sample("ostrel_upload_retries_total", {}, m.UploadRetries());

  if (s.spool) {
    w.Family("ostrel_spooled_batches_total", "counter", "Result batches written to the result spool.");
    w.Sample("ostrel_spooled_batches_total", {}, m.Spooled());
    w.Family("ostrel_dropped_results_total", "counter",
             "Results dropped because the result spool could not be written and memory held its bound.");
    w.Sample("ostrel_dropped_results_total", {}, m.DroppedResults());
    w.Family("ostrel_spool_batches", "gauge", "Result batches the result spool holds now.");
    // One call supplies both gauges, so the batch count and the bytes come from the same reading.
    const SpoolFigures spool = s.spool();
    w.Sample("ostrel_spool_batches", {}, static_cast<uint64_t>(spool.batches));
    w.Family("ostrel_spool_bytes", "gauge", "Bytes of result batches the result spool holds now.");
    w.Sample("ostrel_spool_bytes", {}, static_cast<double>(spool.bytes));
  }

  if (s.workers) {
    // Read once for the same reason: free slots are worked out from the very running count shown
    // beside them.
    const WorkerFigures workers = s.workers();
    const int64_t running = workers.running;
    w.Family("ostrel_workers_running", "gauge", "Steps running now.");
    w.Sample("ostrel_workers_running", {}, static_cast<double>(running));
    w.Family("ostrel_free_slots", "gauge", "Steps the agent can take on now (threads minus running steps).");
    // Held at zero when more steps run than there are threads: 4 threads with 5 running gives 0,
    // not -1.
    w.Sample("ostrel_free_slots", {}, static_cast<double>(std::max<int64_t>(0, workers.threads - running)));
  }

  w.Family("ostrel_build_info", "gauge", "Always 1; the labels name the agent's version and source revision.");
  w.Sample("ostrel_build_info", {{"version", s.version}, {"revision", s.revision}}, uint64_t{1});

  // Each process figure stands alone, so one that could not be read doesn't hide the others.
  processFamily(w, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                p.cpuSeconds);
  processFamily(w, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.residentBytes);
  processFamily(w, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", p.virtualBytes);
  processFamily(w, "process_open_fds", "gauge", "Number of open file descriptors.", p.openFds);
  processFamily(w, "process_max_fds", "gauge", "Maximum number of open file descriptors.", p.maxFds);
  processFamily(w, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                p.startTimeSeconds);
  return w.Text();
}

}  // namespace ostrel
