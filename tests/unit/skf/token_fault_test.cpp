// SPDX-License-Identifier: Apache-2.0
// A token that drops one answer: every call that sends a command of its own still succeeds, and
// no command reaches the token twice. A token that vanishes at any command of a service
// operation: the operation fails cleanly, the device object is gone, and every handle of the
// session then fails without touching freed memory (the sanitizer build checks that).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/sm4.h"
#include "device/device_manager.h"
#include "frame/result.h"
#include "inproc_tokens.h"
#include "skf/application.h"
#include "skf/certificate.h"
#include "skf/connection.h"
#include "skf/container.h"
#include "skf/device_info.h"
#include "skf/digest.h"
#include "skf/file.h"
#include "skf/handle_close.h"
#include "skf/mac.h"
#include "skf/pin.h"
#include "skf/session_key.h"
#include "skf/sm2.h"
#include "skf/symmetric.h"

namespace zq5::skf {
namespace {

constexpr char k_serial[] = "Q5LOST";
constexpr std::uint8_t k_gen_random = 0x50;
constexpr std::uint8_t k_dev_auth = 0x10;

ULONG status(const frame::result& r) {
  return frame::to_status(r);
}

// Connect, read the device information, authenticate with a challenge fetched through the raw
// pass-through, disconnect. The pass-through is never retried, so its call may fail once; it is
// then made again. Returns how often it failed.
int connect_read_and_authenticate() {
  int raw_failures = 0;
  DEVHANDLE handle = nullptr;
  EXPECT_EQ(status(connect_dev(k_serial, &handle)), static_cast<ULONG>(SAR_OK));
  DEVINFO info{};
  EXPECT_EQ(status(get_dev_info(handle, &info)), static_cast<ULONG>(SAR_OK));
  EXPECT_STREQ(info.SerialNumber, k_serial);

  std::uint8_t challenge_command[] = {0x80, k_gen_random, 0x00, 0x00, 0x00, 0x00, 0x08};
  std::uint8_t answer[16] = {};
  ULONG length = sizeof answer;
  ULONG fetched =
      status(transmit(handle, challenge_command, sizeof challenge_command, answer, &length));
  if (fetched != SAR_OK) {
    ++raw_failures;
    EXPECT_EQ(fetched, static_cast<ULONG>(SAR_FAIL));
    length = sizeof answer;
    fetched =
        status(transmit(handle, challenge_command, sizeof challenge_command, answer, &length));
  }
  EXPECT_EQ(fetched, static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(length, 10U);
  EXPECT_EQ(answer[8], 0x90);

  std::array<std::uint8_t, 16> cryptogram{};
  std::memcpy(cryptogram.data(), answer, 8);
  const std::array<std::uint8_t, 16> key = {'1', '2', '3', '4', '5', '6', '7', '8',
                                            '1', '2', '3', '4', '5', '6', '7', '8'};
  crypto::sm4_encrypt_ecb(key, cryptogram, cryptogram.size());
  EXPECT_EQ(status(dev_auth(handle, cryptogram.data(), 16)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(status(disconnect_dev(handle)), static_cast<ULONG>(SAR_OK));
  return raw_failures;
}

// The instruction byte of every command that reached the token's card OS, in order.
std::vector<std::uint8_t> instructions(const test::inproc_token& token) {
  std::vector<std::uint8_t> out;
  for (const auto& apdu : token.apdus) out.push_back(apdu.size() > 1 ? apdu[1] : 0);
  return out;
}

TEST(skf_lost_answers, each_lost_answer_is_read_again_and_no_command_arrives_twice) {
  std::vector<std::uint8_t> commands;
  {
    test::inproc_tokens tokens;
    tokens.add(k_serial);
    EXPECT_EQ(connect_read_and_authenticate(), 0);
    EXPECT_EQ(connect_read_and_authenticate(), 0);
    commands = instructions(tokens.token(k_serial));
  }
  // Enumeration (OEM label, device record), connection, device information, challenge and
  // authentication; then the same without the enumeration.
  ASSERT_EQ(commands.size(), 10U);
  ASSERT_EQ(std::count(commands.begin(), commands.end(), k_dev_auth), 2);

  for (int lost = 1; lost <= 10; ++lost) {
    SCOPED_TRACE("the answer to command " + std::to_string(lost) + " is lost once");
    test::inproc_tokens tokens;
    test::inproc_token& token = tokens.add(k_serial);
    token.faults.drop_answer = lost;
    const int raw_failures = connect_read_and_authenticate() + connect_read_and_authenticate();
    EXPECT_EQ(token.dropped_answers, 1);
    std::vector<std::uint8_t> expected = commands;
    if (raw_failures != 0) {
      // Only the pass-through's own challenge may be lost to its caller, who asks again.
      EXPECT_EQ(raw_failures, 1);
      EXPECT_EQ(commands[static_cast<std::size_t>(lost - 1)], k_gen_random);
      expected.insert(expected.begin() + lost, k_gen_random);
    }
    EXPECT_EQ(instructions(token), expected);
  }
}

// A session on one token, prepared without faults: an application with its user PIN verified, a
// container with an SM2 key pair, a file, an SM4 session key, and what a decryption needs.
struct session {
  test::inproc_token* token = nullptr;
  DEVHANDLE device = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
  HANDLE key = nullptr;
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> cipher;  // plain under the key, SM4-ECB with padding
};

constexpr char k_session_serial[] = "Q5VANISH";
constexpr std::uint8_t k_key_value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr ULONG k_ok = SAR_OK;

BLOCKCIPHERPARAM padded_ecb() {
  BLOCKCIPHERPARAM p{};
  p.PaddingType = 1;
  return p;
}

// Connected, with everything the operations below work on. Plain data long enough for several
// update commands without a bulk channel and several bulk transfers with one.
void prepare(test::inproc_tokens& tokens, bool bulk, session& s) {
  vtoken::target_config config;
  config.max_transfer = bulk ? 32768 : 0;
  s.token = &tokens.add(k_session_serial, config);
  ASSERT_EQ(status(connect_dev(k_session_serial, &s.device)), k_ok);
  ASSERT_EQ(status(create_application(s.device, "APP", "admin-pin", 5, "user-pin", 5,
                                      SECURE_ANYONE_ACCOUNT, &s.app)),
            k_ok);
  ULONG retries = 0;
  ASSERT_EQ(status(verify_pin(s.app, USER_TYPE, "user-pin", &retries)), k_ok);
  ASSERT_EQ(status(create_container(s.app, "KEYS", &s.container)), k_ok);
  ECCPUBLICKEYBLOB public_key{};
  ASSERT_EQ(status(gen_ecc_key_pair(s.container, SGD_SM2_1, &public_key)), k_ok);
  ASSERT_EQ(status(create_file(s.app, "DATA", 4096, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT)),
            k_ok);
  ASSERT_EQ(status(import_plain_session_key(s.container, k_key_value, SGD_SM4_ECB, &s.key)), k_ok);
  s.plain.resize(bulk ? 40000 : 3000);
  for (std::size_t i = 0; i < s.plain.size(); ++i) s.plain[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_EQ(status(encrypt_init(s.key, padded_ecb())), k_ok);
  s.cipher.resize(s.plain.size() + 16);
  ULONG length = static_cast<ULONG>(s.cipher.size());
  ASSERT_EQ(status(encrypt(s.key, s.plain.data(), static_cast<ULONG>(s.plain.size()),
                           s.cipher.data(), &length)),
            k_ok);
  s.cipher.resize(length);
}

// Update in two pieces, then Final; the first failure is the result.
ULONG in_parts(session& s, bool encrypting) {
  const std::vector<std::uint8_t>& in = encrypting ? s.plain : s.cipher;
  const frame::result started =
      encrypting ? encrypt_init(s.key, padded_ecb()) : decrypt_init(s.key, padded_ecb());
  if (!started) return status(started);
  std::vector<std::uint8_t> out(in.size() + 32);
  std::size_t at = 0;
  const std::size_t half = in.size() / 2 + 5;
  for (const std::size_t piece : {half, in.size() - half}) {
    ULONG length = static_cast<ULONG>(out.size() - at);
    const frame::result r =
        encrypting ? encrypt_update(s.key, in.data() + (at == 0 ? 0 : half),
                                    static_cast<ULONG>(piece), out.data() + at, &length)
                   : decrypt_update(s.key, in.data() + (at == 0 ? 0 : half),
                                    static_cast<ULONG>(piece), out.data() + at, &length);
    if (!r) return status(r);
    at += length;
  }
  ULONG length = static_cast<ULONG>(out.size() - at);
  const frame::result r = encrypting ? encrypt_final(s.key, out.data() + at, &length)
                                     : decrypt_final(s.key, out.data() + at, &length);
  return status(r);
}

ULONG one_shot(session& s, bool encrypting) {
  const frame::result started =
      encrypting ? encrypt_init(s.key, padded_ecb()) : decrypt_init(s.key, padded_ecb());
  if (!started) return status(started);
  const std::vector<std::uint8_t>& in = encrypting ? s.plain : s.cipher;
  std::vector<std::uint8_t> out(in.size() + 16);
  ULONG length = static_cast<ULONG>(out.size());
  return status(
      encrypting ? encrypt(s.key, in.data(), static_cast<ULONG>(in.size()), out.data(), &length)
                 : decrypt(s.key, in.data(), static_cast<ULONG>(in.size()), out.data(), &length));
}

struct operation_case {
  const char* name;
  ULONG (*run)(session&);
  // Whether the operation ends well without its token: what it sends only tidies up the token.
  bool tidies_only = false;
};

const operation_case k_operations[] = {
    {"enumerate and connect",
     [](session&) {
       ULONG size = 0;
       if (const ULONG r = status(enum_dev(nullptr, &size)); r != SAR_OK) return r;
       DEVHANDLE again = nullptr;
       return status(connect_dev(k_session_serial, &again));
     }},
    {"device information",
     [](session& s) {
       DEVINFO info{};
       return status(get_dev_info(s.device, &info));
     }},
    {"random",
     [](session& s) {
       std::uint8_t out[2500];
       return status(gen_random(s.device, out, sizeof out));
     }},
    {"open application",
     [](session& s) {
       HAPPLICATION app = nullptr;
       return status(open_application(s.device, "APP", &app));
     }},
    {"verify PIN",
     [](session& s) {
       ULONG retries = 0;
       return status(verify_pin(s.app, USER_TYPE, "user-pin", &retries));
     }},
    {"create container",
     [](session& s) {
       HCONTAINER container = nullptr;
       return status(create_container(s.app, "MORE", &container));
     }},
    {"write and read a file",
     [](session& s) {
       std::vector<std::uint8_t> data(3000, 0xA5);
       if (const ULONG r = status(write_file(s.app, "DATA", 0, data.data(), 3000)); r != SAR_OK)
         return r;
       ULONG length = 3000;
       return status(read_file(s.app, "DATA", 0, 3000, data.data(), &length));
     }},
    {"SM2 signature",
     [](session& s) {
       const std::uint8_t digest[32] = {7};
       ECCSIGNATUREBLOB signature{};
       return status(ecc_sign_data(s.container, digest, sizeof digest, &signature));
     }},
    {"session key from a plain value",
     [](session& s) {
       HANDLE key = nullptr;
       return status(set_symm_key(s.device, k_key_value, SGD_SM4_ECB, &key));
     }},
    {"import and export a certificate",
     [](session& s) {
       // Longer than one transfer block: a header and chained pieces.
       std::vector<std::uint8_t> certificate(s.plain.begin(), s.plain.begin() + 2500);
       if (const ULONG r = status(import_certificate(s.container, TRUE, certificate.data(),
                                                     static_cast<ULONG>(certificate.size())));
           r != SAR_OK)
         return r;
       ULONG length = static_cast<ULONG>(certificate.size());
       return status(export_certificate(s.container, TRUE, certificate.data(), &length));
     }},
    {"encrypt in one call", [](session& s) { return one_shot(s, true); }},
    {"decrypt in one call", [](session& s) { return one_shot(s, false); }},
    {"decrypt by commands",
     [](session& s) {
       if (const ULONG r = status(decrypt_init(s.key, padded_ecb())); r != SAR_OK) return r;
       std::vector<std::uint8_t> out(s.cipher.size());
       ULONG length = static_cast<ULONG>(out.size());
       return status(decrypt_by_commands(s.key, s.cipher.data(),
                                         static_cast<ULONG>(s.cipher.size()), out.data(), &length));
     }},
    {"encrypt in parts", [](session& s) { return in_parts(s, true); }},
    {"decrypt in parts", [](session& s) { return in_parts(s, false); }},
    {"MAC",
     [](session& s) {
       BLOCKCIPHERPARAM p{};
       p.IVLen = 16;
       HANDLE mac_handle = nullptr;
       if (const ULONG r = status(mac_init(s.key, &p, &mac_handle)); r != SAR_OK) return r;
       std::uint8_t out[16];
       ULONG length = sizeof out;
       return status(mac(mac_handle, s.plain.data(), 2100, out, &length));
     }},
    {"digest",
     [](session& s) {
       HANDLE handle = nullptr;
       if (const ULONG r = status(digest_init(s.device, SGD_SM3, nullptr, nullptr, 0, &handle));
           r != SAR_OK)
         return r;
       std::uint8_t hash[32];
       ULONG length = sizeof hash;
       return status(digest(handle, s.plain.data(), 2100, hash, &length));
     }},
    {"close the session key", [](session& s) { return status(close_handle(s.key)); }},
    {"disconnect with a session key open",
     [](session& s) { return status(disconnect_dev(s.device)); }, true},
};

// The header (CLA INS P1 P2) of every command that reached the card OS from `from` on: a
// cryptogram over a fresh challenge differs from run to run, the commands do not.
std::vector<std::vector<std::uint8_t>> headers(const test::inproc_token& token, std::size_t from) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = from; i < token.apdus.size(); ++i) {
    const auto& apdu = token.apdus[i];
    out.emplace_back(apdu.begin(), apdu.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min<std::size_t>(apdu.size(), 4)));
  }
  return out;
}

// Every handle of the session, once the token is gone: each call fails, none touches the gone
// device object.
void expect_session_fails(session& s) {
  DEVINFO info{};
  EXPECT_NE(status(get_dev_info(s.device, &info)), k_ok);
  ULONG retries = 0;
  EXPECT_NE(status(verify_pin(s.app, USER_TYPE, "user-pin", &retries)), k_ok);
  std::vector<std::uint8_t> out(s.plain.size() + 16);
  ULONG length = static_cast<ULONG>(out.size());
  EXPECT_NE(status(encrypt_final(s.key, out.data(), &length)), k_ok);
  EXPECT_NE(status(encrypt_init(s.key, padded_ecb())), k_ok);
  length = static_cast<ULONG>(out.size());
  EXPECT_NE(status(encrypt(s.key, s.plain.data(), 16, out.data(), &length)), k_ok);
}

class skf_token_faults : public ::testing::TestWithParam<bool> {};

TEST_P(skf_token_faults,
       every_operation_survives_a_lost_answer_and_a_vanishing_token_at_each_command) {
  const bool bulk = GetParam();
  for (const operation_case& operation : k_operations) {
    SCOPED_TRACE(operation.name);
    std::vector<std::vector<std::uint8_t>> clean;
    {
      test::inproc_tokens tokens;
      session s;
      prepare(tokens, bulk, s);
      if (HasFatalFailure()) return;
      const std::size_t before = s.token->apdus.size();
      ASSERT_EQ(operation.run(s), k_ok);
      clean = headers(*s.token, before);
    }
    ASSERT_FALSE(clean.empty());
    for (std::size_t at = 1; at <= clean.size(); ++at) {
      SCOPED_TRACE("at its command " + std::to_string(at) + " of " + std::to_string(clean.size()));
      {
        SCOPED_TRACE("the answer is lost once");
        test::inproc_tokens tokens;
        session s;
        prepare(tokens, bulk, s);
        if (HasFatalFailure()) return;
        const std::size_t before = s.token->apdus.size();
        s.token->faults.drop_answer = s.token->commands + static_cast<int>(at);
        EXPECT_EQ(operation.run(s), k_ok);
        EXPECT_EQ(s.token->dropped_answers, 1);
        EXPECT_EQ(headers(*s.token, before), clean);
      }
      {
        SCOPED_TRACE("the token vanishes");
        test::inproc_tokens tokens;
        session s;
        prepare(tokens, bulk, s);
        if (HasFatalFailure()) return;
        s.token->faults.vanish_at_command = s.token->commands + static_cast<int>(at);
        const ULONG outcome = operation.run(s);
        if (!operation.tidies_only) {
          EXPECT_NE(outcome, k_ok);
        }
        EXPECT_TRUE(s.token->faults.unplugged);
        EXPECT_EQ(device::manager().size(), 0U);
        expect_session_fails(s);
        if (!operation.tidies_only) {
          EXPECT_NE(operation.run(s), k_ok);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(channels, skf_token_faults, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& channel) {
                           return channel.param ? std::string("bulk") : std::string("commands");
                         });

}  // namespace
}  // namespace zq5::skf
