// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_wire.h"
#include "skf/container.h"
#include "skf/pin.h"

namespace zq5::skf {
namespace {

using namespace test_wire;

// Checks the container functions twice: against a scripted device, where exact command bytes
// matter, and against an in-process token that really stores containers. In the scripted tests an
// answer is pushed under the instruction byte of the command that will consume it, the library
// function is called, and sent() is compared with the expected bytes. An answer must therefore be
// queued before its call; close and delete succeed with nothing queued. The token tests start with
// a new application and must log in before creating a container.
class skf_containers : public app_wire {
 protected:
  void SetUp() override {
    app_wire::SetUp();
    // The expected commands below carry this application's identifier as the bytes 0x12, 0x34.
    app = open_app();
  }
  // Opens `name` with identifier `id` and forgets the commands so far.
  HCONTAINER open(const char* name, std::uint16_t id) {
    // The identifier goes out high byte first, so id 3 becomes 00 03, followed by the success
    // status. It must be queued before open_container asks for it.
    queued[0x42].push_back(
        bytes{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)} + k_ok);
    HCONTAINER handle = nullptr;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void. After a failure the caller receives whatever the call left in the handle.
    EXPECT_EQ(status(open_container(app, name, &handle)), static_cast<ULONG>(SAR_OK));
    mark();
    return handle;
  }
  // Counts the container handles the library holds, summed over the applications of this device.
  // It looks into the library's own tables and sends nothing, so it can be called between
  // commands. The device must still be connected, as the lookup result is used unchecked.
  std::size_t count_handles() const {
    std::size_t n = 0;
    frame::find_connection(device)->applications.find_if([&](frame::application_object& a) {
      // The predicate is used for its side effect: returning false keeps find_if from stopping at
      // the first application.
      n += a.containers.size();
      return false;
    });
    return n;
  }

  HAPPLICATION app = nullptr;
};

TEST_F(skf_containers, commands_carry_the_application_then_the_name_or_identifier) {
  queued[0x40].push_back(bytes{0x00, 0x07} + k_ok);
  HCONTAINER created = nullptr;
  ASSERT_EQ(status(create_container(app, "KEYS", &created)), static_cast<ULONG>(SAR_OK));
  // An 11-byte record: type 2, then two big-endian 32-bit values (0x100 and 0x80), then two
  // single-byte flags. get_container_type hands out just the first byte.
  queued[0x4A].push_back(bytes{2, 0, 0, 1, 0, 0, 0, 0, 0x80, 1, 0} + k_ok);
  ULONG type = 0;
  ASSERT_EQ(status(get_container_type(created, &type)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(type, 2U);
  ASSERT_EQ(status(close_container(created)), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(status(delete_container(app, "KEYS")), static_cast<ULONG>(SAR_OK));
  const bytes name = text("KEYS");
  // After the four header bytes comes 00 and a two-byte data length: 6 is the two application
  // bytes plus the four letters of KEYS. Create ends with 00 02 for the two identifier bytes it
  // expects, the information command with 00 0B for its 11-byte record. Close names the container
  // by the identifier 00 07 that create returned, while delete uses the name; neither expects data
  // back.
  EXPECT_EQ(sent(), (std::vector<bytes>{
                        bytes{0x80, 0x40, 0, 0, 0, 0, 6, 0x12, 0x34} + name + bytes{0, 2},
                        bytes{0x80, 0x4A, 0, 0, 0, 0, 6, 0x12, 0x34} + name + bytes{0, 11},
                        bytes{0x80, 0x44, 0, 0, 0, 0, 4, 0x12, 0x34, 0x00, 0x07},
                        bytes{0x80, 0x48, 0, 0, 0, 0, 6, 0x12, 0x34} + name,
                    }));
}

TEST_F(skf_containers, information_is_passed_through_and_a_short_answer_fails) {
  HCONTAINER k = open("K", 3);
  // The values differ in every position that matters for byte order: 00 00 08 00 must arrive as
  // 0x800 and 01 02 03 04 as 0x01020304.
  queued[0x4A].push_back(bytes{1, 0x00, 0x00, 0x08, 0x00, 0x01, 0x02, 0x03, 0x04, 0xA5, 0x5A} +
                         k_ok);
  BYTE type = 0;
  BYTE f1 = 0;
  BYTE f2 = 0;
  ULONG v1 = 0;
  ULONG v2 = 0;
  ASSERT_EQ(status(get_container_info(k, &type, &v1, &v2, &f1, &f2)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(type, 1);
  EXPECT_EQ(v1, 0x800U);
  EXPECT_EQ(v2, 0x01020304U);
  EXPECT_EQ(f1, 0xA5);
  EXPECT_EQ(f2, 0x5A);

  // A 9000 whose record is cut or padded is no record: nothing is written.
  for (const bytes& answer : {bytes(10, 7), bytes(12, 7), bytes{}}) {
    // Lengths 10 and 12 sit on either side of the valid 11, and the third answer has no data at
    // all. Each call consumes one answer, so the same one is queued again for get_container_info.
    queued[0x4A].push_back(answer + k_ok);
    ULONG t = 0xEE;
    EXPECT_EQ(status(get_container_type(k, &t)), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(t, 0xEEU);
    queued[0x4A].push_back(answer + k_ok);
    // Set again because the successful call above left 1 here; the marker value shows whether a
    // failed call wrote to it.
    type = 0xEE;
    EXPECT_EQ(status(get_container_info(k, &type, &v1, &v2, &f1, &f2)),
              static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(type, 0xEE);
  }
  // Create and open want exactly the two identifier bytes.
  for (const bytes& answer : {bytes{1}, bytes{0, 1, 2}, bytes{}}) {
    // Create and open read from different queues, 0x40 and 0x42, so both need the bad answer.
    queued[0x40].push_back(answer + k_ok);
    queued[0x42].push_back(answer + k_ok);
    HCONTAINER h = nullptr;
    EXPECT_EQ(status(create_container(app, "N", &h)), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(status(open_container(app, "N", &h)), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(h, nullptr);
  }
}

TEST_F(skf_containers, names_over_39_characters_are_refused_by_every_function_before_sending) {
  // 39 and 40 are the two sides of the limit; the accepted length is sent at the end, after the
  // check that the refusals sent nothing.
  const std::string longest(39, 'c');
  const std::string too_long(40, 'c');
  const std::string huge(5000, 'c');  // far past any command buffer
  for (const std::string* name : {&too_long, &huge}) {
    HCONTAINER h = nullptr;
    EXPECT_EQ(status(create_container(app, name->c_str(), &h)),
              static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(status(open_container(app, name->c_str(), &h)),
              static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(status(delete_container(app, name->c_str())),
              static_cast<ULONG>(SAR_INVALIDPARAMERR));
  }
  // An empty name, a null name and a null output pointer are parameter errors, whereas a null
  // application is a handle error.
  HCONTAINER h = nullptr;
  EXPECT_EQ(status(create_container(app, "", &h)), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(open_container(app, nullptr, &h)), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(create_container(app, "A", nullptr)), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(create_container(nullptr, "A", &h)), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  EXPECT_EQ(status(close_container(nullptr)), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  // An arbitrary value that is no open container gets the same answer as null.
  EXPECT_EQ(status(close_container(reinterpret_cast<HCONTAINER>(0x99))),
            static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  EXPECT_TRUE(sent().empty());

  queued[0x40].push_back(bytes{0, 1} + k_ok);
  ASSERT_EQ(status(create_container(app, longest.c_str(), &h)), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(sent().size(), 1U);
  // Seven bytes of header and length, two for the application, 39 for the name and two for the
  // expected answer length: 50 in total.
  EXPECT_EQ(sent()[0].size(), 7U + 2U + 39U + 2U);
}

TEST_F(skf_containers, handles_follow_open_close_and_delete) {
  HCONTAINER a1 = open("A", 1);
  // Opening the same container again gives a second handle, even though the device answers with
  // the same identifier.
  HCONTAINER a2 = open("A", 1);
  HCONTAINER b = open("B", 2);
  EXPECT_NE(a1, a2);
  EXPECT_EQ(count_handles(), 3U);
  // A refused close keeps the handle.
  queued[0x44].push_back(sw(0x6A88));
  EXPECT_EQ(status(close_container(b)), static_cast<ULONG>(SAR_APPLICATION_NOT_EXISTS));
  EXPECT_EQ(count_handles(), 3U);
  // A refused delete keeps them; a deleted container takes every handle of its name.
  queued[0x48].push_back(sw(0x6982));
  EXPECT_EQ(status(delete_container(app, "A")), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
  EXPECT_EQ(count_handles(), 3U);
  // Nothing is queued this time, so the delete succeeds. Both handles of A go, 3 - 2 = 1, although
  // the call was given a name and neither handle.
  ASSERT_EQ(status(delete_container(app, "A")), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(count_handles(), 1U);
  ULONG type = 0;
  EXPECT_EQ(status(get_container_type(a1, &type)), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  // The handle of B survived both its own refused close and the deletion of A.
  ASSERT_EQ(status(close_container(b)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(count_handles(), 0U);
}

TEST_F(skf_containers, list_pages_are_joined_and_bounded_whatever_the_token_sends) {
  // Names end with a zero and the list with one more, which only the last page has. The pages hold
  // 1501 and 1502 bytes, so the joined list is 3003.
  const bytes page1 = bytes(1500, 'a') + bytes{0};
  const bytes page2 = bytes(1500, 'b') + bytes{0, 0};
  // Status 6A9E tells the library that more names follow, so it sends the command again; 9000 ends
  // the list.
  queued[0x46].push_back(page1 + sw(0x6A9E));
  queued[0x46].push_back(page2 + k_ok);
  ULONG size = 0;
  // A null list asks for the size alone, yet both pages must be fetched to know it.
  ASSERT_EQ(status(enum_container(app, nullptr, &size)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(size, page1.size() + page2.size());  // past the 2048 bytes of a fixed list buffer
  EXPECT_EQ(sent().size(), 2U);
  EXPECT_EQ(sent()[0], (bytes{0x80, 0x46, 0, 0, 0, 0, 2, 0x12, 0x34}));

  // The pages are queued again because the second call reads the list from the device anew.
  queued[0x46].push_back(page1 + sw(0x6A9E));
  queued[0x46].push_back(page2 + k_ok);
  std::vector<char> list(size);
  // One byte short, 3002 for 3003: the call must refuse and write the needed size back.
  ULONG small = size - 1;
  EXPECT_EQ(status(enum_container(app, list.data(), &small)),
            static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
  EXPECT_EQ(small, size);

  // A token that says "more" forever, with or without names, is refused, not followed.
  mark();
  // More pages than the 66 commands allowed below, so the library has to stop by itself and not
  // because the script ran out.
  for (int i = 0; i < 70; ++i) queued[0x46].push_back(bytes(1000, 'x') + sw(0x6A9E));
  size = 0;
  EXPECT_EQ(status(enum_container(app, nullptr, &size)), static_cast<ULONG>(SAR_FAIL));
  EXPECT_LE(sent().size(), 66U);
  // Pages left over from the loop would be answered first, so they are dropped before the page
  // without names.
  queued[0x46].clear();
  queued[0x46].push_back(sw(0x6A9E));
  EXPECT_EQ(status(enum_container(app, nullptr, &size)), static_cast<ULONG>(SAR_FAIL));
}

// The library against the card OS itself.
class skf_containers_on_token : public ::testing::Test {
 protected:
  void SetUp() override {
    tokens.add("Q5CONT01");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // device or application.
    ASSERT_EQ(frame::to_status(connect_dev("Q5CONT01", &device)), static_cast<ULONG>(SAR_OK));
    char admin[] = "admin-pin";
    char user[] = "user-pin";
    ASSERT_EQ(
        status(create_application(device, "APP", admin, 5, user, 5, SECURE_ANYONE_ACCOUNT, &app)),
        static_cast<ULONG>(SAR_OK));
  }
  // Returns the status for the test to judge; the retry count is required by the call but not
  // looked at.
  ULONG login() {
    ULONG retries = 0;
    return status(verify_pin(app, USER_TYPE, "user-pin", &retries));
  }

  test::inproc_tokens tokens;
  DEVHANDLE device = nullptr;
  HAPPLICATION app = nullptr;
};

TEST_F(skf_containers_on_token, containers_live_on_the_token_under_the_user_pin) {
  HCONTAINER c = nullptr;
  // Creating a container needs the user PIN even though the application was created with
  // SECURE_ANYONE_ACCOUNT.
  EXPECT_EQ(status(create_container(app, "C1", &c)), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
  ASSERT_EQ(login(), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(status(create_container(app, "C1", &c)), static_cast<ULONG>(SAR_OK));
  HCONTAINER c2 = nullptr;
  ASSERT_EQ(status(create_container(app, "C2", &c2)), static_cast<ULONG>(SAR_OK));
  // A container name already in use is reported with the status for an existing application.
  EXPECT_EQ(status(create_container(app, "C1", &c2)), static_cast<ULONG>(SAR_APPLICATION_EXISTS));

  char list[64] = {};
  // On input the capacity, on output the bytes used, so it is set again before the second listing.
  ULONG size = sizeof list;
  ASSERT_EQ(status(enum_container(app, list, &size)), static_cast<ULONG>(SAR_OK));
  // The explicit length keeps the zeros inside the literal: two names of 2 + 1 bytes and the
  // closing zero make 7.
  EXPECT_EQ(std::string(list, size), std::string("C1\0C2\0\0", 7));

  // Starts at a value other than the expected 0, so the call must really write it.
  ULONG type = 9;
  ASSERT_EQ(status(get_container_type(c, &type)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(type, 0U);  // no key pair yet

  HCONTAINER again = nullptr;
  ASSERT_EQ(status(open_container(app, "C1", &again)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(status(open_container(app, "NONE", &again)),
            static_cast<ULONG>(SAR_APPLICATION_NOT_EXISTS));
  ASSERT_EQ(status(delete_container(app, "C1")), static_cast<ULONG>(SAR_OK));
  // This handle came from open_container, not from create, and is dropped by the deletion all the
  // same.
  EXPECT_EQ(status(get_container_type(again, &type)), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  size = sizeof list;
  ASSERT_EQ(status(enum_container(app, list, &size)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(std::string(list, size), std::string("C2\0\0", 4));
}

}  // namespace
}  // namespace zq5::skf
