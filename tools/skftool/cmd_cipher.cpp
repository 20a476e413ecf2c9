// cmd_cipher.cpp - encrypt and decrypt with SM2 on the key. Ciphertexts are the DER
// SEQUENCE {x, y, hash, ciphertext} (what OpenSSL reads and writes), or raw 04 || X || Y || C3 || C2.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>

#include "bytes_io.h"
#include "session.h"
#include "sm2_der.h"
#include "tool.h"

namespace skftool {
namespace {

constexpr std::size_t kMaxPlaintext = 32672;  // what one card command carries
constexpr std::size_t kMaxCiphertextInput = kMaxPlaintext + 256;
constexpr std::size_t kMaxKeyInput = 1u << 20;
constexpr ULONG kSigningKeySelector = 0;
constexpr ULONG kExchangeKeySelector = 1;

struct CipherArgs {
  std::string container;
  std::string pubkey;
  bool exchange = false;
  std::string form = "der";
  std::string in = "-";
  std::string out;
};

void Encrypt(GlobalOptions& options, const CipherArgs& args) {
  if (args.container.empty() == args.pubkey.empty()) UsageError("give one of --container and --pubkey");
  Bytes plaintext = ReadInput(args.in, kMaxPlaintext);
  if (plaintext.empty()) UsageError("nothing to encrypt");
  ECCPUBLICKEYBLOB key{};
  if (!args.pubkey.empty()) key = DecodePublicKey(ReadInput(args.pubkey, kMaxKeyInput));
  Session session(options);
  if (!args.container.empty()) {
    session.Container(args.container);
    key = session.PublicKey(!args.exchange);
  }
  CipherBlob blob(plaintext.size());
  Check("SM2 encrypt", SKF_ExtECCEncrypt(session.device(), &key, plaintext.data(),
                                         static_cast<ULONG>(plaintext.size()), blob.get()));
  WriteOutput(args.out, EncodeCiphertext(*blob.get(), args.form == "raw" ? CipherForm::kRaw : CipherForm::kDer));
}

void Decrypt(GlobalOptions& options, const CipherArgs& args) {
  CipherBlob blob = DecodeCiphertext(ReadInput(args.in, kMaxCiphertextInput));
  if (blob.get()->CipherLen > kMaxPlaintext) UsageError("the ciphertext is longer than the key decrypts");
  Session session(options);
  session.Login(PinRole::kUser);
  HCONTAINER container = session.Container(args.container);
  Bytes plaintext(blob.get()->CipherLen);
  ULONG length = static_cast<ULONG>(plaintext.size());
  Check("SM2 decrypt", SKF_ECCPrvKeyDecrypt(container, args.exchange ? kExchangeKeySelector : kSigningKeySelector,
                                            blob.get(), plaintext.data(), &length));
  plaintext.resize(std::min<std::size_t>(length, plaintext.size()));
  WriteOutput(args.out, plaintext);
}

}  // namespace

void AddCipherCommands(CLI::App& app, GlobalOptions& options, Action& action) {
  auto args = std::make_shared<CipherArgs>();

  CLI::App* encrypt = app.add_subcommand("encrypt", "SM2-encrypt up to 32672 bytes to a public key, on the key");
  auto* from_container = encrypt->add_option("-c,--container", args->container, "the recipient's container");
  auto* from_file = encrypt->add_option("-p,--pubkey", args->pubkey, "the recipient's public key or certificate, PEM or DER");
  from_container->excludes(from_file);
  encrypt->add_flag("--exchange", args->exchange, "the container's exchange key (default: its signing key)");
  encrypt->add_option("-f,--form", args->form, "der, or raw (04 || X || Y || C3 || C2)")
      ->check(CLI::IsMember({"der", "raw"}))
      ->capture_default_str();
  encrypt->add_option("-i,--in", args->in, "the plaintext (default: standard input)")->capture_default_str();
  encrypt->add_option("-o,--out", args->out, "write the ciphertext to this file");
  encrypt->callback([&, args] { action = [&options, args] { Encrypt(options, *args); }; });

  CLI::App* decrypt = app.add_subcommand("decrypt", "SM2-decrypt with a container's private key (needs the user PIN)");
  decrypt->add_option("container", args->container, "the container's name")->required();
  decrypt->add_flag("--exchange", args->exchange, "with the exchange key (default: the signing key)");
  decrypt->add_option("-i,--in", args->in, "the ciphertext, DER or raw (default: standard input)")->capture_default_str();
  decrypt->add_option("-o,--out", args->out, "write the plaintext to this file");
  decrypt->callback([&, args] { action = [&options, args] { Decrypt(options, *args); }; });
}

}  // namespace skftool
