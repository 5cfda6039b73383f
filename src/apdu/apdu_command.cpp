// SPDX-License-Identifier: Apache-2.0
#include "apdu/apdu_command.h"

#include <cstring>

#include "crypto/byte_order.h"

namespace zq5::apdu {

// Turns a command's header, data and expected length into the bytes sent to the token, and splits
// the reply into answer and status word. The case code fixed at construction drives the encoding:
// encoded_length() gives the size, valid() checks that data and Le suit the case, and encode()
// relies on both before writing. Data and Le must therefore be set before encode(), while
// parse_response() changes only the answer and the status word.
apdu_command::apdu_command(std::uint32_t case_code, std::uint8_t cla, std::uint8_t ins,
                           std::uint8_t p1, std::uint8_t p2, std::string_view command_name)
    : case_(case_code), cla_(cla), ins_(ins), p1_(p1), p2_(p2), name_(command_name.substr(0, 63)) {}

// A null pointer gives empty data, whatever length says.
void apdu_command::set_data(const std::uint8_t* bytes, std::uint32_t length) {
  if (bytes == nullptr) length = 0;
  memory::assign_bytes(data_, bytes, length);
}

std::uint32_t apdu_command::encoded_length() const {
  const auto lc = static_cast<std::uint32_t>(data_.size());
  switch (case_) {
    case CASE_1:
      return 4;
    case CASE_2:
      return 5;
    case CASE_3:
    case CASE_4:
      return 5 + lc;
    case CASE_2E:
      return 7;
    case CASE_3E:
      return 7 + lc;
    // With 10 data bytes this is 19: header 4, zero marker 1, Lc 2, data 10, Le 2.
    case CASE_4E:
      return 9 + lc;
    default:
      return 0;
  }
}

bool apdu_command::valid() const {
  const auto lc = data_.size();
  if ((case_ & ~0x1FU) != 0) return false;
  // Bit 0x10 selects the extended form with its 16-bit lengths. Le may be one above the field's
  // maximum because 256 or 65536 is sent as zero; Lc may not.
  if ((case_ & 0x10U) != 0) {
    if (le_ > 65536 || lc > 65535) return false;
  } else if (case_ != CASE_1) {
    if (le_ > 256 || lc > 255) return false;
  }
  switch (case_ & 0x0FU) {
    case 1:
      // Case 1 exists only in the short form.
      return case_ == CASE_1 && lc == 0 && le_ == 0;
    case 2:
      return lc == 0;
    case 3:
      return lc != 0 && le_ == 0;
    case 4:
      return lc != 0;
    default:
      return false;
  }
}

int apdu_command::encode(std::uint8_t* output, std::uint32_t* length) const {
  if (length == nullptr) return APDU_ERR_PARAM;
  const std::uint32_t needed = encoded_length();
  // This size query skips valid(), so getting a length does not mean the command will encode.
  if (output == nullptr) {
    *length = needed;
    return APDU_OK;
  }
  if (!valid()) return APDU_ERR_PARAM;
  if (needed == 0) return APDU_ERR_FORMAT;
  // On entry *length is the buffer's capacity; on success it becomes the count written.
  if (*length < needed) return APDU_ERR_BUFFER;
  const auto lc = static_cast<std::uint32_t>(data_.size());
  std::uint8_t* p = output;
  *p++ = cla_;
  *p++ = ins_;
  *p++ = p1_;
  *p++ = p2_;
  auto put_data = [&] {
    if (lc != 0) std::memcpy(p, data_.data(), lc);
    p += lc;
  };
  switch (case_) {
    case CASE_2:
      *p++ = static_cast<std::uint8_t>(le_);  // 256 goes out as 00
      break;
    case CASE_3:
    case CASE_4:  // the short case 4 carries no Le byte
      *p++ = static_cast<std::uint8_t>(lc);
      put_data();
      break;
    case CASE_2E:
      *p++ = 0;
      crypto::put_be16(le_, p);  // 65536 goes out as 00 00
      p += 2;
      break;
    case CASE_3E:
    case CASE_4E:
      *p++ = 0;
      crypto::put_be16(lc, p);
      p += 2;
      put_data();
      if (case_ == CASE_4E) {
        crypto::put_be16(le_, p);
        p += 2;
      }
      break;
    default:
      break;
  }
  *length = static_cast<std::uint32_t>(p - output);
  return APDU_OK;
}

int apdu_command::parse_response(const std::uint8_t* bytes, std::uint32_t length) {
  // A reply too short for a status word leaves the earlier answer and status untouched.
  if (bytes == nullptr || length < 2) return APDU_ERR_FORMAT;
  sw1_ = bytes[length - 2];
  sw2_ = bytes[length - 1];
  memory::assign_bytes(answer_, bytes, length - 2);
  return APDU_OK;
}

std::unique_ptr<apdu_command> apdu_command::clone_with_data(const apdu_command& templ,
                                                            const std::uint8_t* bytes,
                                                            std::uint32_t length) {
  // The class byte is copied as it stands, including a chain bit set on the template.
  auto copy = std::make_unique<apdu_command>(templ.case_, templ.cla_, templ.ins_, templ.p1_,
                                             templ.p2_, templ.name_);
  copy->set_data(bytes, length);
  return copy;
}

}  // namespace zq5::apdu
