// SPDX-License-Identifier: Apache-2.0
// The process-wide open-object table: which directory entries are open, by how many readers or
// by one writer. Its 64 entries bound the objects open at once.
#pragma once

#include <cstdint>

#include "securedisk/fat_engine.h"

namespace zq5::securedisk {

// An object is its volume, the directory holding its entry and the entry's index there.
struct open_key {
  const fat_volume* volume = nullptr;
  std::uint32_t directory = 0;
  std::uint32_t index = 0;
};

// fat_locked when the object is open for writing, or open at all and `write` is asked.
fat_result open_check(const open_key& key, bool write);
// Takes an entry for an open: fat_too_many_open_files when the table is full.
fat_result open_take(const open_key& key, bool write, int& slot);
// Gives back what open_take took; a slot that does not hold such an open is ignored.
void open_release(int slot, bool write);
// True when a new object could not be recorded (no free entry).
bool open_table_full();
// The object is open by anyone.
bool open_anywhere(const open_key& key);
// Frees every entry of a volume (remount, unregistration) or of all volumes.
void open_release_volume(const fat_volume* volume);
void open_release_all();

}  // namespace zq5::securedisk
