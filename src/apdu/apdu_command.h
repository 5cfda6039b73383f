// SPDX-License-Identifier: Apache-2.0
// One command APDU of the token's operating system: header, data, expected length, and the
// answer with its status word once exchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/wiping_allocator.h"

namespace zq5::apdu {

enum case_code : std::uint32_t {
  CASE_1 = 0x01,
  CASE_2 = 0x02,
  CASE_3 = 0x03,
  CASE_4 = 0x04,
  CASE_2E = 0x12,
  CASE_3E = 0x13,
  CASE_4E = 0x14,
};

inline constexpr std::uint8_t CLA_CHAIN = 0x10;

// How long the answer data of a successful command may be. Every builder states it, and the
// command layer refuses a 9000 whose answer is shorter or longer, so no worker ever decodes a
// zero-filled or cut record. The default is no answer data at all.
struct answer_shape {
  std::uint32_t min = 0;
  std::uint32_t max = 0;

  static constexpr answer_shape none() { return {0, 0}; }
  static constexpr answer_shape exactly(std::uint32_t n) { return {n, n}; }
  static constexpr answer_shape at_most(std::uint32_t n) { return {0, n}; }
  static constexpr answer_shape any() { return {0, 0xFFFFFFFFU}; }
  constexpr bool fits(std::size_t length) const { return length >= min && length <= max; }
};

inline constexpr int APDU_OK = 0;
inline constexpr int APDU_ERR_PARAM = -1300;
inline constexpr int APDU_ERR_BUFFER = -1303;
inline constexpr int APDU_ERR_FORMAT = -1400;

class apdu_command {
 public:
  apdu_command(std::uint32_t case_code, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
               std::uint8_t p2, std::string_view command_name);

  void set_data(const std::uint8_t* bytes, std::uint32_t length);
  void set_data(std::span<const std::uint8_t> bytes) {
    set_data(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }
  void set_le(std::uint32_t le) { le_ = le; }
  void expect_answer(answer_shape shape) { answer_shape_ = shape; }
  answer_shape expected_answer() const { return answer_shape_; }
  void set_timeout(std::uint32_t milliseconds) { timeout_ms_ = milliseconds; }
  std::uint32_t timeout() const { return timeout_ms_; }

  // By the case table; 0 for an unknown case code.
  std::uint32_t encoded_length() const;
  // Without an output buffer: the encoded length goes to *length. Otherwise validates and
  // writes: APDU_OK, APDU_ERR_PARAM, APDU_ERR_BUFFER (nothing written) or APDU_ERR_FORMAT.
  int encode(std::uint8_t* output, std::uint32_t* length) const;
  // The last two bytes are the status word, anything before them the answer.
  int parse_response(const std::uint8_t* bytes, std::uint32_t length);

  std::uint32_t status_word() const { return static_cast<std::uint32_t>(sw1_) << 8 | sw2_; }
  std::span<const std::uint8_t> response_data() const { return answer_; }

  void set_chain() { cla_ |= CLA_CHAIN; }
  void clear_chain() { cla_ &= static_cast<std::uint8_t>(~CLA_CHAIN); }

  // Same case, header and name, the given data; Le, answer shape and time-out are not carried
  // over.
  static std::unique_ptr<apdu_command> clone_with_data(const apdu_command& templ,
                                                       const std::uint8_t* bytes,
                                                       std::uint32_t length);

  std::uint32_t case_value() const { return case_; }
  std::uint8_t cla() const { return cla_; }
  std::uint8_t ins() const { return ins_; }
  std::uint8_t p1() const { return p1_; }
  std::uint8_t p2() const { return p2_; }
  std::uint32_t le() const { return le_; }
  std::span<const std::uint8_t> data() const { return data_; }
  const std::string& name() const { return name_; }

 private:
  bool valid() const;

  std::uint32_t case_;
  std::uint8_t cla_;
  std::uint8_t ins_;
  std::uint8_t p1_;
  std::uint8_t p2_;
  std::uint32_t le_ = 0;
  answer_shape answer_shape_;
  // Command data can be a PIN block or a key, an answer a decrypted text: both are wiped when
  // released.
  memory::wiped_bytes data_;
  memory::wiped_bytes answer_;
  std::uint8_t sw1_ = 0;
  std::uint8_t sw2_ = 0;
  std::string name_;
  std::uint32_t timeout_ms_ = 0;
};

using command_ptr = std::unique_ptr<apdu_command>;

}  // namespace zq5::apdu
