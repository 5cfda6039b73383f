// SPDX-License-Identifier: Apache-2.0
// Wiping storage, seen through its release observer while each block is still allocated.
#include "memory/wiping_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zq5::memory {
namespace {

using plain = std::vector<std::uint8_t>;

// What the observer saw of each released block, before and after its wipe.
struct release_record {
  plain before;
  plain after;
};
std::vector<release_record> releases;

void record(release_phase phase, const std::uint8_t* bytes, std::size_t length) {
  if (phase == release_phase::before_wipe) {
    releases.push_back({plain(bytes, bytes + length), {}});
  } else if (!releases.empty()) {
    releases.back().after.assign(bytes, bytes + length);
  }
}

plain pattern(std::size_t n, std::uint8_t seed) {
  plain out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + 7 * i + 1);
  return out;
}

bool all_zero(const plain& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

class wiping_storage : public ::testing::Test {
 protected:
  void SetUp() override {
    releases.clear();
    set_release_observer(&record);
  }
  void TearDown() override { set_release_observer(nullptr); }
};

TEST_F(wiping_storage, a_released_buffer_is_zero_before_it_is_freed) {
  const plain secret = pattern(40, 0x30);
  { const wiped_bytes buffer(secret.begin(), secret.end()); }
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].before, secret);
  EXPECT_EQ(releases[0].after.size(), secret.size());
  EXPECT_TRUE(all_zero(releases[0].after));
}

// Growth moves the bytes to new storage: the storage left behind is wiped at once, not when the
// vector dies, and so is the storage of every copy.
TEST_F(wiping_storage, growth_and_copies_leave_no_unwiped_storage_behind) {
  const plain secret = pattern(16, 0x90);
  wiped_bytes buffer;
  buffer.reserve(secret.size());
  buffer.assign(secret.begin(), secret.end());
  buffer.push_back(0xAA);  // past the capacity
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].before, secret);
  EXPECT_TRUE(all_zero(releases[0].after));

  { const wiped_bytes copy = buffer; }
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_TRUE(std::equal(secret.begin(), secret.end(), releases[1].before.begin()));
  EXPECT_TRUE(all_zero(releases[1].after));

  buffer.clear();
  buffer.shrink_to_fit();
  ASSERT_EQ(releases.size(), 3u);
  EXPECT_TRUE(std::equal(secret.begin(), secret.end(), releases[2].before.begin()));
  EXPECT_TRUE(all_zero(releases[2].after));
}

// The bulk copies give the bytes the vector's own functions give, and a growth wipes what it
// leaves behind just the same.
TEST_F(wiping_storage, bulk_assign_and_append_keep_the_bytes_and_wipe_on_growth) {
  const plain first = pattern(24, 0x11);
  const plain second = pattern(40, 0x52);
  wiped_bytes buffer;
  buffer.reserve(32);
  assign_bytes(buffer, first.data(), first.size());
  EXPECT_EQ(plain(buffer.begin(), buffer.end()), first);
  EXPECT_TRUE(releases.empty());
  append_bytes(buffer, second.data(), second.size());  // past the capacity of 32
  plain both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(plain(buffer.begin(), buffer.end()), both);
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), releases[0].before.begin()));
  EXPECT_TRUE(all_zero(releases[0].after));
  append_bytes(buffer, nullptr, 0);
  EXPECT_EQ(buffer.size(), both.size());
  // A shorter assignment keeps the storage and only the new bytes.
  assign_bytes(buffer, second.data(), 8);
  EXPECT_EQ(plain(buffer.begin(), buffer.end()), plain(second.begin(), second.begin() + 8));
  EXPECT_EQ(releases.size(), 1u);
}

TEST_F(wiping_storage, wipe_zeroes_exactly_the_given_bytes) {
  const plain original = pattern(24, 0x01);
  plain bytes = original;
  wipe(bytes.data() + 4, 16);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(bytes[i], i >= 4 && i < 20 ? 0 : original[i]) << i;
  }
  wipe(bytes.data(), 0);
  EXPECT_EQ(bytes[0], original[0]);
}

}  // namespace
}  // namespace zq5::memory
