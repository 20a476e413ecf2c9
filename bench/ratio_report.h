// ratio_report.h - the lines every benchmark program prints after its Google Benchmark run, for
// scripts/bench to gather into one table:
//
//   RATIO<TAB>figure<TAB>measured<TAB>goal<TAB>met|short
//
// measured and goal are text ("11.2x", ">= 10x", "312 ns", "< 400 ns"). RecordingReporter keeps
// the time per iteration of every run (the console output stays as it is), so that a program can
// compute its ratios from the runs it has just made, ours and the reference side by side.
#ifndef QVSKF_BENCH_RATIO_REPORT_H
#define QVSKF_BENCH_RATIO_REPORT_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvskf::bench {

// One line of the table, exactly as scripts/bench reads it.
inline void PrintRatioLine(const std::string& figure, const std::string& measured,
                           const std::string& goal, bool met) {
  std::printf("RATIO\t%s\t%s\t%s\t%s\n", figure.c_str(), measured.c_str(), goal.c_str(),
              met ? "met" : "short");
  std::fflush(stdout);
}

// A number as the table shows it: two decimals below 10, one below 100, none above.
inline std::string FormatNumber(double value) {
  char text[64];
  const double magnitude = value < 0 ? -value : value;
  std::snprintf(text, sizeof text,
                magnitude < 10    ? "%.2f"
                : magnitude < 100 ? "%.1f"
                                  : "%.0f",
                value);
  return text;
}

// A goal as the table shows it: as short as it can be written ("10", "0.8", "400").
inline std::string FormatGoal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// A speed ratio that must reach `goal` (e.g. ours against OpenSSL: reference time / our time).
inline void ReportAtLeast(const std::string& figure, double ratio, double goal) {
  PrintRatioLine(figure, FormatNumber(ratio) + "x", ">= " + FormatGoal(goal) + "x", ratio >= goal);
}

// A cost that must stay under `limit`, in `unit` ("ns", "us", "%", "kB").
inline void ReportBelow(const std::string& figure, double value, double limit,
                        const std::string& unit) {
  const std::string space = unit == "%" ? "" : " ";
  PrintRatioLine(figure, FormatNumber(value) + space + unit,
                 "< " + FormatGoal(limit) + space + unit, value < limit);
}

// A figure that could not be measured (the reference or our run failed or was filtered out).
inline void ReportMissing(const std::string& figure, const std::string& goal) {
  PrintRatioLine(figure, "-", goal, false);
}

// The console reporter, plus the real time per iteration (in seconds) of every run, by name:
// the function name with its arguments and thread count ("SM4/ECB/1048576/openssl",
// "Wait/threads:8"), without the repetition or min-time parts. With repetitions, Median() and
// Best() combine them (Median() falls back to the "median" aggregate when the iterations were
// not reported); a run that reported an error is left out.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With --benchmark_report_aggregates_only (or display_) only the aggregates come here.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[Key(run)] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0) continue;
      seconds_[Key(run)].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
      for (const auto& [name, counter] : run.counters) {
        counters_[Key(run) + "#" + name].push_back(counter.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The median time per iteration over the repetitions of `name`, in seconds.
  [[nodiscard]] std::optional<double> Median(const std::string& name) const {
    if (auto median = MedianOf(seconds_, name)) return median;
    const auto it = medians_.find(name);
    if (it == medians_.end()) return std::nullopt;
    return it->second;
  }

  // The shortest time per iteration over the repetitions of `name`, in seconds.
  [[nodiscard]] std::optional<double> Best(const std::string& name) const {
    const auto it = seconds_.find(name);
    if (it == seconds_.end() || it->second.empty()) return std::nullopt;
    return *std::min_element(it->second.begin(), it->second.end());
  }

  // The median of a user counter (state.counters[counter]) of `name` over its repetitions.
  [[nodiscard]] std::optional<double> CounterMedian(const std::string& name,
                                                    const std::string& counter) const {
    return MedianOf(counters_, name + "#" + counter);
  }

 private:
  static std::string Key(const Run& run) {
    std::string key = run.run_name.function_name;
    if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
    if (!run.run_name.threads.empty()) key += "/" + run.run_name.threads;
    return key;
  }

  static std::optional<double> MedianOf(const std::map<std::string, std::vector<double>>& values,
                                        const std::string& name) {
    const auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    std::vector<double> sorted = it->second;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }

  std::map<std::string, std::vector<double>> seconds_;
  std::map<std::string, std::vector<double>> counters_;
  std::map<std::string, double> medians_;  // the "median" aggregates, when only those come
};

}  // namespace qvskf::bench

#endif  // QVSKF_BENCH_RATIO_REPORT_H
