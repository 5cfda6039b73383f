// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "app_fixture.h"

namespace zq5::vtoken::test {
namespace {

// Sends certificate commands to the emulated card and compares the status words and bytes that
// come back. SetUp verifies the user PIN and creates container K, so a test starts with rights and
// a valid pair of app and cont. Import goes as a header naming slot and length, then chained
// pieces that carry nothing but data, so the card must remember the header between them. Export
// runs the other way: the cursor is set to the start, then pages are requested until 0x9000.
class card_os_certificates : public card_os_apps {
 protected:
  void SetUp() override {
    app = make_app();
    ASSERT_EQ(verify(app, k_user, "user-pin"), 0x9000);
    const bytes answer = run(case4e(0x80, 0x40, 0, 0, cat(id_bytes(app), text("K")), 2));
    ASSERT_EQ(sw_of(answer), 0x9000);
    // The identifier comes most significant byte first, so 0x12 0x34 gives 0x1234. The status
    // check above must stay ahead of this line, because an error answer may hold no identifier.
    cont = static_cast<std::uint16_t>(answer[0] << 8 | answer[1]);
  }
  bytes slot_data() const { return cat(id_bytes(app), id_bytes(cont)); }
  // Data is application, container, slot flag and a four-byte big-endian length, nine bytes
  // together. Bit 0x10 of the class byte tells the card that more of the chain follows.
  bytes header(std::uint8_t flag, std::uint32_t length, bool chained = true) {
    bytes d = cat(slot_data(), {flag});
    put_be(d, length, 4);
    return case3e(chained ? 0x90 : 0x80, 0x4C, 0, 0, d);
  }
  // Pieces name neither slot nor offset; they belong to the header sent just before. The class
  // byte 0x80 closes the chain.
  bytes piece(const bytes& data, bool last) { return case3e(last ? 0x80 : 0x90, 0x4C, 0, 0, data); }
  // Header and pieces of `piece_size`; the status word of each command.
  std::vector<std::uint16_t> import(std::uint8_t flag, const bytes& cert, std::size_t piece_size) {
    std::vector<std::uint16_t> sws{sw(header(flag, static_cast<std::uint32_t>(cert.size())))};
    for (std::size_t at = 0; at < cert.size(); at += piece_size) {
      // The last piece takes what remains: 5000 bytes in steps of 1024 give four full pieces and
      // one of 904.
      const std::size_t n = std::min(piece_size, cert.size() - at);
      sws.push_back(sw(piece(bytes(cert.begin() + static_cast<std::ptrdiff_t>(at),
                                   cert.begin() + static_cast<std::ptrdiff_t>(at + n)),
                             at + n == cert.size())));
    }
    return sws;
  }
  bytes export_page(std::uint8_t flag) { return run(case4e(0x80, 0x4E, flag, 0, slot_data(), 0)); }
  // P1 takes the high byte and P2 the low one: 4990 is 0x137E, sent as 0x13 and 0x7E.
  std::uint16_t cursor(std::uint16_t position) {
    return sw(case1(0xC0, 0x52, static_cast<std::uint8_t>(position >> 8),
                    static_cast<std::uint8_t>(position)));
  }
  // The whole certificate through the paged export, prefix dropped; empty on an error.
  bytes exported(std::uint8_t flag, std::vector<std::uint16_t>* sws = nullptr) {
    EXPECT_EQ(cursor(0), 0x9000);
    bytes all;
    // The bound turns a card that keeps announcing more pages into a failure instead of an endless
    // loop. The largest certificate, 16384 bytes and its prefix, needs nine pages of 2046.
    for (int guard = 0; guard < 20; ++guard) {
      const bytes answer = export_page(flag);
      if (sws != nullptr) sws->push_back(sw_of(answer));
      // 0x6A9E means that another page follows. The status was recorded above, so a caller also
      // sees the one that ended the export early.
      if (sw_of(answer) != 0x9000 && sw_of(answer) != 0x6A9E) return {};
      const bytes page = data_of(answer);
      all.insert(all.end(), page.begin() + (guard == 0 ? 4 : 0), page.end());
      if (sw_of(answer) == 0x9000) return all;
    }
    return {};
  }
  std::uint16_t app = 0;
  std::uint16_t cont = 0;
};

TEST_F(card_os_certificates, two_slots_filled_by_chains_and_read_in_pages) {
  const bytes sign_cert = pattern(5000, 1);
  const bytes exchange_cert = pattern(100, 9);
  EXPECT_EQ(import(1, sign_cert, 1024),
            (std::vector<std::uint16_t>{0x9000, 0x9000, 0x9000, 0x9000, 0x9000, 0x9000}));
  EXPECT_EQ(import(0, exchange_cert, 1024), (std::vector<std::uint16_t>{0x9000, 0x9000}));
  std::vector<std::uint16_t> sws;
  EXPECT_EQ(exported(1, &sws), sign_cert);
  // 2046 bytes a page: the prefix and 2042 bytes, then 2046, then the rest.
  EXPECT_EQ(sws, (std::vector<std::uint16_t>{0x6A9E, 0x6A9E, 0x9000}));
  EXPECT_EQ(exported(0), exchange_cert);

  // The first page begins with the length.
  ASSERT_EQ(cursor(0), 0x9000);
  const bytes first = export_page(1);
  EXPECT_EQ(bytes(first.begin(), first.begin() + 4), (bytes{0, 0, 0x13, 0x88}));
  // Another command between pages starts the next export from the beginning again.
  ASSERT_EQ(sw(case4e(0x80, 0x4A, 0, 0, cat(id_bytes(app), text("K")), 11)), 0x9000);
  EXPECT_EQ(export_page(1), first);
  // The position of one certificate does not carry over to the other.
  const bytes exchange_page = export_page(0);
  EXPECT_EQ(sw_of(exchange_page), 0x9000);
  // The four-byte length prefix and 100 bytes of certificate.
  EXPECT_EQ(data_of(exchange_page).size(), 104U);
  // The cursor sets the position: no prefix away from the start.
  ASSERT_EQ(cursor(4990), 0x9000);
  // Positions count certificate bytes without the prefix, so 4990 of 5000 leaves ten.
  EXPECT_EQ(export_page(1), cat(bytes(sign_cert.end() - 10, sign_cert.end()), {0x90, 0x00}));
  ASSERT_EQ(cursor(5001), 0x9000);
  EXPECT_EQ(sw_of(export_page(1)), 0x6B00);

  // Deletes the certificate in the slot given by P1. A second delete and an export then both
  // report it missing, while the other slot keeps its content.
  ASSERT_EQ(sw(case3e(0xC0, 0x24, 0x01, 0, slot_data())), 0x9000);
  EXPECT_EQ(sw_of(export_page(1)), 0x6A96);
  EXPECT_EQ(sw(case3e(0xC0, 0x24, 0x01, 0, slot_data())), 0x6A96);
  EXPECT_EQ(exported(0), exchange_cert);
}

TEST_F(card_os_certificates, an_incomplete_chain_is_discarded_and_the_old_certificate_kept) {
  const bytes old_cert = pattern(300, 3);
  ASSERT_EQ(import(1, old_cert, 1024), (std::vector<std::uint16_t>{0x9000, 0x9000}));
  const bytes cert = pattern(3000, 5);
  const bytes part1(cert.begin(), cert.begin() + 1000);
  // 1000 and 2000 bytes add up to the announced 3000, so a refusal of the second part can come
  // only from the broken chain, not from a wrong total.
  const bytes rest(cert.begin() + 1000, cert.end());

  // Another command in the middle of the chain ends it; the piece after it is no header.
  ASSERT_EQ(sw(header(1, 3000)), 0x9000);
  ASSERT_EQ(sw(piece(part1, false)), 0x9000);
  ASSERT_EQ(sw(case4e(0x80, 0x4A, 0, 0, cat(id_bytes(app), text("K")), 11)), 0x9000);
  EXPECT_EQ(sw(piece(rest, true)), 0x6700);
  EXPECT_EQ(exported(1), old_cert);

  // Each row must leave the old certificate in place. The short row sends 1000 of 3000 bytes, the
  // long one 2000 against 1500; the size and slot rows are already refused at the header.
  const struct {
    const char* why;
    std::vector<bytes> commands;
    std::uint16_t last;
  } cases[] = {
      {"a last piece short of the length", {header(1, 3000), piece(part1, true)}, 0x6700},
      {"a piece past the length",
       {header(1, 1500), piece(part1, false), piece(part1, true)},
       0x6700},
      {"a header that ends the chain", {header(1, 3000, false)}, 0x6700},
      {"a header without a length", {header(1, 0)}, 0x6700},
      {"over 16384 bytes", {header(1, 16385)}, 0x6A84},
      {"a third slot", {header(2, 10)}, 0x6A80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::uint16_t last = 0;
    // Just the status of the final command is kept, since that is where a row expects its refusal.
    for (const bytes& command : c.commands) last = sw(command);
    EXPECT_EQ(last, c.last);
    // Whatever arrives next is taken as a new header.
    EXPECT_EQ(sw(piece(rest, true)), 0x6700);
    EXPECT_EQ(exported(1), old_cert);
  }
  // A chain of 16384 bytes is taken.
  const bytes largest = pattern(16384, 7);
  // Eight pieces of 2000 bytes and one of 384, so ten status words with the header.
  const std::vector<std::uint16_t> sws = import(1, largest, 2000);
  EXPECT_TRUE(std::all_of(sws.begin(), sws.end(), [](std::uint16_t s) { return s == 0x9000; }));
  EXPECT_EQ(exported(1), largest);
}

TEST_F(card_os_certificates, changes_need_the_user_pin_and_an_existing_container) {
  ASSERT_EQ(clear_state(app), 0x9000);
  // The missing PIN is reported at the header, before any certificate data is sent.
  EXPECT_EQ(sw(header(1, 10)), 0x6982);
  EXPECT_EQ(sw(case3e(0xC0, 0x24, 0x01, 0, slot_data())), 0x6982);
  ASSERT_EQ(verify(app, k_user, "user-pin"), 0x9000);
  bytes d = cat(id_bytes(app), id_bytes(0x7777));
  // Slot flag 1 and length 10, built by hand because header() would insert the existing container.
  d = cat(d, {1, 0, 0, 0, 10});
  EXPECT_EQ(sw(case3e(0x90, 0x4C, 0, 0, d)), 0x6A88);
  EXPECT_EQ(sw_of(run(case4e(0x80, 0x4E, 1, 0, cat(id_bytes(app), id_bytes(0x7777)), 0))), 0x6A88);
  // Deleting the container takes its certificates.
  ASSERT_EQ(import(1, pattern(50, 1), 1024), (std::vector<std::uint16_t>{0x9000, 0x9000}));
  ASSERT_EQ(sw(case3e(0x80, 0x48, 0, 0, cat(id_bytes(app), text("K")))), 0x9000);
  std::vector<std::uint8_t> left;
  // Asks the store directly with the old identifier, as the card would already refuse a container
  // that is gone.
  EXPECT_EQ(store_->certificate(cont, true, left), store_status::not_found);
}

}  // namespace
}  // namespace zq5::vtoken::test
