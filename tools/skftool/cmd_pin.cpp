// cmd_pin.cpp - pin verify, change, unblock, info.
#include <CLI/CLI.hpp>

#include <memory>

#include "bytes_io.h"
#include "json.h"
#include "secret_args.h"
#include "secrets.h"
#include "session.h"
#include "tool.h"

namespace skftool {
namespace {

// Verifies, changes, unblocks and describes the two PINs of an application. AddPinCommands binds
// one PinArgs to the subcommands and stores the chosen function in action, to be run after
// parsing. Each function opens its own Session and takes the application from it. Only Verify logs
// in; Change and Unblock send the current or administrator PIN in the same call as the new one,
// and Info needs no PIN at all.
struct PinArgs {
  bool admin = false;
  std::string new_pin;
};

ULONG TypeOf(PinRole role) { return role == PinRole::kAdmin ? ADMIN_TYPE : USER_TYPE; }

// Joins the count with its noun: 1 gives "1 try", while 0 and 10 give "0 tries" and "10 tries".
std::string Tries(ULONG n) { return std::to_string(n) + (n == 1 ? " try" : " tries"); }

void Verify(GlobalOptions& options, const PinArgs& args) {
  const PinRole role = args.admin ? PinRole::kAdmin : PinRole::kUser;
  Session session(options, Use::kChange);
  session.Login(role);
  // Asked for after the login, so the count shown is the one that holds once the PIN has been
  // accepted.
  Out() << PinRoleName(role) << " verified, " << Tries(RemainingTries(session.Application(), TypeOf(role)))
        << " left\n";
}

void Change(GlobalOptions& options, PinArgs& args) {
  const PinRole role = args.admin ? PinRole::kAdmin : PinRole::kUser;
  Session session(options, Use::kChange);
  HAPPLICATION app = session.Application();
  // Both PINs are read before the card is asked to change anything, so giving up at a prompt
  // leaves the old PIN in force and uses no try.
  Secret old_pin = ReadPin(options, args.admin ? "Current administrator PIN" : "Current user PIN");
  Secret new_pin =
      ReadNewPin(args.new_pin, "--new-pin", "QVSKF_NEW_PIN", args.admin ? "New administrator PIN" : "New user PIN");
  ULONG tries = 0;
  const ULONG rv = SKF_ChangePIN(app, TypeOf(role), old_pin.data(), new_pin.data(), &tries);
  // The change reports no count for a wrong PIN; the card's information has it.
  if (rv != SAR_OK) PinFailure(std::string("change ") + PinRoleName(role), rv, RemainingTries(app, TypeOf(role)), PinRole::kUser);
  Out() << PinRoleName(role) << " changed\n";
}

// Takes no --admin: the PIN that is set is the user's, and the administrator PIN is what permits
// it.
void Unblock(GlobalOptions& options, PinArgs& args) {
  Session session(options, Use::kChange);
  HAPPLICATION app = session.Application();
  Secret admin_pin = ReadPin(options, "Administrator PIN");
  Secret new_pin = ReadNewPin(args.new_pin, "--new-pin", "QVSKF_NEW_PIN", "New user PIN");
  ULONG tries = 0;
  const ULONG rv = SKF_UnblockPIN(app, admin_pin.data(), new_pin.data(), &tries);
  // The tries reported are the administrator PIN's, because that is the PIN this call presents to
  // the card; the user PIN's count would say nothing about a wrong entry here.
  if (rv != SAR_OK) PinFailure("unblock user PIN", rv, RemainingTries(app, ADMIN_TYPE), PinRole::kAdmin);
  Out() << "user PIN unblocked and set\n";
}

void Info(GlobalOptions& options) {
  Session session(options, Use::kRead);
  HAPPLICATION app = session.Application();
  JsonObject json;
  // The user PIN comes first in both forms of output. A failure on either role ends the command;
  // in JSON form nothing has been printed by then, since the object is written only after the
  // loop.
  for (PinRole role : {PinRole::kUser, PinRole::kAdmin}) {
    ULONG max = 0, remaining = 0;
    BOOL is_default = FALSE;
    Check(std::string(PinRoleName(role)) + " information",
          SKF_GetPINInfo(app, TypeOf(role), &max, &remaining, &is_default));
    if (options.json) {
      // The inner object is already JSON text, so it goes in raw; adding it as a string would
      // quote it.
      json.Raw(role == PinRole::kAdmin ? "admin" : "user", JsonObject()
                                                               .Number("tries_left", remaining)
                                                               .Number("max_tries", max)
                                                               .Bool("blocked", remaining == 0)
                                                               .Bool("default_pin", is_default != FALSE)
                                                               .Text());
      continue;
    }
    // The noun comes from Tries(max), so remaining is printed as a bare number: 0 of 10 gives "0
    // of 10 tries left, blocked". Blocked is not a separate flag from the card but follows from no
    // tries being left.
    Out() << PinRoleName(role) << ": " << remaining << " of " << Tries(max) << " left"
          << (remaining == 0 ? ", blocked" : "") << (is_default ? ", default PIN" : "") << '\n';
  }
  if (options.json) Out() << json.Text() << '\n';
}

}  // namespace

// Sharing one PinArgs is sound because the group takes exactly one subcommand per run, so verify
// and change cannot both set admin. The closures keep it alive through the shared pointer, while
// options and action are referred to and must outlive them.
void AddPinCommands(CLI::App& app, GlobalOptions& options, Action& action) {
  CLI::App* group = app.add_subcommand("pin", "the application's PINs");
  group->require_subcommand(1);
  auto args = std::make_shared<PinArgs>();

  CLI::App* verify = group->add_subcommand("verify", "verify the user (or --admin) PIN");
  verify->add_flag("--admin", args->admin, "the administrator PIN");
  verify->callback([&, args] { action = [&options, args] { Verify(options, *args); }; });

  CLI::App* change = group->add_subcommand("change", "change the user (or --admin) PIN");
  change->add_flag("--admin", args->admin, "the administrator PIN");
  AddSecretOption(change, "--new-pin", args->new_pin, "the new PIN (prefer QVSKF_NEW_PIN or the prompt)");
  change->callback([&, args] { action = [&options, args] { Change(options, *args); }; });

  CLI::App* unblock = group->add_subcommand("unblock", "set a new user PIN with the administrator PIN");
  AddSecretOption(unblock, "--new-pin", args->new_pin, "the new user PIN (prefer QVSKF_NEW_PIN or the prompt)");
  unblock->callback([&, args] { action = [&options, args] { Unblock(options, *args); }; });

  // Takes no arguments, so its closure holds just the reference to options.
  group->add_subcommand("info", "tries left of both PINs")->callback([&] {
    action = [&options] { Info(options); };
  });
}

}  // namespace skftool
