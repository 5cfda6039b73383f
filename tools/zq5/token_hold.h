// SPDX-License-Identifier: Apache-2.0
// The token held (SKF_LockDev) for calls that belong together, such as a challenge and its
// answer: another process's challenge in between would replace this one's, and the token would
// count a wrong cryptogram. Inside `zq5 lock` the library shares that command's hold (it
// passes it on through ZQ5_HELD_TOKEN), so the hold is granted at once.
#pragma once

#include <cstdint>
#include <string>

#include "global_options.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::cli {

// The library's setting through which `zq5 lock` passes its hold on to the command it runs.
inline constexpr const char* k_held_token_variable = "ZQ5_HELD_TOKEN";
// How long a command waits for another holder of its token.
inline constexpr std::uint32_t k_hold_wait_ms = 30000;

class token_hold {
 public:
  token_hold(const global_options& options, DEVHANDLE handle, const std::string& serial,
             std::uint32_t wait_ms = k_hold_wait_ms);
  ~token_hold();
  token_hold(const token_hold&) = delete;
  token_hold& operator=(const token_hold&) = delete;

  // False when the token could not be held; exit() then says why (the message is out).
  bool held() const { return exit_ == exit_ok; }
  int exit() const { return exit_; }

 private:
  DEVHANDLE handle_ = nullptr;
  bool locked_ = false;
  int exit_ = exit_ok;
};

}  // namespace zq5::cli
