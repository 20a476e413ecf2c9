// lib_cost_bench.cpp - what the library adds to a command: each export against a raw client that
// sends the same frames over the same connection to the same virtual key, speaking the key's wire
// directly (one request with the command frame, one that fetches the answer). The frames are the
// library's own, taken from its trace of one call of each export; the raw client then writes them
// on the library's connection while the library is idle, so the card sees the same commands in the
// same state. Tracing is off while anything is measured.
//
// The cost is reported against one bare socket round trip (a fetch of zero answer bytes, which the
// key answers without running a command), twice in one run: with the caller pinned to the key's
// CPU, and pinned to another CPU than the key (where every wake-up of one by the other crosses
// CPUs), each against the round trip of the same placement.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_keys.h"
#include "ratio_report.h"
#include "skf.h"

namespace {

using qvskf::bench::Die;

constexpr std::size_t kBulk = 32 * 1024;
constexpr std::uint32_t kRoom = 0xFE00;
constexpr std::uint8_t kSendCdb[] = {0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'};
constexpr std::uint8_t kReceiveCdb[] = {0xFE, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};

// ---- The raw client ------------------------------------------------------------------------------

bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
      continue;
    }
    return false;
  }
  return true;
}

// Receives at least the 5-byte answer header and then as much as the header announces, into room
// bytes: out[0..4] the header, then the data.
bool ReceiveAll(int fd, std::uint8_t* out, std::size_t header, std::size_t room) {
  std::size_t done = 0;
  std::size_t need = header;
  while (done < need) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    const ssize_t n = recv(fd, out + done, room - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return false;
    }
    if (done >= header && room > header) {
      need = header + ((std::size_t{out[1]} << 24) | (std::size_t{out[2]} << 16) | (std::size_t{out[3]} << 8) | out[4]);
      if (need > room) return false;
    }
  }
  return true;
}

// One pass-through request as the wire carries it. The answer lands in `in` (allocated once, at
// least 5 + room bytes): the header, then for data-in the bytes; *count is the header's count.
bool RawRequest(int fd, std::span<const std::uint8_t> cdb, bool data_in, std::span<const std::uint8_t> out,
                std::uint32_t room, std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& scratch,
                std::size_t* count) {
  scratch.clear();
  scratch.push_back(static_cast<std::uint8_t>(cdb.size()));
  scratch.insert(scratch.end(), cdb.begin(), cdb.end());
  scratch.push_back(data_in ? 1 : 0);
  const std::uint32_t length = data_in ? room : static_cast<std::uint32_t>(out.size());
  for (int shift = 24; shift >= 0; shift -= 8) scratch.push_back(static_cast<std::uint8_t>(length >> shift));
  if (!data_in) scratch.insert(scratch.end(), out.begin(), out.end());
  if (!SendAll(fd, scratch.data(), scratch.size())) return false;
  if (in.size() < 5 + std::size_t{room}) in.resize(5 + std::size_t{room});
  // The answer header and its data in as few receives as they arrive in.
  if (!ReceiveAll(fd, in.data(), 5, 5 + (data_in ? room : 0))) return false;
  *count = (std::size_t{in[1]} << 24) | (std::size_t{in[2]} << 16) | (std::size_t{in[3]} << 8) | in[4];
  return in[0] == 0 && (!data_in || *count <= room);
}

// A command as the library carries it: the frame out, then the answer in; the answer frame is
// in[5 .. 5 + *count).
bool RawCommand(int fd, const std::vector<std::uint8_t>& frame, std::vector<std::uint8_t>& in,
                std::vector<std::uint8_t>& scratch, std::size_t* count) {
  scratch.clear();
  scratch.push_back(11);
  scratch.insert(scratch.end(), kSendCdb, kSendCdb + 11);
  scratch.push_back(0);
  const std::uint32_t length = static_cast<std::uint32_t>(frame.size());
  for (int shift = 24; shift >= 0; shift -= 8) scratch.push_back(static_cast<std::uint8_t>(length >> shift));
  scratch.insert(scratch.end(), frame.begin(), frame.end());
  scratch.push_back(10);
  scratch.insert(scratch.end(), kReceiveCdb, kReceiveCdb + 10);
  scratch.push_back(1);
  for (int shift = 24; shift >= 0; shift -= 8) scratch.push_back(static_cast<std::uint8_t>(kRoom >> shift));
  if (!SendAll(fd, scratch.data(), scratch.size())) return false;
  std::uint8_t first[5];
  if (!ReceiveAll(fd, first, 5, 5)) return false;
  if (in.size() < 5 + std::size_t{kRoom}) in.resize(5 + std::size_t{kRoom});
  if (!ReceiveAll(fd, in.data(), 5, 5 + kRoom)) return false;
  *count = (std::size_t{in[1]} << 24) | (std::size_t{in[2]} << 16) | (std::size_t{in[3]} << 8) | in[4];
  return in[0] == 0 && *count <= kRoom;
}

// The library's connection to the key: the one socket of this process connected to it (the key
// bound its socket under a temporary name before renaming it into place: the peer name is that).
int LibraryConnection(const std::string& socket_path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_un peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sun_family == AF_UNIX &&
        std::string(peer.sun_path).rfind(socket_path, 0) == 0) {
      return fd;
    }
  }
  Die("the library's connection to the key was not found");
}

// ---- The library's side ----------------------------------------------------------------------------

struct Session {
  qvskf::bench::KeyDirectory directory;
  std::unique_ptr<qvskf::bench::BenchKey> key;
  std::string log_path;
  DEVHANDLE device = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
  HANDLE hash = nullptr;
  HANDLE cipher = nullptr;
  int fd = -1;
  std::vector<std::uint8_t> bulk = std::vector<std::uint8_t>(kBulk, 0x5C);
  std::vector<std::uint8_t> bulk_out = std::vector<std::uint8_t>(kBulk);
  std::map<std::string, std::vector<std::uint8_t>> frames;  // by export, as the library sent it
};

Session& TheSession() {
  static Session session;
  return session;
}

void Check(ULONG rv, const char* what) {
  if (rv != SAR_OK) Die(std::string(what) + " failed: " + std::to_string(rv));
}

// The commands measured, each one call of its export.
bool GenRandom(Session& s) {
  BYTE random[8];
  return SKF_GenRandom(s.device, random, sizeof random) == SAR_OK;
}
bool GetDevInfo(Session& s) {
  DEVINFO info;
  return SKF_GetDevInfo(s.device, &info) == SAR_OK;
}
bool EccSignData(Session& s) {
  BYTE digest[32];
  std::memset(digest, 0xA5, sizeof digest);
  ECCSIGNATUREBLOB signature;
  return SKF_ECCSignData(s.container, digest, sizeof digest, &signature) == SAR_OK;
}
bool Digest32K(Session& s) {
  BYTE digest[32];
  ULONG size = sizeof digest;
  return SKF_Digest(s.hash, s.bulk.data(), kBulk, digest, &size) == SAR_OK;
}
bool Encrypt32K(Session& s) {
  ULONG size = kBulk;
  return SKF_Encrypt(s.cipher, s.bulk.data(), kBulk, s.bulk_out.data(), &size) == SAR_OK;
}

using Command = bool (*)(Session&);
const std::pair<const char*, Command> kCommands[] = {
    {"GenRandom", GenRandom}, {"GetDevInfo", GetDevInfo}, {"ECCSignData", EccSignData},
    {"Digest32KiB", Digest32K}, {"Encrypt32KiB", Encrypt32K}};

// The hex of the "SendData:" lines of the log, as frames.
std::vector<std::vector<std::uint8_t>> SentFrames(const std::string& log_path) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::ifstream in(log_path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find("SendData:");
    if (at == std::string::npos || line.find("Qvx_FP") != std::string::npos) continue;
    std::vector<std::uint8_t> frame;
    int high = -1;
    for (std::size_t i = at + 9; i < line.size(); ++i) {
      const char c = line[i];
      const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) continue;
      if (high < 0) {
        high = v;
      } else {
        frame.push_back(static_cast<std::uint8_t>(high << 4 | v));
        high = -1;
      }
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

void SetUp(Session& s) {
  s.log_path = s.directory.path() + "/trace.log";
  setenv("QVSKF_LOG_FILE", s.log_path.c_str(), 1);
  unsetenv("QVSKF_CONSOLE");
  s.key = std::make_unique<qvskf::bench::BenchKey>(s.directory, "cost");
  s.key->Plug();
  Check(SKF_ConnectDev(const_cast<char*>(s.key->socket_path().c_str()), &s.device), "SKF_ConnectDev");
  s.fd = LibraryConnection(s.key->socket_path());
  Check(SKF_OpenApplication(s.device, const_cast<char*>("DEFAULT_APP"), &s.app), "SKF_OpenApplication");
  ULONG retries = 0;
  Check(SKF_VerifyPIN(s.app, USER_TYPE, const_cast<char*>("12345678"), &retries), "SKF_VerifyPIN");
  Check(SKF_CreateContainer(s.app, const_cast<char*>("bench"), &s.container), "SKF_CreateContainer");
  ECCPUBLICKEYBLOB public_key;
  Check(SKF_GenECCKeyPair(s.container, SGD_SM2_1, &public_key), "SKF_GenECCKeyPair");
  Check(SKF_DigestInit(s.device, SGD_SM3, nullptr, nullptr, 0, &s.hash), "SKF_DigestInit");
  BYTE key[16];
  std::memset(key, 0x3C, sizeof key);
  Check(SKF_SetSymmKey(s.device, key, SGD_SM4_ECB, &s.cipher), "SKF_SetSymmKey");
  BLOCKCIPHERPARAM param{};
  Check(SKF_EncryptInit(s.cipher, param), "SKF_EncryptInit");

  // One traced call of each: its frame. The plaintext of the encryption is dumped as zeros, which
  // costs the card the same.
  for (const auto& [name, command] : kCommands) {
    const int fd = open(s.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Die("cannot create the log file");
    close(fd);
    if (!command(s)) Die(std::string(name) + " failed");
    const std::vector<std::vector<std::uint8_t>> sent = SentFrames(s.log_path);
    if (sent.size() != 1) Die(std::string(name) + " sent " + std::to_string(sent.size()) + " frames");
    s.frames[name] = sent.front();
    std::filesystem::remove(s.log_path);  // tracing off from here on
  }
}

using Clock = std::chrono::steady_clock;

// Where the calling thread runs against the key process.
enum class Placement { kSameCpu, kOtherCpu };
constexpr const char* PlacementName(Placement p) { return p == Placement::kSameCpu ? "same_cpu" : "other_cpu"; }

// Pins the key process to the first CPU this process may use and the calling thread to that CPU
// or to the next one; false when there is no second CPU.
bool Place(Placement placement) {
  // The CPUs the process was given, read before the first pinning narrows them.
  static const std::array<int, 2> cpus = [] {
    std::array<int, 2> two = {-1, -1};
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return two;
    for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) two[static_cast<std::size_t>(found++)] = cpu;
    }
    return two;
  }();
  if (cpus[0] < 0) return false;
  const int mine = placement == Placement::kSameCpu ? cpus[0] : cpus[1];
  if (mine < 0) return false;
  cpu_set_t key_set;
  CPU_ZERO(&key_set);
  CPU_SET(cpus[0], &key_set);
  cpu_set_t my_set;
  CPU_ZERO(&my_set);
  CPU_SET(mine, &my_set);
  return sched_setaffinity(TheSession().key->pid(), sizeof key_set, &key_set) == 0 &&
         sched_setaffinity(0, sizeof my_set, &my_set) == 0;
}

// This thread's CPU time, in seconds (user and system).
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The CPU differences (library - raw), by command: what of the cost is work on this thread.
std::map<std::string, std::vector<double>>& CpuDifferences() {
  static std::map<std::string, std::vector<double>> differences;
  return differences;
}


// Every difference (library - raw, in seconds) of the pairs run so far, by command.
std::map<std::string, std::vector<double>>& Differences() {
  static std::map<std::string, std::vector<double>> differences;
  return differences;
}

// One iteration: the export once and the raw client once with its frame, back to back, so that
// each pair sees the same state of the machine; which goes first alternates, so that neither
// side always follows the other. The median of the pairs' differences is the cost.
void PairRun(benchmark::State& state, std::string name, Command command, Placement placement) {
  if (!Place(placement)) {
    state.SkipWithError("cannot pin the key and the caller");
    return;
  }
  Session& s = TheSession();
  const std::vector<std::uint8_t>& frame = s.frames.at(name);
  std::vector<std::uint8_t> answer;
  std::vector<std::uint8_t> scratch;
  const std::string key = name + "/" + PlacementName(placement);
  std::vector<double>& differences = Differences()[key];
  double lib_total = 0;
  double raw_total = 0;
  bool lib_first = true;
  std::vector<double>& cpu_differences = CpuDifferences()[key];
  double lib_cpu = 0;
  double raw_cpu = 0;
  const auto run_lib = [&] {
    const double cpu = ThreadCpuSeconds();
    const Clock::time_point start = Clock::now();
    if (!command(s)) state.SkipWithError("the export failed");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    lib_cpu = ThreadCpuSeconds() - cpu;
    return seconds;
  };
  const auto run_raw = [&] {
    const double cpu = ThreadCpuSeconds();
    const Clock::time_point start = Clock::now();
    std::size_t count = 0;
    if (!RawCommand(s.fd, frame, answer, scratch, &count)) state.SkipWithError("the raw command failed");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    raw_cpu = ThreadCpuSeconds() - cpu;
    if (count < 2 || answer[5 + count - 2] != 0x90 || answer[5 + count - 1] != 0x00) {
      state.SkipWithError("the card refused the raw command");
    }
    return seconds;
  };
  for (auto _ : state) {
    double lib = 0;
    double raw = 0;
    if (lib_first) {
      lib = run_lib();
      raw = run_raw();
    } else {
      raw = run_raw();
      lib = run_lib();
    }
    lib_first = !lib_first;
    lib_total += lib;
    raw_total += raw;
    differences.push_back(lib - raw);
    cpu_differences.push_back(lib_cpu - raw_cpu);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["lib_us"] = lib_total / n * 1e6;
  state.counters["raw_us"] = raw_total / n * 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void RoundTrip(benchmark::State& state, Placement placement) {
  if (!Place(placement)) {
    state.SkipWithError("cannot pin the key and the caller");
    return;
  }
  Session& s = TheSession();
  std::vector<std::uint8_t> answer;
  std::vector<std::uint8_t> scratch;
  for (auto _ : state) {
    std::size_t count = 0;
    if (!RawRequest(s.fd, kReceiveCdb, true, {}, 0, answer, scratch, &count)) state.SkipWithError("round trip failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Each repetition runs on its own, in a random order among the others, so that a slow spell of
  // the machine does not land on one side of a comparison.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  Session& s = TheSession();
  SetUp(s);
  const auto configure = [](benchmark::internal::Benchmark* b) {
    b->Repetitions(9)->MinTime(0.1)->Unit(benchmark::kMicrosecond);
  };
  const Placement placements[] = {Placement::kSameCpu, Placement::kOtherCpu};
  for (const Placement placement : placements) {
    configure(benchmark::RegisterBenchmark((std::string("RoundTrip/") + PlacementName(placement)).c_str(), RoundTrip,
                                           placement));
    for (const auto& [name, command] : kCommands) {
      configure(benchmark::RegisterBenchmark(
          (std::string("LibAndRaw/") + name + "/" + PlacementName(placement)).c_str(), PairRun, std::string(name),
          command, placement));
    }
  }
  qvskf::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  for (const Placement placement : placements) {
    const std::string where = PlacementName(placement);
    const std::optional<double> round_trip = reporter.Median("RoundTrip/" + where);
    for (const auto& [name, command] : kCommands) {
      const bool bulk = std::string(name).find("32KiB") != std::string::npos;
      const double limit = bulk ? 20 : 10;
      const std::string figure = std::string("library cost of ") + name + " / socket round trip, " + where;
      const std::string key = std::string(name) + "/" + where;
      const std::vector<double>& differences = Differences()[key];
      if (!round_trip || differences.empty() || *round_trip <= 0) {
        qvskf::bench::ReportMissing(figure, "< " + qvskf::bench::FormatGoal(limit) + "%");
        continue;
      }
      const double cost = Median(differences);
      std::printf("%s, %s: library - raw client %.2f us (median of %zu pairs), of which CPU time on the caller's "
                  "thread %.2f us\n",
                  name, where.c_str(), cost * 1e6, differences.size(), Median(CpuDifferences()[key]) * 1e6);
      qvskf::bench::ReportBelow(figure, cost / *round_trip * 100, limit, "%");
    }
    if (round_trip) std::printf("socket round trip, %s: %.1f us\n", where.c_str(), *round_trip * 1e6);
  }
  SKF_DisConnectDev(s.device);
  s.key->Unplug();
  benchmark::Shutdown();
  return 0;
}
