// wait_bench.cpp - the device-event wait of the shipped library against skf-vkey processes: how
// soon a cancel ends a wait, how soon a wait reports a key plugged in or pulled out, and what an
// idle wait costs in CPU. Each iteration is one wait; its time is the latency measured (manual
// time), and the 90th percentiles are reported.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_keys.h"
#include "ratio_report.h"
#include "skf.h"

namespace {

using Clock = std::chrono::steady_clock;
using qvskf::bench::BenchKey;
using qvskf::bench::Die;
using qvskf::bench::KeyDirectory;

struct Setup {
  KeyDirectory directory;
  std::unique_ptr<BenchKey> idle;    // always plugged: the waits have a list that is not empty
  std::unique_ptr<BenchKey> moving;  // plugged in and pulled out
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

std::map<std::string, std::vector<double>>& Samples() {
  static std::map<std::string, std::vector<double>> samples;
  return samples;
}

// A wait on its own thread; Started() once the wait has had time to take its first list.
class Waiter {
 public:
  Waiter() {
    thread_ = std::thread([this] {
      char name[512];
      ULONG length = sizeof name;
      if (SKF_WaitForDevEvent(name, &length, &event_) != SAR_OK) event_ = 0;
      returned_ = Clock::now();
      done_ = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ~Waiter() {
    while (!done_) {
      SKF_CancelWaitForDevEvent();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread_.join();
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // The time from `from` to the end of the wait; false when it did not end within 5 s or ended
  // with another event.
  bool Latency(Clock::time_point from, ULONG expected, double& seconds) {
    for (int i = 0; i < 5000 && !done_; ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!done_ || event_ != expected) return false;
    seconds = std::max(0.0, std::chrono::duration<double>(returned_ - from).count());
    return true;
  }

 private:
  std::thread thread_;
  std::atomic<bool> done_{false};
  ULONG event_ = 0;
  Clock::time_point returned_{};
};

void Record(benchmark::State& state, const char* what, bool ok, double seconds) {
  if (!ok) {
    state.SkipWithError((std::string(what) + ": the wait did not end with its event").c_str());
    return;
  }
  state.SetIterationTime(seconds);
  Samples()[what].push_back(seconds);
}

void Cancel(benchmark::State& state) {
  for (auto _ : state) {
    Waiter waiter;
    const Clock::time_point at = Clock::now();
    SKF_CancelWaitForDevEvent();
    double seconds = 0;
    const bool ok = waiter.Latency(at, DEV_EVENT_CANCELLED, seconds);
    Record(state, "cancel", ok, seconds);
  }
}

void Arrival(benchmark::State& state) {
  Setup& setup = TheSetup();
  for (auto _ : state) {
    double seconds = 0;
    bool ok = false;
    {
      Waiter waiter;
      // The key says "plugged in" just after renaming its socket into place.
      setup.moving->Plug();
      ok = waiter.Latency(setup.moving->plugged_at(), DEV_EVENT_ARRIVAL, seconds);
    }
    Record(state, "arrival", ok, seconds);
    setup.moving->Unplug();
  }
}

void Removal(benchmark::State& state) {
  Setup& setup = TheSetup();
  for (auto _ : state) {
    setup.moving->Plug();
    double seconds = 0;
    bool ok = false;
    {
      Waiter waiter;
      const Clock::time_point at = Clock::now();
      setup.moving->Unplug();  // SIGTERM: the key unlinks its socket, then ends
      ok = waiter.Latency(at, DEV_EVENT_REMOVAL, seconds);
    }
    Record(state, "removal", ok, seconds);
  }
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A wait with nothing happening, for two seconds: the CPU it takes, as a share of one core.
void Idle(benchmark::State& state) {
  for (auto _ : state) {
    Waiter waiter;
    const double cpu_before = ProcessCpuSeconds();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = ProcessCpuSeconds() - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(wall);
    state.counters["cpu_percent"] = cpu / wall * 100;
    Samples()["idle"].push_back(cpu / wall * 100);
  }
}

double Percentile90(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t at = (values.size() * 9 + 9) / 10;  // the ceiling of 0.9 n, counted from 1
  return values[std::min(values.size(), std::max<std::size_t>(at, 1)) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Setup& setup = TheSetup();
  unsetenv("QVSKF_CONSOLE");
  setup.idle = std::make_unique<BenchKey>(setup.directory, "idle");
  setup.moving = std::make_unique<BenchKey>(setup.directory, "moving");
  setup.idle->Plug();
  benchmark::RegisterBenchmark("Wait/Cancel", Cancel)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Wait/Arrival", Arrival)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Wait/Removal", Removal)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Wait/Idle", Idle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  qvskf::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const struct {
    const char* sample;
    const char* figure;
    double limit;
  } latencies[] = {{"cancel", "wait: cancel to return, 90th percentile", 5},
                   {"arrival", "wait: key plugged in to event, 90th percentile", 10},
                   {"removal", "wait: key pulled out to event, 90th percentile", 10}};
  for (const auto& l : latencies) {
    const std::vector<double>& values = Samples()[l.sample];
    if (values.empty()) {
      qvskf::bench::ReportMissing(l.figure, "< " + qvskf::bench::FormatGoal(l.limit) + " ms");
    } else {
      qvskf::bench::ReportBelow(l.figure, Percentile90(values) * 1e3, l.limit, "ms");
    }
  }
  const std::vector<double>& idle = Samples()["idle"];
  if (idle.empty()) {
    qvskf::bench::ReportMissing("wait: idle CPU, share of one core", "< 0.5%");
  } else {
    qvskf::bench::ReportBelow("wait: idle CPU, share of one core", idle.front(), 0.5, "%");
  }
  setup.moving->Unplug();
  setup.idle->Unplug();
  benchmark::Shutdown();
  return 0;
}
