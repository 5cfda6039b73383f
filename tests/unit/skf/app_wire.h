// SPDX-License-Identifier: Apache-2.0
// A connected in-process token whose answers to the application, PIN and file commands a test
// scripts: per instruction byte a queue of answers (data, SW1 SW2), 90 00 when it runs dry.
// "GetDevInfo" and "DevAuth" reach the card OS; "GenRandom" answers 01 02 03 ... up to its Le.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "frame/handles.h"
#include "frame/result.h"
#include "inproc_tokens.h"
#include "skf/application.h"
#include "skf/connection.h"

namespace zq5::skf::test_wire {

using bytes = std::vector<std::uint8_t>;

inline bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline bytes text(const std::string& s) {
  return {s.begin(), s.end()};
}
inline const bytes k_ok = {0x90, 0x00};
inline bytes sw(std::uint16_t word) {
  return {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}
// An "OpenApplication" answer: eight bytes of the token's, then the identifier.
inline bytes open_answer(std::uint16_t id) {
  return bytes{0xA0,
               0xA1,
               0xA2,
               0xA3,
               0xA4,
               0xA5,
               0xA6,
               0xA7,
               static_cast<std::uint8_t>(id >> 8),
               static_cast<std::uint8_t>(id)} +
         k_ok;
}

class app_wire : public ::testing::Test {
 protected:
  static constexpr const char* k_serial = "Q5WIRE01";
  static constexpr std::uint16_t k_app_id = 0x1234;

  void SetUp() override { start(token_config()); }
  virtual vtoken::target_config token_config() const { return {}; }

  void start(const vtoken::target_config& config) {
    token_ = &tokens.add(k_serial, config);
    token_->responder = [this](std::span<const std::uint8_t> apdu) -> std::optional<bytes> {
      const std::uint8_t ins = apdu.size() > 1 ? apdu[1] : 0;
      if (auto it = queued.find(ins); it != queued.end() && !it->second.empty()) {
        bytes answer = it->second.front();
        it->second.pop_front();
        return answer;
      }
      if (ins == 0x04 || ins == 0x10) return std::nullopt;
      if (ins == 0x50 && apdu.size() == 7) {
        bytes answer;
        const std::size_t le = static_cast<std::size_t>(apdu[5]) << 8 | apdu[6];
        for (std::size_t i = 0; i < le; ++i) answer.push_back(static_cast<std::uint8_t>(i + 1));
        return answer + k_ok;
      }
      return k_ok;
    };
    ASSERT_EQ(frame::to_status(connect_dev(k_serial, &device)), static_cast<ULONG>(SAR_OK));
  }

  // Opens "APP" (identifier k_app_id) and forgets the commands so far.
  HAPPLICATION open_app(const char* name = "APP", std::uint16_t id = k_app_id) {
    queued[0x26].push_back(open_answer(id));
    HAPPLICATION app = nullptr;
    EXPECT_EQ(frame::to_status(open_application(device, name, &app)), static_cast<ULONG>(SAR_OK));
    mark();
    return app;
  }

  void authenticate() { frame::find_connection(device)->authenticated = true; }
  void mark() { mark_ = token_->apdus.size(); }
  // The command APDUs since the last mark.
  std::vector<bytes> sent() const {
    return {token_->apdus.begin() + static_cast<std::ptrdiff_t>(mark_), token_->apdus.end()};
  }

  test::inproc_tokens tokens;
  DEVHANDLE device = nullptr;
  std::map<std::uint8_t, std::deque<bytes>> queued;

 private:
  test::inproc_token* token_ = nullptr;
  std::size_t mark_ = 0;
};

inline ULONG status(const frame::result& r) {
  return frame::to_status(r);
}

}  // namespace zq5::skf::test_wire
