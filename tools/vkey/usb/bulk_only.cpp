// bulk_only.cpp - the Bulk-Only Transport's state machine.
#include "usb/bulk_only.h"

#include <algorithm>

namespace vkey::usb {
namespace {

std::uint32_t Little32(const std::uint8_t* b) {
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}

void PutLittle32(std::uint8_t* b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::optional<Cbw> ParseCbw(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kCbwSize || Little32(bytes.data()) != kCbwSignature) return std::nullopt;
  const std::uint8_t flags = bytes[12];
  const std::uint8_t lun = bytes[13];
  const std::uint8_t command_length = bytes[14];
  if ((flags & ~kCbwFlagDataIn) != 0 || lun != 0 || command_length == 0 || command_length > kMaxCommandLength) {
    return std::nullopt;
  }
  Cbw cbw;
  cbw.tag = Little32(bytes.data() + 4);
  cbw.length = Little32(bytes.data() + 8);
  cbw.data_in = (flags & kCbwFlagDataIn) != 0;
  cbw.command.assign(bytes.begin() + 15, bytes.begin() + 15 + command_length);
  return cbw;
}

std::array<std::uint8_t, kCswSize> MakeCsw(std::uint32_t tag, std::uint32_t residue, std::uint8_t status) {
  std::array<std::uint8_t, kCswSize> csw{};
  PutLittle32(csw.data(), kCswSignature);
  PutLittle32(csw.data() + 4, tag);
  PutLittle32(csw.data() + 8, residue);
  csw[12] = status;
  return csw;
}

const BulkAction& BulkOnly::Next() {
  if (!queue_.empty()) return queue_.front();
  scratch_ = BulkAction{};
  switch (state_) {
    case State::kCommand:
      scratch_.kind = BulkAction::Kind::kReceive;
      scratch_.length = kCbwReceiveRoom;
      break;
    case State::kDataOut:
      scratch_.kind = BulkAction::Kind::kReceive;
      scratch_.length = std::min(cbw_.length - taken_, kDataOutPiece);
      break;
    case State::kAwaitReset:
      scratch_.kind = BulkAction::Kind::kIdle;
      break;
  }
  asked_ = scratch_.length;
  return scratch_;
}

void BulkOnly::Done() {
  if (!queue_.empty()) queue_.pop_front();
}

void BulkOnly::Received(std::span<const std::uint8_t> bytes) {
  // Only a receive the machine asked for is taken; anything else is a transport's mistake.
  if (!queue_.empty()) return;
  if (state_ == State::kCommand) {
    const std::optional<Cbw> cbw = ParseCbw(bytes);
    if (!cbw) {
      // Not a CBW the device can trust: nothing more until the host resets the transport.
      QueueHalt(BulkAction::Kind::kHaltIn);
      QueueHalt(BulkAction::Kind::kHaltOut);
      state_ = State::kAwaitReset;
      return;
    }
    Command(*cbw);
    return;
  }
  if (state_ != State::kDataOut) return;
  const std::size_t size = std::min<std::size_t>(bytes.size(), cbw_.length - taken_);
  if (data_out_.size() < wanted_) {
    const std::size_t keep = std::min<std::size_t>(size, wanted_ - data_out_.size());
    data_out_.insert(data_out_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  taken_ += static_cast<std::uint32_t>(size);
  // A short transfer is the end of the host's data, whatever it announced.
  if (taken_ == cbw_.length || bytes.size() < asked_) EndDataOut();
}

void BulkOnly::Command(const Cbw& cbw) {
  cbw_ = cbw;
  data_out_.clear();
  taken_ = 0;
  wanted_ = 0;
  run_after_data_ = false;
  const std::uint32_t host = cbw.length;
  CommandPlan plan = target_.Begin(cbw.command, host);
  // A data-out command that wants no data, or a data-in command with nothing to send, is a
  // command without data.
  if (plan.phase == CommandPlan::Phase::kOut && plan.out_length == 0) {
    plan.passed = target_.FinishOut({});
    plan.phase = CommandPlan::Phase::kNone;
  }
  if (plan.phase == CommandPlan::Phase::kIn && plan.data_in.empty()) plan.phase = CommandPlan::Phase::kNone;
  const std::uint8_t outcome = plan.passed ? kCswPassed : kCswFailed;
  const auto take_data_out = [&](std::uint32_t wanted, bool run, std::uint8_t dropped_status) {
    wanted_ = wanted;
    run_after_data_ = run;
    dropped_status_ = dropped_status;
    state_ = State::kDataOut;
  };
  switch (plan.phase) {
    case CommandPlan::Phase::kNone:
      if (host == 0) return QueueCsw(0, outcome);
      if (cbw.data_in) {
        QueueHalt(BulkAction::Kind::kHaltIn);
        return QueueCsw(host, outcome);
      }
      return take_data_out(0, false, outcome);
    case CommandPlan::Phase::kIn: {
      if (host == 0) return QueueCsw(0, kCswPhaseError);
      if (!cbw.data_in) return take_data_out(0, false, kCswPhaseError);
      if (plan.data_in.size() > host) {
        plan.data_in.resize(host);
        QueueSend(std::move(plan.data_in));
        return QueueCsw(0, kCswPhaseError);
      }
      const auto residue = static_cast<std::uint32_t>(host - plan.data_in.size());
      QueueSend(std::move(plan.data_in));
      // Less than the host asked for: the stall tells it the data has ended, also when the data
      // filled its last packet (a short packet would not come then).
      if (residue > 0) QueueHalt(BulkAction::Kind::kHaltIn);
      return QueueCsw(residue, outcome);
    }
    case CommandPlan::Phase::kOut:
      if (host == 0) return QueueCsw(0, kCswPhaseError);
      if (cbw.data_in) {
        QueueHalt(BulkAction::Kind::kHaltIn);
        return QueueCsw(host, kCswPhaseError);
      }
      return take_data_out(plan.out_length, true, kCswPassed);
  }
}

void BulkOnly::EndDataOut() {
  state_ = State::kCommand;
  if (!run_after_data_) return QueueCsw(cbw_.length, dropped_status_);
  // Less than the command needs (the host announced less, or ended early): it is not run.
  if (data_out_.size() < wanted_) return QueueCsw(cbw_.length - taken_, kCswPhaseError);
  const bool passed = target_.FinishOut(data_out_);
  data_out_.clear();
  QueueCsw(cbw_.length - wanted_, passed ? kCswPassed : kCswFailed);
}

void BulkOnly::QueueCsw(std::uint32_t residue, std::uint8_t status) {
  const auto csw = MakeCsw(cbw_.tag, residue, status);
  QueueSend(std::vector<std::uint8_t>(csw.begin(), csw.end()));
}

void BulkOnly::QueueSend(std::vector<std::uint8_t> data) {
  BulkAction action;
  action.kind = BulkAction::Kind::kSend;
  action.length = static_cast<std::uint32_t>(data.size());
  action.data = std::move(data);
  queue_.push_back(std::move(action));
}

void BulkOnly::QueueHalt(BulkAction::Kind kind) {
  BulkAction action;
  action.kind = kind;
  queue_.push_back(std::move(action));
}

ControlAnswer BulkOnly::Control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                std::uint16_t length) {
  if (request_type == kRequestTypeClassOut && request == kRequestMassStorageReset && value == 0 && length == 0) {
    Restart();
    return std::vector<std::uint8_t>{};
  }
  // One logical unit: the highest LUN is 0.
  if (request_type == kRequestTypeClassIn && request == kRequestGetMaxLun && value == 0 && length >= 1) {
    return std::vector<std::uint8_t>{0};
  }
  return std::nullopt;
}

void BulkOnly::Restart() {
  queue_.clear();
  state_ = State::kCommand;
  cbw_ = Cbw{};
  data_out_.clear();
  taken_ = 0;
  wanted_ = 0;
  run_after_data_ = false;
}

}  // namespace vkey::usb
