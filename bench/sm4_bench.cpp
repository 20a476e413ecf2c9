// SM4 speed: ours (SoftSM4_Crypto, and each engine) against OpenSSL 3's EVP SM4, over 16 B,
// 1 KiB, 64 KiB and 1 MiB, ECB and CBC, both directions. Each call includes the key schedule
// on both sides. After the runs a table gives the speed ratio ours/OpenSSL for every case.
//
//   build/<dir>/bench/qvskf_sm4_bench            (a Release build gives the meaningful figures)
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/sm4.h"
#include "crypto/sm4_engine.h"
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

// Remembers each run's time per iteration, for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios(const std::vector<std::string>& variants) const {
    std::printf("\nSpeed ratio ours/OpenSSL (OpenSSL time / our time; above 1 is faster than OpenSSL)\n");
    std::printf("%-28s", "case");
    for (const auto& v : variants) std::printf(" %14s", v.c_str());
    std::printf("\n");
    for (bool cbc : {false, true}) {
      for (bool encrypt : {true, false}) {
        for (std::size_t size : kSizes) {
          const std::string base = CaseName(cbc, encrypt, size);
          const auto reference = times_.find(base + "/openssl");
          std::printf("%-28s", base.c_str());
          for (const auto& v : variants) {
            const auto ours = times_.find(base + "/" + v);
            if (reference == times_.end() || ours == times_.end() || ours->second <= 0) {
              std::printf(" %14s", "-");
            } else {
              std::printf(" %13.2fx", reference->second / ours->second);
            }
          }
          std::printf("\n");
        }
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("SoftSM4_Crypto uses the %s engine on this CPU\n",
              qvskf::sm4::EngineName(qvskf::sm4::BestEngine()));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(variants);
  benchmark::Shutdown();
  return 0;
}
