// SPDX-License-Identifier: Apache-2.0
// Applications on the card OS: records, identifiers, listing in pages, deletion under device
// authentication.
#include "app_fixture.h"

namespace zq5::vtoken::test {
namespace {

TEST_F(card_os_apps, application_lives_from_create_to_delete) {
  app_spec spec;
  spec.name = "WALLET";
  spec.create_rights = 0x10;
  ASSERT_EQ(sw(case3e(0x80, 0x20, 0x00, 0x00, app_record(spec))), 0x9000);
  EXPECT_EQ(sw(case3e(0x80, 0x20, 0x00, 0x00, app_record(spec))), 0x6A89);

  const bytes opened = run(case4e(0x80, 0x26, 0x00, 0x00, text("WALLET"), 10));
  ASSERT_EQ(sw_of(opened), 0x9000);
  ASSERT_EQ(opened.size(), 12u);
  // The create-file rights low byte first, four reserved bytes, the identifier big-endian.
  EXPECT_EQ(bytes(opened.begin(), opened.begin() + 8), (bytes{0x10, 0, 0, 0, 0, 0, 0, 0}));
  const auto id = static_cast<std::uint16_t>(opened[8] << 8 | opened[9]);
  EXPECT_NE(id, 0);
  EXPECT_EQ(open_app("WALLET"), id);  // the same application, the same identifier
  EXPECT_EQ(sw(case3e(0x80, 0x28, 0x00, 0x00, id_bytes(id))), 0x9000);
  EXPECT_EQ(sw(case3e(0x80, 0x28, 0x00, 0x00, id_bytes(id + 1))), 0x6A88);

  std::vector<std::uint16_t> sws;
  EXPECT_EQ(all_pages(case2e(0x80, 0x22, 0x00, 0x00, 0), &sws), text(std::string("WALLET\0\0", 8)));

  // Deleting needs device authentication, and a wrong authentication withdraws it.
  EXPECT_EQ(sw(case3e(0x80, 0x24, 0x00, 0x00, text("WALLET"))), 0x6982);
  ASSERT_EQ(authenticate_device(), 0x9000);
  EXPECT_EQ(sw(case3e(0x80, 0x24, 0x00, 0x00, text("NOPE"))), 0x6A88);
  EXPECT_EQ(sw(case3e(0x80, 0x24, 0x00, 0x00, text("WALLET"))), 0x9000);
  EXPECT_EQ(sw(case4e(0x80, 0x26, 0x00, 0x00, text("WALLET"), 10)), 0x6A88);
  EXPECT_EQ(sw(case4e(0x80, 0x14, 0x00, 0x01, id_bytes(id), 3)), 0x6A88);
  sws.clear();
  EXPECT_EQ(all_pages(case2e(0x80, 0x22, 0x00, 0x00, 0), &sws), bytes{0});

  // A new application never takes a deleted one's identifier: a stale handle reaches nothing.
  EXPECT_NE(make_app(spec), id);
}

TEST_F(card_os_apps, records_the_token_cannot_keep_are_refused) {
  struct record_case {
    const char* name;
    bytes record;
    std::uint16_t sw;
  };
  auto with = [](auto change) {
    app_spec a;
    change(a);
    return app_record(a);
  };
  bytes short_record = app_record({});
  short_record.pop_back();
  const record_case cases[] = {
      {"rights 0x02", with([](app_spec& a) { a.create_rights = 0x02; }), 0x6A80},
      {"rights with a high byte", with([](app_spec& a) { a.create_rights = 0x0110; }), 0x6A80},
      {"no retries", with([](app_spec& a) { a.user_tries = 0; }), 0x6A80},
      {"more retries than 63Cx shows", with([](app_spec& a) { a.admin_tries = 16; }), 0x6A80},
      {"empty name", with([](app_spec& a) { a.name.clear(); }), 0x6A80},
      {"empty user PIN", with([](app_spec& a) { a.user_pin.clear(); }), 0x6A80},
      {"79 bytes", short_record, 0x6700},
  };
  for (const record_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sw(case3e(0x80, 0x20, 0x00, 0x00, c.record)), c.sw);
  }
  std::vector<std::uint16_t> sws;
  EXPECT_EQ(all_pages(case2e(0x80, 0x22, 0x00, 0x00, 0), &sws), bytes{0});

  // A name that fills its whole field has no terminator and is kept whole.
  app_spec full;
  full.name = std::string(32, 'N');
  EXPECT_NE(make_app(full), 0);
}

TEST_F(card_os_apps, extended_record_needs_device_authentication) {
  const bytes record = cat(app_record({}), bytes{1, 2, 3, 4});
  EXPECT_EQ(sw(case3e(0x80, 0x20, 0x00, 0x00, record)), 0x6982);
  ASSERT_EQ(authenticate_device(), 0x9000);
  EXPECT_EQ(sw(case3e(0x80, 0x20, 0x00, 0x00, record)), 0x9000);
  const std::optional<application_record> stored = store_->application_named("APP");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->extension, (bytes{1, 2, 3, 4}));
}

TEST_F(card_os_apps, names_come_in_pages) {
  hardware_config small;
  small.list_page_names = 2;
  restart(small);
  std::string expected;
  for (const char* name : {"A1", "B22", "C333", "D4444", "E55555"}) {
    app_spec a;
    a.name = name;
    make_app(a);
    expected += std::string(name) + '\0';
  }
  expected += '\0';

  std::vector<std::uint16_t> sws;
  EXPECT_EQ(all_pages(case2e(0x80, 0x22, 0x00, 0x00, 0), &sws), text(expected));
  EXPECT_EQ(sws, (std::vector<std::uint16_t>{0x6A9E, 0x6A9E, 0x9000}));

  // Any other command in between starts the list again from its first name.
  ASSERT_EQ(sw(case2e(0x80, 0x22, 0x00, 0x00, 0)), 0x6A9E);
  challenge();
  EXPECT_EQ(data_of(run(case2e(0x80, 0x22, 0x00, 0x00, 0))), text(std::string("A1\0B22\0", 7)));

  // The list is asked for with Le 0 only: a page is as long as its names, never cut to an Le.
  EXPECT_EQ(sw(case2e(0x80, 0x22, 0x00, 0x00, 9)), 0x6700);
}

TEST_F(card_os_apps, application_count_is_capped) {
  hardware_config small;
  small.max_applications = 2;
  restart(small);
  for (const char* name : {"ONE", "TWO"}) {
    app_spec a;
    a.name = name;
    make_app(a);
  }
  app_spec third;
  third.name = "THREE";
  EXPECT_EQ(sw(case3e(0x80, 0x20, 0x00, 0x00, app_record(third))), 0x6A84);
}

}  // namespace
}  // namespace zq5::vtoken::test
