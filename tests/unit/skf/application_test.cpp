// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_wire.h"
#include "skf/application.h"

namespace zq5::skf {
namespace {

using namespace test_wire;

using skf_applications = app_wire;

// Checks the application commands against a scripted token: the exact bytes that go out, the
// status that comes back and what happens to handles. A test queues answers under an instruction
// byte, marks the command log, makes a call and reads what was sent since the mark. An instruction
// with an empty queue mostly gets 90 00, so usually only the open answer, which carries the
// application identifier, needs scripting. Queues are used up by calls, so the answers have to be
// in place before the call that consumes them.
TEST_F(skf_applications, create_sends_the_record_then_opens_by_name) {
  queued[0x26].push_back(open_answer(0x0102));
  mark();
  HAPPLICATION app = nullptr;
  const std::string admin20 = "ADMINPIN0123456789XY";
  ASSERT_EQ(status(create_application(device, "WALLET", admin20.c_str(), 10, "1234", 5,
                                      SECURE_ANYONE_ACCOUNT, &app)),
            static_cast<ULONG>(SAR_OK));
  const std::vector<bytes> wire = sent();
  ASSERT_EQ(wire.size(), 2U);
  // The name fills 32 bytes (6 + 26), each PIN takes 16 plus a 4-byte retry count, and rights and
  // padding take 8: 32 + 20 + 20 + 8 = 80, the length byte in the command below. The retry counts
  // are big-endian, while the rights value puts its low byte first.
  bytes record = text("WALLET") + bytes(26, 0);
  record = record + text("ADMINPIN01234567") + bytes{0, 0, 0, 10};  // cut to 16 characters
  record = record + text("1234") + bytes(12, 0) + bytes{0, 0, 0, 5};
  record = record + bytes{0xFF, 0, 0, 0} + bytes(4, 0);
  EXPECT_EQ(wire[0], (bytes{0x80, 0x20, 0x00, 0x00, 0x00, 0x00, 80} + record));
  // The closing 00 0A asks for 10 bytes: the token's eight and the two-byte identifier.
  EXPECT_EQ(wire[1],
            (bytes{0x80, 0x26, 0x00, 0x00, 0x00, 0x00, 6} + text("WALLET") + bytes{0x00, 0x0A}));
  // The identifier of the open answer goes into the application's commands.
  mark();
  ASSERT_EQ(status(close_application(app)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(sent(), (std::vector<bytes>{{0x80, 0x28, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02}}));
}

// Each call has one bad argument and is otherwise well formed, so the status can be traced to that
// argument. The log is marked once at the top, so the emptiness check near the end covers every
// refused call.
TEST_F(skf_applications, arguments_are_refused_before_anything_is_sent) {
  mark();
  HAPPLICATION app = nullptr;
  char pin[] = "1234";
  // 31 characters is the longest name accepted; the record's name field is 32 bytes wide.
  const std::string longest(31, 'N');
  const std::string too_long(32, 'N');
  EXPECT_EQ(status(create_application(device, "A", pin, 3, pin, 3, 0x02, &app)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(create_application(device, too_long.c_str(), pin, 3, pin, 3, 0x10, &app)),
            static_cast<ULONG>(SAR_NAMELENERR));
  EXPECT_EQ(status(create_application(device, "", pin, 3, pin, 3, 0x10, &app)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(create_application(device, "A", nullptr, 3, pin, 3, 0x10, &app)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(create_application(device, "A", pin, 3, pin, 3, 0x10, nullptr)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(open_application(device, too_long.c_str(), &app)),
            static_cast<ULONG>(SAR_NAMELENERR));
  EXPECT_EQ(status(open_application(device, "", &app)), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  // An unauthenticated delete is refused with SAR_INVALIDHANDLEERR, which would hide the name
  // check tested here.
  authenticate();
  EXPECT_EQ(status(delete_application(device, too_long.c_str())),
            static_cast<ULONG>(SAR_NAMELENERR));
  // The extended record is refused without device authentication, whatever else it holds.
  frame::find_connection(device)->authenticated = false;
  EXPECT_EQ(status(create_application_ex(device, "A", pin, 3, pin, 3, 0x10, {1, 2, 3, 4}, &app)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(close_application(reinterpret_cast<HAPPLICATION>(0x1234))),
            static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(app, nullptr);

  // The counterpart to the refusals: a name of exactly 31 characters gets through.
  queued[0x26].push_back(open_answer(1));
  EXPECT_EQ(status(open_application(device, longest.c_str(), &app)), static_cast<ULONG>(SAR_OK));
}

TEST_F(skf_applications, extended_record_carries_four_bytes_and_any_rights) {
  authenticate();
  queued[0x26].push_back(open_answer(7));
  mark();
  HAPPLICATION app = nullptr;
  char pin[] = "1234";
  ASSERT_EQ(status(create_application_ex(device, "X", pin, 3, pin, 3, 0x02, {9, 8, 7, 6}, &app)),
            static_cast<ULONG>(SAR_OK));
  const bytes create = sent().at(0);
  ASSERT_EQ(create.size(), 7U + 84U);
  EXPECT_EQ(create[6], 84);
  // Offset 72 skips the name and both PIN blocks (32 + 20 + 20) after the 7-byte header. What
  // remains is the rights, four zeros and the four extra bytes, which lengthen the record from 80
  // to 84. Rights of 0x02, refused by the plain create, are accepted here.
  EXPECT_EQ(bytes(create.begin() + 7 + 72, create.end()),
            (bytes{2, 0, 0, 0, 0, 0, 0, 0, 9, 8, 7, 6}));
}

// The application exists once the create succeeded; an open that then fails is still a failure,
// and no handle comes back.
TEST_F(skf_applications, a_create_whose_open_fails_reports_it) {
  // An open answer must carry 10 data bytes, so both 12 and 8 are failures even though the token
  // reports success.
  const struct {
    const char* why;
    bytes open;
    ULONG expected;
  } cases[] = {
      {"refused", sw(0x6A88), SAR_APPLICATION_NOT_EXISTS},
      {"long answer", bytes(12, 1) + k_ok, SAR_FAIL},
      {"short answer, no identifier", bytes(8, 1) + k_ok, SAR_FAIL},
      {"no answer data", k_ok, SAR_FAIL},
  };
  char pin[] = "1234";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    queued[0x26].push_back(c.open);
    // A recognisable non-null value shows that a failed call leaves the output alone instead of
    // clearing it.
    auto* untouched = reinterpret_cast<HAPPLICATION>(0x5A5A);
    HAPPLICATION app = untouched;
    EXPECT_EQ(status(create_application(device, "A", pin, 3, pin, 3, 0x10, &app)), c.expected);
    EXPECT_EQ(app, untouched);
    EXPECT_EQ(frame::find_connection(device)->applications.size(), 0U);
  }
}

TEST_F(skf_applications, list_pages_are_joined_and_measured) {
  // Three pages of 600 bytes: more than the 1024 bytes of a fixed list buffer.
  const bytes page1 = bytes(599, 'a') + bytes{0};
  const bytes page2 = bytes(599, 'b') + bytes{0};
  const bytes page3 = bytes(599, 'c') + bytes{0, 0};
  // Every listing call fetches the pages again and empties the queue, so it is refilled before
  // each one. 6A 9E announces a further page and 90 00 marks the last.
  auto script = [&] { queued[0x22] = {page1 + sw(0x6A9E), page2 + sw(0x6A9E), page3 + k_ok}; };
  const bytes all = page1 + page2 + page3;
  script();
  ULONG size = 0;
  ASSERT_EQ(status(enum_application(device, nullptr, &size)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(size, all.size());

  std::vector<char> list(all.size() + 10, 'Z');
  script();
  // One byte short of the 1801 needed: the call reports the full size and copies nothing, not even
  // the part that would fit.
  size = static_cast<ULONG>(all.size() - 1);
  EXPECT_EQ(status(enum_application(device, list.data(), &size)),
            static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
  EXPECT_EQ(size, all.size());
  EXPECT_EQ(list[0], 'Z');

  script();
  size = static_cast<ULONG>(all.size());
  ASSERT_EQ(status(enum_application(device, list.data(), &size)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(size, all.size());
  EXPECT_TRUE(std::equal(all.begin(), all.end(), list.begin()));
  // The ten spare bytes behind the list are there to show a write past its end.
  EXPECT_EQ(list[all.size()], 'Z');
}

// Whatever pages a token sends, nothing is written past a buffer and the host stops asking.
TEST_F(skf_applications, a_token_that_never_ends_its_list_is_refused) {
  const std::size_t page = 2000;
  // 2000-byte pages that always announce more: refused once the list passes 65535 bytes.
  for (int i = 0; i < 40; ++i) queued[0x22].push_back(bytes(page, 'n') + sw(0x6A9E));
  // The buffer is larger than the 65535-byte cap, so the refusal comes from the cap and not from a
  // lack of room.
  std::vector<char> list(70000, 'Z');
  ULONG size = static_cast<ULONG>(list.size());
  EXPECT_EQ(status(enum_application(device, list.data(), &size)), static_cast<ULONG>(SAR_FAIL));
  EXPECT_EQ(size, list.size());
  EXPECT_EQ(list[0], 'Z');
  // 32 pages make 64000 bytes and the 33rd makes 66000, so 33 answers are consumed and 7 remain.
  EXPECT_EQ(queued[0x22].size(), 40U - 33U);  // 32 pages fit, the 33rd does not

  // A page that announces more but carries nothing would keep the host asking for ever.
  queued[0x22] = {sw(0x6A9E), sw(0x6A9E)};
  EXPECT_EQ(status(enum_application(device, nullptr, &size)), static_cast<ULONG>(SAR_FAIL));
  // One of the two empty pages is left over, which shows that the host gave up after the first.
  EXPECT_EQ(queued[0x22].size(), 1U);
}

class skf_applications_with_fingerprints : public app_wire {
 protected:
  // The fixture calls this from SetUp rather than from a constructor, so the override is already
  // in effect when the token is created.
  vtoken::target_config token_config() const override {
    vtoken::target_config config;
    config.hardware.option_flags = 0x0003;  // the token keeps fingerprint records
    return config;
  }
};

TEST_F(skf_applications_with_fingerprints,
       delete_checks_device_authentication_before_touching_anything) {
  mark();
  EXPECT_EQ(status(delete_application(device, "APP")), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  EXPECT_TRUE(sent().empty());

  // Two handles share a name and the third differs, to show that deletion drops handles by name.
  // Each open_app also moves the mark, so the log below starts at the delete.
  HAPPLICATION first = open_app();
  HAPPLICATION second = open_app();
  HAPPLICATION other = open_app("OTHER", 0x0042);
  authenticate();
  // Deleting opens the application itself to learn its identifier. 0x0077 differs from the 0x1234
  // of the open handles, so the commands below show which one was used.
  queued[0x26].push_back(open_answer(0x0077));
  ASSERT_EQ(status(delete_application(device, "APP")), static_cast<ULONG>(SAR_OK));
  const std::vector<bytes> wire = sent();
  // The order matters: the open supplies the identifier that both fingerprint commands and the
  // close carry, and the delete by name comes last.
  ASSERT_EQ(wire.size(), 6U);
  EXPECT_EQ(bytes(wire[0].begin(), wire[0].begin() + 4), (bytes{0x80, 0x04, 0x00, 0x00}));
  EXPECT_EQ(bytes(wire[1].begin(), wire[1].begin() + 2), (bytes{0x80, 0x26}));
  EXPECT_EQ(wire[2], (bytes{0xC0, 0xB3, 0xFF, 0x01, 0x00, 0x00, 0x02, 0x00, 0x77}));
  EXPECT_EQ(wire[3], (bytes{0xC0, 0xB3, 0xFF, 0x00, 0x00, 0x00, 0x02, 0x00, 0x77}));
  EXPECT_EQ(wire[4], (bytes{0x80, 0x28, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x77}));
  EXPECT_EQ(wire[5], (bytes{0x80, 0x24, 0x00, 0x00, 0x00, 0x00, 0x03} + text("APP")));
  // Every handle of that name is gone; others stay.
  EXPECT_EQ(status(close_application(first)), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  EXPECT_EQ(status(close_application(second)), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  EXPECT_EQ(status(close_application(other)), static_cast<ULONG>(SAR_OK));
}

TEST_F(skf_applications, delete_without_fingerprints_sends_only_the_delete) {
  authenticate();
  mark();
  ASSERT_EQ(status(delete_application(device, "APP")), static_cast<ULONG>(SAR_OK));
  const std::vector<bytes> wire = sent();
  // With no fingerprint records to clear, the identifier is not needed, so there is no open or
  // close around the delete.
  ASSERT_EQ(wire.size(), 2U);
  EXPECT_EQ(wire[0][1], 0x04);
  EXPECT_EQ(wire[1][1], 0x24);
  queued[0x24].push_back(sw(0x6A88));
  EXPECT_EQ(status(delete_application(device, "APP")),
            static_cast<ULONG>(SAR_APPLICATION_NOT_EXISTS));
}

TEST_F(skf_applications, a_failed_close_keeps_the_handle) {
  HAPPLICATION app = open_app();
  queued[0x28].push_back(sw(0x6A88));
  EXPECT_EQ(status(close_application(app)), static_cast<ULONG>(SAR_APPLICATION_NOT_EXISTS));
  // The queue for 0x28 is empty again, so this close gets 90 00 and succeeds on the handle that
  // the failed one left valid. Only then does the handle become invalid.
  EXPECT_EQ(status(close_application(app)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(status(close_application(app)), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

}  // namespace
}  // namespace zq5::skf
