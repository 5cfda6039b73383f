// SPDX-License-Identifier: Apache-2.0
// Open-object table: a read open counts one, a write open holds the entry at 256.
#include "securedisk/open_objects.h"

#include <array>

namespace zq5::securedisk {

namespace {

// Keeps opens of the same directory entry from conflicting. open_take() finds the key's entry or
// claims a free one, and returns its index as the slot that open_release() needs later. An entry
// is free when its volume pointer is null.
constexpr std::uint16_t write_count = 256;

struct open_entry {
  open_key key;
  std::uint16_t count = 0;  // readers, or write_count for the one writer
};

std::array<open_entry, fat_open_table_size>& table() {
  static std::array<open_entry, fat_open_table_size> entries;
  return entries;
}

bool same(const open_key& a, const open_key& b) {
  return a.volume == b.volume && a.directory == b.directory && a.index == b.index;
}

open_entry* lookup(const open_key& key) {
  for (auto& e : table()) {
    // Free entries hold the default key, so without the null test a default key would match one.
    if (e.key.volume != nullptr && same(e.key, key)) return &e;
  }
  return nullptr;
}

}  // namespace

fat_result open_check(const open_key& key, bool write) {
  const open_entry* e = lookup(key);
  if (e == nullptr) return fat_ok;
  return (e->count == write_count || write) ? fat_locked : fat_ok;
}

fat_result open_take(const open_key& key, bool write, int& slot) {
  slot = -1;
  // Past this check a write has found no entry and a read can only join readers, so the count set
  // below never replaces another open.
  if (fat_result r = open_check(key, write); r != fat_ok) return r;
  open_entry* e = lookup(key);
  if (e == nullptr) {
    for (auto& candidate : table()) {
      if (candidate.key.volume == nullptr) {
        e = &candidate;
        e->key = key;
        e->count = 0;
        break;
      }
    }
    if (e == nullptr) return fat_too_many_open_files;
  }
  if (write) {
    e->count = write_count;
  } else {
    // Readers stop at 255, because one more would read as write_count.
    if (e->count >= write_count - 1) return fat_internal_error;
    ++e->count;
  }
  slot = static_cast<int>(e - table().data());
  return fat_ok;
}

void open_release(int slot, bool write) {
  if (slot < 0 || slot >= fat_open_table_size) return;
  open_entry& e = table()[static_cast<std::size_t>(slot)];
  if (e.key.volume == nullptr || e.count == 0) return;
  // A writer's entry is cleared even when write is false: subtracting one would leave 255 readers.
  if (write || e.count == write_count) {
    e.count = 0;
  } else {
    --e.count;
  }
  if (e.count == 0) e.key = open_key{};
}

bool open_table_full() {
  for (const auto& e : table()) {
    if (e.key.volume == nullptr) return false;
  }
  return true;
}

bool open_anywhere(const open_key& key) {
  return lookup(key) != nullptr;
}

void open_release_volume(const fat_volume* volume) {
  for (auto& e : table()) {
    if (e.key.volume == volume) e = open_entry{};
  }
}

void open_release_all() {
  for (auto& e : table()) e = open_entry{};
}

}  // namespace zq5::securedisk
