// What an operator reads of the running recorder: the STATUS line systemd shows, one log line
// per change of state, and the counters of the metrics file.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Health.h"

namespace zz {

using TOperatorClock = std::chrono::steady_clock;

// One log line per change of state. A subject that keeps changing (a loose cable) is summed
// up instead: after KMaxLines lines within KWindow its changes are counted and reported in one
// line once KWindow has passed, with the state it is in then.
class TChangeLog {
  public:
    static constexpr std::size_t KMaxLines = 6;
    static constexpr std::chrono::seconds KWindow{60};

    // The subject's state as seen now, with the count of its changes so far (a subject first
    // seen with changes has changed since the start).
    void Note(const std::string& subject, const std::string& state, const std::string& reason,
              uint64_t changes, TOperatorClock::time_point now);
    // A line of its own about the subject, said once as it is.
    void Say(const std::string& subject, const std::string& text);
    // The lines since the last call.
    std::vector<std::string> Take();

  private:
    struct TSubject {
        uint64_t Changes = 0;
        std::deque<TOperatorClock::time_point> Lines; // when lines were written, within KWindow
        uint64_t Held = 0;                            // changes not reported yet
        TOperatorClock::time_point HeldSince;
    };
    std::map<std::string, TSubject> FSubjects;
    std::vector<std::string> FLines;
};

// Looks at the board once a second: measures frame rates, follows the GPS receiver, writes
// the log lines of what changed; gives the STATUS text and the metrics.
class TOperatorView {
  public:
    // A receiver that sent no sentence for this long is silent.
    static constexpr std::chrono::seconds KGPSSilence{10};
    // Frame rates are measured over this much of the past.
    static constexpr std::chrono::seconds KRateWindow{5};

    explicit TOperatorView(std::shared_ptr<const THealthBoard> board);

    void Look(TOperatorClock::time_point now);
    // Each line one line: control characters in names and reasons (a camera's name comes from
    // its USB descriptor) are written as \xNN, so nothing can start a line of its own.
    std::vector<std::string> TakeLogLines();
    // "Recording: Front recording 30.0 fps, Rear lost; /mnt/usb/Rear failing: No space left on
    // device" as of the last look; head replaces "Recording" (the paused service says so).
    std::string Status(const std::string& head = "Recording") const;
    // The counters and states in the Prometheus text format, as of the last look.
    std::string Metrics() const;

  private:
    struct TRate {
        std::deque<std::pair<TOperatorClock::time_point, uint64_t>> Samples;
        double PerSecond = -1; // -1 until two looks have measured it
    };
    // Frames per second, or -1 when not measured yet.
    double RateOf(const std::string& camera) const;

    std::shared_ptr<const THealthBoard> FBoard;
    TChangeLog FLog;
    std::map<std::string, TRate> FRates; // by camera name
    // The GPS receiver as judged from its counter.
    bool FGPSSeen = false;
    uint64_t FGPSSentences = 0;
    TOperatorClock::time_point FGPSSince; // the last new sentence, or the first look
    std::string FGPSState = "waiting";
    uint64_t FGPSChanges = 0;
};

// The host's reports: a look every second, its log lines on stderr, the STATUS text through
// notify when it changed, the metrics file every KMetricsPeriod.
class TOperatorReports {
  public:
    static constexpr std::chrono::seconds KMetricsPeriod{5};

    // metricsFile empty: no metrics file.
    TOperatorReports(std::shared_ptr<const THealthBoard> board, std::string metricsFile);
    // statusHead: "Recording" or the paused service's words; empty while the service starts or
    // stops, whose own STATUS stands.
    void Tick(TOperatorClock::time_point now, const std::string& statusHead,
              const std::function<void(const std::string& status)>& notify);
    // Once the service has stopped: the last changes and the final counters.
    void Finish(TOperatorClock::time_point now);

  private:
    void Log(const std::vector<std::string>& lines);
    void WriteMetrics();

    TOperatorView FView;
    const std::string FMetricsFile;
    TOperatorClock::time_point FLastMetrics{};
    int FMetricsError = 0; // the last write's error: its failure is said once, and its end
    std::string FLastStatus;
};

// text with every control character (below 0x20, and 0x7f) written as \xNN: a line of the log
// or of STATUS that stays one line, whatever names and reasons it carries.
std::string OneLine(std::string_view text);

// Prometheus label value: backslash, double quote and line feed escaped.
std::string PrometheusLabel(const std::string& value);

} // namespace zz
