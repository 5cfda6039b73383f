// SPDX-License-Identifier: Apache-2.0
// What the benchmarks against a virtual token share: one zq5-vtoken process, the bare channel
// to it that the reference side of a benchmark uses, and the blocks of the framed APDU exchange.
//
//   zq5::bench::token_process token;
//   if (!token.start("Q5BENCH")) ...;                 // a directory of its own
//   setenv("ZQ5_VTOKEN_DIR", token.dir().c_str(), 1);  // where the library finds it
//   auto channel = zq5::bench::open_raw_channel(token.socket(), &failure);
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/scsi_channel.h"

namespace zq5::bench {

// A framed command APDU goes out in this block; its answer comes back in the other.
inline constexpr std::array<std::uint8_t, 12> k_apdu_out = {0xFE, 0x01, 'Z', 'U', 'D', 'E',
                                                            'Z',  'E',  'Z', 'E', 'Z', 0x00};
inline constexpr std::array<std::uint8_t, 12> k_answer_in = {0xFE, 0x02, 'Z', 'U', 'D', 'E',
                                                             'Z',  'E',  'Z', 'E', 'Z', 0x00};

// One zq5-vtoken process, in memory, stopped (and its own directory removed) on destruction.
class token_process {
 public:
  token_process() = default;
  ~token_process() { stop(); }
  token_process(const token_process&) = delete;
  token_process& operator=(const token_process&) = delete;

  // Starts a token with this serial and the extra options, announced in `dir`, or when `dir` is
  // empty in a fresh directory of its own. false when it did not become ready.
  bool start(const std::string& serial, const std::vector<std::string>& options = {},
             const std::string& dir = {});
  void stop();

  const std::string& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string socket_;
  bool owns_dir_ = false;
};

// A channel of our own to the token listening on `socket`, found among the CD-ROM interfaces as
// the library finds it (ZQ5_VTOKEN_DIR set); nullptr with *failure saying why.
std::unique_ptr<platform::scsi_channel> open_raw_channel(const std::string& socket,
                                                         const char** failure);

}  // namespace zq5::bench
