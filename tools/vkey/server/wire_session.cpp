// wire_session.cpp - the requests of one connection, read and answered.
#include "server/wire_session.h"

#include <algorithm>

#include "server/wire.h"

namespace vkey::server {
namespace {

std::uint32_t BigEndian32(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

bool IsCdb(const std::vector<std::uint8_t>& cdb, const std::uint8_t (&prefix)[2]) {
  return cdb.size() >= 2 && cdb[0] == prefix[0] && cdb[1] == prefix[1];
}

}  // namespace

bool ReadWireRequest(std::uint8_t cdb_length, const ReadExact& read, WireRequest& request) {
  if (cdb_length == 0 || cdb_length > kMaxCdbLength) return false;
  request.cdb.assign(cdb_length, 0);
  std::uint8_t header[5];
  if (!read(request.cdb.data(), request.cdb.size()) || !read(header, sizeof header)) return false;
  request.direction = header[0];
  request.length = BigEndian32(header + 1);
  if (request.direction != kDirectionOut && request.direction != kDirectionIn) return false;
  request.data_out.clear();
  if (request.direction == kDirectionOut) {
    if (request.length > kMaxDataOut) return false;
    request.data_out.resize(request.length);
    if (!read(request.data_out.data(), request.data_out.size())) return false;
  }
  return true;
}

void WireSession::Reset() {
  card_response_.clear();
  finger_response_.clear();
  has_card_response_ = false;
  has_finger_response_ = false;
}

std::vector<std::uint8_t> WireSession::Answer(const WireRequest& request) {
  const bool out = request.direction == kDirectionOut;
  const bool in = request.direction == kDirectionIn;
  std::uint8_t status = kStatusGood;
  std::uint32_t transferred = 0;
  const std::vector<std::uint8_t>* data_in = nullptr;
  if (out && IsCdb(request.cdb, kCdbCardSend)) {
    card_response_ = dispatch_.RunFrame(state_, request.data_out);
    has_card_response_ = true;
    transferred = request.length;
  } else if (in && IsCdb(request.cdb, kCdbCardReceive) && has_card_response_) {
    data_in = &card_response_;
  } else if (out && IsCdb(request.cdb, kCdbFingerSend)) {
    finger_response_ = finger_.Process(request.data_out);
    has_finger_response_ = true;
    transferred = request.length;
  } else if (in && IsCdb(request.cdb, kCdbFingerReceive) && has_finger_response_) {
    data_in = &finger_response_;
  } else {
    status = kStatusCheckCondition;
  }
  if (data_in != nullptr) {
    transferred = static_cast<std::uint32_t>(std::min<std::size_t>(data_in->size(), request.length));
  }
  // Sized once and filled in place (an insert after the five header bytes also reads, to g++ 12 at
  // -O3, as a copy past their end).
  std::vector<std::uint8_t> answer(5 + (data_in != nullptr ? std::size_t{transferred} : 0));
  answer[0] = status;
  answer[1] = static_cast<std::uint8_t>(transferred >> 24);
  answer[2] = static_cast<std::uint8_t>(transferred >> 16);
  answer[3] = static_cast<std::uint8_t>(transferred >> 8);
  answer[4] = static_cast<std::uint8_t>(transferred);
  if (data_in != nullptr) std::copy(data_in->begin(), data_in->begin() + transferred, answer.begin() + 5);
  return answer;
}

}  // namespace vkey::server
