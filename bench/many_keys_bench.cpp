// many_keys_bench.cpp - the shipped library with many virtual keys at once: commands per second
// with eight keys driven by a thread each against one key and one thread, the memory each
// connected key costs the host process, and whether that memory stays flat over 100,000 commands.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_keys.h"
#include "ratio_report.h"
#include "skf.h"

namespace {

using qvskf::bench::BenchKey;
using qvskf::bench::Die;
using qvskf::bench::KeyDirectory;

constexpr int kKeys = 8;
constexpr int kFlatCommands = 100000;

struct Setup {
  KeyDirectory directory;
  std::vector<std::unique_ptr<BenchKey>> keys;
  std::vector<DEVHANDLE> devices;
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

// The resident set of this process, in kB.
double ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

bool Command(DEVHANDLE device) {
  BYTE random[8];
  return SKF_GenRandom(device, random, sizeof random) == SAR_OK;
}

// Each thread drives the key of its own index.
void Commands(benchmark::State& state) {
  DEVHANDLE device = TheSetup().devices[static_cast<std::size_t>(state.thread_index())];
  for (auto _ : state) {
    if (!Command(device)) state.SkipWithError("GenRandom failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// `count` commands spread over the keys, a thread each.
void RunSpread(int count) {
  std::vector<std::thread> threads;
  for (int k = 0; k < kKeys; ++k) {
    threads.emplace_back([k, count] {
      for (int i = 0; i < count / kKeys; ++i) {
        if (!Command(TheSetup().devices[static_cast<std::size_t>(k)])) Die("GenRandom failed");
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Setup& setup = TheSetup();
  unsetenv("QVSKF_CONSOLE");
  for (int k = 0; k < kKeys; ++k) {
    setup.keys.push_back(std::make_unique<BenchKey>(setup.directory, "key" + std::to_string(k)));
    setup.keys.back()->Plug();
  }

  // Memory: one key connected and used first (the first command's buffers, the library's own
  // set-up), then the cost of each further connection with a command on it.
  DEVHANDLE first = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(setup.keys[0]->socket_path().c_str()), &first) != SAR_OK || !Command(first)) {
    Die("cannot use the first key");
  }
  setup.devices.push_back(first);
  const double before = ResidentKb();
  for (int k = 1; k < kKeys; ++k) {
    DEVHANDLE device = nullptr;
    if (SKF_ConnectDev(const_cast<char*>(setup.keys[static_cast<std::size_t>(k)]->socket_path().c_str()), &device) !=
            SAR_OK ||
        !Command(device)) {
      Die("cannot use key " + std::to_string(k));
    }
    setup.devices.push_back(device);
  }
  const double per_key = (ResidentKb() - before) / (kKeys - 1);

  benchmark::RegisterBenchmark("Commands", Commands)
      ->Threads(1)
      ->UseRealTime()
      ->MinTime(1)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Commands", Commands)
      ->Threads(kKeys)
      ->UseRealTime()
      ->MinTime(1)
      ->Unit(benchmark::kMicrosecond);
  qvskf::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Flat: the resident set after 100,000 more commands over all keys, against before them (every
  // thread's heap has been used by the runs above and by this warm-up).
  RunSpread(kKeys * 100);
  const double warm = ResidentKb();
  RunSpread(kFlatCommands);
  const double growth = ResidentKb() - warm;

  const std::optional<double> one = reporter.Median("Commands/threads:1");
  const std::optional<double> many = reporter.Median("Commands/threads:" + std::to_string(kKeys));
  const std::string scaling = std::to_string(kKeys) + " keys, a thread each / one key";
  if (!one || !many || *many <= 0) {
    qvskf::bench::ReportMissing(scaling, ">= 6x");
  } else {
    qvskf::bench::ReportAtLeast(scaling, *one / *many, 6);
  }
  const auto at_most = [](const std::string& figure, double kb, double limit) {
    qvskf::bench::PrintRatioLine(figure, qvskf::bench::FormatNumber(kb) + " kB",
                                 "<= " + qvskf::bench::FormatGoal(limit) + " kB", kb <= limit);
  };
  at_most("resident memory per connected key", per_key, 16);
  at_most("resident memory growth over 100k commands", growth, 16);
  for (DEVHANDLE device : setup.devices) SKF_DisConnectDev(device);
  for (auto& key : setup.keys) key->Unplug();
  benchmark::Shutdown();
  return 0;
}
