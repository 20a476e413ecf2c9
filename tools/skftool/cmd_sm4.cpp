// cmd_sm4.cpp - sm4: SM4-ECB or -CBC on the host, through the library's SoftSM4_Crypto; no key
// needed. PKCS#7 padding (to 16-byte blocks) is added and removed here unless --no-pad.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>

#include "bytes_io.h"
#include "secrets.h"
#include "tool.h"

namespace skftool {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kMaxInput = std::size_t{64} << 20;

struct Sm4Args {
  bool encrypt = false;
  bool decrypt = false;
  std::string mode = "cbc";
  std::string iv_hex;
  std::string key_file;
  bool no_pad = false;
  std::string in = "-";
  std::string out;
};

void Wipe(Bytes& bytes) {
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

void Run(const Sm4Args& args) {
  const bool cbc = args.mode == "cbc";
  Bytes iv;
  if (cbc) {
    if (args.iv_hex.empty()) UsageError("CBC needs --iv (32 hex digits)");
    iv = ParseHex(args.iv_hex, "--iv");
    if (iv.size() != kBlock) UsageError("the IV is 16 bytes (32 hex digits)");
  } else if (!args.iv_hex.empty()) {
    UsageError("ECB takes no IV");
  }
  Bytes key = ReadSm4Key(args.key_file);
  Bytes data = ReadInput(args.in, kMaxInput);
  if (args.encrypt && !args.no_pad) {
    const std::size_t pad = kBlock - data.size() % kBlock;
    data.insert(data.end(), pad, static_cast<std::uint8_t>(pad));
  }
  if (data.empty() || data.size() % kBlock != 0) {
    Wipe(key);
    UsageError("the input is not whole 16-byte blocks");
  }
  Bytes output(data.size());
  ULONG length = static_cast<ULONG>(output.size());
  const ULONG rv = SoftSM4_Crypto(cbc ? SGD_SM4_CBC : SGD_SM4_ECB, args.encrypt ? 1 : 0, data.data(),
                                  static_cast<ULONG>(data.size()), key.data(), cbc ? iv.data() : nullptr,
                                  output.data(), &length);
  Wipe(key);
  Check("SM4", rv);
  output.resize(std::min<std::size_t>(length, output.size()));
  if (args.decrypt && !args.no_pad) {
    const std::size_t pad = output.empty() ? 0 : output.back();
    bool valid = pad >= 1 && pad <= kBlock && pad <= output.size();
    for (std::size_t i = 0; valid && i < pad; ++i) valid = output[output.size() - 1 - i] == pad;
    if (!valid) {
      Wipe(output);
      Failure("the padding is wrong (wrong key or IV, or use --no-pad)");
    }
    output.resize(output.size() - pad);
  }
  WriteOutput(args.out, output);
  Wipe(output);
}

}  // namespace

void AddSm4Command(CLI::App& app, GlobalOptions&, Action& action) {
  auto args = std::make_shared<Sm4Args>();
  CLI::App* sm4 = app.add_subcommand("sm4", "SM4 on the host (no key needed)");
  auto* encrypt = sm4->add_flag("-e,--encrypt", args->encrypt, "encrypt");
  auto* decrypt = sm4->add_flag("-d,--decrypt", args->decrypt, "decrypt");
  encrypt->excludes(decrypt);
  sm4->add_option("-m,--mode", args->mode, "ecb or cbc")->check(CLI::IsMember({"ecb", "cbc"}))->capture_default_str();
  sm4->add_option("--iv", args->iv_hex, "the CBC IV, 32 hex digits");
  sm4->add_option("--key-file", args->key_file, "a file holding the key as 32 hex digits (or QVSKF_SM4_KEY, or the prompt)");
  sm4->add_flag("--no-pad", args->no_pad, "whole blocks in and out, no PKCS#7 padding");
  sm4->add_option("-i,--in", args->in, "the input (default: standard input)")->capture_default_str();
  sm4->add_option("-o,--out", args->out, "write the output to this file");
  sm4->callback([&action, args] {
    if (!args->encrypt && !args->decrypt) throw CLI::RequiredError("--encrypt or --decrypt");
    action = [args] { Run(*args); };
  });
}

}  // namespace skftool
