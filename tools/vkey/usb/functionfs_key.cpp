// functionfs_key.cpp - ep0 and the bulk endpoints of the key's FunctionFS.
#include "usb/functionfs_key.h"

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "usb/ffs_descriptors.h"

namespace vkey::usb {
namespace {

// Wakes the bulk thread out of an endpoint's I/O (FunctionFS then cancels the request).
constexpr int kInterruptSignal = SIGUSR1;
constexpr auto kInterruptRetry = std::chrono::milliseconds(20);
constexpr int kInterruptTries = 500;
constexpr auto kHaltRetry = std::chrono::milliseconds(2);
constexpr char kInterfaceName[] = "Mass Storage";

void OnInterrupt(int) {}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct IoResult {
  int error = 0;  // errno, 0 when done
  std::size_t count = 0;
};

// One bulk action on the endpoints; halting answers EBADMSG when FunctionFS has stalled the
// endpoint.
IoResult Perform(const BulkAction& action, int in, int out, std::vector<std::uint8_t>& buffer) {
  IoResult result;
  std::uint8_t byte = 0;
  switch (action.kind) {
    case BulkAction::Kind::kReceive: {
      buffer.resize(action.length);
      const ssize_t n = read(out, buffer.data(), buffer.size());
      if (n < 0) result.error = errno;
      else result.count = static_cast<std::size_t>(n);
      break;
    }
    case BulkAction::Kind::kSend: {
      // In pieces of whole packets: no short packet before the data's end.
      std::size_t done = 0;
      while (done < action.data.size() && result.error == 0) {
        const std::size_t piece = std::min<std::size_t>(action.data.size() - done, kDataOutPiece);
        const ssize_t n = write(in, action.data.data() + done, piece);
        if (n < 0) result.error = errno;
        else done += static_cast<std::size_t>(n);
      }
      break;
    }
    case BulkAction::Kind::kHaltIn:
      if (read(in, &byte, 1) < 0 && errno != EBADMSG) result.error = errno;
      break;
    case BulkAction::Kind::kHaltOut:
      if (write(out, &byte, 1) < 0 && errno != EBADMSG) result.error = errno;
      break;
    case BulkAction::Kind::kIdle:
      break;
  }
  return result;
}

}  // namespace

FunctionFsKey::~FunctionFsKey() { Close(); }

bool FunctionFsKey::Open(const std::string& mount_point, std::string* error) {
  ep0_ = open((mount_point + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
  if (ep0_ < 0) {
    *error = "cannot open " + mount_point + "/ep0: " + std::strerror(errno);
    return false;
  }
  const std::vector<std::uint8_t> descriptors = FunctionDescriptors();
  const std::vector<std::uint8_t> strings = FunctionStrings(kInterfaceName);
  if (!WriteAll(ep0_, descriptors.data(), descriptors.size()) || !WriteAll(ep0_, strings.data(), strings.size())) {
    *error = "FunctionFS refused the key's descriptors: " + std::string(std::strerror(errno));
    return false;
  }
  in_ = open((mount_point + "/ep1").c_str(), O_RDWR | O_CLOEXEC);
  out_ = open((mount_point + "/ep2").c_str(), O_RDWR | O_CLOEXEC);
  // For clearing halts from ep0's thread: never waiting for an endpoint that went meanwhile.
  in_control_ = open((mount_point + "/ep1").c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  out_control_ = open((mount_point + "/ep2").c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (in_ < 0 || out_ < 0 || in_control_ < 0 || out_control_ < 0) {
    *error = "cannot open the bulk endpoints in " + mount_point + ": " + std::strerror(errno);
    return false;
  }
  struct sigaction action {};
  action.sa_handler = OnInterrupt;  // no SA_RESTART: the I/O ends with EINTR
  sigemptyset(&action.sa_mask);
  sigaction(kInterruptSignal, &action, nullptr);
  bulk_ = std::thread([this] { BulkLoop(); });
  return true;
}

void FunctionFsKey::Close() {
  if (bulk_.joinable()) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    Interrupt(lock);
    lock.unlock();
    bulk_.join();
  }
  for (int* fd : {&in_, &out_, &in_control_, &out_control_, &ep0_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void FunctionFsKey::Interrupt(std::unique_lock<std::mutex>& lock) {
  ++generation_;
  changed_.notify_all();
  for (int tries = 0; in_io_ && io_generation_ != generation_ && tries < kInterruptTries; ++tries) {
    pthread_kill(bulk_.native_handle(), kInterruptSignal);
    changed_.wait_for(lock, kInterruptRetry);
  }
}

void FunctionFsKey::SetFrozen(bool frozen) {
  std::lock_guard lock(mutex_);
  frozen_ = frozen;
  changed_.notify_all();
}

void FunctionFsKey::PowerOn() {
  frozen_ = false;  // a hung key that is plugged in again starts afresh
  state_.Reset();
  finger_.Reset();
  cdrom_.PowerOn();
  machine_.Restart();
}

bool FunctionFsKey::HandleEp0() {
  usb_functionfs_event event{};
  const ssize_t n = read(ep0_, &event, sizeof event);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n != static_cast<ssize_t>(sizeof event)) return true;
  std::unique_lock lock(mutex_);
  switch (event.type) {
    case FUNCTIONFS_BIND:
      PowerOn();
      Interrupt(lock);
      break;
    case FUNCTIONFS_UNBIND:
    case FUNCTIONFS_DISABLE:
      enabled_ = false;
      machine_.Restart();
      Interrupt(lock);
      break;
    case FUNCTIONFS_ENABLE:
      // A new configuration: the endpoints start unstalled, the transport awaits a CBW.
      ioctl(in_control_, FUNCTIONFS_CLEAR_HALT);
      ioctl(out_control_, FUNCTIONFS_CLEAR_HALT);
      machine_.Restart();
      enabled_ = true;
      Interrupt(lock);
      break;
    case FUNCTIONFS_SETUP: {
      const usb_ctrlrequest setup = event.u.setup;
      lock.unlock();
      AnswerSetup(setup);
      break;
    }
    default:
      break;  // suspend and resume change nothing: the key stays powered
  }
  return true;
}

void FunctionFsKey::AnswerSetup(const ::usb_ctrlrequest& setup) {
  const std::uint16_t length = le16toh(setup.wLength);
  ControlAnswer answer;
  {
    std::unique_lock lock(mutex_);
    answer = machine_.Control(setup.bRequestType, setup.bRequest, le16toh(setup.wValue), le16toh(setup.wIndex), length);
    // A reset drops what the bulk thread had under way (a data phase the host has given up).
    if (answer && setup.bRequest == kRequestMassStorageReset) Interrupt(lock);
  }
  // What ep0's I/O returns changes nothing here: a stall's I/O fails by design, and a host that
  // went away meanwhile is seen by the next event.
  ssize_t done = 0;
  std::uint8_t byte = 0;
  const bool in = (setup.bRequestType & USB_DIR_IN) != 0;
  if (!answer) {
    // A stall: I/O on ep0 against the request's direction.
    done = in ? read(ep0_, &byte, 1) : write(ep0_, &byte, 1);
  } else if (in) {
    done = write(ep0_, answer->data(), std::min<std::size_t>(answer->size(), length));
  } else {
    std::vector<std::uint8_t> data(length);
    done = read(ep0_, data.data(), data.size());
  }
  static_cast<void>(done);
}

void FunctionFsKey::BulkLoop() {
  // Stop signals are for the main thread; this one is only woken by the interrupt signal.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  std::vector<std::uint8_t> buffer;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!enabled_ || frozen_) {
      changed_.wait(lock);
      continue;
    }
    const BulkAction& next = machine_.Next();
    if (next.kind == BulkAction::Kind::kIdle) {
      changed_.wait(lock);  // until a reset
      continue;
    }
    const BulkAction action = next;
    const std::uint64_t generation = generation_;
    in_io_ = true;
    io_generation_ = generation;
    lock.unlock();
    const IoResult result = Perform(action, in_, out_, buffer);
    lock.lock();
    in_io_ = false;
    changed_.notify_all();
    // A hung key: what came in waits until it is thawed (and is dropped if the host resets it).
    changed_.wait(lock, [&] { return stopping_ || !frozen_ || generation_ != generation; });
    if (stopping_ || generation_ != generation) continue;
    if (result.error == EINTR) continue;  // the same action again
    if (result.error == EAGAIN) {
      // A stall must wait until the data before it has left the endpoint's FIFO (the UDC refuses
      // to halt an IN endpoint with data still queued): the same halt again, a moment later.
      lock.unlock();
      std::this_thread::sleep_for(kHaltRetry);
      lock.lock();
      continue;
    }
    if (result.error != 0) {
      // The endpoints went (disabled, unbound): nothing until the next enable.
      enabled_ = false;
      continue;
    }
    if (action.kind == BulkAction::Kind::kReceive) {
      machine_.Received({buffer.data(), result.count});
    } else {
      machine_.Done();
    }
  }
}

}  // namespace vkey::usb
