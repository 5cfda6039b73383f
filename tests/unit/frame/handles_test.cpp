// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "frame/handles.h"

namespace zq5::frame {
namespace {

// The registry is shared by all tests in the process, so each one empties it at the end. Clearing
// does not set the device ids back, which is why tests count from a peeked id and not from a fixed
// one.
class frame_handles : public ::testing::Test {
 protected:
  void TearDown() override { registry().clear(); }
};

TEST_F(frame_handles, device_ids_rise_and_are_never_reused) {
  // Peeking does not spend the id: the next connection created gets this value.
  const std::uint32_t first = peek_next_device_id();
  EXPECT_GE(first, k_first_device_id);
  registry().add(new device_connection("A"));
  { device_connection discarded("B"); }  // a failed connection spends its id
  // Its id is first + 2, since "A" took first and the discarded "B" took first + 1.
  auto* third = new device_connection("A");
  registry().add(third);
  EXPECT_EQ(third->id, first + 2);
  EXPECT_EQ(registry().find_device(first)->name, "A");
  EXPECT_EQ(registry().find_device(first + 1), nullptr);
  // This destroys the connections, so from here on third must not be dereferenced; only its id is
  // looked up.
  registry().clear();
  EXPECT_EQ(registry().find_device(first + 2), nullptr);
  EXPECT_EQ(device_id_of(to_handle(0x1234)), 0x1234U);
}

TEST_F(frame_handles, lookups_find_objects_through_their_owners) {
  auto* connection = new device_connection("token");
  registry().add(connection);
  auto* app = new application_object{"APP", 1, {}, {}, {}};
  connection->applications.append(app);
  auto* container = new container_object{"C", 7, 1, {}, {}, {}};
  app->containers.append(container);
  auto* key = new gm_sc_key(3);
  container->keys.append(key);
  auto* mac = new gm_sc_mac(4);
  container->macs.append(mac);
  auto* digest = new gm_sc_digest();
  connection->digests.append(digest);
  void* const app_handle = handle_of(*app);
  void* const key_handle = handle_of(*key);

  EXPECT_EQ(registry().find_application(app_handle).connection, connection);
  EXPECT_EQ(registry().find_container(handle_of(*container)).application, app);
  const handle_path key_path = registry().find_gm_handle(key_handle);
  EXPECT_EQ(key_path.container, container);
  EXPECT_EQ(key_path.object->handle_kind(), gm_handle::session_key);
  EXPECT_EQ(registry().find_gm_handle(handle_of(*mac)).object->handle_kind(), gm_handle::mac);
  EXPECT_EQ(registry().find_gm_handle(handle_of(*digest)).object->handle_kind(), gm_handle::digest);
  // An application handle is not a container handle; neither an object's address nor a device
  // handle is a handle of any object.
  EXPECT_EQ(registry().find_container(app_handle).container, nullptr);
  EXPECT_EQ(registry().find_application(app).application, nullptr);
  EXPECT_EQ(registry().find_gm_handle(key).object, nullptr);
  EXPECT_EQ(registry().find_gm_handle(to_handle(connection->id)).object, nullptr);

  // Destroying the connection takes every object it owns with it.
  registry().remove(connection);
  EXPECT_EQ(registry().find_gm_handle(key_handle).object, nullptr);
  EXPECT_EQ(registry().find_application(app_handle).application, nullptr);
}

// Objects made at the address of a destroyed one get handles of their own: the old handle finds
// nothing, and values are never given twice, whatever the allocator reuses.
TEST_F(frame_handles, a_destroyed_objects_handle_never_names_a_newer_one) {
  auto* connection = new device_connection("token");
  registry().add(connection);
  std::vector<void*> seen;
  for (int round = 0; round < 50; ++round) {
    auto* app = new application_object{"APP", 1, {}, {}, {}};
    connection->applications.append(app);
    auto* digest = new gm_sc_digest();
    connection->digests.append(digest);
    seen.push_back(handle_of(*app));
    seen.push_back(handle_of(*digest));
    connection->applications.remove(app);
    connection->digests.remove(digest);
  }
  auto* live_app = new application_object{"LIVE", 2, {}, {}, {}};
  connection->applications.append(live_app);
  auto* live_digest = new gm_sc_digest();
  connection->digests.append(live_digest);
  for (void* stale : seen) {
    EXPECT_EQ(registry().find_application(stale).application, nullptr);
    EXPECT_EQ(registry().find_gm_handle(stale).object, nullptr);
  }
  seen.push_back(handle_of(*live_app));
  seen.push_back(handle_of(*live_digest));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // Handles lie above every device id, so a device handle never names an object.
  EXPECT_GT(reinterpret_cast<std::uintptr_t>(seen.front()), 0xFFFFFFFFU >> 1);
}

TEST_F(frame_handles, removing_by_name_takes_every_match) {
  object_list<application_object> apps;
  apps.append(new application_object{"SAME", 1, {}, {}, {}});
  apps.append(new application_object{"OTHER", 2, {}, {}, {}});
  apps.append(new application_object{"SAME", 3, {}, {}, {}});
  apps.remove_if([](const application_object& a) { return a.name == "SAME"; });
  ASSERT_EQ(apps.size(), 1U);
  EXPECT_EQ(apps.first()->id, 2U);
  EXPECT_EQ(apps.next(), nullptr);
}

}  // namespace
}  // namespace zq5::frame
