// The Bulk-Only Transport machine against a command set that plans what each test says: CBW
// checks, the thirteen host/device cases, the stall after a short data-in (also one of whole
// packets), data-out in pieces, the class requests and the recovery after an invalid CBW.
#include "usb/bulk_only.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "bot_driver.h"

namespace vkey::test {
namespace {

using usb::CommandPlan;
using Phase = usb::CommandPlan::Phase;

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t start = 1) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Plans what it is told; records what it ran.
class FakeTarget : public usb::CommandTarget {
 public:
  CommandPlan plan;
  bool out_passes = true;
  int begun = 0;
  int finished = 0;
  std::vector<std::uint8_t> finished_with;
  std::uint32_t host_length_seen = 0;

  CommandPlan Begin(std::span<const std::uint8_t>, std::uint32_t host_length) override {
    ++begun;
    host_length_seen = host_length;
    return plan;
  }
  bool FinishOut(std::span<const std::uint8_t> data) override {
    ++finished;
    finished_with.assign(data.begin(), data.end());
    return out_passes;
  }
};

TEST(BulkOnlyCbw, OnlyValidAndMeaningfulCbwsAreTaken) {
  const std::vector<std::uint8_t> good = MakeCbw({.tag = 7, .length = 512, .data_in = true, .command = {0x12, 1, 2}});
  const auto cbw = usb::ParseCbw(good);
  ASSERT_TRUE(cbw.has_value());
  EXPECT_EQ(cbw->tag, 7u);
  EXPECT_EQ(cbw->length, 512u);
  EXPECT_TRUE(cbw->data_in);
  EXPECT_EQ(cbw->command, (std::vector<std::uint8_t>{0x12, 1, 2}));
  EXPECT_TRUE(usb::ParseCbw(MakeCbw({.command = std::vector<std::uint8_t>(16, 0xAB)})).has_value());

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> bad;
  bad.push_back({"30 bytes", std::vector<std::uint8_t>(good.begin(), good.end() - 1)});
  {
    std::vector<std::uint8_t> longer = good;
    longer.push_back(0);
    bad.push_back({"32 bytes", longer});
  }
  {
    std::vector<std::uint8_t> b = good;
    b[0] ^= 1;
    bad.push_back({"signature", b});
  }
  bad.push_back({"LUN 1", MakeCbw({.command = {0}, .lun = 1})});
  {
    std::vector<std::uint8_t> b = good;
    b[12] |= 0x01;
    bad.push_back({"reserved flag bit", b});
  }
  {
    std::vector<std::uint8_t> b = good;
    b[14] = 0;
    bad.push_back({"command length 0", b});
  }
  {
    std::vector<std::uint8_t> b = good;
    b[14] = 17;
    bad.push_back({"command length 17", b});
  }
  bad.push_back({"empty", {}});
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(usb::ParseCbw(c.bytes).has_value());
  }
}

// The thirteen cases: what the host announces, what the device plans, what the host sees.
TEST(BulkOnlyCases, HostAndDeviceDisagreementsEndAsTheTransportSays) {
  struct Case {
    const char* name;
    bool host_in;
    std::uint32_t host_length;
    Phase phase;
    std::size_t device_length;  // data-in bytes planned, or data-out bytes wanted
    bool passed;
    std::string steps;           // R receive, S send, I stall bulk-in (the CSW's send not included)
    std::size_t data_in_seen;
    int finished;                // FinishOut calls
    std::size_t finished_bytes;  // the data-out the command ran with
    std::uint32_t residue;
    std::uint8_t status;
  };
  const std::vector<Case> cases = {
      {"1 Hn=Dn", false, 0, Phase::kNone, 0, true, "", 0, 0, 0, 0, usb::kCswPassed},
      {"1 Hn=Dn failed", false, 0, Phase::kNone, 0, false, "", 0, 0, 0, 0, usb::kCswFailed},
      {"2 Hn<Di", false, 0, Phase::kIn, 18, true, "", 0, 0, 0, 0, usb::kCswPhaseError},
      {"3 Hn<Do", false, 0, Phase::kOut, 10, true, "", 0, 0, 0, 0, usb::kCswPhaseError},
      {"4 Hi>Dn", true, 64, Phase::kNone, 0, false, "I", 0, 0, 0, 64, usb::kCswFailed},
      {"4 Hi>Dn (data-in of nothing)", true, 64, Phase::kIn, 0, true, "I", 0, 0, 0, 64, usb::kCswPassed},
      {"5 Hi>Di", true, 255, Phase::kIn, 36, true, "SI", 36, 0, 0, 219, usb::kCswPassed},
      {"6 Hi=Di", true, 36, Phase::kIn, 36, true, "S", 36, 0, 0, 0, usb::kCswPassed},
      {"7 Hi<Di", true, 4, Phase::kIn, 36, true, "S", 4, 0, 0, 0, usb::kCswPhaseError},
      {"8 Hi<>Do", true, 100, Phase::kOut, 100, true, "I", 0, 0, 0, 100, usb::kCswPhaseError},
      {"9 Ho>Dn", false, 100, Phase::kNone, 0, false, "R", 0, 0, 0, 100, usb::kCswFailed},
      {"10 Ho<>Di", false, 100, Phase::kIn, 36, true, "R", 0, 0, 0, 100, usb::kCswPhaseError},
      {"11 Ho>Do", false, 100, Phase::kOut, 60, true, "R", 0, 1, 60, 40, usb::kCswPassed},
      {"12 Ho=Do", false, 100, Phase::kOut, 100, true, "R", 0, 1, 100, 0, usb::kCswPassed},
      {"12 Ho=Do failed", false, 100, Phase::kOut, 100, false, "R", 0, 1, 100, 0, usb::kCswFailed},
      {"13 Ho<Do", false, 60, Phase::kOut, 100, true, "R", 0, 0, 0, 0, usb::kCswPhaseError},
      {"out command wanting no data", false, 0, Phase::kOut, 0, true, "", 0, 1, 0, 0, usb::kCswPassed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTarget target;
    target.plan.phase = c.phase;
    target.plan.passed = c.passed;
    target.out_passes = c.passed;
    if (c.phase == Phase::kIn) target.plan.data_in = Pattern(c.device_length);
    if (c.phase == Phase::kOut) target.plan.out_length = static_cast<std::uint32_t>(c.device_length);
    usb::BulkOnly machine(target);
    const std::vector<std::uint8_t> data_out = c.host_in ? std::vector<std::uint8_t>{} : Pattern(c.host_length, 9);
    const HostView view =
        RunCommand(machine, MakeCbw({.tag = 0xCAFE, .length = c.host_length, .data_in = c.host_in}), data_out);
    ASSERT_TRUE(view.csw_seen) << view.steps;
    EXPECT_EQ(view.steps.substr(0, view.steps.size() - 1), c.steps);  // the CSW's own send last
    EXPECT_EQ(view.data_in, Pattern(c.data_in_seen));
    EXPECT_EQ(target.begun, 1);
    EXPECT_EQ(target.host_length_seen, c.host_length);
    EXPECT_EQ(target.finished, c.finished);
    if (c.finished > 0) {
      EXPECT_EQ(target.finished_with, Pattern(c.finished_bytes, 9));
    }
    EXPECT_EQ(view.csw_tag, 0xCAFEu);
    EXPECT_EQ(view.csw_residue, c.residue);
    EXPECT_EQ(view.csw_status, c.status);
    EXPECT_FALSE(view.stalled_out);
  }
}

// A data-in shorter than the host's room always ends with a stall of bulk-in before the CSW: also
// when it is a whole number of packets (64, 512 and 1,024 bytes at the three speeds), where no short
// packet tells the host that the data has ended. Exactly the room asked: no stall.
TEST(BulkOnlyDataIn, ShorterThanAskedStallsBeforeTheCswWhateverItsLength) {
  const std::uint32_t room = 0xFE00;
  for (std::size_t size : {std::size_t{1}, std::size_t{13}, std::size_t{63}, std::size_t{64}, std::size_t{511},
                           std::size_t{512}, std::size_t{513}, std::size_t{1024}, std::size_t{8192},
                           std::size_t{0x8005}}) {
    SCOPED_TRACE(size);
    FakeTarget target;
    target.plan.phase = Phase::kIn;
    target.plan.data_in = Pattern(size);
    usb::BulkOnly machine(target);
    const HostView short_view = RunCommand(machine, MakeCbw({.length = room, .data_in = true}));
    EXPECT_EQ(short_view.steps, "SIS");
    EXPECT_EQ(short_view.data_in, Pattern(size));
    EXPECT_EQ(short_view.csw_residue, room - size);
    EXPECT_EQ(short_view.csw_status, usb::kCswPassed);

    // The same answer into a room of exactly its size.
    const HostView exact = RunCommand(machine, MakeCbw({.length = static_cast<std::uint32_t>(size), .data_in = true}));
    EXPECT_EQ(exact.steps, "SS");
    EXPECT_EQ(exact.csw_residue, 0u);
  }
}

TEST(BulkOnlyDataOut, TakenInPiecesAndEndedEarlyByAShortTransfer) {
  // 200,000 bytes: three whole pieces and the rest, given to the command in order.
  FakeTarget target;
  target.plan.phase = Phase::kOut;
  target.plan.out_length = 200000;
  usb::BulkOnly machine(target);
  ASSERT_EQ(machine.Next().kind, usb::BulkAction::Kind::kReceive);
  machine.Received(MakeCbw({.length = 200000}));
  std::vector<std::uint32_t> asked;
  const std::vector<std::uint8_t> data = Pattern(200000);
  std::size_t offered = 0;
  while (machine.Next().kind == usb::BulkAction::Kind::kReceive && offered < data.size()) {
    const std::uint32_t n = machine.Next().length;
    asked.push_back(n);
    machine.Received({data.data() + offered, n});
    offered += n;
  }
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{65536, 65536, 65536, 3392}));
  ASSERT_EQ(target.finished, 1);
  EXPECT_EQ(target.finished_with, data);

  // The host announced 1,000 bytes and ended after 600: the command, which needs 1,000, is not run.
  FakeTarget short_target;
  short_target.plan.phase = Phase::kOut;
  short_target.plan.out_length = 1000;
  usb::BulkOnly short_machine(short_target);
  const HostView view = RunCommand(short_machine, MakeCbw({.length = 1000}), Pattern(600));
  EXPECT_EQ(short_target.finished, 0);
  EXPECT_EQ(view.csw_status, usb::kCswPhaseError);
  EXPECT_EQ(view.csw_residue, 400u);
}

TEST(BulkOnlyRecovery, AnInvalidCbwStallsBothUntilTheResetAndTheNextCommandRuns) {
  FakeTarget target;
  target.plan.phase = Phase::kIn;
  target.plan.data_in = Pattern(8);
  usb::BulkOnly machine(target);
  std::vector<std::uint8_t> bad = MakeCbw({.length = 8, .data_in = true});
  bad[0] = 'X';
  const HostView view = RunCommand(machine, bad);
  EXPECT_EQ(view.steps, "IO");
  EXPECT_TRUE(view.idle);
  EXPECT_FALSE(view.csw_seen);
  EXPECT_EQ(target.begun, 0);
  // Whatever else comes is not taken: the machine stays idle.
  machine.Received(MakeCbw({.length = 8, .data_in = true}));
  EXPECT_EQ(machine.Next().kind, usb::BulkAction::Kind::kIdle);
  EXPECT_EQ(target.begun, 0);

  // Get Max LUN: one unit. Requests of another type or with a value are stalled.
  EXPECT_EQ(machine.Control(usb::kRequestTypeClassIn, usb::kRequestGetMaxLun, 0, 1), std::vector<std::uint8_t>{0});
  EXPECT_FALSE(machine.Control(usb::kRequestTypeClassOut, usb::kRequestGetMaxLun, 0, 1).has_value());
  EXPECT_FALSE(machine.Control(usb::kRequestTypeClassOut, usb::kRequestMassStorageReset, 1, 0).has_value());
  EXPECT_FALSE(machine.Control(usb::kRequestTypeClassOut, 0x01, 0, 0).has_value());
  EXPECT_EQ(machine.Next().kind, usb::BulkAction::Kind::kIdle);
  // The reset: the next CBW is awaited and runs.
  EXPECT_EQ(machine.Control(usb::kRequestTypeClassOut, usb::kRequestMassStorageReset, 0, 0),
            std::vector<std::uint8_t>{});
  const HostView after = RunCommand(machine, MakeCbw({.tag = 5, .length = 8, .data_in = true}));
  EXPECT_EQ(after.data_in, Pattern(8));
  EXPECT_EQ(after.csw_tag, 5u);
  EXPECT_EQ(after.csw_status, usb::kCswPassed);
}

TEST(BulkOnlyRecovery, ARestartDropsTheCommandUnderWay) {
  FakeTarget target;
  target.plan.phase = Phase::kOut;
  target.plan.out_length = 100;
  usb::BulkOnly machine(target);
  ASSERT_EQ(machine.Next().kind, usb::BulkAction::Kind::kReceive);
  machine.Received(MakeCbw({.length = 100}));
  machine.Received(Pattern(40));  // part of the data, then the host resets
  ASSERT_TRUE(machine.Control(usb::kRequestTypeClassOut, usb::kRequestMassStorageReset, 0, 0).has_value());
  // What comes next is a CBW, not the rest of the data; the command cut off never ran.
  target.plan = CommandPlan{};
  const HostView view = RunCommand(machine, MakeCbw({.tag = 9, .length = 0}));
  EXPECT_EQ(target.finished, 0);
  EXPECT_EQ(target.begun, 2);
  EXPECT_EQ(view.csw_tag, 9u);
  EXPECT_EQ(view.csw_status, usb::kCswPassed);
}

}  // namespace
}  // namespace vkey::test
