// SPDX-License-Identifier: Apache-2.0
// PINs on the card OS: challenge and response, retry counters and blocking, change and unblock
// under SM4 blocks and MACs, the prepared and remote forms, and the security state.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "app_fixture.h"

namespace zq5::vtoken::test {
namespace {

TEST_F(card_os_apps, wrong_pins_count_down_block_and_unblock) {
  const std::uint16_t app = make_app();
  EXPECT_EQ(pin_info(app, k_user), (bytes{5, 5, 1}));
  EXPECT_EQ(pin_info(app, k_admin), (bytes{6, 6, 1}));
  EXPECT_EQ(verify(app, k_user, "user-pin"), 0x9000);
  EXPECT_TRUE(os_->pin_verified(app, pin_type::user));

  for (unsigned left = 4; left > 0; --left) EXPECT_EQ(verify(app, k_user, "wrong"), 0x63C0 | left);
  EXPECT_FALSE(os_->pin_verified(app, pin_type::user));  // a wrong try ends the verified state
  // A right PIN before the last try gives every try back.
  EXPECT_EQ(verify(app, k_user, "user-pin"), 0x9000);
  EXPECT_EQ(pin_info(app, k_user), (bytes{5, 5, 1}));
  for (unsigned left = 4;; --left) {
    ASSERT_EQ(verify(app, k_user, "wrong"), 0x63C0 | left);
    if (left == 0) break;
  }
  // Blocked: even the right PIN is refused, and the admin PIN is untouched.
  EXPECT_EQ(verify(app, k_user, "user-pin"), 0x6983);
  EXPECT_EQ(change(app, k_user, "user-pin", "other"), 0x6983);
  EXPECT_EQ(pin_info(app, k_user), (bytes{5, 0, 1}));
  EXPECT_EQ(pin_info(app, k_admin), (bytes{6, 6, 1}));

  // Unblocking with a wrong administrator PIN costs an administrator try.
  EXPECT_EQ(unblock(app, "not-admin", "fresh-pin"), 0x63C5);
  EXPECT_EQ(unblock(app, "admin-pin", "fresh-pin"), 0x9000);
  EXPECT_EQ(pin_info(app, k_user), (bytes{5, 5, 0}));
  EXPECT_EQ(pin_info(app, k_admin), (bytes{6, 6, 1}));
  EXPECT_EQ(verify(app, k_user, "user-pin"), 0x63C4);
  EXPECT_EQ(verify(app, k_user, "fresh-pin"), 0x9000);
}

TEST_F(card_os_apps, a_challenge_answers_one_pin_command) {
  const std::uint16_t app = make_app();
  const bytes key = host_pin_key("user-pin");
  EXPECT_EQ(sw(case3e(0x80, 0x18, 0x00, k_user, cat(id_bytes(app), bytes(16, 0)))), 0x6985);
  const bytes proof = host_pin_block(key, challenge());
  const bytes apdu = case3e(0x80, 0x18, 0x00, k_user, cat(id_bytes(app), proof));
  EXPECT_EQ(sw(apdu), 0x9000);
  EXPECT_EQ(sw(apdu), 0x6985);  // replayed
  // A challenge of another size arms no PIN command.
  run(case2e(0x80, 0x50, 0x00, 0x00, 16));
  EXPECT_EQ(sw(apdu), 0x6985);
  EXPECT_EQ(pin_info(app, k_user), (bytes{5, 5, 1}));
}

TEST_F(card_os_apps, change_checks_block_and_mac_under_the_current_pin) {
  const std::uint16_t app = make_app();
  EXPECT_EQ(change(app, k_user, "user-pin", "sixteen-chars-16"), 0x9000);
  EXPECT_EQ(pin_info(app, k_user), (bytes{5, 5, 0}));
  EXPECT_EQ(verify(app, k_user, "sixteen-chars-16"), 0x9000);

  // A MAC over other bytes, or a block under another key, is a wrong PIN.
  const bytes key = host_pin_key("sixteen-chars-16");
  const bytes c = challenge();
  const bytes bad_mac = cat(cat(id_bytes(app), host_pin_block(key, text("next"))),
                            host_pin_mac(key, c, text("nexT")));
  EXPECT_EQ(sw(case3e(0x84, 0x16, 0x00, k_user, bad_mac)), 0x63C4);
  EXPECT_EQ(change(app, k_user, "user-pin", "next"), 0x63C3);
  EXPECT_EQ(verify(app, k_user, "sixteen-chars-16"), 0x9000);

  struct refused {
    const char* name;
    std::string pin;
    std::uint16_t sw;
  };
  // Blocks that open under the right key but carry a PIN no record can hold.
  const refused cases[] = {
      {"17 characters", std::string(17, '7'), 0x6A80},
      {"empty", "", 0x6A80},
      {"a zero byte", std::string("ab\0cd", 5), 0x6A80},
  };
  for (const refused& r : cases) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(change(app, k_user, "sixteen-chars-16", r.pin), r.sw);
  }
  // Refused PINs cost no try.
  EXPECT_EQ(pin_info(app, k_user), (bytes{5, 5, 0}));
  EXPECT_EQ(change(app, k_admin, "admin-pin", "new-admin"), 0x9000);
  EXPECT_EQ(verify(app, k_admin, "new-admin"), 0x9000);
  EXPECT_EQ(pin_info(app, k_admin), (bytes{6, 6, 0}));
}

TEST_F(card_os_apps, prepared_and_remote_forms) {
  const std::uint16_t app = make_app();
  const bytes user_key = host_pin_key("user-pin");
  const bytes admin_key = host_pin_key("admin-pin");

  // "VerifyPin_MS": the same proof as "VerifyPin", prepared by the caller.
  EXPECT_EQ(sw(case3e(0x80, 0x18, 0x01, k_user,
                      cat(id_bytes(app), host_pin_block(user_key, challenge())))),
            0x9000);
  // "ChangePin_ms": the new PIN sealed under the current key, then the proof over the challenge.
  bytes c = challenge();
  EXPECT_EQ(sw(case3e(0x84, 0x16, 0x01, k_user,
                      cat(cat(id_bytes(app), host_pin_block(user_key, text("ms-pin"))),
                          host_pin_block(user_key, c)))),
            0x9000);
  EXPECT_EQ(verify(app, k_user, "ms-pin"), 0x9000);
  c = challenge();
  EXPECT_EQ(sw(case3e(0x84, 0x16, 0x01, k_user,
                      cat(cat(id_bytes(app), host_pin_block(user_key, text("x"))),
                          host_pin_block(user_key, c)))),
            0x63C4);  // the proof is under the old PIN's key
  // A right proof beside a block that does not open is bad data and costs no try.
  c = challenge();
  EXPECT_EQ(
      sw(case3e(0x84, 0x16, 0x01, k_user,
                cat(cat(id_bytes(app), bytes(16, 0)), host_pin_block(host_pin_key("ms-pin"), c)))),
      0x6A80);
  EXPECT_EQ(pin_info(app, k_user), (bytes{5, 4, 0}));

  // "UnblockPin_MS": the administrator's proof, then the new user PIN as text.
  c = challenge();
  EXPECT_EQ(sw(case3e(0x84, 0x1A, 0x00, 0x01,
                      cat(cat(id_bytes(app), host_pin_block(admin_key, c)), text("plain-new")))),
            0x9000);
  EXPECT_EQ(verify(app, k_user, "plain-new"), 0x9000);

  // "RemoteUnblockPin": block and MAC under the administrator key, the MAC from the remote
  // challenge; without one armed, or with it spent, it is refused.
  const bytes block = host_pin_block(admin_key, text("remote-pin"));
  const bytes remote = data_of(run(case2e(0x80, 0x50, 0x01, 0x00, 24)));
  ASSERT_EQ(remote.size(), 24u);
  const bytes data =
      cat(cat(id_bytes(app), block), host_pin_mac(admin_key, remote, text("remote-pin")));
  EXPECT_EQ(sw(case3e(0x84, 0x1A, 0x01, 0x00, data)), 0x9000);
  EXPECT_EQ(sw(case3e(0x84, 0x1A, 0x01, 0x00, data)), 0x6985);
  EXPECT_EQ(verify(app, k_user, "remote-pin"), 0x9000);
  run(case2e(0x80, 0x50, 0x01, 0x00, 4));  // too short to stand for a challenge
  EXPECT_EQ(sw(case3e(0x84, 0x1A, 0x01, 0x00, data)), 0x6985);
}

TEST_F(card_os_apps, pin_commands_refuse_bad_headers_and_lengths) {
  const std::uint16_t app = make_app();
  const bytes proof = host_pin_block(host_pin_key("user-pin"), challenge());
  struct bad_case {
    const char* name;
    bytes apdu;
    std::uint16_t sw;
  };
  const bad_case cases[] = {
      {"type 2", case3e(0x80, 0x18, 0x00, 0x02, cat(id_bytes(app), proof)), 0x6A86},
      {"short proof", case3e(0x80, 0x18, 0x00, k_user, cat(id_bytes(app), bytes(15, 0))), 0x6700},
      {"unknown application", case3e(0x80, 0x18, 0x00, k_user, cat(id_bytes(app + 1), proof)),
       0x6A88},
      {"change block of 24", case3e(0x84, 0x16, 0x00, k_user, cat(id_bytes(app), bytes(28, 0))),
       0x6700},
      {"unblock P1 P2 1 1", case3e(0x84, 0x1A, 0x01, 0x01, cat(id_bytes(app), bytes(20, 0))),
       0x6A86},
      {"prepared unblock without PIN",
       case3e(0x84, 0x1A, 0x00, 0x01, cat(id_bytes(app), bytes(16, 0))), 0x6700},
      {"prepared unblock with 17 characters",
       case3e(0x84, 0x1A, 0x00, 0x01, cat(id_bytes(app), bytes(33, 'x'))), 0x6700},
      {"pin info without application", case4e(0x80, 0x14, 0x00, k_user, bytes{}, 3), 0x6700},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sw(c.apdu), c.sw);
  }
  EXPECT_EQ(pin_info(app, k_user), (bytes{5, 5, 1}));
}

// Every check that a retry counter guards, on a store that stops taking writes (a full disk):
// the try is written before the comparison, so a check the store cannot record is refused for
// the right secret as for a wrong one, and costs nothing only because nothing was compared. If
// the spent try lands but its return does not, the right secret is refused and the try stays
// spent.
TEST_F(card_os_apps, a_store_that_cannot_record_a_try_refuses_the_check) {
  enum class counter { user, admin, device };
  struct guarded {
    const char* name;
    counter spent;
    std::function<std::uint16_t(std::uint16_t app, bool right)> attempt;
    // Whether the last right attempt took effect.
    std::function<bool(std::uint16_t app)> granted;
  };
  const bytes user_key = host_pin_key("user-pin");
  const bytes admin_key = host_pin_key("admin-pin");
  const bytes wrong_key = host_pin_key("wrong");
  const bytes next = text("next-pin");
  auto key_of = [](bool right, const bytes& key, const bytes& wrong) {
    return right ? key : wrong;
  };
  auto verified = [this](pin_type type) {
    return [this, type](std::uint16_t app) { return os_->pin_verified(app, type); };
  };
  auto user_pin_is_next = [this](std::uint16_t app) {
    const auto record = store_->application(app);
    const bytes key = host_pin_key("next-pin");
    return record && std::equal(key.begin(), key.end(), record->user.key.begin());
  };
  const guarded cases[] = {
      {"VerifyPin, user", counter::user,
       [&](std::uint16_t app, bool right) {
         return verify(app, k_user, right ? "user-pin" : "wrong");
       },
       verified(pin_type::user)},
      {"VerifyPin, administrator", counter::admin,
       [&](std::uint16_t app, bool right) {
         return verify(app, k_admin, right ? "admin-pin" : "wrong");
       },
       verified(pin_type::admin)},
      {"VerifyPin_MS", counter::user,
       [&](std::uint16_t app, bool right) {
         const bytes proof = host_pin_block(key_of(right, user_key, wrong_key), challenge());
         return sw(case3e(0x80, 0x18, 0x01, k_user, cat(id_bytes(app), proof)));
       },
       verified(pin_type::user)},
      {"ChangePin", counter::user,
       [&](std::uint16_t app, bool right) {
         return change(app, k_user, right ? "user-pin" : "wrong", "next-pin");
       },
       user_pin_is_next},
      {"ChangePin_ms", counter::user,
       [&](std::uint16_t app, bool right) {
         const bytes key = key_of(right, user_key, wrong_key);
         const bytes c = challenge();
         return sw(
             case3e(0x84, 0x16, 0x01, k_user,
                    cat(cat(id_bytes(app), host_pin_block(key, next)), host_pin_block(key, c))));
       },
       user_pin_is_next},
      {"UnblockPin", counter::admin,
       [&](std::uint16_t app, bool right) {
         return unblock(app, right ? "admin-pin" : "wrong", "next-pin");
       },
       user_pin_is_next},
      {"UnblockPin_MS", counter::admin,
       [&](std::uint16_t app, bool right) {
         const bytes proof = host_pin_block(key_of(right, admin_key, wrong_key), challenge());
         return sw(case3e(0x84, 0x1A, 0x00, 0x01, cat(cat(id_bytes(app), proof), next)));
       },
       user_pin_is_next},
      {"RemoteUnblockPin", counter::admin,
       [&](std::uint16_t app, bool right) {
         const bytes key = key_of(right, admin_key, wrong_key);
         const bytes remote = data_of(run(case2e(0x80, 0x50, 0x01, 0x00, 24)));
         return sw(case3e(
             0x84, 0x1A, 0x01, 0x00,
             cat(cat(id_bytes(app), host_pin_block(key, next)), host_pin_mac(key, remote, next))));
       },
       user_pin_is_next},
      {"DevAuth", counter::device,
       [&](std::uint16_t, bool right) {
         const bytes c = challenge();
         return sw(case3e(0x80, 0x10, 0x00, 0x00,
                          right ? devauth_cryptogram(k_default_key, c, 16) : bytes(16, 0x55)));
       },
       [this](std::uint16_t) { return os_->device_authenticated(); }},
  };
  int n = 0;
  for (const guarded& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t app = make_app({.name = "APP" + std::to_string(n++)});
    auto tries = [&]() -> unsigned {
      if (c.spent == counter::device) return store_->content().devauth_tries_left;
      return pin_info(app, c.spent == counter::user ? k_user : k_admin).at(1);
    };
    const unsigned full = tries();

    store_->fail_writes_after(0);
    for (const bool right : {false, true, false, true}) {
      EXPECT_EQ(c.attempt(app, right), 0x6581) << (right ? "right" : "wrong");
      EXPECT_FALSE(c.granted(app));
    }
    EXPECT_EQ(tries(), full);

    // The spent try is written, giving it back is not.
    store_->fail_writes_after(1);
    EXPECT_EQ(c.attempt(app, true), 0x6581);
    EXPECT_FALSE(c.granted(app));
    store_->fail_writes_after(-1);
    EXPECT_EQ(tries(), full - 1);

    EXPECT_EQ(c.attempt(app, false), 0x63C0 | (full - 2));
    EXPECT_EQ(c.attempt(app, true), 0x9000);
    EXPECT_TRUE(c.granted(app));
    EXPECT_EQ(tries(), full);
  }
}

TEST(card_os_pins_stored, blocked_pin_stays_blocked_after_a_restart) {
  char pattern[] = "/tmp/vtoken_pins_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = std::filesystem::path(pattern) / "state";
  std::uint16_t app = 0;
  std::string error;
  {
    auto store = token_store::open_directory(dir, token_content{}, &error);
    ASSERT_TRUE(store) << error;
    card_os os(hardware_config{}, *store);
    ASSERT_EQ(sw_of(os.execute(case3e(0x80, 0x20, 0x00, 0x00, app_record({})))), 0x9000);
    const bytes opened = os.execute(case4e(0x80, 0x26, 0x00, 0x00, text("APP"), 10));
    ASSERT_EQ(opened.size(), 12u);
    app = static_cast<std::uint16_t>(opened[8] << 8 | opened[9]);
    for (unsigned left = 4;; --left) {
      const bytes c = data_of(os.execute(case2e(0x80, 0x50, 0x00, 0x00, 8)));
      const bytes proof = host_pin_block(host_pin_key("wrong"), c);
      ASSERT_EQ(sw_of(os.execute(case3e(0x80, 0x18, 0x00, k_user, cat(id_bytes(app), proof)))),
                0x63C0 | left);
      if (left == 0) break;
    }
  }
  {
    auto store = token_store::open_directory(dir, token_content{}, &error);
    ASSERT_TRUE(store) << error;
    card_os os(hardware_config{}, *store);
    const bytes c = data_of(os.execute(case2e(0x80, 0x50, 0x00, 0x00, 8)));
    const bytes proof = host_pin_block(host_pin_key("user-pin"), c);
    EXPECT_EQ(sw_of(os.execute(case3e(0x80, 0x18, 0x00, k_user, cat(id_bytes(app), proof)))),
              0x6983);
    const bytes info = os.execute(case4e(0x80, 0x14, 0x00, k_user, id_bytes(app), 3));
    EXPECT_EQ(info, (bytes{5, 0, 1, 0x90, 0x00}));
  }
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace zq5::vtoken::test
