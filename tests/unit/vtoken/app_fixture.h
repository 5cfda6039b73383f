// SPDX-License-Identifier: Apache-2.0
// Application, PIN and file commands built byte by byte as a host sends them, and a card OS on
// a memory-only store to send them to.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/card_os.h"
#include "test_util.h"

namespace zq5::vtoken::test {

// Writes the low `size` bytes, the highest of them first: 0x1234 in 2 bytes is 12 34. Higher bits
// are dropped, and size must not exceed 4, the width of v.
inline void put_be(bytes& out, std::uint32_t v, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Access rights travel low byte first, unlike the sizes and counts around them: 0x10 becomes 10 00
// 00 00.
inline void put_le32(bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Pads with zeros and cuts what is too long. A name of exactly `size` characters therefore has no
// terminator.
inline void put_field(bytes& out, const std::string& s, std::size_t size) {
  bytes field(size, 0);
  std::copy_n(s.begin(), std::min(size, s.size()), field.begin());
  out.insert(out.end(), field.begin(), field.end());
}

inline bytes id_bytes(std::uint16_t app) {
  return {static_cast<std::uint8_t>(app >> 8), static_cast<std::uint8_t>(app)};
}

inline bytes cat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The defaults form a record the card accepts, so a test changes just the field it is about.
struct app_spec {
  std::string name = "APP";
  std::string admin_pin = "admin-pin";
  std::uint32_t admin_tries = 6;
  std::string user_pin = "user-pin";
  std::uint32_t user_tries = 5;
  std::uint32_t create_rights = 0xFF;
};

// Adds up to 32 + 16 + 4 + 16 + 4 + 4 + 4 = 80 bytes. The counts are big-endian and the rights
// little-endian, so the order of these calls and the choice of helper are the format itself.
inline bytes app_record(const app_spec& a) {
  bytes r;
  put_field(r, a.name, 32);
  put_field(r, a.admin_pin, 16);
  put_be(r, a.admin_tries, 4);
  put_field(r, a.user_pin, 16);
  put_be(r, a.user_tries, 4);
  put_le32(r, a.create_rights);
  put_be(r, 0, 4);
  return r;
}

// 44 bytes: the name in 32, the size big-endian, then both rights little-endian.
inline bytes file_record(const std::string& name, std::uint32_t size, std::uint32_t read,
                         std::uint32_t write) {
  bytes r;
  put_field(r, name, 32);
  put_be(r, size, 4);
  put_le32(r, read);
  put_le32(r, write);
  return r;
}

// The name comes last, with its length before it. The number of bytes to read is given twice, in
// the data and as Le.
inline bytes read_file_apdu(std::uint16_t app, const std::string& name, std::uint16_t offset,
                            std::uint16_t length) {
  bytes d = id_bytes(app);
  put_be(d, offset, 2);
  put_be(d, length, 2);
  put_be(d, static_cast<std::uint32_t>(name.size()), 2);
  d = cat(d, text(name));
  return case4e(0x80, 0x38, 0x00, 0x00, d, length);
}

// Unlike in the read command, the data length comes after the name, directly before the data.
inline bytes write_file_apdu(std::uint16_t app, const std::string& name, std::uint16_t offset,
                             const bytes& data) {
  bytes d = id_bytes(app);
  put_be(d, offset, 2);
  put_be(d, static_cast<std::uint32_t>(name.size()), 2);
  d = cat(d, text(name));
  put_be(d, static_cast<std::uint32_t>(data.size()), 2);
  return case3e(0x80, 0x3A, 0x00, 0x00, cat(d, data));
}

// Splits a multi-string list (each name followed by a zero, the list by one more).
inline std::vector<std::string> names_of(const bytes& list) {
  std::vector<std::string> names;
  std::size_t at = 0;
  // Stops at an empty name or at the end of the bytes, so a list cut short is read without running
  // past it. "A1", zero, "B22", zero, zero gives A1 and B22.
  while (at < list.size() && list[at] != 0) {
    std::size_t end = at;
    while (end < list.size() && list[end] != 0) ++end;
    names.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(at),
                       list.begin() + static_cast<std::ptrdiff_t>(end));
    at = end + 1;
  }
  return names;
}

// The PIN type, sent as P2 of the verify, change and PIN information commands.
constexpr std::uint8_t k_admin = 0;
constexpr std::uint8_t k_user = 1;

// Sends whole commands to a card OS and hands back the status word or the data. The helpers check
// with EXPECT, so they carry on after a failure and the test sees their return value.
class card_os_apps : public ::testing::Test {
 protected:
  bytes run(const bytes& apdu) { return os_->execute(apdu); }
  std::uint16_t sw(const bytes& apdu) { return sw_of(run(apdu)); }

  bytes challenge() {
    const bytes answer = run(case2e(0x80, 0x50, 0x00, 0x00, 8));
    EXPECT_EQ(sw_of(answer), 0x9000);
    return data_of(answer);
  }
  // Asks for a new challenge each time, as the cryptogram is computed over it.
  std::uint16_t authenticate_device() {
    return sw(case3e(0x80, 0x10, 0x00, 0x00, devauth_cryptogram(k_default_key, challenge(), 16)));
  }

  // Creates and opens an application; its identifier.
  std::uint16_t make_app(const app_spec& a = {}) {
    EXPECT_EQ(sw(case3e(0x80, 0x20, 0x00, 0x00, app_record(a))), 0x9000);
    return open_app(a.name);
  }
  std::uint16_t open_app(const std::string& name) {
    const bytes answer = run(case4e(0x80, 0x26, 0x00, 0x00, text(name), 10));
    EXPECT_EQ(sw_of(answer), 0x9000);
    EXPECT_EQ(answer.size(), 12u);
    // EXPECT does not stop the function, so this keeps a short answer from being indexed past its
    // end. 12 is 8 bytes of rights and reserve, 2 of identifier and 2 of status.
    if (answer.size() != 12) return 0;
    return static_cast<std::uint16_t>(answer[8] << 8 | answer[9]);
  }

  // The PIN itself is not sent: the proof is the card's challenge enciphered under a key derived
  // from the PIN.
  std::uint16_t verify(std::uint16_t app, std::uint8_t type, const std::string& pin) {
    const bytes proof = host_pin_block(host_pin_key(pin), challenge());
    return sw(case3e(0x80, 0x18, 0x00, type, cat(id_bytes(app), proof)));
  }
  // The new PIN travels under a key made from the old one, and the MAC covers it together with a
  // fresh challenge. A wrong old PIN thus spoils both parts.
  std::uint16_t change(std::uint16_t app, std::uint8_t type, const std::string& old_pin,
                       const std::string& new_pin) {
    const bytes key = host_pin_key(old_pin);
    const bytes c = challenge();
    const bytes data = cat(cat(id_bytes(app), host_pin_block(key, text(new_pin))),
                           host_pin_mac(key, c, text(new_pin)));
    return sw(case3e(0x84, 0x16, 0x00, type, data));
  }
  // Built like a PIN change, but the key comes from the administrator PIN while the enciphered PIN
  // is the user's new one.
  std::uint16_t unblock(std::uint16_t app, const std::string& admin_pin,
                        const std::string& new_user_pin) {
    const bytes key = host_pin_key(admin_pin);
    const bytes c = challenge();
    const bytes data = cat(cat(id_bytes(app), host_pin_block(key, text(new_user_pin))),
                           host_pin_mac(key, c, text(new_user_pin)));
    return sw(case3e(0x84, 0x1A, 0x00, 0x00, data));
  }
  // Maximum tries, tries left, default-PIN flag.
  bytes pin_info(std::uint16_t app, std::uint8_t type) {
    const bytes answer = run(case4e(0x80, 0x14, 0x00, type, id_bytes(app), 3));
    EXPECT_EQ(sw_of(answer), 0x9000);
    return data_of(answer);
  }
  std::uint16_t clear_state(std::uint16_t app) {
    return sw(case3e(0x80, 0x1C, 0x00, 0x00, id_bytes(app)));
  }

  std::uint16_t create_file(std::uint16_t app, const std::string& name, std::uint32_t size,
                            std::uint32_t read = 0xFF, std::uint32_t write = 0xFF) {
    // The application identifier goes into P1 and P2 here, not in front of the data as in the
    // other commands.
    return sw(case3e(0x80, 0x30, static_cast<std::uint8_t>(app >> 8),
                     static_cast<std::uint8_t>(app), file_record(name, size, read, write)));
  }

  // Every page of a list command, concatenated; the status words of the pages to *sws.
  bytes all_pages(const bytes& apdu, std::vector<std::uint16_t>* sws) {
    bytes list;
    // Repeats the same command while the card answers 0x6A9E, meaning more names follow. The bound
    // ends the loop if that answer never stops coming.
    for (int guard = 0; guard < 100; ++guard) {
      const bytes answer = run(apdu);
      sws->push_back(sw_of(answer));
      const bytes page = data_of(answer);
      list.insert(list.end(), page.begin(), page.end());
      if (sw_of(answer) != 0x6A9E) break;
    }
    return list;
  }

  // Puts a new card OS on the same store, so stored content stays and what the old object held in
  // memory is gone. The hardware settings have to be in place before it is built.
  void restart(const hardware_config& hardware) {
    hardware_ = hardware;
    os_ = std::make_unique<card_os>(hardware_, *store_);
  }

  hardware_config hardware_;
  // Must stay declared before os_. Members are built in this order and destroyed in reverse, and
  // os_ is constructed from the store.
  std::unique_ptr<token_store> store_ = token_store::in_memory(token_content{});
  std::unique_ptr<card_os> os_ = std::make_unique<card_os>(hardware_, *store_);
};

}  // namespace zq5::vtoken::test
