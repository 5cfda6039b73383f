// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <memory>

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
  // Builds one ownership chain: the registry owns the connection, which owns the application and
  // the digest; the application owns the container, and that owns the key and the MAC. Nothing is
  // deleted by hand.
  auto* connection = new device_connection("token");
  registry().add(connection);
  auto* app = new application_object{"APP", 1, {}, {}};
  connection->applications.append(app);
  auto* container = new container_object{"C", 7, 1, {}, {}};
  app->containers.append(container);
  auto* key = new gm_sc_key(3);
  container->keys.append(key);
  auto* mac = new gm_sc_mac(4);
  container->macs.append(mac);
  auto* digest = new gm_sc_digest();
  connection->digests.append(digest);

  EXPECT_EQ(registry().find_application(app).connection, connection);
  EXPECT_EQ(registry().find_container(container).application, app);
  // The lookup returns the object together with its owners on the way down.
  const handle_path key_path = registry().find_gm_handle(key);
  EXPECT_EQ(key_path.container, container);
  EXPECT_EQ(key_path.object->handle_kind(), gm_handle::session_key);
  EXPECT_EQ(registry().find_gm_handle(mac).object->handle_kind(), gm_handle::mac);
  EXPECT_EQ(registry().find_gm_handle(digest).object->handle_kind(), gm_handle::digest);
  // An application handle is not a container handle, and unknown addresses find nothing.
  EXPECT_EQ(registry().find_container(app).container, nullptr);
  int unrelated = 0;
  EXPECT_EQ(registry().find_gm_handle(&unrelated).object, nullptr);

  // Destroying the connection takes every object it owns with it.
  registry().remove(connection);
  // key and app dangle by now, so a lookup may only compare their addresses and never read through
  // them.
  EXPECT_EQ(registry().find_gm_handle(key).object, nullptr);
  EXPECT_EQ(registry().find_application(app).application, nullptr);
}

TEST_F(frame_handles, removing_by_name_takes_every_match) {
  // The matches sit first and last, around the one that stays, so removal has to cope with both
  // ends of the list.
  object_list<application_object> apps;
  apps.append(new application_object{"SAME", 1, {}, {}});
  apps.append(new application_object{"OTHER", 2, {}, {}});
  apps.append(new application_object{"SAME", 3, {}, {}});
  apps.remove_if([](const application_object& a) { return a.name == "SAME"; });
  ASSERT_EQ(apps.size(), 1U);
  EXPECT_EQ(apps.first()->id, 2U);
  // first() set the position that next() moves on from; null marks the end.
  EXPECT_EQ(apps.next(), nullptr);
}

}  // namespace
}  // namespace zq5::frame
