// cmd_sm4.cpp - sm4: SM4-ECB or -CBC on the host, through the library's SoftSM4_Crypto; no key
// needed. PKCS#7 padding (to 16-byte blocks) is added and removed here unless --no-pad. The
// input is streamed in pieces of 1 MiB.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>

#include "bytes_io.h"
#include "stream.h"
#include "secrets.h"
#include "tool.h"

namespace skftool {
namespace {

constexpr std::size_t kBlock = 16;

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

constexpr std::size_t kPiece = std::size_t{1} << 20;  // a multiple of the block

// One run of whole blocks through the library's SM4; for CBC the IV moves on to the last
// ciphertext block, so that the pieces chain as one input would.
void Crypt(bool cbc, bool encrypt, Bytes& key, Bytes& iv, std::span<std::uint8_t> in, Bytes& out) {
  out.resize(in.size());
  ULONG length = static_cast<ULONG>(out.size());
  std::uint8_t next_iv[kBlock] = {};
  if (cbc && !encrypt) std::copy(in.end() - kBlock, in.end(), next_iv);
  const ULONG rv = SoftSM4_Crypto(cbc ? SGD_SM4_CBC : SGD_SM4_ECB, encrypt ? 1 : 0, in.data(),
                                  static_cast<ULONG>(in.size()), key.data(), cbc ? iv.data() : nullptr, out.data(),
                                  &length);
  Check("SM4", rv);
  out.resize(std::min<std::size_t>(length, out.size()));
  if (cbc && encrypt) std::copy(out.end() - kBlock, out.end(), next_iv);
  if (cbc) std::copy(std::begin(next_iv), std::end(next_iv), iv.begin());
}

void Run(const Sm4Args& args) {
  const bool cbc = args.mode == "cbc";
  Bytes iv = ParseSm4Iv(cbc, args.iv_hex);
  Bytes key = ReadSm4Key(args.key_file);
  const WipedOnExit key_wiped(key);
  InputStream input(args.in);
  OutputStream output(args.out);
  // The input goes through in pieces. A decryption holds its last block back: the padding is
  // checked and removed there.
  Bytes piece(kPiece + kBlock);
  Bytes result;
  std::size_t held = 0;  // bytes at the front of `piece` from the previous read
  for (;;) {
    const std::size_t n = input.Read(std::span<std::uint8_t>(piece.data() + held, kPiece));
    const bool last = n < kPiece;
    std::size_t have = held + n;
    if (last && args.encrypt && !args.no_pad) {
      const std::size_t pad = kBlock - have % kBlock;
      std::fill(piece.begin() + static_cast<std::ptrdiff_t>(have),
                piece.begin() + static_cast<std::ptrdiff_t>(have + pad), static_cast<std::uint8_t>(pad));
      have += pad;
    }
    if (last && (have % kBlock != 0 || (have == 0 && input.consumed() == 0 && !(args.encrypt && !args.no_pad)))) {
      UsageError("the input is not whole 16-byte blocks");
    }
    // Whole blocks go now; a decryption keeps its last block (with padding) for the end.
    std::size_t now = have - have % kBlock;
    if (!last && args.decrypt && now == have) now -= kBlock;
    if (now > 0) {
      Crypt(cbc, args.encrypt, key, iv, std::span<std::uint8_t>(piece.data(), now), result);
      if (last && args.decrypt && !args.no_pad) {
        const std::size_t pad = result.back();
        bool valid = pad >= 1 && pad <= kBlock && pad <= result.size();
        for (std::size_t i = 0; valid && i < pad; ++i) valid = result[result.size() - 1 - i] == pad;
        if (!valid) {
          WipeBytes(result);
          Failure("the padding is wrong (wrong key or IV, or use --no-pad)");
        }
        result.resize(result.size() - pad);
      }
      output.Write(result);
      WipeBytes(result);
    }
    if (last) break;
    std::copy(piece.begin() + static_cast<std::ptrdiff_t>(now), piece.begin() + static_cast<std::ptrdiff_t>(have),
              piece.begin());
    held = have - now;
  }
  WipeBytes(piece);
  output.Close();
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
