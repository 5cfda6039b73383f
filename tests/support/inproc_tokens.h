// SPDX-License-Identifier: Apache-2.0
// In-process tokens for library tests: virtual tokens' card OS behind a loopback SCSI channel
// that the real device class opens, with fault injection; and a scripted channel for exact
// wire checks. Discovery sees them through announcement files in a temporary directory.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cable/vcable.h"
#include "core/scsi_target.h"
#include "platform/scsi_channel.h"

namespace zq5::test {

// What a loopback token does with the next requests.
struct fault_plan {
  int fail_requests = 0;    // that many requests fail outright, then normal service
  bool unplugged = false;   // every request fails (the token is gone)
  int corrupt_answers = 0;  // that many answer reads get a frame whose marker is wrong
  int answer_length = -1;   // when set, every answer's data is cut or padded to that length
  // When set, the first answer read after the N-th command (counted from 1) gets no reply: the
  // token keeps the answer, the host's read times out. As zq5-vtoken's --drop-answer.
  int drop_answer = 0;
  // When set, the token is gone (every request fails) after that many requests.
  int unplug_after_requests = 0;
  // When set, the token vanishes on receiving its N-th command (counted from 1): that command
  // never reaches the card OS, every later request fails and discovery no longer finds the
  // token. As zq5-vtoken's --vanish-after.
  int vanish_at_command = 0;
};

// Answers a command APDU in the card OS's place (answer data, then SW1 SW2), or leaves it to the
// card OS (nullopt). For answers the card OS would not give: a lying or hostile token.
using apdu_responder =
    std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t> apdu)>;

struct inproc_token {
  std::string serial;
  std::string socket_path;
  std::unique_ptr<vtoken::scsi_target> target;
  fault_plan faults;
  std::vector<std::vector<std::uint8_t>> apdus;  // every APDU that reached the card OS
  int requests = 0;
  int commands = 0;         // framed command writes received
  int dropped_answers = 0;  // answer reads the drop_answer fault left without a reply
  bool dropping = false;
  apdu_responder responder;                    // consulted before the card OS when set
  std::vector<std::uint8_t> responder_answer;  // the framed answer it gave last, while current
};

// Resets the library's process-wide state and points discovery at a fresh directory. One per
// test (a fixture member); the destructor restores the real channel opener.
class inproc_tokens {
 public:
  inproc_tokens();
  ~inproc_tokens();
  inproc_tokens(const inproc_tokens&) = delete;
  inproc_tokens& operator=(const inproc_tokens&) = delete;

  inproc_token& add(const std::string& serial, vtoken::target_config config = {});
  // Removes the announcement files: the next discovery no longer finds it.
  void unplug(const std::string& serial);
  inproc_token& token(const std::string& serial) { return *tokens_.at(serial); }
  const std::filesystem::path& directory() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::unique_ptr<inproc_token>> tokens_;
  std::map<std::string, int> socket_fds_;
};

// Resets every process-wide value of the library to its load-time state.
void reset_library_state();

// A channel that expects exact requests and gives canned replies.
class scripted_channel : public platform::scsi_channel {
 public:
  struct step {
    std::vector<std::uint8_t> cdb;       // first bytes expected (empty: any)
    std::vector<std::uint8_t> data_out;  // expected data out (checked when not empty)
    platform::scsi_outcome outcome;
    std::vector<std::uint8_t> data_in;
  };
  explicit scripted_channel(std::shared_ptr<std::deque<step>> steps) : steps_(std::move(steps)) {}
  platform::scsi_outcome execute(std::span<const std::uint8_t> cdb,
                                 platform::scsi_direction direction, std::uint8_t* data,
                                 std::uint32_t length, std::uint32_t timeout_ms) override;
  static int mismatches;
  static std::vector<std::uint32_t> lengths;  // transfer length of every request

 private:
  std::shared_ptr<std::deque<step>> steps_;
};

// A framed answer of the SCSI channel: 0x12, length, payload.
std::vector<std::uint8_t> framed(std::vector<std::uint8_t> payload);

}  // namespace zq5::test
