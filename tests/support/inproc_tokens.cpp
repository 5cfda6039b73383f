// SPDX-License-Identifier: Apache-2.0
#include "inproc_tokens.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "device/device_manager.h"
#include "device/device_winscsi.h"
#include "exports/process_state.h"
#include "frame/filters.h"
#include "frame/handles.h"
#include "frame/status.h"

namespace zq5::test {
namespace {

// The answer frame with its data cut or padded to n bytes, status word kept.
cable::message_bytes resized_answer(std::span<const std::uint8_t> frame, std::size_t n) {
  // Skips the marker and the two length bytes. The frame must hold at least five bytes, so that a
  // status word is left to read; execute() checks that before calling.
  std::vector<std::uint8_t> payload(frame.begin() + 3, frame.end());
  const std::uint8_t sw1 = payload[payload.size() - 2];
  const std::uint8_t sw2 = payload[payload.size() - 1];
  payload.resize(payload.size() - 2);
  // Cuts or pads with 0x5A. A payload of five data bytes and a status word, resized to n = 8,
  // becomes the five bytes, three 0x5A and the same status word; framed() then writes the new
  // length, 10, so the frame itself stays consistent.
  payload.resize(n, 0x5A);
  payload.push_back(sw1);
  payload.push_back(sw2);
  const std::vector<std::uint8_t> out = framed(std::move(payload));
  return {out.begin(), out.end()};
}

// Removes the announcement files: the next discovery no longer finds the token.
void remove_announcement(const inproc_token& token) {
  // The error_code overloads do not throw when a file is already gone, so a token that vanished
  // through a fault can still be unplugged.
  std::error_code ignored;
  std::filesystem::remove(token.socket_path, ignored);
  // The five characters cut off are ".sock", the ending add() gives every socket path: "q5.sock"
  // becomes "q5.info".
  const std::string info = token.socket_path.substr(0, token.socket_path.size() - 5) + ".info";
  std::filesystem::remove(info, ignored);
}

// Holds the token by reference: counters and pending faults live in the token and carry over when
// the library opens another channel to it, while the request sequence starts again with each
// channel.
class loopback_channel : public platform::scsi_channel {
 public:
  explicit loopback_channel(inproc_token& token) : token_(token) {}

  platform::scsi_outcome execute(std::span<const std::uint8_t> cdb,
                                 platform::scsi_direction direction, std::uint8_t* data,
                                 std::uint32_t length, std::uint32_t) override {
    // Counted before any fault applies, so failed requests count too. With unplug_after_requests =
    // 3, requests 1 to 3 pass this check and the fourth sets unplugged.
    ++token_.requests;
    if (token_.faults.unplug_after_requests > 0 &&
        token_.requests > token_.faults.unplug_after_requests) {
      token_.faults.unplugged = true;
    }
    if (token_.faults.unplugged) return {platform::scsi_outcome::failed, 0, 0};
    const bool command_out = cdb[0] == 0xFE && cdb[1] == 0x01;
    // This command is not counted yet, hence the + 1: for vanish_at_command = 2 the test matches
    // while commands is still 1.
    if (command_out && token_.faults.vanish_at_command != 0 &&
        token_.commands + 1 == token_.faults.vanish_at_command) {
      ++token_.commands;
      token_.faults.unplugged = true;
      remove_announcement(token_);
      return {platform::scsi_outcome::failed, 0, 0};
    }
    // A command write refused here returns before commands is raised, so it does not advance the
    // numbering that drop_answer and vanish_at_command use.
    if (token_.faults.fail_requests > 0) {
      --token_.faults.fail_requests;
      return {platform::scsi_outcome::failed, 0, 0};
    }
    cable::scsi_request request;
    request.sequence = ++sequence_;
    request.dir =
        direction == platform::scsi_direction::in ? cable::direction::in : cable::direction::out;
    // The copy is capped at 12 bytes; a longer CDB reaches the target cut to that length.
    request.cdb_length = static_cast<std::uint8_t>(std::min<std::size_t>(cdb.size(), 12));
    std::memcpy(request.cdb, cdb.data(), request.cdb_length);
    request.transfer_length = length;
    if (direction == platform::scsi_direction::out && length != 0) {
      request.data.assign(data, data + length);
    }
    const bool answer_in = cdb[0] == 0xFE && cdb[1] == 0x02;
    if (command_out) {
      // A newer command replaces the answer the fault was aimed at.
      token_.dropping = ++token_.commands == token_.faults.drop_answer;
    }
    // Without this, an answer the responder gave to an earlier command would hide the card OS's
    // answer to this one.
    if (command_out) token_.responder_answer.clear();
    // Only a framed write is offered to the responder, which sees the APDU without its three
    // header bytes. On nullopt the request goes on to the target below.
    if (command_out && token_.responder && length >= 3 && data[0] == 0x12) {
      const std::span<const std::uint8_t> apdu(data + 3, length - 3);
      if (std::optional<std::vector<std::uint8_t>> answer = token_.responder(apdu)) {
        // The target does not see this command, so its observer cannot record the APDU; it is
        // recorded here instead.
        token_.apdus.emplace_back(apdu.begin(), apdu.end());
        token_.responder_answer = framed(std::move(*answer));
        return {platform::scsi_outcome::completed, 0, length};
      }
    }
    // The answer is not used up by reading: repeated reads return the same frame until the next
    // command. The drop, resize and corruption faults further down do not touch it.
    if (answer_in && !token_.responder_answer.empty()) {
      const std::size_t n = std::min<std::size_t>(token_.responder_answer.size(), length);
      std::memcpy(data, token_.responder_answer.data(), n);
      return {platform::scsi_outcome::completed, 0, static_cast<std::uint32_t>(n)};
    }
    cable::scsi_reply reply = token_.target->handle(request);
    if (answer_in && token_.dropping) {
      // One read is dropped per armed command; a repeated read is served normally.
      token_.dropping = false;
      ++token_.dropped_answers;
      return {platform::scsi_outcome::timed_out, 0, 0};
    }
    // Five bytes are the header plus a status word; shorter replies have no data to resize and
    // pass unchanged.
    if (answer_in && token_.faults.answer_length >= 0 && reply.data.size() >= 5) {
      reply.data =
          resized_answer(reply.data, static_cast<std::size_t>(token_.faults.answer_length));
      reply.transferred = static_cast<std::uint32_t>(reply.data.size());
    }
    platform::scsi_outcome outcome{platform::scsi_outcome::completed, reply.status,
                                   reply.transferred};
    if (direction == platform::scsi_direction::in) {
      // A reply longer than the host's buffer is cut, and the count returned is what was copied,
      // not what the target reported.
      const std::size_t n = std::min<std::size_t>(reply.data.size(), length);
      if (n != 0) std::memcpy(data, reply.data.data(), n);
      outcome.transferred = static_cast<std::uint32_t>(n);
      if (cdb[0] == 0xFE && token_.faults.corrupt_answers > 0 && n != 0) {
        --token_.faults.corrupt_answers;
        // Inverting the first byte turns the marker 0x12 into 0xED and leaves the rest of the
        // frame intact.
        data[0] ^= 0xFF;
      }
    }
    return outcome;
  }

 private:
  inproc_token& token_;
  std::uint32_t sequence_ = 0;
};

}  // namespace

// Static, so they add up over all scripted channels in the process; a test that depends on exact
// values has to reset them first.
int scripted_channel::mismatches = 0;
std::vector<std::uint32_t> scripted_channel::lengths;

platform::scsi_outcome scripted_channel::execute(std::span<const std::uint8_t> cdb,
                                                 platform::scsi_direction direction,
                                                 std::uint8_t* data, std::uint32_t length,
                                                 std::uint32_t) {
  lengths.push_back(length);
  if (steps_->empty()) {
    ++mismatches;
    return {platform::scsi_outcome::failed, 0, 0};
  }
  // The step is used up whether or not the request matches, so one wrong request does not shift
  // the replies to later ones.
  step s = std::move(steps_->front());
  steps_->pop_front();
  // Only the expected bytes are compared, so {0xFE, 0x01} matches a longer CDB that starts that
  // way. An expectation longer than the CDB gives ranges of unequal length and counts as a
  // mismatch.
  if (!std::equal(s.cdb.begin(), s.cdb.end(), cdb.begin(),
                  cdb.begin() + static_cast<std::ptrdiff_t>(std::min(s.cdb.size(), cdb.size())))) {
    ++mismatches;
  }
  // The length test comes first, so memcmp runs only when both sides have the same size.
  if (!s.data_out.empty() &&
      (direction != platform::scsi_direction::out || length != s.data_out.size() ||
       std::memcmp(data, s.data_out.data(), length) != 0)) {
    ++mismatches;
  }
  if (direction == platform::scsi_direction::in) {
    const std::size_t n = std::min<std::size_t>(s.data_in.size(), length);
    if (n != 0) std::memcpy(data, s.data_in.data(), n);
  }
  return s.outcome;
}

std::vector<std::uint8_t> framed(std::vector<std::uint8_t> payload) {
  // Sized up front: optimised GCC 12 builds report a bogus -Warray-bounds on insert() after a
  // short initializer list.
  std::vector<std::uint8_t> out(3 + payload.size());
  out[0] = 0x12;
  // Big-endian length: 300 bytes are stored as 0x01 0x2C.
  out[1] = static_cast<std::uint8_t>(payload.size() >> 8);
  out[2] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + 3);
  return out;
}

void reset_library_state() {
  process_state::reset();
}

inproc_tokens::inproc_tokens() {
  char pattern[] = "/tmp/zq5-inproc-XXXXXX";
  dir_ = mkdtemp(pattern);
  setenv("ZQ5_VTOKEN_DIR", dir_.c_str(), 1);
  setenv("ZQ5_REAL_DEVICES", "0", 1);
  reset_library_state();
  // The opener captures this and looks tokens up at each call, so tokens added later are found
  // too. The destructor has to remove it before the object goes away.
  device::device_winscsi::set_channel_opener(
      [this](std::string_view path, int* error) -> std::unique_ptr<platform::scsi_channel> {
        const std::string_view locator = platform::locator_of(path);
        for (auto& [serial, token] : tokens_) {
          if ("vtoken:" + token->socket_path == locator) {
            if (token->faults.unplugged) break;
            return std::make_unique<loopback_channel>(*token);
          }
        }
        *error = 2;  // no such device
        return nullptr;
      });
}

inproc_tokens::~inproc_tokens() {
  // The tokens are still alive here, since members are destroyed only after this body; loopback
  // channels hold references to them.
  reset_library_state();
  device::device_winscsi::set_channel_opener(nullptr);
  for (auto& [path, fd] : socket_fds_) ::close(fd);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

inproc_token& inproc_tokens::add(const std::string& serial, vtoken::target_config config) {
  auto token = std::make_unique<inproc_token>();
  token->serial = serial;
  std::string name = serial;
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  token->socket_path = (dir_ / (name + ".sock")).string();
  config.token.serial = serial;
  token->target = std::make_unique<vtoken::scsi_target>(config);
  // Stays valid after the unique_ptr moves into the map, because the token itself does not move.
  inproc_token* raw = token.get();
  token->target->set_apdu_observer(
      [raw](std::span<const std::uint8_t> apdu, std::span<const std::uint8_t>) {
        raw->apdus.emplace_back(apdu.begin(), apdu.end());
      });
  cable::token_info info{"scsi", 0x5a51, 0x0005, "ZELVAR", "Q5 Token", serial};
  // The temporary stream closes at the end of the statement, so the file is complete before add()
  // returns.
  std::ofstream(dir_ / (name + ".info")) << cable::format_info(info);
  // A bound socket file is what discovery looks for; nothing listens on it.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, token->socket_path.c_str(), sizeof address.sun_path - 1);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socket_fds_[token->socket_path] = fd;
  auto& slot = tokens_[serial];
  slot = std::move(token);
  return *slot;
}

void inproc_tokens::unplug(const std::string& serial) {
  // An unknown serial makes at() throw. The flag fails channels that are already open; removing
  // the files only affects discovery.
  inproc_token& t = *tokens_.at(serial);
  t.faults.unplugged = true;
  remove_announcement(t);
}

}  // namespace zq5::test
