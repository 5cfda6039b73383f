// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "app_fixture.h"

namespace zq5::vtoken::test {
namespace {

// Exercises key containers through card commands: creating, opening, closing, deleting, listing
// and describing them. SetUp makes an application and verifies its user PIN, which creating and
// deleting require. Commands address a container by application and name, or by the identifier
// that create() returns. Some checks go past the card to store_, either to plant key pairs or to
// see that deleted content is really gone.
class card_os_containers : public card_os_apps {
 protected:
  void SetUp() override {
    app = make_app();
    ASSERT_EQ(verify(app, k_user, "user-pin"), 0x9000);
  }
  // The name follows the identifier with no length or terminator, so the command's data length
  // decides where it ends.
  bytes named(std::uint16_t a, const std::string& name) { return cat(id_bytes(a), text(name)); }
  // The identifier answered, or 0 with the status word in *status.
  std::uint16_t create(const std::string& name, std::uint16_t* status = nullptr,
                       std::uint16_t a = 0) {
    // Zero stands for the fixture's own application, so a test cannot pass 0 as a real identifier
    // here.
    const bytes answer = run(case4e(0x80, 0x40, 0, 0, named(a == 0 ? app : a, name), 2));
    if (status != nullptr) *status = sw_of(answer);
    // Success is two identifier bytes and two status bytes. An error answer has another size and
    // becomes 0, which tests treat as no container.
    return answer.size() == 4 ? static_cast<std::uint16_t>(answer[0] << 8 | answer[1]) : 0;
  }
  bytes info(const std::string& name) {
    const bytes answer = run(case4e(0x80, 0x4A, 0, 0, named(app, name), 11));
    EXPECT_EQ(sw_of(answer), 0x9000);
    return data_of(answer);
  }
  std::uint16_t app = 0;
};

TEST_F(card_os_containers, create_open_close_and_delete) {
  const std::uint16_t k1 = create("K1");
  const std::uint16_t k2 = create("K2");
  ASSERT_NE(k1, 0);
  ASSERT_NE(k2, 0);
  EXPECT_NE(k1, k2);
  std::uint16_t status = 0;
  EXPECT_EQ(create("K1", &status), 0);
  EXPECT_EQ(status, 0x6A89);

  const bytes opened = run(case4e(0x80, 0x42, 0, 0, named(app, "K2"), 2));
  EXPECT_EQ(opened, cat(id_bytes(k2), {0x90, 0x00}));
  EXPECT_EQ(sw(case4e(0x80, 0x42, 0, 0, named(app, "K3"), 2)), 0x6A88);
  EXPECT_EQ(sw(case3e(0x80, 0x44, 0, 0, cat(id_bytes(app), id_bytes(k1)))), 0x9000);
  EXPECT_EQ(sw(case3e(0x80, 0x44, 0, 0, cat(id_bytes(app), id_bytes(0x7777)))), 0x6A88);
  // A container of one application is not reached through another.
  const std::uint16_t other = make_app({.name = "OTHER"});
  // The identifier k1 is still valid; it is the pairing with the wrong application that is
  // refused.
  EXPECT_EQ(sw(case3e(0x80, 0x44, 0, 0, cat(id_bytes(other), id_bytes(k1)))), 0x6A88);

  EXPECT_EQ(sw(case3e(0x80, 0x48, 0, 0, named(app, "K1"))), 0x9000);
  EXPECT_EQ(sw(case3e(0x80, 0x48, 0, 0, named(app, "K1"))), 0x6A88);
  // An identifier is never given again while the token lives.
  EXPECT_GT(create("K1"), k2);
}

TEST_F(card_os_containers, changes_need_the_user_pin_and_names_are_checked) {
  ASSERT_EQ(clear_state(app), 0x9000);
  std::uint16_t status = 0;
  EXPECT_EQ(create("K", &status), 0);
  EXPECT_EQ(status, 0x6982);
  ASSERT_EQ(verify(app, k_admin, "admin-pin"), 0x9000);
  EXPECT_EQ(create("K", &status), 0);
  EXPECT_EQ(status, 0x6982);  // the administrator is not the container's owner
  ASSERT_EQ(verify(app, k_user, "user-pin"), 0x9000);
  ASSERT_NE(create("K"), 0);
  ASSERT_EQ(clear_state(app), 0x9000);
  // Deleting is held to the same rule as creating, even though the container was made while the
  // user was verified.
  EXPECT_EQ(sw(case3e(0x80, 0x48, 0, 0, named(app, "K"))), 0x6982);
  ASSERT_EQ(verify(app, k_user, "user-pin"), 0x9000);

  // These go out as raw commands because create() cannot send data without a name. The 65-byte row
  // and the 64-byte name after the loop mark both sides of the limit.
  const struct {
    const char* why;
    bytes data;
    std::uint16_t expected;
  } cases[] = {
      {"no name", id_bytes(app), 0x6700},
      {"zero in the name", cat(id_bytes(app), {'a', 0, 'b'}), 0x6A80},
      {"65 bytes", named(app, std::string(65, 'n')), 0x6A80},
      {"unknown application", named(0x4444, "K9"), 0x6A88},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(sw(case4e(0x80, 0x40, 0, 0, c.data, 2)), c.expected);
  }
  EXPECT_NE(create(std::string(64, 'n')), 0);
}

TEST_F(card_os_containers, lists_come_in_pages_per_application) {
  hardware_config small;
  small.list_page_names = 2;
  restart(small);
  ASSERT_EQ(verify(app, k_user, "user-pin"), 0x9000);
  for (const char* name : {"A", "B", "C", "D", "E"}) ASSERT_NE(create(name), 0);
  const std::uint16_t other = make_app({.name = "OTHER"});
  ASSERT_EQ(verify(other, k_user, "user-pin"), 0x9000);
  ASSERT_NE(create("Z", nullptr, other), 0);

  std::vector<std::uint16_t> sws;
  const bytes list = all_pages(case3e(0x80, 0x46, 0, 0, id_bytes(app)), &sws);
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  // Five names at two a page: 2, 2 and 1.
  EXPECT_EQ(sws, (std::vector<std::uint16_t>{0x6A9E, 0x6A9E, 0x9000}));
  // A first page of one application, then the other's list: it starts from its beginning.
  EXPECT_EQ(sw_of(run(case3e(0x80, 0x46, 0, 0, id_bytes(app)))), 0x6A9E);
  // A position carried over from the first list would skip Z, the single name here.
  const bytes others = run(case3e(0x80, 0x46, 0, 0, id_bytes(other)));
  EXPECT_EQ(sw_of(others), 0x9000);
  EXPECT_EQ(names_of(data_of(others)), (std::vector<std::string>{"Z"}));
}

TEST_F(card_os_containers, information_reports_the_key_pairs_and_the_application_takes_all) {
  const std::uint16_t k = create("K");
  EXPECT_EQ(info("K"), bytes(11, 0));
  ASSERT_TRUE(store_->set_container_key(k, false, 2, 256));
  // Byte 0 is the type; bytes 5 to 8 hold the size of the pair set with false, 0x00000100 for 256.
  EXPECT_EQ(info("K"), (bytes{2, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  ASSERT_TRUE(store_->set_container_key(k, true, 1, 2048));
  // Bytes 1 to 4 hold the pair set with true, 0x00000800 for 2048. The type now follows this later
  // call, while the 256 stays.
  EXPECT_EQ(info("K"), (bytes{1, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(sw(case4e(0x80, 0x4A, 0, 0, named(app, "NONE"), 11)), 0x6A88);

  ASSERT_EQ(authenticate_device(), 0x9000);
  ASSERT_EQ(sw(case3e(0x80, 0x24, 0, 0, text("APP"))), 0x9000);
  EXPECT_FALSE(store_->container(app, k));
  // An application made again under the same name must not inherit the containers of the deleted
  // one.
  const std::uint16_t again = make_app();
  EXPECT_FALSE(store_->container_named(again, "K"));
}

}  // namespace
}  // namespace zq5::vtoken::test
