// SM4 speed: ours (SoftSM4_Crypto, and each engine) against OpenSSL 3's EVP SM4, over 16 B,
// 1 KiB, 64 KiB and 1 MiB, ECB and CBC, both directions. Each call includes the key schedule
// on both sides. Every case runs five times, the cases interleaved in random order, so that
// ours and OpenSSL see the same machine; speed ratios and call times take the best repetition
// (call times show the median beside it). After the runs a table gives the speed ratio
// ours/OpenSSL for every case, then the RATIO lines of the benchmark table (ratio_report.h): ECB
// encryption and CBC decryption at 1 MiB per engine and through SoftSM4_Crypto, and the time of
// a 16-byte SoftSM4_Crypto call.
//
//   build/<dir>/bench/qvskf_sm4_bench            (a Release build gives the meaningful figures)
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/sm4.h"
#include "crypto/sm4_engine.h"
#include "ratio_report.h"
#include "skf.h"

namespace {

using qvskf::sm4::Engine;

constexpr std::size_t kSizes[] = {16, 1024, 64 * 1024, 1024 * 1024};

struct Buffers {
  std::vector<std::uint8_t> input, output, key, iv;
  explicit Buffers(std::size_t size) : input(size), output(size), key(16), iv(16) {
    std::mt19937 rng(static_cast<unsigned>(size));
    for (auto* v : {&input, &key, &iv}) {
      for (auto& b : *v) b = static_cast<std::uint8_t>(rng());
    }
  }
};

void RunOpenSsl(benchmark::State& state, bool cbc, bool encrypt, std::size_t size) {
  Buffers b(size);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
  for (auto _ : state) {
    int len = 0;
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, b.key.data(), cbc ? b.iv.data() : nullptr,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_CipherUpdate(ctx, b.output.data(), &len, b.input.data(), static_cast<int>(size)) != 1) {
      state.SkipWithError("OpenSSL failed");
      break;
    }
    benchmark::DoNotOptimize(b.output.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void RunSoftSm4(benchmark::State& state, bool cbc, bool encrypt, std::size_t size) {
  Buffers b(size);
  for (auto _ : state) {
    ULONG out_len = static_cast<ULONG>(size);
    if (SoftSM4_Crypto(cbc ? SGD_SM4_CBC : SGD_SM4_ECB, encrypt ? 1 : 0, b.input.data(),
                       static_cast<ULONG>(size), b.key.data(), b.iv.data(), b.output.data(),
                       &out_len) != SAR_OK) {
      state.SkipWithError("SoftSM4_Crypto failed");
      break;
    }
    benchmark::DoNotOptimize(b.output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// One engine on its own, with the key schedule and chaining SoftSM4_Crypto would do.
void RunEngine(benchmark::State& state, Engine engine, bool cbc, bool encrypt, std::size_t size) {
  Buffers b(size);
  const std::size_t blocks = size / qvskf::kSm4BlockSize;
  for (auto _ : state) {
    qvskf::Sm4RoundKeys rk;
    qvskf::sm4::ExpandKey(engine, b.key.data(), rk);
    if (!encrypt) std::reverse(std::begin(rk), std::end(rk));
    if (!cbc) {
      qvskf::sm4::CryptBlocks(engine, rk, b.input.data(), b.output.data(), blocks);
    } else {
      std::uint8_t chain[16];
      std::memcpy(chain, b.iv.data(), 16);
      if (encrypt) {
        qvskf::sm4::CbcEncryptBlocks(rk, chain, b.input.data(), b.output.data(), blocks);
      } else {
        qvskf::sm4::CbcDecryptBlocks(engine, rk, chain, b.input.data(), b.output.data(), blocks);
      }
    }
    benchmark::DoNotOptimize(b.output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

std::string CaseName(bool cbc, bool encrypt, std::size_t size) {
  return std::string("SM4/") + (cbc ? "CBC" : "ECB") + "/" + (encrypt ? "encrypt" : "decrypt") +
         "/" + std::to_string(size);
}

void PrintRatioTable(const qvskf::bench::RecordingReporter& runs,
                     const std::vector<std::string>& variants) {
  std::printf(
      "\nSpeed ratio ours/OpenSSL (best OpenSSL time / best our time; above 1 is faster)\n");
  std::printf("%-28s", "case");
  for (const auto& v : variants) std::printf(" %14s", v.c_str());
  std::printf("\n");
  for (bool cbc : {false, true}) {
    for (bool encrypt : {true, false}) {
      for (std::size_t size : kSizes) {
        const std::string base = CaseName(cbc, encrypt, size);
        const auto reference = runs.Best(base + "/openssl");
        std::printf("%-28s", base.c_str());
        for (const auto& v : variants) {
          const auto ours = runs.Best(base + "/" + v);
          if (!reference || !ours || *ours <= 0) {
            std::printf(" %14s", "-");
          } else {
            std::printf(" %13.2fx", *reference / *ours);
          }
        }
        std::printf("\n");
      }
    }
  }
}

// What each engine must reach at 1 MiB against OpenSSL: the VAES engine's goal, and for the
// others what they reached before it came less the noise of a shared machine (2.1-3.1x,
// 4.1-5.4x and 6.6-8.3x between runs): they must not lose speed.
double EngineGoal(Engine engine) {
  switch (engine) {
    case Engine::kTable:
      return 1.8;
    case Engine::kAesNiAvx:
      return 4;
    case Engine::kAesNiAvx2:
      return 6.5;
    case Engine::kVaesAvx2:
      return 10;
  }
  return 0;
}

constexpr double kSmallCallLimitNs = 400;

void ReportSpeedup(const qvskf::bench::RecordingReporter& runs, const std::string& figure,
                   const std::string& base, const std::string& variant, double goal) {
  // The best of the repetitions on each side: on a shared machine a burst of other work can
  // slow most repetitions of one case and none of the other, and moves a median ratio by a
  // third; the shortest time of each is what the code does when it has the core.
  const auto reference = runs.Best(base + "/openssl");
  const auto ours = runs.Best(base + "/" + variant);
  if (!reference || !ours || *ours <= 0) {
    qvskf::bench::ReportMissing(figure, ">= " + qvskf::bench::FormatGoal(goal) + "x");
  } else {
    qvskf::bench::ReportAtLeast(figure, *reference / *ours, goal);
  }
}

void ReportRatioLines(const qvskf::bench::RecordingReporter& runs,
                      const std::vector<Engine>& engines) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const Engine best = qvskf::sm4::BestEngine();
  for (bool cbc : {false, true}) {
    const std::string base = CaseName(cbc, !cbc, kMiB);  // ECB encryption, CBC decryption
    const std::string mode = cbc ? "CBC decrypt" : "ECB encrypt";
    for (Engine e : engines) {
      ReportSpeedup(runs,
                    std::string("SM4 ") + mode + " 1 MiB, " + qvskf::sm4::EngineName(e) +
                        " engine vs OpenSSL",
                    base, std::string("ours-") + qvskf::sm4::EngineName(e), EngineGoal(e));
    }
    ReportSpeedup(runs,
                  std::string("SM4 ") + mode + " 1 MiB, SoftSM4_Crypto (" +
                      qvskf::sm4::EngineName(best) + ") vs OpenSSL",
                  base, "ours", EngineGoal(best));
  }
  // A call time is judged by its best repetition too, for the same reason; the median is shown
  // beside it.
  for (bool encrypt : {true, false}) {
    const std::string figure = std::string("SoftSM4_Crypto 16 B ECB ") +
                               (encrypt ? "encrypt" : "decrypt") + ", time per call";
    const std::string goal = "< " + qvskf::bench::FormatGoal(kSmallCallLimitNs) + " ns";
    const std::string name = CaseName(false, encrypt, 16) + "/ours";
    const auto best = runs.Best(name);
    const auto median = runs.Median(name);
    if (!best || !median) {
      qvskf::bench::ReportMissing(figure, goal);
    } else {
      qvskf::bench::PrintRatioLine(figure,
                                   qvskf::bench::FormatNumber(*best * 1e9) + " ns (median " +
                                       qvskf::bench::FormatNumber(*median * 1e9) + ")",
                                   goal, *best * 1e9 < kSmallCallLimitNs);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> variants = {"ours"};
  std::vector<Engine> engines;
  for (Engine e : qvskf::sm4::kAllEngines) {
    if (qvskf::sm4::EngineAvailable(e)) {
      engines.push_back(e);
      variants.push_back(std::string("ours-") + qvskf::sm4::EngineName(e));
    }
  }
  for (bool cbc : {false, true}) {
    for (bool encrypt : {true, false}) {
      for (std::size_t size : kSizes) {
        const std::string base = CaseName(cbc, encrypt, size);
        benchmark::RegisterBenchmark((base + "/openssl").c_str(), RunOpenSsl, cbc, encrypt, size);
        benchmark::RegisterBenchmark((base + "/ours").c_str(), RunSoftSm4, cbc, encrypt, size);
        for (Engine e : engines) {
          benchmark::RegisterBenchmark((base + "/ours-" + qvskf::sm4::EngineName(e)).c_str(),
                                       RunEngine, e, cbc, encrypt, size);
        }
      }
    }
  }
  // Defaults first, so that the caller's flags override them.
  std::vector<char*> args = {argv[0]};
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string min_time = "--benchmark_min_time=0.08";
  args.push_back(repetitions.data());
  args.push_back(interleave.data());
  args.push_back(min_time.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  std::printf("SoftSM4_Crypto uses the %s engine on this CPU\n",
              qvskf::sm4::EngineName(qvskf::sm4::BestEngine()));
  qvskf::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatioTable(reporter, variants);
  ReportRatioLines(reporter, engines);
  benchmark::Shutdown();
  return 0;
}
