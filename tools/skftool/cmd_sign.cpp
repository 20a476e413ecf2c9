// cmd_sign.cpp - sign and verify: SM3 with the signer's Z value computed on the key, then the SM2
// signature or verification on the key. Signatures are DER ECDSA-Sig-Value.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <memory>

#include "bytes_io.h"
#include "digest.h"
#include "json.h"
#include "session.h"
#include "sm2_der.h"
#include "text.h"
#include "tool.h"

namespace skftool {
namespace {

// Signs and verifies messages with SM2 over an SM3 digest computed on the key.
// AddSignatureCommands binds both commands to one shared SignArgs and only records an action,
// which runs after parsing has ended. Both actions turn the signer's ID into bytes, obtain the
// public key, hash the message with Sm3OnKey and hand the digest to the library. The ID and public
// key go into the digest, so a signature verifies only with the ID it was made with.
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

// The hex form wins whenever it is given, even over an explicit --id: --id-hex 4142 gives the same
// two bytes as --id AB.
Bytes SignerId(const SignArgs& args) {
  if (!args.id_hex.empty()) return ParseHex(args.id_hex, "--id-hex");
  if (args.id.empty()) UsageError("the signer's ID is empty");
  return Bytes(args.id.begin(), args.id.end());
}

void Sign(GlobalOptions& options, const SignArgs& args) {
  Bytes id = SignerId(args);
  InputStream message(args.in);
  Session session(options, Use::kChange);
  session.Login(PinRole::kUser);
  HCONTAINER container = session.Container(args.container);
  // Signing needs the public key too, because Z is computed from it. PublicKey takes no container
  // name, so the container is opened first.
  ECCPUBLICKEYBLOB key = session.PublicKey(true);
  Digest digest = Sm3OnKey(session.device(), &key, id, message);
  ECCSIGNATUREBLOB signature{};
  Check("sign", SKF_ECCSignData(container, digest.data(), static_cast<ULONG>(digest.size()), &signature));
  WriteOutput(args.out, EncodeSignature(signature));
}

void Verify(GlobalOptions& options, const SignArgs& args) {
  // The two tests are equal when both options are empty or both are given, so past this line
  // exactly one source of the key is set.
  if (args.container.empty() == args.pubkey.empty()) UsageError("give one of --container and --pubkey");
  Bytes id = SignerId(args);
  // Standard input can be read only once: reading the signature would use up the message.
  if (args.in == "-" && args.signature == "-") UsageError("the message and the signature cannot both be standard input");
  ECCSIGNATUREBLOB signature = DecodeSignature(ReadInput(args.signature, kMaxSignatureInput));
  InputStream message(args.in);
  ECCPUBLICKEYBLOB key{};
  if (!args.pubkey.empty()) key = DecodePublicKey(ReadInput(args.pubkey, kMaxKeyInput));
  Session session(options, Use::kRead);
  if (!args.container.empty()) {
    session.Container(args.container);
    key = session.PublicKey(true);
  }
  Digest digest = Sm3OnKey(session.device(), &key, id, message);
  const ULONG rv = SKF_ECCVerify(session.device(), &key, digest.data(), static_cast<ULONG>(digest.size()), &signature);
  // Any code but SAR_OK ends the command here, so the success text is printed only after a
  // verified signature.
  if (rv != SAR_OK) LibraryFailure("signature does not verify", rv);
  if (options.json) {
    Out() << JsonObject().Bool("verified", true).Text() << '\n';
  } else {
    Out() << "signature verifies\n";
  }
}

void AddIdOptions(CLI::App* command, SignArgs& args) {
  command->add_option("--id", args.id, "the signer's ID")->capture_default_str();
  command->add_option("--id-hex", args.id_hex, "the signer's ID as hex (instead of --id)");
  command->add_option("-i,--in", args.in, "the message (default: standard input)")->capture_default_str();
}

}  // namespace

void AddSignatureCommands(CLI::App& app, GlobalOptions& options, Action& action) {
  // The callbacks and the recorded action hold this pointer by value, which keeps the bound option
  // fields alive after this function returns.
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
