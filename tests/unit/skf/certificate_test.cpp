// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app_wire.h"
#include "skf/certificate.h"
#include "skf/container.h"
#include "skf/pin.h"

namespace zq5::skf {
namespace {

using namespace test_wire;

// Checks import, export and deletion of the two certificates a container can hold, signing (TRUE)
// and exchange (FALSE). The first fixture queues answers by instruction byte, and its tests
// compare the commands sent since the last mark(). The second drives an in-process token with
// certificates from the openssl program and looks at what is stored, also after a chain breaks. An
// accepted import starts with 0x4A, so tests queue k_info there: the 11 bytes that command asks
// for, then the success word.
const bytes k_info = bytes(11, 0) + k_ok;

class skf_certificates : public app_wire {
 protected:
  // The answer to 0x42 has to be queued before open_container runs. It gives the container the id
  // 0x0005, which the tests find again as 0x00, 0x05 behind the application's 0x12, 0x34. mark()
  // comes last, so sent() leaves out the commands of the setup.
  void SetUp() override {
    app_wire::SetUp();
    app = open_app();
    queued[0x42].push_back(bytes{0x00, 0x05} + k_ok);
    ASSERT_EQ(status(open_container(app, "K", &container)), static_cast<ULONG>(SAR_OK));
    block = frame::find_connection(device)->max_command_data;
    mark();
  }
  // Byte i is i * 7 + 1 cut to 8 bits: 1, 8, 15 and so on, with 253 followed by 4. Neighbours
  // differ, so a lost or doubled byte shows in a comparison.
  static bytes pattern(std::size_t n) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
  }
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
  std::size_t block = 0;
};

TEST_F(skf_certificates, import_sends_the_header_and_pieces_chained_but_the_last) {
  // The smallest size that needs three pieces; with the 0x4A query and the header that makes five
  // commands.
  const bytes cert = pattern(2 * block + 1);
  queued[0x4A].push_back(k_info);
  ASSERT_EQ(
      status(import_certificate(container, TRUE, cert.data(), static_cast<ULONG>(cert.size()))),
      static_cast<ULONG>(SAR_OK));
  const std::vector<bytes> wire = sent();
  ASSERT_EQ(wire.size(), 5U);
  // Class, instruction, P1 and P2 are followed by a three-byte length, here 3 for the application
  // id and the name. The closing 0, 11 is the answer length asked for, the size of the data in
  // k_info.
  EXPECT_EQ(wire[0], (bytes{0x80, 0x4A, 0, 0, 0, 0, 3, 0x12, 0x34, 'K', 0, 11}));
  const auto n = static_cast<std::uint32_t>(cert.size());
  // Nine data bytes: application id, container id, slot flag 1 for signing, and the certificate
  // length, high byte first. The class is 0x90 because the pieces continue the same chain.
  EXPECT_EQ(wire[1], (bytes{0x90, 0x4C, 0, 0, 0, 0, 9, 0x12, 0x34, 0x00, 0x05, 0x01,
                            static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}));
  const std::uint8_t clas[] = {0x90, 0x90, 0x80};
  const std::size_t lengths[] = {block, block, 1};
  bytes joined;
  // A size of exactly 7 + lengths[i] shows that nothing follows the data, and only the last piece
  // drops the chaining bit 0x10 from its class.
  for (int i = 0; i < 3; ++i) {
    const bytes& piece = wire[2 + i];
    EXPECT_EQ(piece[0], clas[i]);
    EXPECT_EQ(bytes(piece.begin() + 1, piece.begin() + 4), (bytes{0x4C, 0, 0}));
    EXPECT_EQ(piece.size(), 7 + lengths[i]);
    joined.insert(joined.end(), piece.begin() + 7, piece.end());
  }
  EXPECT_EQ(joined, cert);
  // The exchange slot: flag 0.
  mark();
  queued[0x4A].push_back(k_info);
  ASSERT_EQ(status(import_certificate(container, FALSE, cert.data(), 10)),
            static_cast<ULONG>(SAR_OK));
  // Command 1 is the header, and its flag is byte 11: seven header bytes, then two ids of 2 bytes
  // each.
  EXPECT_EQ(sent().at(1).at(11), 0x00);
}

TEST_F(skf_certificates, import_is_checked_first_and_stops_at_the_first_failing_piece) {
  const bytes cert = pattern(k_max_certificate + 1);
  EXPECT_EQ(status(import_certificate(nullptr, TRUE, cert.data(), 10)),
            static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  EXPECT_EQ(status(import_certificate(container, TRUE, nullptr, 10)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(import_certificate(container, TRUE, cert.data(), 0)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  // Longer than any export can bring back.
  EXPECT_EQ(
      status(import_certificate(container, TRUE, cert.data(), static_cast<ULONG>(cert.size()))),
      static_cast<ULONG>(SAR_INDATALENERR));
  EXPECT_TRUE(sent().empty());

  // A container the token no longer has: no header goes out.
  queued[0x4A].push_back(sw(0x6A88));
  EXPECT_EQ(status(import_certificate(container, TRUE, cert.data(), 100)),
            static_cast<ULONG>(SAR_APPLICATION_NOT_EXISTS));
  EXPECT_EQ(sent().size(), 1U);

  const struct {
    const char* why;
    // One answer for each 0x4C command in order, the header first, so the third entry answers the
    // second piece.
    std::vector<bytes> answers;  // of the header and the pieces
    ULONG expected;
    std::size_t commands;  // "ImportCertificate" commands sent
  } cases[] = {
      {"header refused", {sw(0x6982)}, SAR_USER_NOT_LOGGED_IN, 1},
      {"second piece refused", {k_ok, k_ok, sw(0x6A84)}, SAR_NO_ROOM, 3},
      {"last piece refused", {k_ok, k_ok, k_ok, sw(0x6700)}, SAR_INDATALENERR, 4},
      {"an unknown status word", {k_ok, sw(0x6F00)}, SAR_FAIL, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    mark();
    queued[0x4A].push_back(k_info);
    for (const bytes& a : c.answers) queued[0x4C].push_back(a);
    // Unrefused, this length takes four 0x4C commands. It has to stay within k_max_certificate, or
    // the length check would answer before anything is sent.
    EXPECT_EQ(
        status(import_certificate(container, TRUE, cert.data(), static_cast<ULONG>(2 * block + 1))),
        c.expected);
    EXPECT_EQ(sent().size(), 1 + c.commands);
    queued[0x4C].clear();
  }
}

TEST_F(skf_certificates, export_resets_the_cursor_and_joins_pages_without_the_prefix) {
  // The prefix 0x000005DC is 1500, the length of the whole certificate but no part of it: 1000
  // bytes follow here and the second page brings the other 500.
  const bytes first = bytes{0, 0, 0x05, 0xDC} + pattern(1000);
  const bytes second = pattern(500);
  queued[0x4E].push_back(first + sw(0x6A9E));
  queued[0x4E].push_back(second + k_ok);
  ULONG length = 0;
  ASSERT_EQ(status(export_certificate(container, TRUE, nullptr, &length)),
            static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(length, 1500U);
  // The reset goes first because the reads carry no offset: both are identical and the token's own
  // cursor moves on. A cursor left by an earlier export would start this one in the middle.
  EXPECT_EQ(sent(),
            (std::vector<bytes>{{0xC0, 0x52, 0x00, 0x00},
                                {0x80, 0x4E, 0x01, 0x00, 0, 0, 4, 0x12, 0x34, 0, 5, 0, 0},
                                {0x80, 0x4E, 0x01, 0x00, 0, 0, 4, 0x12, 0x34, 0, 5, 0, 0}}));

  bytes expected = pattern(1000) + second;
  // Exactly enough room, then one byte too little: the short buffer learns the needed 1500 but
  // receives no data.
  for (const ULONG capacity : {1500UL, 1499UL}) {
    // The cursor's answer does not matter.
    queued[0x52].push_back(sw(0x6D00));
    queued[0x4E].push_back(first + sw(0x6A9E));
    queued[0x4E].push_back(second + k_ok);
    bytes out(1500, 0xEE);
    length = capacity;
    mark();
    const ULONG got = status(export_certificate(container, FALSE, out.data(), &length));
    EXPECT_EQ(sent().at(1).at(2), 0x00);  // the exchange slot
    EXPECT_EQ(length, 1500U);
    if (capacity == 1500) {
      EXPECT_EQ(got, static_cast<ULONG>(SAR_OK));
      EXPECT_EQ(out, expected);
    } else {
      EXPECT_EQ(got, static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
      EXPECT_EQ(out, bytes(1500, 0xEE));
    }
  }
}

// Pages as full as an answer can be (2046 bytes beside the status word): 16384 certificate bytes
// after the prefix, and `extra` more in the last page.
std::vector<bytes> full_pages(std::size_t extra) {
  constexpr std::size_t k_page = 2046;
  std::vector<bytes> pages;
  // With extra 0 this is 16388 bytes: eight full pages take 16368 and the last holds 20. The
  // filler is all ones, so the prefix reads 0x01010101; the export still reports 16384, the bytes
  // that came after it.
  std::size_t left = k_max_certificate + 4 + extra;
  // Strictly greater, so the last page is never empty: a remainder of exactly 2046 becomes the
  // page that ends the export.
  while (left > k_page) {
    pages.push_back(bytes(k_page, 1) + sw(0x6A9E));
    left -= k_page;
  }
  pages.push_back(bytes(left, 1) + k_ok);
  return pages;
}

TEST_F(skf_certificates, export_refuses_what_no_certificate_can_be) {
  const struct {
    const char* why;
    // An empty page that announces more has to count as an error, since a token repeating it would
    // keep the reading from ever ending.
    std::vector<bytes> pages;
    ULONG expected;
  } cases[] = {
      {"empty slot", {sw(0x6A96)}, SAR_CERTNOTFOUNTERR},
      {"first page shorter than its prefix", {bytes{0, 0, 1} + k_ok}, SAR_FAIL},
      {"over 16384 bytes in all", full_pages(9), SAR_FAIL},
      {"a page over the page buffer", {bytes(2049, 1) + k_ok}, SAR_FAIL},
      {"more follow, without a byte", {bytes(10, 1) + sw(0x6A9E), sw(0x6A9E)}, SAR_FAIL},
      {"refused in the middle", {bytes(10, 1) + sw(0x6A9E), sw(0x6581)}, SAR_UNKNOWNERR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A case may end before its pages are used up, and a page left over would open the next case.
    queued[0x4E].clear();
    for (const bytes& p : c.pages) queued[0x4E].push_back(p);
    bytes out(k_max_certificate, 0xEE);
    auto length = static_cast<ULONG>(out.size());
    EXPECT_EQ(status(export_certificate(container, TRUE, out.data(), &length)), c.expected);
    // A refusal leaves the caller's length and buffer as they were, even when pages had already
    // arrived.
    EXPECT_EQ(length, out.size());
    EXPECT_EQ(out, bytes(k_max_certificate, 0xEE));
  }
  // Exactly 16384 bytes come back.
  queued[0x4E].clear();
  for (const bytes& p : full_pages(0)) queued[0x4E].push_back(p);
  mark();
  ULONG length = 0;
  EXPECT_EQ(status(export_certificate(container, TRUE, nullptr, &length)),
            static_cast<ULONG>(SAR_OK))
      << sent().size();
  EXPECT_EQ(length, k_max_certificate);
}

TEST_F(skf_certificates, delete_names_the_slot_in_p1) {
  ASSERT_EQ(status(delete_certificate(container, TRUE)), static_cast<ULONG>(SAR_OK));
  queued[0x24].push_back(sw(0x6A96));
  EXPECT_EQ(status(delete_certificate(container, FALSE)), static_cast<ULONG>(SAR_CERTNOTFOUNTERR));
  EXPECT_EQ(sent(), (std::vector<bytes>{{0xC0, 0x24, 0x01, 0x00, 0, 0, 4, 0x12, 0x34, 0, 5},
                                        {0xC0, 0x24, 0x00, 0x00, 0, 0, 4, 0x12, 0x34, 0, 5}}));
  EXPECT_EQ(status(delete_certificate(nullptr, TRUE)), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

// Certificates made by OpenSSL, through the library to the card OS and back.
class skf_certificates_on_token : public ::testing::Test {
 protected:
  // Builds what an import needs, in order. The text given to verify_pin has to equal `user`, the
  // PIN the application was created with.
  void SetUp() override {
    token = &tokens.add("Q5CERT01");
    ASSERT_EQ(frame::to_status(connect_dev("Q5CERT01", &device)), static_cast<ULONG>(SAR_OK));
    char admin[] = "admin-pin";
    char user[] = "user-pin";
    ASSERT_EQ(
        status(create_application(device, "APP", admin, 5, user, 5, SECURE_ANYONE_ACCOUNT, &app)),
        static_cast<ULONG>(SAR_OK));
    ULONG retries = 0;
    ASSERT_EQ(status(verify_pin(app, USER_TYPE, "user-pin", &retries)), static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(status(create_container(app, "K", &container)), static_cast<ULONG>(SAR_OK));
    work = tokens.directory() / "certs";
    std::filesystem::create_directories(work);
  }

  // A self-signed certificate (DER) of about `target` bytes, at most that: an extension of
  // filler text brings it there.
  bytes make_certificate(bool sm2, std::size_t target) {
    const std::string key = (work / (sm2 ? "sm2.pem" : "rsa.pem")).string();
    // One key for each algorithm serves the whole test, as the size corrections below may run the
    // program several times. The checks are EXPECT because ASSERT works only in functions
    // returning void.
    if (!std::filesystem::exists(key)) {
      const std::string gen =
          sm2 ? "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + key
              : "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + key;
      EXPECT_EQ(std::system((gen + " 2>/dev/null").c_str()), 0);
    }
    const std::string der = (work / "cert.der").string();
    auto make = [&](std::size_t filler) {
      std::string command = "openssl req -x509 -key " + key + (sm2 ? " -sm3" : "") +
                            " -subj /CN=zq5 -days 1 -outform DER -out " + der;
      if (filler > 0) command += " -addext 1.2.3.4=ASN1:UTF8String:" + std::string(filler, 'f');
      EXPECT_EQ(std::system((command + " 2>/dev/null").c_str()), 0);
      std::ifstream in(der, std::ios::binary);
      return bytes(std::istreambuf_iterator<char>(in), {});
    };
    bytes cert = make(0);
    // 24 is a first guess for the bytes around the filler. Unless the target lies further than
    // that above the bare size, filler stays 0 and the bare certificate is returned, even one
    // longer than the target.
    std::size_t filler = target > cert.size() + 24 ? target - cert.size() - 24 : 0;
    // The length fields of the wrappers grow with the filler: corrections bring it home.
    for (int i = 0; i < 8 && filler > 0; ++i) {
      cert = make(filler);
      // Up to 16 bytes short is near enough: the encoded length of an SM2 signature can change
      // from run to run, so an exact hit may not come.
      if (cert.size() <= target && cert.size() + 16 >= target) break;
      // For a target of 2048, a result of 2052 takes 4 off the filler and 2000 adds 48. std::min
      // keeps the unsigned difference from wrapping; a filler cut to 0 ends the loop with the
      // certificate last made.
      filler = cert.size() > target ? filler - std::min(filler, cert.size() - target)
                                    : filler + target - cert.size();
    }
    return cert;
  }

  test::inproc_tokens tokens;
  test::inproc_token* token = nullptr;
  DEVHANDLE device = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
  std::filesystem::path work;
};

TEST_F(skf_certificates_on_token, openssl_certificates_come_back_byte_for_byte) {
  for (const bool sm2 : {false, true}) {
    for (const std::size_t target : {512U, 2048U, 8192U, 16384U}) {
      SCOPED_TRACE((sm2 ? "SM2 " : "RSA ") + std::to_string(target));
      const bytes cert = make_certificate(sm2, target);
      // The bare RSA certificate is about 0.5 KiB already; every other one is made to measure.
      ASSERT_LE(cert.size(), target == 512 ? 600 : target);
      ASSERT_GE(cert.size() + 64, target);
      // Both slots are filled before either is read. From the second target on, each import also
      // replaces a certificate already stored.
      for (const BOOL sign : {TRUE, FALSE}) {
        ASSERT_EQ(status(import_certificate(container, sign, cert.data(),
                                            static_cast<ULONG>(cert.size()))),
                  static_cast<ULONG>(SAR_OK));
      }
      for (const BOOL sign : {TRUE, FALSE}) {
        ULONG length = 0;
        ASSERT_EQ(status(export_certificate(container, sign, nullptr, &length)),
                  static_cast<ULONG>(SAR_OK));
        ASSERT_EQ(length, cert.size());
        bytes back(length);
        ASSERT_EQ(status(export_certificate(container, sign, back.data(), &length)),
                  static_cast<ULONG>(SAR_OK));
        EXPECT_EQ(back, cert);
      }
    }
  }
  BYTE type = 0;
  ULONG v1 = 0;
  ULONG v2 = 0;
  BYTE signing = 0;
  BYTE exchange = 0;
  ASSERT_EQ(status(get_container_info(container, &type, &v1, &v2, &signing, &exchange)),
            static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(signing, 1);
  EXPECT_EQ(exchange, 1);
  ASSERT_EQ(status(delete_certificate(container, TRUE)), static_cast<ULONG>(SAR_OK));
  ULONG length = 0;
  EXPECT_EQ(status(export_certificate(container, TRUE, nullptr, &length)),
            static_cast<ULONG>(SAR_CERTNOTFOUNTERR));
  EXPECT_EQ(status(delete_certificate(container, TRUE)), static_cast<ULONG>(SAR_CERTNOTFOUNTERR));
}

// A token that refuses a piece in the middle of the chain, or is pulled out there: the call
// fails and the slot keeps what it had.
TEST_F(skf_certificates_on_token, a_chain_broken_in_the_middle_stores_nothing) {
  const bytes old_cert = make_certificate(false, 2048);
  ASSERT_EQ(status(import_certificate(container, TRUE, old_cert.data(),
                                      static_cast<ULONG>(old_cert.size()))),
            static_cast<ULONG>(SAR_OK));
  const bytes new_cert = make_certificate(true, 8192);
  int pieces = 0;
  // The count includes the header, so the third 0x4C command is the second data piece. Returning
  // nullopt leaves a command to the token itself.
  token->responder = [&](std::span<const std::uint8_t> apdu) -> std::optional<bytes> {
    if (apdu.size() > 1 && apdu[1] == 0x4C && ++pieces == 3) return sw(0x6581);
    return std::nullopt;
  };
  EXPECT_EQ(status(import_certificate(container, TRUE, new_cert.data(),
                                      static_cast<ULONG>(new_cert.size()))),
            static_cast<ULONG>(SAR_UNKNOWNERR));
  EXPECT_EQ(pieces, 3);
  // Without this the lambda would go on seeing commands, with a reference to the local counter;
  // the reads below are the token's own answers.
  token->responder = nullptr;
  ULONG length = 0;
  ASSERT_EQ(status(export_certificate(container, TRUE, nullptr, &length)),
            static_cast<ULONG>(SAR_OK));
  bytes back(length);
  ASSERT_EQ(status(export_certificate(container, TRUE, back.data(), &length)),
            static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(back, old_cert);
  // Nothing of the broken chain lingers: the next import is whole.
  ASSERT_EQ(status(import_certificate(container, TRUE, new_cert.data(),
                                      static_cast<ULONG>(new_cert.size()))),
            static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(status(export_certificate(container, TRUE, nullptr, &length)),
            static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(length, new_cert.size());

  // Pulled out after the header and two pieces: the exchange slot stays empty.
  token->faults.unplug_after_requests = token->requests + 8;
  // Any failure code will do here; the import must only not report success once the token is gone.
  EXPECT_NE(status(import_certificate(container, FALSE, new_cert.data(),
                                      static_cast<ULONG>(new_cert.size()))),
            static_cast<ULONG>(SAR_OK));
}

}  // namespace
}  // namespace zq5::skf
