// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "apdu/transmit.h"
#include "device/device_access.h"
#include "device/device_manager.h"
#include "frame/filters.h"
#include "frame/handles.h"
#include "frame/result.h"
#include "frame/status.h"
#include "inproc_tokens.h"
#include "skf/connection.h"
#include "skf/device_info.h"

namespace zq5::skf {
namespace {

std::string names(const std::vector<char>& list, ULONG size) {
  return std::string(list.data(), size);
}

class skf_connection : public ::testing::Test {
 protected:
  test::inproc_tokens tokens;
};

// A virtual token at the far end of a socket pair, served on a thread of its own; the caller
// holds the near end, as a caller of EXF_AddConnectedDev holds the handle it opened. A token
// that refuses commands answers INQUIRY but refuses every framed command unrun.
class paired_token {
 public:
  enum class mode { serve, refuse_commands };
  explicit paired_token(mode how) : how_(how) {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
      near_ = fds[0];
      far_ = fds[1];
      server_ = std::thread([this] { serve(); });
    }
  }
  ~paired_token() {
    if (far_ >= 0) ::shutdown(far_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    if (far_ >= 0) ::close(far_);
    if (near_ >= 0) ::close(near_);
  }
  paired_token(const paired_token&) = delete;
  paired_token& operator=(const paired_token&) = delete;

  int near() const { return near_; }
  // The caller closes its own end (the library keeps whatever copy it made).
  void close_near() {
    ::close(near_);
    near_ = -1;
  }
  HANDLE handle() const { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(near_)); }

 private:
  void serve() {
    vtoken::target_config config;
    config.token.serial = "Q5ADOPTED";
    vtoken::scsi_target target(config);
    std::vector<std::uint8_t> buffer(cable::k_max_message + 1);
    for (;;) {
      const ssize_t n = ::recv(far_, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      cable::scsi_request request;
      if (!cable::decode(std::span(buffer.data(), static_cast<std::size_t>(n)), request)) return;
      cable::scsi_reply reply;
      if (how_ == mode::refuse_commands && request.cdb[0] == 0xFE) {
        reply.sequence = request.sequence;
        reply.status = cable::k_scsi_check_condition;
      } else {
        reply = target.handle(request);
      }
      const auto bytes = cable::encode(reply);
      if (::send(far_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  mode how_;
  int near_ = -1;
  int far_ = -1;
  std::thread server_;
};

bool same_file(int fd, const struct stat& expected) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == expected.st_dev && st.st_ino == expected.st_ino;
}

// The standard two calls: the length, then the list into exactly that much room. Serial numbers
// of 32 characters make the list longer than 32 bytes a name.
TEST_F(skf_connection, lists_into_exactly_the_room_the_size_query_asked_for) {
  const std::string first(32, 'A');
  const std::string second = "Q5" + std::string(30, 'B');
  tokens.add(first);
  tokens.add(second);
  ULONG size = 0;
  ASSERT_EQ(frame::to_status(enum_dev(nullptr, &size)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(size, 67U);
  std::vector<char> list(size);
  ASSERT_EQ(frame::to_status(enum_dev(list.data(), &size)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(names(list, size), first + '\0' + second + '\0' + '\0');

  size = 66;  // one byte short
  EXPECT_EQ(frame::to_status(enum_dev(list.data(), &size)),
            static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
  EXPECT_EQ(size, 67U);
}

// An exchange that finds a token gone prunes it from the device list in the middle of the walk;
// the token after it is still listed.
TEST_F(skf_connection, a_token_gone_during_enumeration_hides_no_other) {
  tokens.add("Q5M1");
  tokens.add("Q5M2");
  tokens.add("Q5M3");
  // It answers the presence check, then is gone: its first command fails and it is pruned.
  tokens.token("Q5M2").faults.unplug_after_requests = 1;
  std::vector<char> list(100);
  ULONG size = static_cast<ULONG>(list.size());
  ASSERT_EQ(frame::to_status(enum_dev(list.data(), &size)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(names(list, size), std::string("Q5M1\0Q5M3\0\0", 11));
  EXPECT_EQ(device::find_by_name("Q5M2"), nullptr);
}

TEST_F(skf_connection, no_token_lists_nothing_and_cannot_be_connected) {
  ULONG size = 77;
  EXPECT_EQ(frame::to_status(enum_dev(nullptr, &size)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(size, 0U);
  DEVHANDLE handle = nullptr;
  EXPECT_EQ(frame::to_status(connect_dev("Q5A", &handle)), static_cast<ULONG>(SAR_DEVICE_REMOVED));
  EXPECT_EQ(frame::to_status(connect_dev("", &handle)), static_cast<ULONG>(SAR_INVALIDPARAMERR));
}

TEST_F(skf_connection, connects_before_any_enumeration_and_spends_ids_on_failures) {
  tokens.add("Q5C");
  DEVHANDLE first = nullptr;
  ASSERT_EQ(frame::to_status(connect_dev("Q5C", &first)), static_cast<ULONG>(SAR_OK));
  DEVHANDLE failed = nullptr;
  EXPECT_EQ(frame::to_status(connect_dev("NOPE", &failed)), static_cast<ULONG>(SAR_DEVICE_REMOVED));
  DEVHANDLE second = nullptr;
  ASSERT_EQ(frame::to_status(connect_dev("Q5C", &second)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(frame::device_id_of(second), frame::device_id_of(first) + 2);

  EXPECT_EQ(frame::to_status(disconnect_dev(second)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(frame::to_status(disconnect_dev(second)), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  // The device stays known and open: the first connection still works.
  DEVINFO info{};
  EXPECT_EQ(frame::to_status(get_dev_info(first, &info)), static_cast<ULONG>(SAR_OK));
}

struct label_case {
  const char* label;  // the token's OEM label (nullptr: erased area)
  const char* filter;
  bool listed;
};

TEST_F(skf_connection, oem_label_filter) {
  const label_case cases[] = {
      {"ACME", "*", true},    {"ACME", "ACME", true},   {"ACME", "OTHER", false},
      {"ACME", "ACM", false}, {nullptr, "OTHER", true}, {"", "OTHER", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label ? c.label : "(erased)") + " / " + c.filter);
    vtoken::target_config config;
    if (c.label != nullptr) vtoken::put_oem_label(config.token, c.label);
    const std::string serial = "Q5L" + std::to_string(n++);
    tokens.add(serial, config);
    std::snprintf(frame::oem_label_filter, sizeof frame::oem_label_filter, "%s", c.filter);
    std::vector<char> list(100);
    ULONG size = static_cast<ULONG>(list.size());
    ASSERT_EQ(frame::to_status(enum_dev(list.data(), &size)), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(names(list, size).find(serial) != std::string::npos, c.listed);
    // A hidden token is dropped from the device list as well.
    EXPECT_EQ(device::find_by_name(serial) != nullptr, c.listed);
    tokens.unplug(serial);
    frame::reset_filters();
  }
}

TEST_F(skf_connection, device_state_asks_the_token) {
  tokens.add("Q5D");
  ULONG state = 99;
  // A client whose first call asks for the state of a token it never enumerated still sees it.
  EXPECT_EQ(frame::to_status(get_dev_state("Q5D", &state)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(state, static_cast<ULONG>(DEV_PRESENT_STATE));
  EXPECT_EQ(frame::to_status(get_dev_state("NOPE", &state)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(state, static_cast<ULONG>(DEV_ABSENT_STATE));
  tokens.token("Q5D").faults.unplugged = true;
  EXPECT_EQ(frame::to_status(get_dev_state("Q5D", &state)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(state, static_cast<ULONG>(DEV_ABSENT_STATE));
}

TEST_F(skf_connection, a_token_without_serial_number_is_listed_and_connectable) {
  tokens.add("Q5S1");
  tokens.add("Q5S2");
  tokens.add("Q5S3");
  ASSERT_TRUE(tokens.token("Q5S2").target->store().update(
      [](vtoken::token_content& t) { t.serial.clear(); }));
  std::vector<char> list(300);
  ULONG size = static_cast<ULONG>(list.size());
  ASSERT_EQ(frame::to_status(enum_dev(list.data(), &size)), static_cast<ULONG>(SAR_OK));
  // Three names, none empty: an empty one would end the list for every reader.
  std::vector<std::string> listed;
  for (std::size_t at = 0; at < size && list[at] != '\0'; at += listed.back().size() + 1) {
    listed.emplace_back(&list[at]);
  }
  ASSERT_EQ(listed.size(), 3U);
  EXPECT_EQ(size, listed[0].size() + listed[1].size() + listed[2].size() + 4);
  const auto unnamed =
      std::find_if(listed.begin(), listed.end(), [](const auto& n) { return n.rfind("Q5S", 0); });
  ASSERT_NE(unnamed, listed.end());
  DEVHANDLE handle = nullptr;
  ASSERT_EQ(frame::to_status(connect_dev(unnamed->c_str(), &handle)), static_cast<ULONG>(SAR_OK));
  DEVINFO info{};
  EXPECT_EQ(frame::to_status(get_dev_info(handle, &info)), static_cast<ULONG>(SAR_OK));
  EXPECT_STREQ(info.SerialNumber, "");
}

TEST_F(skf_connection, unplugged_between_refreshes) {
  tokens.add("Q5E");
  tokens.add("Q5F");
  EXPECT_EQ(get_device_count(nullptr), 2U);
  tokens.unplug("Q5F");
  std::uint32_t removed = 0;
  std::uint32_t added = 0;
  EXPECT_EQ(device::refresh_devices(&removed, &added, frame::device_filter), 1U);
  EXPECT_EQ(removed, 1U);
  EXPECT_EQ(added, 0U);
  EXPECT_EQ(device::manager().size(), 2U);  // marked removed, not yet pruned
  device::prune_devices();
  EXPECT_EQ(device::manager().size(), 1U);
  EXPECT_EQ(get_device_count(nullptr), 1U);
}

TEST_F(skf_connection, device_count_with_an_array_replaces_every_handle) {
  tokens.add("Q5G");
  DEVHANDLE earlier = nullptr;
  ASSERT_EQ(frame::to_status(connect_dev("Q5G", &earlier)), static_cast<ULONG>(SAR_OK));
  DEVHANDLE handles[4] = {};
  ASSERT_EQ(get_device_count(handles), 1U);
  DEVINFO info{};
  EXPECT_EQ(frame::to_status(get_dev_info(earlier, &info)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  // The new handle works at once, without an enumeration or connection first.
  EXPECT_EQ(frame::to_status(get_dev_info(handles[0], &info)), static_cast<ULONG>(SAR_OK));
  EXPECT_STREQ(info.SerialNumber, "Q5G");
}

TEST_F(skf_connection, a_token_arriving_between_count_and_fill_is_not_written_past_the_array) {
  tokens.add("Q5G1");
  ASSERT_EQ(get_device_count(nullptr), 1U);
  tokens.add("Q5G2");  // arrives after the caller sized its array
  DEVHANDLE handles[2] = {nullptr, reinterpret_cast<DEVHANDLE>(0x5A5A)};
  EXPECT_EQ(get_device_count(handles), 1U);
  EXPECT_NE(handles[0], nullptr);
  EXPECT_EQ(handles[1], reinterpret_cast<DEVHANDLE>(0x5A5A));
  EXPECT_EQ(get_device_count(nullptr), 2U);
  DEVHANDLE both[2] = {};
  EXPECT_EQ(get_device_count(both), 2U);
}

TEST_F(skf_connection, token_vanishing_mid_session_fails_cleanly_and_can_come_back) {
  tokens.add("Q5H");
  DEVHANDLE handle = nullptr;
  ASSERT_EQ(frame::to_status(connect_dev("Q5H", &handle)), static_cast<ULONG>(SAR_OK));
  tokens.unplug("Q5H");
  DEVINFO info{};
  EXPECT_EQ(frame::to_status(get_dev_info(handle, &info)), static_cast<ULONG>(SAR_FAIL));
  EXPECT_EQ(frame::last_status_word, frame::SW_SEND_FAILED);
  EXPECT_EQ(device::manager().size(), 0U);
  EXPECT_EQ(frame::to_status(get_dev_info(handle, &info)), static_cast<ULONG>(SAR_FAIL));

  tokens.add("Q5H");  // plugged in again
  DEVHANDLE again = nullptr;
  ASSERT_EQ(frame::to_status(connect_dev("Q5H", &again)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(frame::to_status(get_dev_info(again, &info)), static_cast<ULONG>(SAR_OK));
  // The old handle does not reach the new device object.
  EXPECT_EQ(frame::to_status(get_dev_info(handle, &info)), static_cast<ULONG>(SAR_FAIL));
}

TEST_F(skf_connection, transient_failures_are_retried) {
  tokens.add("Q5I");
  DEVHANDLE handle = nullptr;
  ASSERT_EQ(frame::to_status(connect_dev("Q5I", &handle)), static_cast<ULONG>(SAR_OK));
  tokens.token("Q5I").faults.corrupt_answers = 2;
  DEVINFO info{};
  EXPECT_EQ(frame::to_status(get_dev_info(handle, &info)), static_cast<ULONG>(SAR_OK));
  tokens.token("Q5I").faults.corrupt_answers = 3;
  EXPECT_EQ(frame::to_status(get_dev_info(handle, &info)), static_cast<ULONG>(SAR_FAIL));
  EXPECT_EQ(frame::last_status_word, frame::SW_RECEIVE_FAILED);
}

TEST_F(skf_connection, each_token_keeps_its_own_transfer_values) {
  vtoken::target_config old_hardware;
  old_hardware.hardware.hw_major = 1;
  old_hardware.hardware.max_buffer = 1056;
  tokens.add("Q5J", old_hardware);
  vtoken::target_config small_buffer;
  small_buffer.hardware.hw_major = 2;
  small_buffer.hardware.max_buffer = 544;
  tokens.add("Q5K", small_buffer);
  DEVHANDLE old_handle = nullptr;
  DEVHANDLE small_handle = nullptr;
  ASSERT_EQ(frame::to_status(connect_dev("Q5K", &small_handle)), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(frame::to_status(connect_dev("Q5J", &old_handle)), static_cast<ULONG>(SAR_OK));
  // Connecting the second token changes nothing for the first: the small token keeps its 512-byte
  // block and no pause, the hardware-1.x token its 1024 bytes and 3 ms.
  const frame::device_connection* old_connection = frame::find_connection(old_handle);
  const frame::device_connection* small_connection = frame::find_connection(small_handle);
  const device::device_base* old_device = device::connection_device(*old_connection);
  const device::device_base* small_device = device::connection_device(*small_connection);
  EXPECT_EQ(old_device->transfer_block(), 1024U);
  EXPECT_EQ(old_device->pre_receive_pause_ms(), 3U);
  EXPECT_EQ(small_device->transfer_block(), 512U);
  EXPECT_EQ(small_device->pre_receive_pause_ms(), 0U);
  EXPECT_EQ(old_connection->max_transfer, 32768U);
  EXPECT_TRUE(old_connection->connected);
  EXPECT_FALSE(old_connection->authenticated);
}

// A failed connection leaves no adopted device behind, and the library never closes the
// caller's descriptor: not at the failure, and not later, when the caller has closed it and the
// number names an unrelated file.
TEST_F(skf_connection, a_failed_adoption_leaves_the_callers_descriptor_alone) {
  paired_token token(paired_token::mode::refuse_commands);
  ASSERT_GE(token.near(), 0);
  const int number = token.near();
  struct stat socket_file {};
  ASSERT_EQ(::fstat(number, &socket_file), 0);
  DEVHANDLE handle = nullptr;
  EXPECT_EQ(frame::to_status(add_connected_dev("usbstor#adopted", token.handle(), &handle)),
            static_cast<ULONG>(SAR_FAIL));
  EXPECT_TRUE(same_file(number, socket_file));
  EXPECT_EQ(device::manager().size(), 0U);

  token.close_near();
  const int unrelated = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(unrelated, 0);
  if (unrelated != number) {
    ASSERT_EQ(::dup2(unrelated, number), number);
    ::close(unrelated);
  }
  struct stat null_file {};
  ASSERT_EQ(::fstat(number, &null_file), 0);
  std::vector<char> list(100);
  ULONG size = static_cast<ULONG>(list.size());
  EXPECT_EQ(frame::to_status(enum_dev(list.data(), &size)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(get_device_count(nullptr), 0U);
  EXPECT_TRUE(same_file(number, null_file));
  ::close(number);
}

// An adopted token stays listed and usable whatever discovery finds, and works on a copy of
// the caller's descriptor: the caller's own stays open and working after the library let go.
TEST_F(skf_connection, an_adopted_token_survives_refreshes_on_its_own_descriptor) {
  paired_token token(paired_token::mode::serve);
  ASSERT_GE(token.near(), 0);
  struct stat socket_file {};
  ASSERT_EQ(::fstat(token.near(), &socket_file), 0);
  DEVHANDLE handle = nullptr;
  ASSERT_EQ(frame::to_status(add_connected_dev("usbstor#adopted", token.handle(), &handle)),
            static_cast<ULONG>(SAR_OK));

  // Refreshes that discover nothing (no token directory entry names it).
  EXPECT_EQ(get_device_count(nullptr), 1U);
  std::vector<char> list(100);
  ULONG size = static_cast<ULONG>(list.size());
  ASSERT_EQ(frame::to_status(enum_dev(list.data(), &size)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(names(list, size), std::string("Q5ADOPTED\0\0", 11));
  DEVINFO info{};
  ASSERT_EQ(frame::to_status(get_dev_info(handle, &info)), static_cast<ULONG>(SAR_OK));
  EXPECT_STREQ(info.SerialNumber, "Q5ADOPTED");
  DEVHANDLE handles[2] = {};
  ASSERT_EQ(get_device_count(handles), 1U);
  EXPECT_EQ(frame::to_status(get_dev_info(handles[0], &info)), static_cast<ULONG>(SAR_OK));

  // The library's copy goes with the device; the caller's descriptor is still the socket, and
  // the token still answers through it.
  test::reset_library_state();
  EXPECT_TRUE(same_file(token.near(), socket_file));
  auto channel = platform::adopt_scsi_channel("usbstor#adopted", token.near());
  ASSERT_TRUE(channel);
  const std::uint8_t inquiry[12] = {0x12, 0, 0, 0, 36};
  std::uint8_t answer[36] = {};
  const platform::scsi_outcome outcome =
      channel->execute(inquiry, platform::scsi_direction::in, answer, sizeof answer, 1000);
  EXPECT_EQ(outcome.kind, platform::scsi_outcome::completed);
  EXPECT_EQ(answer[0], 0x05);
}

}  // namespace
}  // namespace zq5::skf
