// SPDX-License-Identifier: Apache-2.0
// What a handle names once its object is gone, and what the token keeps of the objects a process
// closed: stale handles of every kind reach nothing, closed owners leave no session keys behind,
// and the token's one digest state belongs to one session across connections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skf/file.h"
#include "skf/mac.h"
#include "skf/session_key.h"
#include "sm2_fixture.h"

namespace zq5::skf::sm2_test {
namespace {

constexpr ULONG k_ok = SAR_OK;
constexpr ULONG k_stale = SAR_INVALIDHANDLEERR;
// Session keys one container of the token holds.
constexpr std::size_t k_keys_per_container = 8;

bytes sm3_of(const bytes& message) {
  bytes out(32);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), out.data(), &n, EVP_sm3(), nullptr), 1);
  return out;
}

using skf_handle_lifetime = skf_sm2_on_token;

// Makes and closes an object of one kind many times (the allocator soon hands a freed address
// out again), then makes one that stays. Every closed handle must differ from the live one and
// reach nothing through `use`, while the live handle still works.
template <typename Make, typename Close, typename Use>
void churn(Make make, Close close, Use use) {
  std::vector<HANDLE> closed;
  for (int round = 0; round < 24; ++round) {
    HANDLE h = make();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(close(h), k_ok);
    closed.push_back(h);
  }
  HANDLE live = make();
  ASSERT_NE(live, nullptr);
  for (HANDLE stale : closed) {
    EXPECT_NE(stale, live);
    EXPECT_EQ(use(stale), k_stale);
  }
  EXPECT_EQ(use(live), k_ok);
}

TEST_F(skf_handle_lifetime, stale_handles_of_every_kind_reach_nothing_after_reuse) {
  {
    SCOPED_TRACE("container");
    churn(
        [&] {
          HCONTAINER h = nullptr;
          EXPECT_EQ(status(open_container(app, "K", &h)), k_ok);
          return h;
        },
        [&](HANDLE h) { return status(close_container(h)); },
        [&](HANDLE h) {
          ULONG type = 0;
          return status(get_container_type(h, &type));
        });
  }
  {
    SCOPED_TRACE("application");
    ASSERT_EQ(status(create_file(app, "kept", 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT)),
              k_ok);
    churn(
        [&] {
          HAPPLICATION h = nullptr;
          EXPECT_EQ(status(open_application(device, "APP", &h)), k_ok);
          return h;
        },
        [&](HANDLE h) { return status(close_application(h)); },
        [&](HANDLE h) {
          FILEATTRIBUTE info{};
          return status(get_file_info(h, "kept", &info));
        });
  }
  HANDLE key = nullptr;
  ASSERT_EQ(status(generate_key(container, SGD_SM4_ECB, &key)), k_ok);
  {
    SCOPED_TRACE("session key");
    churn(
        [&] {
          HANDLE h = nullptr;
          EXPECT_EQ(status(generate_key(container, SGD_SM4_ECB, &h)), k_ok);
          return h;
        },
        [&](HANDLE h) { return status(close_handle(h)); },
        [&](HANDLE h) {
          BLOCKCIPHERPARAM parameters{};
          return status(encrypt_init(h, parameters));
        });
  }
  {
    SCOPED_TRACE("MAC");
    const bytes block(16, 0x42);
    churn(
        [&] {
          BLOCKCIPHERPARAM parameters{};
          HANDLE h = nullptr;
          EXPECT_EQ(status(mac_init(key, &parameters, &h)), k_ok);
          return h;
        },
        [&](HANDLE h) { return status(close_handle(h)); },
        [&](HANDLE h) { return status(mac_update(h, block.data(), 16)); });
  }
  {
    SCOPED_TRACE("digest");
    const bytes data(8, 1);
    churn(
        [&] {
          HANDLE h = nullptr;
          EXPECT_EQ(status(digest_init(device, SGD_SHA256, nullptr, nullptr, 0, &h)), k_ok);
          return h;
        },
        [&](HANDLE h) { return status(close_handle(h)); },
        [&](HANDLE h) { return status(digest_update(h, data.data(), 8)); });
  }
  {
    SCOPED_TRACE("agreement");
    // The exchange pair the agreement works with.
    const pkey pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ECCPUBLICKEYBLOB blob = blob_of(pair.get());
    ECCPRIVATEKEYBLOB private_half = private_blob_of(pair.get());
    ASSERT_EQ(status(import_ext_ecc_key_pair(container, 0, &blob, &private_half)), k_ok);
    const bytes id = {'a'};
    ECCPUBLICKEYBLOB temporary{};
    churn(
        [&] {
          HANDLE h = nullptr;
          EXPECT_EQ(
              status(generate_agreement_data(container, SGD_SM4_ECB, &temporary, id.data(), 1, &h)),
              k_ok);
          return h;
        },
        [&](HANDLE h) { return status(close_handle(h)); },
        [&](HANDLE h) {
          HANDLE agreed = nullptr;
          const ULONG outcome =
              status(generate_key_with_ecc(h, &blob, &temporary, id.data(), 1, &agreed));
          if (agreed != nullptr) {
            EXPECT_EQ(status(close_handle(agreed)), k_ok);
          }
          return outcome;
        });
  }
}

// A container holds 8 session keys: closed owners must give theirs back, or the 9th round fails.
TEST_F(skf_handle_lifetime, closed_owners_leave_no_session_keys_on_the_token) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    HCONTAINER opened = nullptr;
    HANDLE key = nullptr;
    ASSERT_EQ(status(open_container(app, "K", &opened)), k_ok);
    ASSERT_EQ(status(generate_key(opened, SGD_SM4_ECB, &key)), k_ok);
    ASSERT_EQ(status(close_container(opened)), k_ok);
    EXPECT_EQ(status(close_handle(key)), k_stale);  // the key went with its container
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    HAPPLICATION opened = nullptr;
    HCONTAINER in_it = nullptr;
    HANDLE key = nullptr;
    ASSERT_EQ(status(open_application(device, "APP", &opened)), k_ok);
    ASSERT_EQ(status(open_container(opened, "K", &in_it)), k_ok);
    const bytes value(16, static_cast<std::uint8_t>(round));
    ASSERT_EQ(status(import_plain_session_key(in_it, value.data(), SGD_SM4_ECB, &key)), k_ok);
    ASSERT_EQ(status(close_application(opened)), k_ok);
  }
  const bytes value(16, 0x11);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    DEVHANDLE connection = nullptr;
    HANDLE key = nullptr;
    ASSERT_EQ(status(connect_dev("Q5SM2A01", &connection)), k_ok);
    ASSERT_EQ(status(set_symm_key(connection, value.data(), SGD_SM4_ECB, &key)), k_ok);
    ASSERT_EQ(status(disconnect_dev(connection)), k_ok);
  }
  // A device count with an array ends every handle issued before, as a disconnect does: the
  // last round's connection then fills the whole container with keys of its own.
  DEVHANDLE handles[4] = {};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(get_device_count(nullptr), 1U);
    ASSERT_EQ(get_device_count(handles), 1U);
    HANDLE key = nullptr;
    ASSERT_EQ(status(set_symm_key(handles[0], value.data(), SGD_SM4_ECB, &key)), k_ok);
  }
  for (std::size_t more = 1; more < k_keys_per_container; ++more) {
    HANDLE key = nullptr;
    EXPECT_EQ(status(set_symm_key(handles[0], value.data(), SGD_SM4_ECB, &key)), k_ok);
  }
}

// A full container frees key 8 for a new one only when no live handle names it.
TEST_F(skf_handle_lifetime, a_full_container_never_loses_a_key_a_handle_names) {
  std::vector<HANDLE> keys(k_keys_per_container);
  for (HANDLE& key : keys) ASSERT_EQ(status(generate_key(container, SGD_SM4_ECB, &key)), k_ok);
  HANDLE ninth = nullptr;
  EXPECT_EQ(status(generate_key(container, SGD_SM4_ECB, &ninth)), static_cast<ULONG>(SAR_NO_ROOM));
  EXPECT_EQ(ninth, nullptr);
  const bytes block(16, 0x24);
  for (HANDLE key : keys) EXPECT_EQ(encrypt_block(key, block).size(), 16U);
  for (HANDLE key : keys) {
    BLOCKCIPHERPARAM parameters{};
    EXPECT_EQ(status(encrypt_init(key, parameters)), k_ok);  // every key is still on the token
  }

  // Keys that no handle of this process names (a process that ended without closing them): the
  // creation frees key 8 and succeeds.
  DEVHANDLE second = nullptr;
  HAPPLICATION app2 = nullptr;
  HCONTAINER cont2 = nullptr;
  for (HANDLE key : keys) ASSERT_EQ(status(close_handle(key)), k_ok);
  ASSERT_EQ(status(connect_dev("Q5SM2A01", &second)), k_ok);
  ASSERT_EQ(status(open_application(second, "APP", &app2)), k_ok);
  ASSERT_EQ(status(open_container(app2, "K", &cont2)), k_ok);
  for (HANDLE& key : keys) ASSERT_EQ(status(generate_key(cont2, SGD_SM4_ECB, &key)), k_ok);
  frame::registry().remove(frame::find_connection(second));  // dropped without a word to the token
  HANDLE fresh = nullptr;
  EXPECT_EQ(status(generate_key(container, SGD_SM4_ECB, &fresh)), k_ok);
  EXPECT_EQ(encrypt_block(fresh, block).size(), 16U);
}

TEST_F(skf_handle_lifetime, one_digest_at_a_time_per_token_whatever_the_connection) {
  DEVHANDLE other = nullptr;
  ASSERT_EQ(status(connect_dev("Q5SM2A01", &other)), k_ok);
  HANDLE first = nullptr;
  HANDLE second = nullptr;
  ASSERT_EQ(status(digest_init(device, SGD_SM3, nullptr, nullptr, 0, &first)), k_ok);
  EXPECT_EQ(status(digest_init(other, SGD_SHA256, nullptr, nullptr, 0, &second)),
            static_cast<ULONG>(SAR_HASHOBJERR));
  EXPECT_EQ(second, nullptr);
  const bytes message = {'a', 'b', 'c'};
  bytes hash(32);
  ULONG length = 32;
  ASSERT_EQ(status(digest(first, message.data(), 3, hash.data(), &length)), k_ok);
  EXPECT_EQ(hash, sm3_of(message));
  // Once the first has ended the other connection may start.
  ASSERT_EQ(status(digest_init(other, SGD_SM3, nullptr, nullptr, 0, &second)), k_ok);
  length = 32;
  ASSERT_EQ(status(digest(second, message.data(), 3, hash.data(), &length)), k_ok);
  EXPECT_EQ(hash, sm3_of(message));
}

}  // namespace
}  // namespace zq5::skf::sm2_test
