// cmd_finger.cpp - finger enroll, verify, delete: the key's fingerprint module.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "bytes_io.h"
#include "json.h"
#include "session.h"
#include "tool.h"

namespace skftool {
namespace {

// Drives the fingerprint module of the key: enrolling a finger in three steps, verifying one, and
// deleting one or all. AddFingerCommands stores a handler in action while the command line is
// parsed, and the handler opens a Session and passes its device handle to the FL calls, with no
// PIN login and no application. Enrolment and verification share EnrolHint to recognise the errors
// a user can cure at the sensor.
constexpr ULONG kMaxFingerNumber = 10;

struct FingerArgs {
  // Zero means no number was given. The option's range starts at 1, so a typed zero cannot be
  // mistaken for it.
  ULONG number = 0;
  bool all = false;
};

constexpr ULONG kNoFinger = FINGER_ERR_BASE | 0x0001u;
constexpr ULONG kOtherFinger = FINGER_ERR_BASE | 0x0004u;

// Gives advice for the two sensor errors and an empty string for any other code, success included.
// Verify relies on that empty string too.
std::string EnrolHint(ULONG code) {
  if (code == kNoFinger) return "put the finger on the sensor first";
  if (code == kOtherFinger) return "keep the same finger on the sensor for all three readings";
  return "";
}

void Enroll(GlobalOptions& options) {
  Session session(options, Use::kChange);
  // The code is kept in rv because both Check and EnrolHint need it. The three steps must run in
  // this order, each checked before the next.
  ULONG rv = FL_AppendFinger_First(session.device());
  Check("enrol a finger, step 1", rv, EnrolHint(rv));
  rv = FL_AppendFinger_Second(session.device());
  Check("enrol a finger, step 2", rv, EnrolHint(rv));
  // Only the third step yields the finger's number.
  BYTE number = 0;
  rv = FL_AppendFinger_Third(session.device(), &number);
  Check("enrol a finger, step 3", rv, EnrolHint(rv));
  if (options.json) {
    Out() << JsonObject().Number("finger", number).Text() << '\n';
  } else {
    // BYTE is a character type, so without the cast the stream would print number 3 as a control
    // character instead of the digit.
    Out() << "finger " << static_cast<unsigned>(number) << " enrolled\n";
  }
}

void Verify(GlobalOptions& options) {
  Session session(options, Use::kRead);
  const ULONG rv = FL_VerifyFinger(session.device());
  // EnrolHint serves only as a test here: its advice speaks of three readings, so a sensor error
  // gets a text that suits a single verification.
  Check("verify the finger", rv, EnrolHint(rv) == "" ? "" : "put an enrolled finger on the sensor");
  if (options.json) {
    Out() << JsonObject().Bool("verified", true).Text() << '\n';
  } else {
    Out() << "finger verified\n";
  }
}

void Delete(GlobalOptions& options, const FingerArgs& args) {
  // The two sides are equal when both or neither were given. With no arguments it is false ==
  // false, and with number 3 and --all it is true == true; both are refused. Number 3 alone gives
  // false == true and passes.
  if (args.all == (args.number != 0)) UsageError("give a finger number (1 to 10) or --all");
  Session session(options, Use::kChange);
  if (args.all) {
    Check("delete every finger", FL_DeleteAllFinger(session.device()));
    Out() << "every finger deleted\n";
  } else {
    Check("delete finger " + std::to_string(args.number), FL_DeleteSpecialFinger(session.device(), args.number));
    Out() << "finger " << args.number << " deleted\n";
  }
}

}  // namespace

void AddFingerCommands(CLI::App& app, GlobalOptions& options, Action& action) {
  // Only delete takes arguments. Its callback and action hold the shared pointer, so the record
  // outlives this function.
  auto args = std::make_shared<FingerArgs>();
  CLI::App* finger = app.add_subcommand("finger", "the key's fingerprint module");
  finger->require_subcommand(1);
  finger->add_subcommand("enroll", "enrol the finger on the sensor (three readings) and print its number")
      ->callback([&] { action = [&options] { Enroll(options); }; });
  finger->add_subcommand("verify", "check the finger on the sensor against the enrolled ones")->callback([&] {
    action = [&options] { Verify(options); };
  });
  CLI::App* remove = finger->add_subcommand("delete", "delete an enrolled finger, or --all");
  remove->add_option("number", args->number, "the finger's number")->check(CLI::Range(1u, kMaxFingerNumber));
  remove->add_flag("--all", args->all, "every enrolled finger");
  remove->callback([&, args] { action = [&options, args] { Delete(options, *args); }; });
}

}  // namespace skftool
