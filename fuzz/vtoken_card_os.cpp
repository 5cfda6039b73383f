// SPDX-License-Identifier: Apache-2.0
// Fuzz target: a sequence of command APDUs (each a 2-byte big-endian length, then its bytes)
// through one card OS on a memory-only token that already holds an application (identifier 1,
// PINs "admin" and "user", create-file rights FF) with an open file "f" of 64 bytes. Every
// answer must end in a status word, fit the token's buffer, and a PIN's tries may rise only
// through a command that answered 9000.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/card_os.h"
#include "core/store.h"
#include "prepared_token.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes extended(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
               const bytes& data) {
  // Reserved first: GCC 12 at -O2 misreads an insert that grows a 7-byte list as out of bounds.
  bytes out;
  out.reserve(7 + data.size());
  for (const std::uint8_t b :
       {cla, ins, p1, p2, std::uint8_t{0}, static_cast<std::uint8_t>(data.size() >> 8),
        static_cast<std::uint8_t>(data.size())})
    out.push_back(b);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void prepare(zq5::vtoken::card_os& os) {
  bytes record(80, 0);
  record[0] = 'A';
  const char admin[] = "admin";
  const char user[] = "user";
  std::copy(admin, admin + 5, record.begin() + 32);
  record[51] = 3;
  std::copy(user, user + 4, record.begin() + 52);
  record[71] = 3;
  record[72] = 0xFF;
  os.execute(extended(0x80, 0x20, 0, 0, record));
  bytes file(44, 0);
  file[0] = 'f';
  file[35] = 64;
  file[36] = 0xFF;
  file[40] = 0xFF;
  os.execute(extended(0x80, 0x30, 0, 1, file));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zq5::fuzz::prepared_token token(
      [] {
        zq5::vtoken::hardware_config hardware;
        hardware.list_page_names = 2;
        hardware.rsa_key_pool = true;  // a prime search per RSA key took most of each run
        return hardware;
      }(),
      [](zq5::vtoken::card_os& os, zq5::vtoken::token_store&) { prepare(os); });
  const zq5::vtoken::hardware_config& hardware = token.hardware();
  zq5::vtoken::token_store* store = &token.rewound();
  zq5::vtoken::card_os os(hardware, *store);

  std::span<const std::uint8_t> rest(data, size);
  // Only a command changes the store: what one left is what the next finds.
  auto before = store->application(1);
  while (rest.size() >= 2) {
    const std::size_t n = std::min<std::size_t>(rest[0] << 8 | rest[1], rest.size() - 2);
    const std::span<const std::uint8_t> apdu = rest.subspan(2, n);
    rest = rest.subspan(2 + n);

    const bytes answer = os.execute(apdu);
    if (answer.size() < 2 || answer.size() > hardware.max_buffer) std::abort();
    const auto after = store->application(1);
    const bool ok = answer[answer.size() - 2] == 0x90 && answer.back() == 0x00;
    if (before && after && !ok &&
        (after->admin.tries_left > before->admin.tries_left ||
         after->user.tries_left > before->user.tries_left))
      std::abort();
    before = after;
  }
  return 0;
}
