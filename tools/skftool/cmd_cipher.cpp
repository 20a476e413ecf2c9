// cmd_cipher.cpp - encrypt and decrypt with SM2 on the key. Ciphertexts are the DER
// SEQUENCE {x, y, hash, ciphertext} (what OpenSSL reads and writes), or raw 04 || X || Y || C3 || C2.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>

#include "bytes_io.h"
#include "secrets.h"
#include "stream.h"
#include "session.h"
#include "sm2_der.h"
#include "tool.h"

namespace skftool {
namespace {

// Encrypts and decrypts with the key along two paths, chosen at the top of Encrypt and Decrypt.
// SM2 works on one message held in memory: the input is read and decoded first, then a session is
// opened and one card call does the work. With --sm4 both go to Sm4OnKey, which loads a session
// key and streams the input in pieces. Both subcommands fill the same CipherArgs, which the stored
// closures keep alive until they run.
constexpr std::size_t kMaxPlaintext = 32672;  // what one card command carries
// Leaves 256 bytes for what surrounds the ciphertext proper. The raw form adds 1 + 32 + 32 + 32 =
// 97 bytes; DER adds its headers instead of the 04 byte.
constexpr std::size_t kMaxCiphertextInput = kMaxPlaintext + 256;
constexpr std::size_t kMaxKeyInput = 1u << 20;
// Selectors for SKF_ECCPrvKeyDecrypt. Encryption does not use them: there the choice is the bool
// given to session.PublicKey.
constexpr ULONG kSigningKeySelector = 0;
constexpr ULONG kExchangeKeySelector = 1;

// mode, iv_hex and key_file matter only with sm4; container, pubkey, exchange and form only
// without it. in and out serve both.
struct CipherArgs {
  bool sm4 = false;
  std::string mode = "cbc";
  std::string iv_hex;
  std::string key_file;
  std::string container;
  std::string pubkey;
  bool exchange = false;
  std::string form = "der";
  std::string in = "-";
  std::string out;
};

constexpr std::size_t kBlock = 16;
constexpr std::size_t kPiece = 32768;  // what one update command carries

// SM4-ECB or -CBC with a session key on the key, streamed: the input is read, sent and written in
// pieces. PKCS#7 padding is added (encryption) and checked and removed (decryption) here, so the
// output is what `openssl enc -sm4-cbc -K ... -iv ...` makes and takes.
void Sm4OnKey(GlobalOptions& options, const CipherArgs& args, bool encrypt) {
  const bool cbc = args.mode == "cbc";
  Bytes iv = ParseSm4Iv(cbc, args.iv_hex);
  Bytes key = ReadSm4Key(args.key_file);
  // Covers the ways out before the explicit wipe below, such as an input that cannot be opened or
  // a session that fails.
  const WipedOnExit key_wiped(key);
  InputStream input(args.in);
  Session session(options, Use::kChange);
  HANDLE handle = nullptr;
  // The result is kept rather than checked at once, so that the key bytes are wiped before Check
  // can leave the function.
  const ULONG loaded = SKF_SetSymmKey(session.device(), key.data(), cbc ? SGD_SM4_CBC : SGD_SM4_ECB, &handle);
  WipeBytes(key);
  Check("load the SM4 session key", loaded);
  // Built only after Check has passed, so it owns a valid handle and releases it on every later
  // exit.
  HandleCloser closer(handle);
  BLOCKCIPHERPARAM param{};
  // The copy has no bound of its own: ParseSm4Iv must return no more bytes than param.IV holds.
  std::copy(iv.begin(), iv.end(), param.IV);
  param.IVLen = static_cast<ULONG>(iv.size());
  param.PaddingType = 0;  // whole blocks reach the key; the padding is done here
  OutputStream output(args.out);
  Bytes piece(kPiece);
  // One spare block, in case an update also hands out a block held back from the piece before.
  Bytes result(kPiece + kBlock);
  if (encrypt) {
    Check("start SM4 encryption", SKF_EncryptInit(handle, param));
    // Pieces one block short of the limit leave room for the pad in the last one.
    const std::size_t step = kPiece - kBlock;
    for (;;) {
      std::size_t n = input.Read(std::span<std::uint8_t>(piece.data(), step));
      // A short read marks the end. An input of exactly 32752 bytes fills the first piece, so a
      // second round reads 0 bytes and sends a block that is all padding.
      const bool last = n < step;
      if (last) {
        // Always 1 to 16, never 0: n = 5 gives 11 and n = 32 gives 16. Without the full block for
        // aligned input, decryption could not tell padding from data.
        const std::size_t pad = kBlock - n % kBlock;
        std::fill(piece.begin() + static_cast<std::ptrdiff_t>(n), piece.begin() + static_cast<std::ptrdiff_t>(n + pad),
                  static_cast<std::uint8_t>(pad));
        n += pad;
      }
      ULONG length = static_cast<ULONG>(result.size());
      Check("SM4 encryption", SKF_EncryptUpdate(handle, piece.data(), static_cast<ULONG>(n), result.data(), &length));
      // The reported length is capped at the buffer, so the span cannot run past result.
      output.Write(std::span<const std::uint8_t>(result.data(), std::min<std::size_t>(length, result.size())));
      if (last) break;
    }
    ULONG length = static_cast<ULONG>(result.size());
    Check("finish SM4 encryption", SKF_EncryptFinal(handle, result.data(), &length));
    output.Write(std::span<const std::uint8_t>(result.data(), std::min<std::size_t>(length, result.size())));
  } else {
    Check("start SM4 decryption", SKF_DecryptInit(handle, param));
    for (;;) {
      const std::size_t n = input.Read(piece);
      if (n == 0) break;
      // A full piece is 32768 bytes, a multiple of 16, so only the last, short piece can fail this
      // test.
      if (n % kBlock != 0) UsageError("the ciphertext is not whole 16-byte blocks");
      ULONG length = static_cast<ULONG>(result.size());
      Check("SM4 decryption", SKF_DecryptUpdate(handle, piece.data(), static_cast<ULONG>(n), result.data(), &length));
      output.Write(std::span<const std::uint8_t>(result.data(), std::min<std::size_t>(length, result.size())));
      if (n < piece.size()) break;
    }
    // Padded ciphertext is at least one block long even for an empty plaintext, so empty input is
    // an error and not an empty result.
    if (input.consumed() == 0) UsageError("nothing to decrypt");
    // The key holds the last block back until the final call: its pad is checked here.
    std::uint8_t last[kBlock] = {};
    ULONG length = sizeof last;
    Check("finish SM4 decryption", SKF_DecryptFinal(handle, last, &length));
    // If the final call returns anything but a full block, pad becomes 0 and fails the range test
    // below.
    const std::size_t pad = length == kBlock ? last[kBlock - 1] : 0;
    bool valid = pad >= 1 && pad <= kBlock;
    // Compares backwards from the last byte. With a last byte of 3, bytes 13 to 15 must all be 3
    // and 13 bytes of plaintext remain. The range test comes first, so i cannot pass the start of
    // the block.
    for (std::size_t i = 0; valid && i < pad; ++i) valid = last[kBlock - 1 - i] == pad;
    if (!valid) Failure("the padding is wrong (wrong key or IV?)");
    // A pad of 16 leaves nothing to write: the whole block was padding.
    output.Write(std::span<const std::uint8_t>(last, kBlock - pad));
    std::fill(std::begin(last), std::end(last), 0);
  }
  output.Close();
}

void Encrypt(GlobalOptions& options, const CipherArgs& args) {
  if (args.sm4) return Sm4OnKey(options, args, true);
  // The two sides are equal when both or neither are given, so exactly one source of the public
  // key gets through.
  if (args.container.empty() == args.pubkey.empty()) UsageError("give one of --container and --pubkey (or --sm4)");
  Bytes plaintext = ReadInput(args.in, kMaxPlaintext);
  if (plaintext.empty()) UsageError("nothing to encrypt");
  ECCPUBLICKEYBLOB key{};
  if (!args.pubkey.empty()) key = DecodePublicKey(ReadInput(args.pubkey, kMaxKeyInput));
  Session session(options, Use::kRead);
  if (!args.container.empty()) {
    // Selects the container first, because PublicKey takes no container and reads from the
    // session. Its argument is true for the signing key, hence the negation.
    session.Container(args.container);
    key = session.PublicKey(!args.exchange);
  }
  // The blob is sized for this plaintext, since SM2 ciphertext proper is as long as the message.
  CipherBlob blob(plaintext.size());
  // The public key is passed in from outside, so one call serves both a key file and a container.
  Check("SM2 encrypt", SKF_ExtECCEncrypt(session.device(), &key, plaintext.data(),
                                         static_cast<ULONG>(plaintext.size()), blob.get()));
  WriteOutput(args.out, EncodeCiphertext(*blob.get(), args.form == "raw" ? CipherForm::kRaw : CipherForm::kDer));
}

void Decrypt(GlobalOptions& options, const CipherArgs& args) {
  if (args.sm4) return Sm4OnKey(options, args, false);
  if (args.container.empty()) UsageError("give the container whose private key decrypts");
  CipherBlob blob = DecodeCiphertext(ReadInput(args.in, kMaxCiphertextInput));
  // The input limit alone does not ensure this: 32928 raw bytes would carry 32928 - 97 = 32831
  // bytes of ciphertext. The check also bounds the buffer allocated below.
  if (blob.get()->CipherLen > kMaxPlaintext) UsageError("the ciphertext is longer than the key decrypts");
  Session session(options, Use::kChange);
  // Using the private key needs the user PIN, so the login comes before the decrypt call.
  session.Login(PinRole::kUser);
  HCONTAINER container = session.Container(args.container);
  Bytes plaintext(blob.get()->CipherLen);
  ULONG length = static_cast<ULONG>(plaintext.size());
  Check("SM2 decrypt", SKF_ECCPrvKeyDecrypt(container, args.exchange ? kExchangeKeySelector : kSigningKeySelector,
                                            blob.get(), plaintext.data(), &length));
  // Cuts the buffer to the length the key reported; the minimum keeps resize from growing it.
  plaintext.resize(std::min<std::size_t>(length, plaintext.size()));
  WriteOutput(args.out, plaintext);
}

void AddSm4Options(CLI::App* command, CipherArgs& args) {
  command->add_flag("--sm4", args.sm4, "SM4 with a session key on the key (--key-file, QVSKF_SM4_KEY or the prompt)");
  // Other words are refused at parsing, so Sm4OnKey can test for "cbc" and take the rest as ECB.
  command->add_option("-m,--mode", args.mode, "SM4: ecb or cbc")->check(CLI::IsMember({"ecb", "cbc"}))->capture_default_str();
  command->add_option("--iv", args.iv_hex, "SM4-CBC: the IV, 32 hex digits");
  command->add_option("--key-file", args.key_file, "SM4: a file holding the key as 32 hex digits");
}

}  // namespace

void AddCipherCommands(CLI::App& app, GlobalOptions& options, Action& action) {
  auto args = std::make_shared<CipherArgs>();

  CLI::App* encrypt = app.add_subcommand("encrypt",
                                         "SM2-encrypt up to 32672 bytes to a public key on the key, or with --sm4 any "
                                         "input with an SM4 session key on the key");
  auto* from_container = encrypt->add_option("-c,--container", args->container, "the recipient's container");
  auto* from_file = encrypt->add_option("-p,--pubkey", args->pubkey, "the recipient's public key or certificate, PEM or DER");
  // Refuses both at parsing. Giving neither is left to Encrypt, because --sm4 needs no public key.
  from_container->excludes(from_file);
  encrypt->add_flag("--exchange", args->exchange, "the container's exchange key (default: its signing key)");
  encrypt->add_option("-f,--form", args->form, "der, or raw (04 || X || Y || C3 || C2)")
      ->check(CLI::IsMember({"der", "raw"}))
      ->capture_default_str();
  encrypt->add_option("-i,--in", args->in, "the plaintext (default: standard input)")->capture_default_str();
  encrypt->add_option("-o,--out", args->out, "write the ciphertext to this file");
  AddSm4Options(encrypt, *args);
  encrypt->callback([&, args] { action = [&options, args] { Encrypt(options, *args); }; });

  CLI::App* decrypt = app.add_subcommand("decrypt",
                                         "SM2-decrypt with a container's private key (needs the user PIN), or with "
                                         "--sm4 with an SM4 session key on the key");
  // Not marked required, since --sm4 works without a container; Decrypt checks for it on the SM2
  // path.
  decrypt->add_option("container", args->container, "the container's name (SM2)");
  AddSm4Options(decrypt, *args);
  decrypt->add_flag("--exchange", args->exchange, "with the exchange key (default: the signing key)");
  decrypt->add_option("-i,--in", args->in, "the ciphertext, DER or raw (default: standard input)")->capture_default_str();
  decrypt->add_option("-o,--out", args->out, "write the plaintext to this file");
  decrypt->callback([&, args] { action = [&options, args] { Decrypt(options, *args); }; });
}

}  // namespace skftool
