// cmd_admin.cpp - what the people who issue keys do: devauth, devkey change, initcard, wait,
// transmit.
#include <CLI/CLI.hpp>
#include <array>
#include <cstring>
#include <memory>

#include "bytes_io.h"
#include "device_key.h"
#include "json.h"
#include "keys.h"
#include "secret_args.h"
#include "secrets.h"
#include "session.h"
#include "text.h"
#include "tool.h"

namespace skftool {
namespace {

// Registers the administrative commands and carries them out. Parsing only stores a closure in
// action; the work on the key happens when that closure is called. Commands that need the device
// key have RequireSecrets check for their secrets before a Session is opened, then authenticate
// with it or hand it to the card. Wait uses no Session, and Transmit checks its frame before
// opening one.
constexpr std::size_t kMaxFrame = 65024;  // the largest command or answer frame
constexpr ULONG kEventArrived = 1;
constexpr ULONG kEventRemoved = 2;

// One instance serves all the commands below, each reading just the fields its own options fill.
// The device key options of devauth, devkey change and initcard all write to the same device_key.
struct AdminArgs {
  DeviceKeyOptions device_key;
  std::string new_key;
  bool erase = false;
  unsigned events = 0;  // wait: stop after this many (0: until interrupted)
  std::string hex;
};

// The session ends with this function, so the authentication proves the device key but carries
// nothing over to a later run.
void DevAuth(GlobalOptions& options, AdminArgs& args) {
  RequireSecrets("devauth", {DeviceKeyNeed(args.device_key)});
  Session session(options, Use::kChange);
  session.DeviceAuthenticate(args.device_key);
  Out() << "device authenticated\n";
}

void ChangeDeviceKey(GlobalOptions& options, AdminArgs& args) {
  RequireSecrets("devkey change",
                 {DeviceKeyNeed(args.device_key),
                  {SecretAvailable(args.new_key, "QVSKF_NEW_DEVAUTH_KEY"),
                   "the new device key (add --new-key or set QVSKF_NEW_DEVAUTH_KEY)"}});
  Session session(options, Use::kChange);
  Secret new_text = ReadSecret(args.new_key, "--new-key", "QVSKF_NEW_DEVAUTH_KEY", "New device key", true);
  // The new key is read and parsed before the device authentication, so a malformed one is refused
  // while the key on the card is still untouched.
  DeviceKey key = ParseDeviceKey(new_text, "the new device key");
  session.DeviceAuthenticate(args.device_key);
  const ULONG rv = SKF_ChangeDevAuthKey(session.device(), key.data(), static_cast<ULONG>(key.size()));
  // Wiped between the call and its Check, so that a failing status cannot leave the function with
  // the key bytes still in memory. InitCard keeps the same order.
  WipeDeviceKey(key);
  Check("change device key", rv);
  Out() << "device key changed\n";
}

void InitCard(GlobalOptions& options, AdminArgs& args) {
  // The confirmation comes first: without the flag no secret is asked for and no session is
  // opened.
  if (!args.erase) UsageError("initcard erases everything on the key: add --yes-erase-everything");
  RequireSecrets("initcard", {DeviceKeyNeed(args.device_key)});
  Session session(options, Use::kChange);
  // The master-file key of initialisation is the key's current device key.
  Secret text = ReadDeviceKey(args.device_key, "Device key");
  DeviceKey key = ParseDeviceKey(text, "the device key");
  // There is no DeviceAuthenticate step here: the device key goes to the card as an argument of
  // the initialisation itself.
  const ULONG rv = SKF_InitCard(session.device(), key.data());
  WipeDeviceKey(key);
  // Status 0x6300 is the one that gets a hint about its cause; other failures are reported without
  // one.
  Check("initialise the card", rv, rv == 0x6300 ? "wrong device key" : "");
  Out() << "card initialised\n";
}

// With events at 0 the condition stays true and the loop ends through the return for other events
// or a failing Check. With 2, it ends after the second arrival or removal.
void Wait(GlobalOptions& options, const AdminArgs& args) {
  for (unsigned seen = 0; args.events == 0 || seen < args.events;) {
    std::vector<char> name(kMaxFrame, '\0');
    // One less than the buffer, 65023 of 65024, so that the last byte is left as a terminating
    // zero. It is set afresh in each round because the call may change it.
    ULONG length = static_cast<ULONG>(name.size() - 1);
    ULONG event = 0;
    Check("wait for a key", SKF_WaitForDevEvent(name.data(), &length, &event));
    if (event != kEventArrived && event != kEventRemoved) return;  // cancelled
    ++seen;
    // The name is taken up to its first zero byte, and never past the end of the buffer, whatever
    // length was reported.
    const std::string path(name.data(), strnlen(name.data(), name.size()));
    const char* what = event == kEventArrived ? "arrived" : "removed";
    if (options.json) {
      Out() << JsonObject().Add("event", what).Add("name", Printable(KeyName(path))).Add("path", Printable(path)).Text()
            << '\n';
    } else {
      Out() << what << ' ' << Printable(KeyName(path)) << ' ' << Printable(path) << '\n';
    }
    Out().flush();
  }
}

void Transmit(GlobalOptions& options, const AdminArgs& args) {
  Bytes command = ParseHex(args.hex, "the command frame");
  // The limits count bytes, not digits: the shortest frame accepted is 20 hex digits.
  if (command.size() < 10 || command.size() > kMaxFrame) UsageError("a command frame is 10 to 65024 bytes");
  Session session(options, Use::kChange);
  Bytes answer(kMaxFrame);
  ULONG length = static_cast<ULONG>(answer.size());
  Check("transmit",
        SKF_Transmit(session.device(), command.data(), static_cast<ULONG>(command.size()), answer.data(), &length));
  // length now holds what the call reported. Capping it at the buffer's size means resize can only
  // shorten the answer, never pad it with zeros that were not received.
  answer.resize(std::min<std::size_t>(length, answer.size()));
  if (options.json) {
    Out() << JsonObject().Add("answer", ToHex(answer)).Text() << '\n';
  } else {
    Out() << ToHex(answer) << '\n';
  }
}

}  // namespace

// The closures hold args by shared pointer, so the parsed values outlive this function. options
// and action are held by reference and must live until the chosen action has run.
void AddAdminCommands(CLI::App& app, GlobalOptions& options, Action& action) {
  auto args = std::make_shared<AdminArgs>();

  CLI::App* devauth = app.add_subcommand(
      "devauth",
      "check the device key: authenticate to the key with it (for this run only: each run is a new connection, "
      "so every command that needs device authentication takes the device key itself)");
  AddDeviceKeyOptions(devauth, args->device_key);
  devauth->callback([&, args] { action = [&options, args] { DevAuth(options, *args); }; });

  CLI::App* devkey = app.add_subcommand("devkey", "the key's device authentication key");
  // A bare "devkey" is a parse error, as it has no action of its own.
  devkey->require_subcommand(1);
  CLI::App* change = devkey->add_subcommand("change", "set a new device key (after device authentication)");
  AddDeviceKeyOptions(change, args->device_key);
  AddSecretOption(change, "--new-key", args->new_key,
                     "the new key: 32 hex digits or 16 characters (prefer QVSKF_NEW_DEVAUTH_KEY or the prompt)");
  change->callback([&, args] { action = [&options, args] { ChangeDeviceKey(options, *args); }; });

  CLI::App* initcard = app.add_subcommand("initcard", "initialise the card: erases every application and key");
  AddDeviceKeyOptions(initcard, args->device_key);
  initcard->add_flag("--yes-erase-everything", args->erase, "confirm that everything on the key goes");
  initcard->callback([&, args] { action = [&options, args] { InitCard(options, *args); }; });

  CLI::App* wait = app.add_subcommand("wait", "print keys arriving and leaving until interrupted");
  wait->add_option("-n,--count", args->events, "stop after this many events");
  wait->callback([&, args] { action = [&options, args] { Wait(options, *args); }; });

  CLI::App* transmit = app.add_subcommand("transmit", "send a raw command frame (hex) and print the answer frame");
  transmit->add_option("frame", args->hex, "the command frame: tag, length and APDU, as hex")->required();
  transmit->callback([&, args] { action = [&options, args] { Transmit(options, *args); }; });
}

}  // namespace skftool
