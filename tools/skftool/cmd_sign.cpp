// cmd_sign.cpp - sign and verify: SM3 with the signer's Z value computed on the key, then the SM2
// signature or verification on the key. Signatures are DER ECDSA-Sig-Value.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <memory>

#include "bytes_io.h"
#include "session.h"
#include "sm2_der.h"
#include "text.h"
#include "tool.h"

namespace skftool {
namespace {

constexpr char kDefaultSignerId[] = "1234567812345678";
constexpr std::size_t kMaxMessage = std::size_t{64} << 20;
constexpr std::size_t kDigestUpdateLimit = 32768;  // what one update command carries
constexpr std::size_t kDigestLength = 32;
constexpr std::size_t kMaxSignatureInput = 1024;
constexpr std::size_t kMaxKeyInput = 1u << 20;

struct SignArgs {
  std::string container;
  std::string pubkey;
  std::string id = kDefaultSignerId;
  std::string id_hex;
  std::string in = "-";
  std::string out;
  std::string signature;
};

Bytes SignerId(const SignArgs& args) {
  if (!args.id_hex.empty()) return ParseHex(args.id_hex, "--id-hex");
  if (args.id.empty()) UsageError("the signer's ID is empty");
  return Bytes(args.id.begin(), args.id.end());
}

// SM3(Z || message) on the key, Z from the public key and the ID.
std::array<std::uint8_t, kDigestLength> Digest(DEVHANDLE device, ECCPUBLICKEYBLOB& key, Bytes& id,
                                               const Bytes& message) {
  HANDLE hash = nullptr;
  Check("start SM3 digest", SKF_DigestInit(device, SGD_SM3, &key, id.data(), static_cast<ULONG>(id.size()), &hash));
  struct Closer {
    HANDLE h;
    ~Closer() { (void)SKF_CloseHandle(h); }
  } closer{hash};
  for (std::size_t at = 0; at < message.size(); at += kDigestUpdateLimit) {
    const std::size_t n = std::min(kDigestUpdateLimit, message.size() - at);
    Check("SM3 digest", SKF_DigestUpdate(hash, const_cast<BYTE*>(message.data() + at), static_cast<ULONG>(n)));
  }
  std::array<std::uint8_t, kDigestLength> digest{};
  ULONG length = static_cast<ULONG>(digest.size());
  Check("finish SM3 digest", SKF_DigestFinal(hash, digest.data(), &length));
  if (length != kDigestLength) Failure("the key's SM3 digest is not 32 bytes");
  return digest;
}

void Sign(GlobalOptions& options, const SignArgs& args) {
  Bytes id = SignerId(args);
  const Bytes message = ReadInput(args.in, kMaxMessage);
  Session session(options);
  session.Login(PinRole::kUser);
  HCONTAINER container = session.Container(args.container);
  ECCPUBLICKEYBLOB key = session.PublicKey(true);
  auto digest = Digest(session.device(), key, id, message);
  ECCSIGNATUREBLOB signature{};
  Check("sign", SKF_ECCSignData(container, digest.data(), static_cast<ULONG>(digest.size()), &signature));
  WriteOutput(args.out, EncodeSignature(signature));
}

void Verify(GlobalOptions& options, const SignArgs& args) {
  if (args.container.empty() == args.pubkey.empty()) UsageError("give one of --container and --pubkey");
  Bytes id = SignerId(args);
  if (args.in == "-" && args.signature == "-") UsageError("the message and the signature cannot both be standard input");
  ECCSIGNATUREBLOB signature = DecodeSignature(ReadInput(args.signature, kMaxSignatureInput));
  const Bytes message = ReadInput(args.in, kMaxMessage);
  ECCPUBLICKEYBLOB key{};
  if (!args.pubkey.empty()) key = DecodePublicKey(ReadInput(args.pubkey, kMaxKeyInput));
  Session session(options);
  if (!args.container.empty()) {
    session.Container(args.container);
    key = session.PublicKey(true);
  }
  auto digest = Digest(session.device(), key, id, message);
  const ULONG rv = SKF_ECCVerify(session.device(), &key, digest.data(), static_cast<ULONG>(digest.size()), &signature);
  if (rv != SAR_OK) LibraryFailure("signature does not verify", rv);
  Out() << "signature verifies\n";
}

void AddIdOptions(CLI::App* command, SignArgs& args) {
  command->add_option("--id", args.id, "the signer's ID")->capture_default_str();
  command->add_option("--id-hex", args.id_hex, "the signer's ID as hex (instead of --id)");
  command->add_option("-i,--in", args.in, "the message (default: standard input)")->capture_default_str();
}

}  // namespace

void AddSignatureCommands(CLI::App& app, GlobalOptions& options, Action& action) {
  auto args = std::make_shared<SignArgs>();

  CLI::App* sign = app.add_subcommand("sign", "sign a message with a container's signing key (needs the user PIN)");
  sign->add_option("container", args->container, "the container's name")->required();
  sign->add_option("-o,--out", args->out, "write the DER signature to this file");
  AddIdOptions(sign, *args);
  sign->callback([&, args] { action = [&options, args] { Sign(options, *args); }; });

  CLI::App* verify = app.add_subcommand("verify", "verify a DER signature on the key");
  auto* from_container = verify->add_option("-c,--container", args->container, "the signer's container");
  auto* from_file = verify->add_option("-p,--pubkey", args->pubkey, "the signer's public key or certificate, PEM or DER");
  from_container->excludes(from_file);
  verify->add_option("-s,--sig", args->signature, "the DER signature")->required();
  AddIdOptions(verify, *args);
  verify->callback([&, args] { action = [&options, args] { Verify(options, *args); }; });
}

}  // namespace skftool
