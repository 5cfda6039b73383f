// SPDX-License-Identifier: Apache-2.0
// FAT volume engine: mounting, the sector window, FAT chains, directories and long names,
// files, the open-object table and the formatter.
#include "securedisk/fat_engine.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>
#include <vector>

#include "securedisk/disk.h"
#include "securedisk/fat_names.h"

namespace zq5::securedisk {

namespace {

// Directory entry fields.
constexpr std::uint32_t kDirName = 0;
constexpr std::uint32_t kDirAttr = 11;
constexpr std::uint32_t kDirNtRes = 12;
constexpr std::uint32_t kDirCrtTime = 14;
constexpr std::uint32_t kDirCrtDate = 16;
constexpr std::uint32_t kDirLstAccDate = 18;
constexpr std::uint32_t kDirClusHi = 20;
constexpr std::uint32_t kDirWrtTime = 22;
constexpr std::uint32_t kDirClusLo = 26;
constexpr std::uint32_t kDirFileSize = 28;
constexpr std::uint32_t kLfnChecksum = 13;
constexpr std::uint32_t kEntrySize = 32;
// This value includes the volume label bit, so a walk that skips volume labels has to except
// exactly this value or it would lose the long names.
constexpr std::uint8_t kAttrLfn = 0x0F;
constexpr std::uint8_t kAttrMask = 0x3F;
constexpr std::uint8_t kDeleted = 0xE5;
// Set in the sequence byte of the part that holds the end of a long name. That part lies first on
// the disk, so a walk meets it first and counts down from its number.
constexpr std::uint8_t kLastLfn = 0x40;
constexpr std::uint8_t kNtLowerBase = 0x08;
constexpr std::uint8_t kNtLowerExt = 0x10;
// FAT limits a directory to 65536 entries; it also bounds every walk of a looping chain.
constexpr std::uint32_t kMaxDirEntries = 0x10000;
// Depth bound when walking ".." entries upwards.
constexpr int kMaxDepth = 4096;

// Name status in byte 11 of the parsed short name.
constexpr std::uint8_t kNsLoss = 0x01;
constexpr std::uint8_t kNsLfn = 0x02;
constexpr std::uint8_t kNsLast = 0x04;
// This and kNsExt have the values of kNtLowerBase and kNtLowerExt, because dir_register masks them
// out of the status byte and stores them in the entry unchanged. Change both pairs together.
constexpr std::uint8_t kNsBody = 0x08;
constexpr std::uint8_t kNsExt = 0x10;
constexpr std::uint8_t kNsDot = 0x20;

// Byte offsets of the 13 UTF-16 units in a long-name entry. Attribute, type and checksum at 11 to
// 13 and the cluster field at 26 lie in between, so the units cannot be copied as one block.
constexpr std::uint32_t kLfnOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Internal chain values returned by get_fat/create_chain next to cluster numbers.
constexpr std::uint32_t kChainDiskError = 0xFFFFFFFF;
// Data clusters are numbered from 2, so 1 is free to serve as an error value. A FAT entry that
// really holds 1 is thereby reported as broken too.
constexpr std::uint32_t kChainBroken = 1;

// Works byte by byte, so a field may have any alignment and the byte order of the host does not
// matter. The same goes for the three helpers that follow.
std::uint16_t ld16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t ld32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void st16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void st32(std::uint8_t* p, std::uint32_t v) {
  st16(p, v);
  st16(p + 2, v >> 16);
}

// One open object, identified by its volume, the start cluster of its directory and its entry
// index there, not by name. ctr counts readers, or is 0x100 for a single writer; a null fs marks a
// free slot.
struct open_entry {
  fat_volume* fs = nullptr;
  std::uint32_t clu = 0;
  std::uint32_t idx = 0;
  std::uint16_t ctr = 0;
};

// State shared by all calls. The volumes belong to whoever registered them and are only pointed
// to. The open table serves all drives together, so files open on one drive use up slots for the
// others.
struct engine_state {
  std::array<fat_volume*, fat_volume_count> volumes{};
  int current_drive = 0;
  std::uint16_t mount_counter = 0;
  std::array<open_entry, fat_open_table_size> table{};
  std::function<std::uint32_t()> clock;
};

// A static inside a function is built on first use, so the engine can already be called while
// other static objects are being initialised.
engine_state& engine() {
  static engine_state state;
  return state;
}

// Gives the packed form that stamp() stores, with the date in the upper 16 bits; a clock callback
// has to deliver the same form.
std::uint32_t now() {
  auto& e = engine();
  return e.clock ? e.clock() : fat_local_time();
}

using volume_lock = std::unique_lock<std::mutex>;

// ---- open-object table ----

fat_result chk_lock(const fat_dir& dp, int acc) {
  // A free slot matters only if the object has none yet: a further reader shares the slot already
  // there, even when the table is full.
  bool has_free = false;
  for (const auto& t : engine().table) {
    if (t.fs == nullptr) {
      has_free = true;
    } else if (t.fs == dp.fs && t.clu == dp.sclust && t.idx == dp.index) {
      // acc 0: read; 1: write; 2: remove or rename.
      return (acc != 0 || t.ctr == 0x100) ? fat_locked : fat_ok;
    }
  }
  // Removing and renaming take no slot, so a full table does not stop them.
  return (has_free || acc == 2) ? fat_ok : fat_too_many_open_files;
}

bool has_free_lock() {
  for (const auto& t : engine().table) {
    if (t.fs == nullptr) return true;
  }
  return false;
}

// Joins the object's slot or takes a free one and returns the slot number plus 1, so that 0 can
// mean refusal. A writer needs ctr at 0 and sets it to 0x100; a second reader turns 1 into 2; a
// reader that finds 0x100 is refused.
std::uint32_t inc_lock(const fat_dir& dp, bool write) {
  auto& table = engine().table;
  std::size_t i = 0;
  for (; i < table.size(); ++i) {
    if (table[i].fs == dp.fs && table[i].clu == dp.sclust && table[i].idx == dp.index) break;
  }
  if (i == table.size()) {
    for (i = 0; i < table.size() && table[i].fs != nullptr; ++i) {
    }
    if (i == table.size()) return 0;
    table[i] = open_entry{dp.fs, dp.sclust, dp.index, 0};
  }
  if (write && table[i].ctr != 0) return 0;
  if (table[i].ctr == 0x100) return 0;
  table[i].ctr = write ? 0x100 : static_cast<std::uint16_t>(table[i].ctr + 1);
  return static_cast<std::uint32_t>(i + 1);
}

// Undoes one inc_lock for the id it returned. A reader count of 3 drops to 2, a writer's 0x100
// goes straight to 0, and at 0 the slot is free again.
fat_result dec_lock(std::uint32_t id) {
  auto& table = engine().table;
  if (id == 0 || id > table.size()) return fat_internal_error;
  auto& t = table[id - 1];
  if (t.fs == nullptr) return fat_internal_error;
  std::uint16_t n = t.ctr;
  if (n == 0x100) n = 0;
  if (n > 0) --n;
  t.ctr = n;
  if (n == 0) t = open_entry{};
  return fat_ok;
}

// The file objects themselves are not touched. They become unusable because the callers also
// unmount the volume or give it a new id, which validate() checks.
void clear_lock(const fat_volume* fs) {
  for (auto& t : engine().table) {
    if (t.fs == fs) t = open_entry{};
  }
}

// ---- sector window ----

fat_result sync_window(fat_volume& fs) {
  // Directory, FAT and FSInfo sectors are changed in the one buffer fs.win. Code that alters it
  // sets wflag, and the change reaches the disk here, when the window moves or in sync_fs.
  if (fs.wflag == 0) return fat_ok;
  const std::uint32_t sect = fs.winsect;
  if (disk_write(fs.drive, fs.win.data(), sect, 1) != disk_ok) return fat_disk_error;
  // Cleared only after the write has succeeded, so a failed write keeps the change pending and a
  // later call tries again.
  fs.wflag = 0;
  // The unsigned difference wraps for sectors in front of the FAT, so one comparison tests both
  // ends. With fatbase 64 and fsize 128, sector 70 is also written to 198 in the second FAT. The
  // result of that copy is not used, as the engine reads only the first FAT.
  if (sect - fs.fatbase < fs.fsize) {
    for (std::uint32_t i = 1; i < fs.n_fats; ++i) {
      (void)disk_write(fs.drive, fs.win.data(), sect + i * fs.fsize, 1);
    }
  }
  return fat_ok;
}

fat_result move_window(fat_volume& fs, std::uint32_t sector) {
  // Pointers into fs.win refer to another sector once the window has moved, so a caller that goes
  // on with an entry must first move back to its sector.
  if (sector == fs.winsect) return fat_ok;
  if (sync_window(fs) != fat_ok) return fat_disk_error;
  if (disk_read(fs.drive, fs.win.data(), sector, 1) != disk_ok) {
    // A failed read may have overwritten part of the buffer. The impossible sector number keeps a
    // later call from taking it for valid content.
    fs.winsect = 0xFFFFFFFF;
    return fat_disk_error;
  }
  fs.winsect = sector;
  return fat_ok;
}

fat_result sync_fs(fat_volume& fs) {
  // The pending sector has to go out first, because the FSInfo sector is put together in the same
  // buffer.
  if (sync_window(fs) != fat_ok) return fat_disk_error;
  if (fs.fs_type == fat32 && fs.fsi_flag && fs.fsi_valid) {
    std::memset(fs.win.data(), 0, fs.ssize);
    st32(fs.win.data(), 0x41615252);
    st32(fs.win.data() + 484, 0x61417272);
    st32(fs.win.data() + 488, fs.free_clust);
    st32(fs.win.data() + 492, fs.last_clust);
    fs.win[510] = 0x55;
    fs.win[511] = 0xAA;
    // The buffer is now the FSInfo sector although it was never read from there; with the old
    // number left in place, move_window would take it for the previous sector.
    fs.winsect = fs.fsi_sector;
    if (disk_write(fs.drive, fs.win.data(), fs.winsect, 1) != disk_ok) {
      fs.winsect = 0xFFFFFFFF;
      return fat_disk_error;
    }
    fs.fsi_flag = 0;
  }
  if (disk_ioctl(fs.drive, disk_sync, nullptr) != disk_ok) return fat_disk_error;
  return fat_ok;
}

// ---- FAT access ----

std::uint32_t clust2sect(const fat_volume& fs, std::uint32_t clst) {
  // Subtracting first makes 0 and 1 wrap to huge values, so one comparison refuses every number
  // outside 2 to n_fatent - 1. With database 256 and csize 4, cluster 5 starts at 256 + 3 * 4 =
  // 268. 0 can mean failure, as reserved sectors always precede the data area.
  clst -= 2;
  if (clst >= fs.n_fatent - 2) return 0;
  return fs.database + clst * fs.csize;
}

// A FAT sector for reading: the window when it holds the sector, else the FAT cache.
const std::uint8_t* fat_sector(fat_volume& fs, std::uint32_t sect) {
  // The window is asked first because it may hold a change that is not on the disk yet. Reading
  // the FAT through a buffer of its own lets a directory walk follow its chain while the window
  // stays on the directory sector.
  if (fs.winsect == sect) return fs.win.data();
  if (fs.fat_cache_sect != sect) {
    if (disk_read(fs.drive, fs.fat_cache.data(), sect, 1) != disk_ok) {
      fs.fat_cache_sect = 0xFFFFFFFF;
      return nullptr;
    }
    fs.fat_cache_sect = sect;
  }
  return fs.fat_cache.data();
}

// Next cluster of the chain; kChainBroken for a cluster out of range, kChainDiskError.
std::uint32_t get_fat(fat_volume& fs, std::uint32_t clst) {
  if (clst < 2 || clst >= fs.n_fatent) return kChainBroken;
  const std::uint32_t shift = fs.ssize_shift;
  const std::uint32_t mask = fs.ssize - 1u;
  switch (fs.fs_type) {
    case fat12: {
      // FAT12 packs two entries into three bytes, so entry n starts at byte n * 1.5. Entry 5
      // starts at byte 7, with its low digit in the upper half of that byte and the rest in byte
      // 8; entry 4 is byte 6 and the lower half of byte 7.
      std::uint32_t bc = clst + clst / 2;
      const std::uint8_t* p = fat_sector(fs, fs.fatbase + (bc >> shift));
      if (p == nullptr) break;
      std::uint32_t wc = p[bc & mask];
      ++bc;
      // The second byte may lie in the next FAT sector. It is fetched separately, after the first
      // has been taken into wc, because this call may refill the buffer p points to.
      p = fat_sector(fs, fs.fatbase + (bc >> shift));
      if (p == nullptr) break;
      wc |= static_cast<std::uint32_t>(p[bc & mask]) << 8;
      return (clst & 1) ? (wc >> 4) : (wc & 0xFFF);
    }
    case fat16: {
      const std::uint8_t* p = fat_sector(fs, fs.fatbase + ((clst * 2) >> shift));
      if (p == nullptr) break;
      return ld16(p + ((clst * 2) & mask));
    }
    case fat32: {
      const std::uint8_t* p = fat_sector(fs, fs.fatbase + ((clst * 4) >> shift));
      if (p == nullptr) break;
      // A FAT32 entry has 28 bits for the cluster number; the top four are reserved and must not
      // reach the comparisons with n_fatent.
      return ld32(p + ((clst * 4) & mask)) & 0x0FFFFFFF;
    }
    default:
      return kChainBroken;
  }
  return kChainDiskError;
}

fat_result put_fat(fat_volume& fs, std::uint32_t clst, std::uint32_t val) {
  if (clst < 2 || clst >= fs.n_fatent) return fat_internal_error;
  // Callers pass 0x0FFFFFFF as the end mark for every type; the FAT12 and FAT16 branches store its
  // low 12 or 16 bits, which are the end marks 0xFFF and 0xFFFF.
  const std::uint32_t shift = fs.ssize_shift;
  const std::uint32_t mask = fs.ssize - 1u;
  switch (fs.fs_type) {
    case fat12: {
      // Storing 0xABC for cluster 5 puts 0xC into the upper half of byte 7 and 0xAB into byte 8.
      // For cluster 4, byte 6 becomes 0xBC and the lower half of byte 7 becomes 0xA. The half that
      // belongs to the neighbouring entry is kept.
      std::uint32_t bc = clst + clst / 2;
      if (move_window(fs, fs.fatbase + (bc >> shift)) != fat_ok) return fat_disk_error;
      std::uint8_t* p = fs.win.data() + (bc & mask);
      *p = (clst & 1) ? static_cast<std::uint8_t>((*p & 0x0F) | ((val << 4) & 0xF0))
                      : static_cast<std::uint8_t>(val);
      // Needed before the second move_window: if that leaves this sector, an unmarked change would
      // be dropped, and the cached copy could no longer be recognised as outdated at the end.
      fs.wflag = 1;
      if (fs.fat_cache_sect == fs.winsect) fs.fat_cache_sect = 0xFFFFFFFF;
      ++bc;
      if (move_window(fs, fs.fatbase + (bc >> shift)) != fat_ok) return fat_disk_error;
      p = fs.win.data() + (bc & mask);
      *p = (clst & 1) ? static_cast<std::uint8_t>(val >> 4)
                      : static_cast<std::uint8_t>((*p & 0xF0) | ((val >> 8) & 0x0F));
      break;
    }
    case fat16:
      if (move_window(fs, fs.fatbase + ((clst * 2) >> shift)) != fat_ok) return fat_disk_error;
      st16(fs.win.data() + ((clst * 2) & mask), val);
      break;
    case fat32: {
      if (move_window(fs, fs.fatbase + ((clst * 4) >> shift)) != fat_ok) return fat_disk_error;
      std::uint8_t* p = fs.win.data() + ((clst * 4) & mask);
      // The reserved top four bits are carried over from the old entry.
      st32(p, (val & 0x0FFFFFFF) | (ld32(p) & 0xF0000000));
      break;
    }
    default:
      return fat_internal_error;
  }
  fs.wflag = 1;
  // The window now holds the newer copy of this sector.
  if (fs.fat_cache_sect == fs.winsect) fs.fat_cache_sect = 0xFFFFFFFF;
  return fat_ok;
}

bool free_count_known(const fat_volume& fs) {
  // The mark for an unknown count, 0xFFFFFFFF, lies above any possible count, so one comparison
  // covers it. With n_fatent 1002 there are 1000 clusters, and 1000 is still a valid count.
  return fs.free_clust <= fs.n_fatent - 2;
}

fat_result remove_chain(fat_volume& fs, std::uint32_t clst) {
  if (clst < 2 || clst >= fs.n_fatent) return fat_internal_error;
  // Each link is read before its entry is cleared, since it is gone afterwards. Any value from
  // n_fatent up ends the chain, which takes in all end marks. The free count rises with each
  // cluster, so it also fits when the walk fails half way.
  while (clst < fs.n_fatent) {
    const std::uint32_t nxt = get_fat(fs, clst);
    if (nxt == 0) break;  // already free: a damaged or looping chain ends here
    if (nxt == kChainBroken) return fat_internal_error;
    if (nxt == kChainDiskError) return fat_disk_error;
    if (fat_result r = put_fat(fs, clst, 0); r != fat_ok) return r;
    if (free_count_known(fs) && fs.free_clust < fs.n_fatent - 2) {
      ++fs.free_clust;
      fs.fsi_flag = 1;
    }
    clst = nxt;
  }
  return fat_ok;
}

// Follows or stretches a chain: the next cluster after clst (allocating one at its end), or
// a new chain when clst is 0. Returns the cluster, 0 when the volume is full, kChainBroken or
// kChainDiskError.
std::uint32_t create_chain(fat_volume& fs, std::uint32_t clst) {
  if (clst != 0) {
    const std::uint32_t cs = get_fat(fs, clst);
    // A free entry or the value 1 inside a chain is damage; linking a new cluster behind it would
    // hide that.
    if (cs < 2) return kChainBroken;
    if (cs == kChainDiskError) return cs;
    if (cs < fs.n_fatent) return cs;
  }
  std::uint32_t scl = fs.last_clust;
  // The search begins behind the last cluster handed out and goes round once. With n_fatent 6 and
  // last_clust 4 it tries 5, 2, 3 and 4. Without a usable hint it tries 2 to 5 and stops at the
  // wrap, because 2 is greater than scl.
  if (scl < 2 || scl >= fs.n_fatent) scl = 1;
  std::uint32_t ncl = scl;
  for (;;) {
    ++ncl;
    if (ncl >= fs.n_fatent) {
      ncl = 2;
      if (ncl > scl) return 0;
    }
    const std::uint32_t cs = get_fat(fs, ncl);
    if (cs == 0) break;
    if (cs == kChainDiskError || cs == kChainBroken) return cs;
    if (ncl == scl) return 0;
  }
  // The new cluster gets its end mark before the chain links to it. An interruption in between
  // leaves an allocated cluster nobody uses, while the other order could leave a chain that runs
  // into a free entry.
  if (put_fat(fs, ncl, 0x0FFFFFFF) != fat_ok) return kChainDiskError;
  if (clst != 0 && put_fat(fs, clst, ncl) != fat_ok) return kChainDiskError;
  fs.last_clust = ncl;
  if (free_count_known(fs) && fs.free_clust > 0) --fs.free_clust;
  fs.fsi_flag = 1;
  return ncl;
}

std::uint32_t ld_clust(const fat_volume& fs, const std::uint8_t* dir) {
  std::uint32_t cl = ld16(dir + kDirClusLo);
  // The upper half of the cluster number exists on FAT32 only, so on the other types those two
  // bytes are not looked at.
  if (fs.fs_type == fat32) cl |= static_cast<std::uint32_t>(ld16(dir + kDirClusHi)) << 16;
  return cl;
}

void st_clust(std::uint8_t* dir, std::uint32_t cl) {
  st16(dir + kDirClusLo, cl);
  st16(dir + kDirClusHi, cl >> 16);
}

// Start cluster of a subdirectory as the engine keeps it: 0 for the root on every FAT type.
std::uint32_t dir_start(const fat_volume& fs, std::uint32_t cl) {
  // The FAT32 root is an ordinary chain that starts at dirbase. Turning it into 0 gives the root
  // one number everywhere, on which cdir, the open table, the ".." entries and the comparisons in
  // fat_rename depend.
  return (fs.fs_type == fat32 && cl == fs.dirbase) ? 0 : cl;
}

fat_result zero_cluster(fat_volume& fs, std::uint32_t clst) {
  // The window serves as the buffer of zeros, so a pending change has to be saved before it is
  // cleared. Afterwards the window holds the last sector of the cluster, already written.
  if (sync_window(fs) != fat_ok) return fat_disk_error;
  const std::uint32_t sect = clust2sect(fs, clst);
  if (sect == 0) return fat_internal_error;
  std::memset(fs.win.data(), 0, fs.ssize);
  for (std::uint32_t i = 0; i < fs.csize; ++i) {
    fs.winsect = sect + i;
    fs.wflag = 1;
    if (sync_window(fs) != fat_ok) {
      fs.winsect = 0xFFFFFFFF;
      return fat_disk_error;
    }
  }
  return fat_ok;
}

// ---- directory walking ----

std::uint8_t* dir_ptr(fat_dir& dp) {
  // Valid only while the window holds dp.sect: either move_window has just been called for it, or
  // a successful dir_find, dir_read or dir_register has left it there.
  return dp.fs->win.data() + dp.ofs;
}

// Puts dp on entry idx by walking the chain from the start of the directory; no directory sector
// is read. With 512-byte sectors and 4 sectors per cluster, entry 100 lies one link on (64 entries
// per cluster) at index 36: sector 2 of that cluster, offset 4 * 32 = 128.
fat_result dir_sdi(fat_dir& dp, std::uint32_t idx) {
  fat_volume& fs = *dp.fs;
  dp.index = idx;
  std::uint32_t clst = dp.sclust;
  if (clst == 0 && fs.fs_type == fat32) clst = fs.dirbase;
  if (idx >= kMaxDirEntries) return fat_internal_error;
  std::uint32_t sect;
  // Cluster 0 remains only for the fixed root of FAT12 and FAT16, which has no chain and ends at
  // n_rootdir. dp.clust stays 0 there, and dir_next_sector recognises it by that.
  if (clst == 0) {
    if (idx >= fs.n_rootdir) return fat_internal_error;
    sect = fs.dirbase;
  } else {
    const std::uint32_t per_cluster = fs.ent_clust_mask + 1;
    while (idx >= per_cluster) {
      clst = get_fat(fs, clst);
      if (clst == kChainDiskError) return fat_disk_error;
      if (clst < 2 || clst >= fs.n_fatent) return fat_internal_error;
      idx -= per_cluster;
    }
    sect = clust2sect(fs, clst);
  }
  dp.clust = clst;
  if (sect == 0) return fat_internal_error;
  dp.sect = sect + (idx >> (fs.ssize_shift - 5u));
  dp.ofs = (idx & fs.ent_sect_mask) * kEntrySize;
  return fat_ok;
}

// dir_next when the next entry may lie in another sector: follows (or stretches) the chain.
[[gnu::noinline]] fat_result dir_next_sector(fat_dir& dp, bool stretch) {
  fat_volume& fs = *dp.fs;
  const std::uint32_t i = dp.index + 1;
  // The same limit has two meanings: a reader has simply reached the end, while a caller that
  // wants to add entries learns that the directory cannot grow.
  if (i >= kMaxDirEntries || dp.sect == 0) return stretch ? fat_denied : fat_no_file;
  const std::uint32_t in_sector = i & fs.ent_sect_mask;
  if (in_sector == 0) {
    // Raised before the end is known, so after fat_no_file the sector is one too far while index
    // and clust are unchanged. A stretching call from that position takes the sector from the
    // chain again, which lets dir_register carry on from there.
    ++dp.sect;
    if (dp.clust == 0) {
      if (i >= fs.n_rootdir) return stretch ? fat_denied : fat_no_file;
    } else if ((i & fs.ent_clust_mask) == 0) {
      std::uint32_t clst = get_fat(fs, dp.clust);
      if (clst <= 1) return fat_internal_error;
      if (clst == kChainDiskError) return fat_disk_error;
      if (clst >= fs.n_fatent) {
        if (!stretch) return fat_no_file;
        clst = create_chain(fs, dp.clust);
        if (clst == 0) return fat_denied;
        if (clst == kChainBroken) return fat_internal_error;
        if (clst == kChainDiskError) return fat_disk_error;
        // Whatever the cluster held before would be read as directory entries; zeros act as end
        // markers.
        if (fat_result r = zero_cluster(fs, clst); r != fat_ok) return r;
      }
      dp.clust = clst;
      dp.sect = clust2sect(fs, clst);
      if (dp.sect == 0) return fat_internal_error;
    }
  }
  dp.index = i;
  dp.ofs = in_sector * kEntrySize;
  return fat_ok;
}

// Moves to the next entry; fat_no_file at the end (or fat_denied when stretching a full
// volume or a full root directory). Staying inside the sector is the common step of every
// directory walk, so it is kept small enough to inline.
inline fat_result dir_next(fat_dir& dp, bool stretch) {
  const std::uint32_t i = dp.index + 1;
  const std::uint32_t in_sector = i & dp.fs->ent_sect_mask;
  if (in_sector == 0 || i >= kMaxDirEntries || dp.sect == 0) return dir_next_sector(dp, stretch);
  dp.index = i;
  dp.ofs = in_sector * kEntrySize;
  return fat_ok;
}

// ---- long names ----

// Compares one long-name entry with the part of the name it covers, ignoring case.
bool cmp_lfn(const fat_dir& dp, const std::uint8_t* dir) {
  const std::uint32_t ord = dir[0] & 0x3F;
  if (ord == 0 || ord > 20 || ld16(dir + kDirClusLo) != 0) return false;
  // Part ord covers the units from (ord - 1) * 13, so part 2 covers 13 to 25. If it is also marked
  // as the last part, the next test lets only names of 14 to 26 units match, which keeps a name
  // from matching a longer one that begins alike.
  std::uint32_t i = (ord - 1) * 13;
  if ((dir[0] & kLastLfn) && (dp.lfn_len <= i || dp.lfn_len > ord * 13)) return false;
  for (std::uint32_t s = 0; s < 13; ++s, ++i) {
    const std::uint16_t uc = ld16(dir + kLfnOffsets[s]);
    if (i < dp.lfn_len) {
      if (unicode_upper(uc) != unicode_upper(dp.lfn[i])) return false;
    } else if (uc != 0 && uc != 0xFFFF) {
      return false;
    }
  }
  return true;
}

// Takes the characters of one long-name entry into the work area.
bool pick_lfn(std::uint16_t* lfn, std::uint32_t& len, const std::uint8_t* dir) {
  const std::uint32_t ord = dir[0] & 0x3F;
  if (ord == 0 || ord > 20 || ld16(dir + kDirClusLo) != 0) return false;
  // Parts arrive in reverse order, so the one marked as last fixes the length and the others fill
  // in the text before it. For 20 units, part 2 has 7 of them and a 0 that sets len to 20; for 26
  // units there is no 0, and len is set after the loop.
  std::uint32_t i = (ord - 1) * 13;
  bool ended = false;
  for (std::uint32_t s = 0; s < 13; ++s) {
    const std::uint16_t uc = ld16(dir + kLfnOffsets[s]);
    if (ended) continue;
    if (uc == 0) {
      ended = true;
      if (!(dir[0] & kLastLfn)) return false;
      len = i;
      continue;
    }
    // A long name has at most 255 units, but 20 parts of 13 could reach index 259.
    if (i >= 255) return false;
    lfn[i++] = uc;
  }
  if ((dir[0] & kLastLfn) && !ended) len = i;
  return true;
}

void fit_lfn(const std::uint16_t* lfn, std::uint32_t len, std::uint8_t* dir, std::uint8_t ord,
             std::uint8_t sum) {
  // Between them, the statements here and the loop set all 32 bytes, so the slot needs no
  // clearing. For a name of 20 units, part 2 gets units 13 to 19, one 0 and five times 0xFFFF; for
  // 26 units it is full and has no terminator.
  dir[kLfnChecksum] = sum;
  dir[kDirAttr] = kAttrLfn;
  dir[kDirNtRes] = 0;
  st16(dir + kDirClusLo, 0);
  std::uint32_t i = (ord - 1u) * 13u;
  for (std::uint32_t s = 0; s < 13; ++s, ++i) {
    std::uint16_t wc;
    if (i < len) {
      wc = lfn[i];
    } else if (i == len) {
      wc = 0;
    } else {
      wc = 0xFFFF;
    }
    st16(dir + kLfnOffsets[s], wc);
  }
  if (len <= ord * 13u) ord |= kLastLfn;
  dir[0] = ord;
}

// The alias with tail number n: a numeric tail for 1..5, a hash of the long name above.
void gen_numname(std::uint8_t* dst, const std::uint8_t* src, const std::uint16_t* lfn,
                 std::uint32_t len, unsigned n) {
  // The number is written in hexadecimal from the right and set behind the base, which is cut so
  // that both fit into 8 characters: REPORTS with n = 1 becomes REPORT~1. A hash takes up to four
  // digits, which leaves room for three characters of the base.
  std::memcpy(dst, src, 11);
  std::uint32_t seq = n;
  if (n > 5) {
    std::uint32_t h = n;
    // n is the start value and every unit of the long name is mixed in, so the result depends on
    // both the number and the full name.
    for (std::uint32_t i = 0; i < len; ++i) h = ((h >> 1) + (h << 15) + lfn[i]) & 0xFFFF;
    seq = h;
  }
  char tail[8];
  int t = 7;
  do {
    const unsigned d = seq % 16;
    tail[t--] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
    seq /= 16;
  } while (seq != 0 && t > 0);
  tail[t] = '~';
  const int tail_len = 8 - t;
  int base = 0;
  while (base < 8 && dst[base] != ' ') ++base;
  if (base > 8 - tail_len) base = 8 - tail_len;
  for (int k = 0; k < tail_len; ++k) dst[base + k] = static_cast<std::uint8_t>(tail[t + k]);
  for (int k = base + tail_len; k < 8; ++k) dst[k] = ' ';
}

// ---- finding, reading, registering and removing entries ----

// Directory entries the parsed name takes: the short entry and its long-name entries.
std::uint32_t entries_for_name(const fat_dir& dp) {
  // A name of 20 units needs (20 + 12) / 13 = 2 long-name entries and the short one, 3 in all.
  // dir_find and dir_register both count with this function, otherwise the note of the first would
  // not fit the second.
  const bool need_lfn = (dp.fn[11] & kNsLoss) || (dp.fn[11] & kNsLfn);
  return need_lfn ? (dp.lfn_len + 12) / 13 + 1 : 1;
}

// Notes in dp.free_run where dir_register's scan would stop at the current position, with
// the free run in progress there.
void note_free_run(fat_dir& dp, std::uint32_t run_start, std::uint32_t run_len,
                   std::uint32_t nent) {
  fat_free_run& h = dp.free_run;
  h.sclust = dp.sclust;
  h.nent = nent;
  h.index = dp.index;
  h.clust = dp.clust;
  h.sect = dp.sect;
  h.ofs = dp.ofs;
  h.run_start = run_start;
  h.run_len = run_len;
  // A run that is too short is still noted with its start, because it may lie at the end of the
  // directory, where dir_register can lengthen it.
  h.alloc_at = run_len >= nent ? run_start : 0xFFFFFFFF;
}

// Looks the parsed name up. When it is missing and could be registered without a numbered
// alias, dp.free_run tells dir_register where its own scan would have stopped: the same walk,
// stopping at the first free run long enough for the name or at the end marker, whichever
// comes first, or at the end of the directory.
fat_result dir_find(fat_dir& dp) {
  fat_volume& fs = *dp.fs;
  dp.free_run.valid = false;
  if (fat_result r = dir_sdi(dp, 0); r != fat_ok) return r;
  std::uint8_t ord = 0xFF;
  std::uint8_t sum = 0xFF;
  dp.lfn_idx = 0xFFFF;
  const bool want_lfn = dp.lfn_len != 0 && !(dp.fn[11] & kNsDot);
  // A name that lost characters gets a numbered alias, and choosing the number takes a look at
  // every entry, so there is no early stopping place to note.
  const bool note_run = !(dp.fn[11] & (kNsDot | kNsLoss));
  const std::uint32_t nent = entries_for_name(dp);
  bool noted = !note_run;
  std::uint32_t run_start = 0;
  std::uint32_t run_len = 0;
  for (;;) {
    if (move_window(fs, dp.sect) != fat_ok) return fat_disk_error;
    const std::uint8_t* dir = dir_ptr(dp);
    const std::uint8_t c = dir[0];
    if (c != 0 && c != kDeleted) {
      run_len = 0;
    } else if (!noted) {
      if (run_len == 0) run_start = dp.index;
      // At the end marker the length no longer matters, as everything behind it is free.
      if (++run_len >= nent || c == 0) {
        note_free_run(dp, run_start, run_len, nent);
        noted = true;
      }
    }
    if (c == 0) {
      dp.free_run.valid = note_run;
      return fat_no_file;
    }
    const std::uint8_t a = dir[kDirAttr] & kAttrMask;
    if (c == kDeleted || ((a & fat_attr_volume) && a != kAttrLfn)) {
      ord = 0xFF;
      dp.lfn_idx = 0xFFFF;
    } else if (a == kAttrLfn) {
      if (want_lfn) {
        std::uint8_t n = c;
        if (n & kLastLfn) {
          sum = dir[kLfnChecksum];
          n &= static_cast<std::uint8_t>(~kLastLfn);
          ord = n;
          dp.lfn_idx = dp.index;
        }
        // ord is the sequence number expected next. A name in three parts takes it from 3 over 2
        // and 1 to 0. A gap, another checksum or different text sets it to 0xFF, and the short
        // entry that follows can then match only by its 8.3 name.
        ord = (n == ord && sum == dir[kLfnChecksum] && cmp_lfn(dp, dir))
                  ? static_cast<std::uint8_t>(ord - 1)
                  : 0xFF;
      }
    } else {
      // With ord at 0 every part has matched, and the checksum ties the parts to this short entry.
      // Parts left over from an entry that something else has replaced carry a different sum.
      if (want_lfn && ord == 0 && sum == short_name_checksum(dir)) return fat_ok;
      // Without loss the 11 bytes are the name itself. A shortened form could equal the alias of
      // some other file, so it is not compared.
      if (!(dp.fn[11] & kNsLoss) && std::memcmp(dir, dp.fn.data(), 11) == 0) {
        if (ord != 0 || sum != short_name_checksum(dir)) dp.lfn_idx = 0xFFFF;
        return fat_ok;
      }
      ord = 0xFF;
      dp.lfn_idx = 0xFFFF;
    }
    if (fat_result r = dir_next(dp, false); r != fat_ok) {
      // The directory ends without an end marker here. A trailing run is noted even if it is too
      // short, since the directory can be stretched behind it.
      if (r == fat_no_file && note_run) {
        if (!noted) note_free_run(dp, run_start, run_len, nent);
        dp.free_run.valid = true;
      }
      return r;
    }
  }
}

// Reads the next object (a short entry with its long name, when one belongs to it).
fat_result dir_read(fat_dir& dp) {
  fat_volume& fs = *dp.fs;
  std::uint8_t ord = 0xFF;
  std::uint8_t sum = 0xFF;
  // Works like dir_find but collects the long name instead of comparing it. A sector of 0 is what
  // fat_read_dir leaves after the last entry, so a later call finds nothing more.
  while (dp.sect != 0) {
    if (move_window(fs, dp.sect) != fat_ok) return fat_disk_error;
    const std::uint8_t* dir = dir_ptr(dp);
    const std::uint8_t c = dir[0];
    if (c == 0) return fat_no_file;
    const std::uint8_t a = dir[kDirAttr] & kAttrMask;
    if (c == kDeleted || ((a & fat_attr_volume) && a != kAttrLfn)) {
      ord = 0xFF;
    } else if (a == kAttrLfn) {
      std::uint8_t n = c;
      if (n & kLastLfn) {
        sum = dir[kLfnChecksum];
        n &= static_cast<std::uint8_t>(~kLastLfn);
        ord = n;
        dp.lfn_idx = dp.index;
      }
      ord = (n == ord && sum == dir[kLfnChecksum] && pick_lfn(dp.lfn.data(), dp.lfn_len, dir))
                ? static_cast<std::uint8_t>(ord - 1)
                : 0xFF;
    } else {
      // The collected text counts only if all parts came in order and their checksum fits this
      // short entry; 0xFFFF makes get_fileinfo leave the long name empty.
      if (ord != 0 || sum != short_name_checksum(dir)) dp.lfn_idx = 0xFFFF;
      return fat_ok;
    }
    if (fat_result r = dir_next(dp, false); r != fat_ok) return r;
  }
  return fat_no_file;
}

// Puts the entry (long-name entries and the short entry) for the name parsed into dp. One
// pass over the directory finds both a free run and which alias candidates are taken, so
// creating many colliding names does not rescan the directory per candidate. A name without
// a numbered alias takes up the walk where dir_find's note says this pass would stop, when the
// caller changed nothing in the directory since the lookup.
fat_result dir_register(fat_dir& dp) {
  fat_volume& fs = *dp.fs;
  if (dp.fn[11] & kNsDot) return fat_invalid_name;
  std::uint8_t sn[11];
  std::memcpy(sn, dp.fn.data(), 11);
  const std::uint32_t nent = entries_for_name(dp);
  // The note is copied and cancelled at once, because this call changes the directory it
  // describes.
  const fat_free_run noted = dp.free_run;
  dp.free_run.valid = false;

  // The 99 alias candidates, sorted so that each directory entry is looked up by bisection.
  std::vector<std::pair<std::array<std::uint8_t, 11>, unsigned>> candidates;
  std::vector<bool> taken;
  if (dp.fn[11] & kNsLoss) {
    candidates.resize(99);
    taken.assign(99, false);
    for (unsigned n = 1; n <= 99; ++n) {
      gen_numname(candidates[n - 1].first.data(), sn, dp.lfn.data(), dp.lfn_len, n);
      // Sorting loses the order of the numbers, so each name carries its own; the lowest free
      // number is wanted afterwards.
      candidates[n - 1].second = n - 1;
    }
    std::sort(candidates.begin(), candidates.end());
  }

  std::uint32_t run_start = 0;
  std::uint32_t run_len = 0;
  std::uint32_t alloc_at = 0xFFFFFFFF;
  bool end_marker = false;
  // A numbered alias needs every entry looked at, so only a plain name takes up the lookup's walk.
  const bool resume =
      noted.valid && candidates.empty() && noted.sclust == dp.sclust && noted.nent == nent;
  if (resume) {
    // The lookup just walked this unchanged directory: take up where this scan would stop.
    dp.index = noted.index;
    dp.clust = noted.clust;
    dp.sect = noted.sect;
    dp.ofs = noted.ofs;
    run_start = noted.run_start;
    run_len = noted.run_len;
    alloc_at = noted.alloc_at;
  } else if (fat_result r = dir_sdi(dp, 0); r != fat_ok) {
    return r;
  }
  while (!resume) {
    if (move_window(fs, dp.sect) != fat_ok) return fat_disk_error;
    const std::uint8_t* dir = dir_ptr(dp);
    const std::uint8_t c = dir[0];
    if (c == 0) end_marker = true;
    // Behind the end marker every entry counts as free, whatever bytes it has, so the run simply
    // goes on.
    if (end_marker || c == kDeleted) {
      if (run_len == 0) run_start = dp.index;
      if (++run_len >= nent && alloc_at == 0xFFFFFFFF) alloc_at = run_start;
    } else {
      run_len = 0;
      // Only a short entry with the same extension and a '~' in its base can equal a candidate;
      // the others are spared the search.
      if (!candidates.empty() && (dir[kDirAttr] & kAttrMask) != kAttrLfn &&
          std::memcmp(dir + 8, sn + 8, 3) == 0 && std::memchr(dir, '~', 8) != nullptr) {
        std::array<std::uint8_t, 11> key;
        std::memcpy(key.data(), dir, 11);
        const auto it = std::lower_bound(
            candidates.begin(), candidates.end(), key,
            [](const auto& cand, const std::array<std::uint8_t, 11>& k) { return cand.first < k; });
        if (it != candidates.end() && it->first == key) taken[it->second] = true;
      }
    }
    if (end_marker && (candidates.empty() || alloc_at != 0xFFFFFFFF)) break;
    // A name that needs no number is done with the first run that is long enough. With candidates
    // the walk goes on to the end marker, as any later entry may hold one of the aliases.
    if (candidates.empty() && alloc_at != 0xFFFFFFFF) break;
    const fat_result r = dir_next(dp, false);
    if (r == fat_no_file) break;
    if (r != fat_ok) return r;
  }
  if (!candidates.empty()) {
    std::size_t k = 0;
    while (k < taken.size() && taken[k]) ++k;
    if (k == taken.size()) return fat_denied;
    // Built again from the unnumbered name; dp.fn itself stays as it was parsed.
    gen_numname(sn, dp.fn.data(), dp.lfn.data(), dp.lfn_len, static_cast<unsigned>(k + 1));
  }

  // Take the free run found, or stretch the directory from the trailing free entries.
  std::uint32_t start = alloc_at;
  // Without a full run, the entries begin at the trailing free ones or right behind the last
  // entry. If 3 are needed and the last 2 of the directory are free, those are used and the third
  // comes from a cluster added below.
  if (start == 0xFFFFFFFF) start = run_len != 0 ? run_start : dp.index + 1;
  if (start >= kMaxDirEntries) return fat_denied;
  std::uint32_t have = 0;
  if (start <= dp.index) {
    if (fat_result r = dir_sdi(dp, start); r != fat_ok) return r;
  } else {
    // Here start is dp.index + 1, so one step reaches it and adds a cluster if the directory ends
    // at this point.
    const fat_result r = dir_next(dp, true);
    if (r != fat_ok) return r;
  }
  // Walk (and stretch) until nent entries from start exist.
  const std::uint32_t first = dp.index;
  // This pass only makes sure that all the entries exist, so a full volume is noticed before any
  // part of the name has been written.
  for (have = 1; have < nent; ++have) {
    const fat_result r = dir_next(dp, true);
    if (r != fat_ok) return r;
  }
  // The short entry goes first and the long-name entries after it, last to first: a power
  // cut between sectors then leaves a plain 8.3 entry, never orphaned long-name entries.
  const std::uint8_t sum = short_name_checksum(sn);
  // With nent 3 the short entry goes to first + 2, part 1 of the long name to first + 1 and part
  // 2, the marked one, to first. Walks rely on this reversed order.
  for (std::uint32_t k = nent; k-- > 0;) {
    if (fat_result r = dir_sdi(dp, first + k); r != fat_ok) return r;
    if (move_window(fs, dp.sect) != fat_ok) return fat_disk_error;
    std::uint8_t* dir = dir_ptr(dp);
    if (k == nent - 1) {
      std::memset(dir, 0, kEntrySize);
      std::memcpy(dir, sn, 11);
      dir[kDirNtRes] = static_cast<std::uint8_t>(dp.fn[11] & (kNsBody | kNsExt));
    } else {
      fit_lfn(dp.lfn.data(), dp.lfn_len, dir, static_cast<std::uint8_t>(nent - 1 - k), sum);
    }
    fs.wflag = 1;
  }
  // Leaves dp and the window on the new short entry. Its attributes, times, cluster and size are
  // still zero, and the caller has to fill them in.
  if (fat_result r = dir_sdi(dp, first + nent - 1); r != fat_ok) return r;
  if (move_window(fs, dp.sect) != fat_ok) return fat_disk_error;
  dp.lfn_idx = nent > 1 ? first : 0xFFFF;
  return fat_ok;
}

fat_result dir_remove(fat_dir& dp) {
  fat_volume& fs = *dp.fs;
  const std::uint32_t last = dp.index;
  // lfn_idx is the index of the first long-name entry, or 0xFFFF without one. For a short entry at
  // 12 with lfn_idx 10, entries 10, 11 and 12 are all marked as deleted.
  std::uint32_t i = (dp.lfn_idx == 0xFFFF || dp.lfn_idx > last) ? last : dp.lfn_idx;
  if (fat_result r = dir_sdi(dp, i); r != fat_ok) return r;
  for (;;) {
    if (move_window(fs, dp.sect) != fat_ok) return fat_disk_error;
    *dir_ptr(dp) = kDeleted;
    fs.wflag = 1;
    if (dp.index >= last) break;
    if (fat_result r = dir_next(dp, false); r != fat_ok) {
      return r == fat_no_file ? fat_internal_error : r;
    }
  }
  return fat_ok;
}

void get_fileinfo(fat_dir& dp, fat_file_info& info) {
  // Needs the window still on the short entry, and for the long name the work area as dir_read has
  // just filled it.
  info = fat_file_info{};
  if (dp.sect == 0) return;
  const std::uint8_t* dir = dir_ptr(dp);
  const std::uint8_t nt = dir[kDirNtRes];
  std::size_t j = 0;
  for (int i = 0; i < 11; ++i) {
    std::uint8_t c = dir[i];
    // Padding is skipped before the dot is added, so a name without an extension gets no dot.
    if (c == ' ') continue;
    // 0x05 is stored in place of a real 0xE5, which as a first byte would mean a deleted entry.
    if (c == 0x05) c = kDeleted;
    if (i == 8) info.short_name[j++] = '.';
    // Each case bit lowers one part as a whole: README and TXT with only the base bit set give
    // readme.TXT.
    if (c >= 'A' && c <= 'Z' && (nt & (i >= 8 ? kNtLowerExt : kNtLowerBase))) c += 0x20;
    info.short_name[j++] = static_cast<char>(c);
  }
  info.short_name[j] = 0;
  info.attr = dir[kDirAttr];
  info.size = ld32(dir + kDirFileSize);
  info.date = ld16(dir + kDirWrtTime + 2);
  info.time = ld16(dir + kDirWrtTime);
  if (dp.lfn_idx != 0xFFFF && dp.lfn_len != 0) {
    std::uint32_t k = 0;
    for (; k < dp.lfn_len && k < 255; ++k) {
      const std::uint8_t c = unicode_to_cp437(dp.lfn[k]);
      // A '?' stands for a unit without a code page 437 character. create_name refuses that sign,
      // so such a file has to be addressed by its short name.
      info.long_name[k] = static_cast<char>(c ? c : '?');
    }
    info.long_name[k] = 0;
  }
}

// ---- names and paths ----

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Parses one path segment into the long-name work area and the 8.3 name.
fat_result create_name(fat_dir& dp, const char*& path) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(path);
  std::uint16_t* lfn = dp.lfn.data();
  std::uint8_t raw[256];
  std::uint32_t di = 0;
  std::uint32_t si = 0;
  std::uint8_t w;
  for (;;) {
    w = p[si++];
    // Any control character ends the path, not only the terminating zero.
    if (w < 0x20 || w == '/' || w == '\\') break;
    if (di >= 255) return fat_invalid_name;
    // w cannot be 0 at this point, which matters because strchr would also find the terminator of
    // its own string.
    if (w == 0x7F || std::strchr("\"*:<>?|", w) != nullptr) return fat_invalid_name;
    const std::uint16_t u = cp437_to_unicode(w);
    if (u == 0) return fat_invalid_name;
    raw[di] = w;
    lfn[di++] = u;
  }
  std::uint8_t cf = 0;
  if (w < 0x20) {
    cf = kNsLast;
    // Steps back so that path stays on the terminator and is never moved behind it.
    --si;
  } else {
    while (is_separator(static_cast<char>(p[si]))) ++si;
    if (p[si] < 0x20) cf = kNsLast;
  }
  path += si;

  std::uint8_t* sfn = dp.fn.data();
  // Dot names have to be recognised before trailing dots are cut off below, which would leave
  // nothing of them.
  if ((di == 1 && lfn[0] == '.') || (di == 2 && lfn[0] == '.' && lfn[1] == '.')) {
    std::memset(sfn, ' ', 11);
    for (std::uint32_t i = 0; i < di; ++i) sfn[i] = '.';
    sfn[11] = static_cast<std::uint8_t>(cf | kNsDot);
    dp.lfn_len = 0;
    return fat_ok;
  }
  while (di > 0 && (lfn[di - 1] == ' ' || lfn[di - 1] == '.')) --di;
  // Spaces and dots at the end are not part of a name, so "notes. ." is stored as "notes"; a
  // segment made of nothing else is invalid.
  if (di == 0) return fat_invalid_name;
  dp.lfn_len = di;

  std::memset(sfn, ' ', 11);
  std::uint32_t start = 0;
  while (start < di && (raw[start] == ' ' || raw[start] == '.')) ++start;
  // Leading dots and spaces are missing from the 8.3 form, which counts as a loss: ".profile"
  // turns into PROFILE and is given an alias such as PROFIL~1.
  if (start > 0) cf |= kNsLoss;
  std::uint32_t ext = di;
  while (ext > start && raw[ext - 1] != '.') --ext;
  // In "my.file.tar" ext is 8 and body_end 7, so the base comes from "my.file", loses its inner
  // dot and becomes MYFILE with the extension TAR. If no dot follows start, ext ends up equal to
  // start and the whole name is the base.
  const bool has_ext = ext > start;  // ext indexes the first character after the last dot
  const std::uint32_t body_end = has_ext ? ext - 1 : di;

  std::uint8_t lower = 0;  // kNsBody / kNsExt: every letter of that part is lower case
  // Copies one part in upper case and notes what that changes. kNsLoss means that the 8.3 form no
  // longer stands for the name and needs a number; kNsLfn means that the form is usable as it is,
  // but only a long name keeps the exact spelling.
  auto fill = [&](std::uint32_t from, std::uint32_t to, std::uint8_t* out, std::uint32_t cap,
                  std::uint8_t lower_flag) {
    std::uint32_t n = 0;
    bool has_upper = false;
    bool has_lower = false;
    for (std::uint32_t i = from; i < to; ++i) {
      std::uint8_t c = raw[i];
      if (c == ' ' || c == '.') {
        cf |= kNsLoss;
        continue;
      }
      if (n >= cap) {
        cf |= kNsLoss;
        continue;
      }
      if (c >= 0x80) {
        cf |= kNsLfn;
        c = cp437_upper(c);
      } else if (std::strchr("+,;=[]", c) != nullptr) {
        cf |= kNsLoss;
        c = '_';
      } else if (c >= 'A' && c <= 'Z') {
        has_upper = true;
      } else if (c >= 'a' && c <= 'z') {
        has_lower = true;
        c = static_cast<std::uint8_t>(c - 0x20);
      }
      out[n++] = c;
    }
    // Mixed letters as in "Readme" need long-name entries; all lower case as in "readme" can be
    // kept by one bit in the short entry.
    if (has_upper && has_lower) cf |= kNsLfn;
    if (has_lower && !has_upper) lower |= lower_flag;
  };
  fill(start, body_end, sfn, 8, kNsBody);
  if (has_ext) fill(ext, di, sfn + 8, 3, kNsExt);
  if (sfn[0] == ' ') cf |= kNsLoss;  // nothing left for the base
  if (sfn[0] == kDeleted) sfn[0] = 0x05;
  // The case bits are used only if the short entry stands alone, since a long name already holds
  // the spelling.
  if (!(cf & (kNsLoss | kNsLfn))) cf |= lower;
  sfn[11] = cf;
  return fat_ok;
}

fat_result follow_path(fat_dir& dp, const char* path) {
  fat_volume& fs = *dp.fs;
  // A leading separator starts the walk at the root, which is 0 on every FAT type; any other path
  // starts at the volume's current directory.
  if (is_separator(*path)) {
    while (is_separator(*path)) ++path;
    dp.sclust = 0;
  } else {
    dp.sclust = fs.cdir;
  }
  dp.has_entry = false;
  // An empty rest names the start directory itself. No entry belongs to it, so has_entry stays
  // false, and callers test that before they use dir_ptr.
  if (static_cast<std::uint8_t>(*path) < 0x20) return dir_sdi(dp, 0);
  for (;;) {
    if (fat_result r = create_name(dp, path); r != fat_ok) return r;
    const std::uint8_t ns = dp.fn[11];
    const fat_result r = dir_find(dp);
    if (r != fat_ok) {
      // fat_no_file is reserved for a missing last segment: dp then stands for the right parent
      // and the name can be created there. A missing directory on the way is fat_no_path.
      if (r == fat_no_file && !(ns & kNsLast)) return fat_no_path;
      return r;
    }
    dp.has_entry = true;
    if (ns & kNsLast) return fat_ok;
    const std::uint8_t* dir = dir_ptr(dp);
    if (!(dir[kDirAttr] & fat_attr_directory)) return fat_no_path;
    dp.sclust = dir_start(fs, ld_clust(fs, dir));
  }
}

// ---- mounting ----

// 0: FAT boot sector; 1: 55 AA without FAT; 2: no 55 AA; 3: read error.
int check_fs(fat_volume& fs, std::uint32_t sect) {
  // Forgetting the window, along with any unsaved change, forces a real read, as the medium may be
  // a different one by now.
  fs.wflag = 0;
  fs.winsect = 0xFFFFFFFF;
  if (move_window(fs, sect) != fat_ok) return 3;
  if (fs.win[510] != 0x55 || fs.win[511] != 0xAA) return 2;
  // The type text lies at offset 54 on FAT12 and FAT16 and at 82 on FAT32. It only shows that this
  // is a FAT volume; mount() works the type out from the cluster count.
  if (std::memcmp(fs.win.data() + 54, "FAT", 3) == 0) return 0;
  if (std::memcmp(fs.win.data() + 82, "FAT", 3) == 0) return 0;
  return 1;
}

fat_result mount(fat_volume& fs, int vol, bool write) {
  // Stays unmounted until every check has passed, so after a failure the next call tries to mount
  // again.
  fs.fs_type = fat_unmounted;
  const int pdrv = vol;
  // Drive 3 takes its volume from the first partition entry. The other drives look at sector 0 and
  // use the first partition entry only if that sector has a signature but no FAT volume.
  const int part = vol == 3 ? 1 : 0;
  fs.drive = static_cast<std::uint8_t>(pdrv);
  const std::uint8_t stat = disk_status(pdrv);
  if (stat & disk_status_not_ready) return fat_not_ready;
  if (write && (stat & disk_status_protected)) return fat_write_protected;
  std::uint32_t ss = 0;
  std::uint32_t disk_sectors = 0;
  if (disk_ioctl(pdrv, disk_sector_size, &ss) != disk_ok) return fat_disk_error;
  if (ss < 512 || ss > fat_max_sector || (ss & (ss - 1)) != 0) return fat_disk_error;
  if (disk_ioctl(pdrv, disk_sector_count, &disk_sectors) != disk_ok) return fat_disk_error;
  fs.ssize = static_cast<std::uint16_t>(ss);
  fs.ssize_shift = static_cast<std::uint8_t>(std::countr_zero(ss));

  std::uint32_t bsect = 0;
  int fmt = check_fs(fs, bsect);
  if (fmt == 3) return fat_disk_error;
  if (fmt == 2) return fat_no_filesystem;
  if (fmt == 1 || part != 0) {
    const std::uint8_t* entry = fs.win.data() + 446 + 16 * (part != 0 ? part - 1 : 0);
    if (entry[4] != 0) {
      bsect = ld32(entry + 8);
      fmt = check_fs(fs, bsect);
    } else {
      fmt = 1;
    }
  }
  if (fmt == 3) return fat_disk_error;
  if (fmt != 0) return fat_no_filesystem;

  const std::uint8_t* bs = fs.win.data();
  if (ld16(bs + 11) != ss) return fat_no_filesystem;
  // FAT32 leaves the 16-bit size of the FAT at 0 and uses the 32-bit field at 36. The total sector
  // count has such a pair as well, at 19 and 32.
  std::uint32_t fasize = ld16(bs + 22);
  if (fasize == 0) fasize = ld32(bs + 36);
  const std::uint8_t n_fats = bs[16];
  if (n_fats != 1 && n_fats != 2) return fat_no_filesystem;
  const std::uint8_t csize = bs[13];
  // Must be a power of two, because positions inside a cluster are found by masking with csize - 1
  // instead of dividing.
  if (csize == 0 || (csize & (csize - 1)) != 0) return fat_no_filesystem;
  const std::uint16_t n_rootdir = ld16(bs + 17);
  // The length of the fixed root is divided without rounding, so it has to fill whole sectors: 512
  // entries in 512-byte sectors are exactly 32.
  if (n_rootdir % (ss / kEntrySize) != 0) return fat_no_filesystem;
  std::uint32_t tsect = ld16(bs + 19);
  if (tsect == 0) tsect = ld32(bs + 32);
  const std::uint16_t nrsv = ld16(bs + 14);
  if (tsect == 0 || nrsv == 0 || fasize == 0) return fat_no_filesystem;
  // Added in 64 bits, since two 32-bit values from the disk could wrap and slip under the limit.
  // Once this holds, the sector numbers of the volume fit into 32 bits.
  if (static_cast<std::uint64_t>(bsect) + tsect > disk_sectors) return fat_no_filesystem;
  const std::uint64_t sysect = static_cast<std::uint64_t>(nrsv) +
                               static_cast<std::uint64_t>(fasize) * n_fats +
                               n_rootdir / (ss / kEntrySize);
  // Tested ahead of the unsigned subtraction, which would wrap if the system area were larger than
  // the volume.
  if (tsect <= sysect) return fat_no_filesystem;
  const std::uint64_t nclst = (tsect - sysect) / csize;
  if (nclst == 0 || nclst > 0x0FFFFFF5) return fat_no_filesystem;
  std::uint8_t type = nclst < 4086 ? fat12 : nclst < 65526 ? fat16 : fat32;
  // FAT32 has no fixed root and the other types need one, so the root size must agree with the
  // type found.
  if ((type == fat32) != (n_rootdir == 0)) return fat_no_filesystem;
  const std::uint64_t n_fatent = nclst + 2;
  // The FAT needs an entry for every cluster, or get_fat would read on into the sectors behind it.
  // 1000 clusters on FAT12 are 1002 entries, (3006 + 1) / 2 = 1503 bytes, which takes 3 sectors of
  // 512.
  const std::uint64_t fat_bytes = type == fat32   ? n_fatent * 4
                                  : type == fat16 ? n_fatent * 2
                                                  : (n_fatent * 3 + 1) / 2;
  if ((fat_bytes + ss - 1) / ss > fasize) return fat_no_filesystem;

  fs.csize = csize;
  fs.ent_sect_mask = ss / kEntrySize - 1;
  fs.ent_clust_mask = ss / kEntrySize * csize - 1;
  fs.n_fats = n_fats;
  fs.n_rootdir = n_rootdir;
  fs.fsize = fasize;
  fs.n_fatent = static_cast<std::uint32_t>(n_fatent);
  fs.volbase = bsect;
  fs.fatbase = bsect + nrsv;
  fs.database = static_cast<std::uint32_t>(bsect + sysect);
  fs.last_clust = 0;
  // Unknown until the FSInfo sector supplies a count or fat_get_free makes one; create_chain and
  // remove_chain leave an unknown count alone.
  fs.free_clust = 0xFFFFFFFF;
  fs.fsi_valid = false;
  fs.fsi_flag = 0;
  if (type == fat32) {
    if (ld16(bs + 42) != 0) return fat_no_filesystem;  // unknown FAT32 version
    // On FAT32 dirbase is the first cluster of the root; for the other types, set further down, it
    // is the first sector of the fixed root. dir_sdi and dir_start depend on the difference.
    fs.dirbase = ld32(bs + 44);
    if (fs.dirbase < 2 || fs.dirbase >= fs.n_fatent) return fat_no_filesystem;
    const std::uint16_t fsi = ld16(bs + 48);
    if (fsi >= 1 && fsi < nrsv) {
      fs.fsi_sector = bsect + fsi;
      fs.fsi_valid = true;
      // This overwrites the boot sector that bs points to, so every boot field has to be read
      // before this line.
      if (move_window(fs, fs.fsi_sector) != fat_ok) return fat_disk_error;
      const std::uint8_t* w = fs.win.data();
      if (w[510] == 0x55 && w[511] == 0xAA && ld32(w) == 0x41615252 &&
          ld32(w + 484) == 0x61417272) {
        fs.free_clust = ld32(w + 488);
        fs.last_clust = ld32(w + 492);
        if (!free_count_known(fs)) fs.free_clust = 0xFFFFFFFF;
        if (fs.last_clust >= fs.n_fatent) fs.last_clust = 0;
      }
    }
  } else {
    fs.dirbase = fs.fatbase + fasize * n_fats;
  }
  fs.fs_type = type;
  fs.fat_cache_sect = 0xFFFFFFFF;
  // With a new id, validate() turns away files and directories opened under an earlier mount.
  fs.id = ++engine().mount_counter;
  fs.cdir = 0;
  fs.winsect = 0xFFFFFFFF;
  fs.wflag = 0;
  clear_lock(&fs);
  return fat_ok;
}

// Finds the volume of a path (consuming its drive prefix), takes its lock and mounts it when
// needed.
fat_result find_volume(const char*& path, fat_volume*& out, volume_lock& lock, bool write) {
  auto& e = engine();
  int vol = e.current_drive;
  // Only a single digit followed by a colon is a drive prefix. path is moved behind it, as
  // follow_path would refuse the colon.
  if (path[0] >= '0' && path[0] <= '9' && path[1] == ':') {
    vol = path[0] - '0';
    path += 2;
    if (vol >= fat_volume_count) return fat_invalid_drive;
  }
  fat_volume* fs = e.volumes[static_cast<std::size_t>(vol)];
  if (fs == nullptr) return fat_not_enabled;
  if (!fs->lock) return fat_timeout;
  // The lock object belongs to the caller, so the volume stays locked until the whole operation
  // returns.
  lock = volume_lock(*fs->lock);
  out = fs;
  if (fs->fs_type != fat_unmounted) {
    // A mounted volume is used as it is while its drive is ready. Otherwise it goes through
    // mount() again, which makes everything opened before invalid.
    const std::uint8_t stat = disk_status(fs->drive);
    if (!(stat & disk_status_not_ready)) {
      if (write && (stat & disk_status_protected)) return fat_write_protected;
      return fat_ok;
    }
  }
  return mount(*fs, vol, write);
}

template <typename Object>
fat_result validate(Object& obj, volume_lock& lock) {
  fat_volume* fs = obj.fs;
  // Files and directories both carry a volume pointer and a mount id, so one template serves them.
  // A closed file has a null pointer and ends here.
  if (fs == nullptr || !fs->lock) return fat_invalid_object;
  lock = volume_lock(*fs->lock);
  if (fs->fs_type == fat_unmounted || fs->id != obj.id ||
      (disk_status(fs->drive) & disk_status_not_ready)) {
    return fat_invalid_object;
  }
  return fat_ok;
}

void stamp(std::uint8_t* dir, std::uint32_t tm, bool creation) {
  // On the disk the date of the last write follows its time, so one 32-bit store sets both; the
  // access field has room for a date only.
  st32(dir + kDirWrtTime, tm);
  st16(dir + kDirLstAccDate, tm >> 16);
  if (creation) st32(dir + kDirCrtTime, tm);
}

// Cuts a chain that a failed transfer left longer than the file size.
fat_result trim_chain(fat_file& fp) {
  fat_volume& fs = *fp.fs;
  const std::uint32_t bcs = static_cast<std::uint32_t>(fs.csize) * fs.ssize;
  // Number of clusters the size needs: with 2048-byte clusters, 5000 bytes keep 2 full ones and 1
  // for the rest.
  const std::uint32_t keep = fp.fsize / bcs + (fp.fsize % bcs != 0 ? 1 : 0);
  if (fp.sclust == 0) return fat_ok;
  if (keep == 0) {
    const fat_result r = remove_chain(fs, fp.sclust);
    fp.sclust = 0;
    fp.flag |= fat_flag_written;
    return r;
  }
  std::uint32_t c = fp.sclust;
  for (std::uint32_t i = 1; i < keep; ++i) {
    c = get_fat(fs, c);
    if (c < 2 || c >= fs.n_fatent) return c == kChainDiskError ? fat_disk_error : fat_ok;
  }
  const std::uint32_t nxt = get_fat(fs, c);
  if (nxt == kChainDiskError) return fat_disk_error;
  if (nxt >= 2 && nxt < fs.n_fatent) {
    // The part that stays is closed before the rest is freed, so a failure in the second step does
    // not leave the file linked to free clusters.
    if (fat_result r = put_fat(fs, c, 0x0FFFFFFF); r != fat_ok) return r;
    return remove_chain(fs, nxt);
  }
  return fat_ok;
}

// Extends a whole-sector transfer that reaches the end of a cluster over the following
// clusters while the chain runs on contiguously, so large files move in few disk calls.
// clust is the last cluster the transfer covers; cc grows by whole clusters.
void extend_contiguous(fat_volume& fs, bool write, std::uint32_t count_sectors,
                       std::uint32_t& clust, std::uint32_t& cc) {
  constexpr std::uint32_t kMaxRun = 4u << 20;
  // Takes in another cluster only if the request covers all of it, and at most 4 MiB per disk
  // call. With 4-sector clusters, a start at sector 1 and 11 sectors wanted, cc is 3 at first and
  // grows to 7 and 11 if the next two clusters are adjacent.
  while (cc + fs.csize <= count_sectors && (cc + fs.csize) * fs.ssize <= kMaxRun) {
    const std::uint32_t next = write ? create_chain(fs, clust) : get_fat(fs, clust);
    // When writing, a cluster that is not adjacent may just have been linked, or the volume may be
    // full. clust is left alone, so the next round of fat_write asks from the same cluster and
    // meets the same link or result.
    if (next != clust + 1 || next >= fs.n_fatent) return;
    clust = next;
    cc += fs.csize;
  }
}

}  // namespace

// ---- public operations ----

std::uint32_t fat_local_time() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // tm_year counts from 1900 and FAT dates from 1980, so 80 is year 0. The field has 7 bits, which
  // end at 127, the year 2107.
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return fat_fixed_time;
  const int year = tm.tm_year - 80 > 127 ? 127 : tm.tm_year - 80;
  // Year in bits 25 to 31, month in 21 to 24, day in 16 to 20, hour in 11 to 15, minute in 5 to 10
  // and seconds halved in 0 to 4. 13:45:30 has the lower half 13 << 11 | 45 << 5 | 15.
  return (static_cast<std::uint32_t>(year) << 25) |
         (static_cast<std::uint32_t>(tm.tm_mon + 1) << 21) |
         (static_cast<std::uint32_t>(tm.tm_mday) << 16) |
         (static_cast<std::uint32_t>(tm.tm_hour) << 11) |
         (static_cast<std::uint32_t>(tm.tm_min) << 5) |
         (static_cast<std::uint32_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec) >> 1);
}

void fat_set_clock(std::function<std::uint32_t()> clock) {
  // An empty function brings the system's local time back, because now() tests the callback before
  // calling it.
  engine().clock = std::move(clock);
}

void fat_reset_engine() {
  auto& e = engine();
  // Volumes are unmounted before they are let go, so objects that still point to them are refused.
  // The clock and the mount counter are kept; a counter that began again could give a new mount
  // the id of an old one.
  for (auto& t : e.table) t = open_entry{};
  for (auto*& v : e.volumes) {
    if (v != nullptr) v->fs_type = fat_unmounted;
    v = nullptr;
  }
  e.current_drive = 0;
}

fat_result fat_register_volume(int drive, fat_volume* volume) {
  if (drive < 0 || drive >= fat_volume_count) return fat_invalid_drive;
  auto& e = engine();
  fat_volume*& slot = e.volumes[static_cast<std::size_t>(drive)];
  // A volume that is replaced loses its mutex, and validate() refuses objects on a volume without
  // one. No other call on either volume may be running, since their mutexes are exchanged here.
  if (slot != nullptr) {
    clear_lock(slot);
    slot->fs_type = fat_unmounted;
    if (slot != volume) slot->lock.reset();
  }
  if (volume != nullptr) {
    volume->fs_type = fat_unmounted;
    volume->lock = std::make_unique<std::mutex>();
  }
  // Nothing is read from the drive yet; the first call that needs the volume mounts it.
  slot = volume;
  return fat_ok;
}

fat_result fat_open(fat_file& fp, const char* path, std::uint8_t mode) {
  // Set again only at the very end, so a file whose opening failed is refused by the calls that
  // follow.
  fp.fs = nullptr;
  mode &= fat_mode_read | fat_mode_write | fat_mode_create_new | fat_mode_create_always |
          fat_mode_open_always;
  // Every mode bit other than read counts as write access, because the create modes change the
  // directory even if no data is written.
  const bool write_access = (mode & static_cast<std::uint8_t>(~fat_mode_read)) != 0;
  fat_volume* fs = nullptr;
  volume_lock lock;
  fat_result res = find_volume(path, fs, lock, write_access);
  if (res != fat_ok) return res;
  auto dj = std::make_unique<fat_dir>();
  dj->fs = fs;
  res = follow_path(*dj, path);
  if (res == fat_ok) {
    if (!dj->has_entry || (dj->fn[11] & kNsDot)) {
      res = fat_invalid_name;
    } else {
      res = chk_lock(*dj, write_access ? 1 : 0);
    }
  }
  if (mode & (fat_mode_create_always | fat_mode_open_always | fat_mode_create_new)) {
    if (res != fat_ok) {
      if (res == fat_no_file) {
        // The open table is checked before the entry is made, so a full table does not leave a new
        // empty file behind.
        res = has_free_lock() ? dir_register(*dj) : fat_too_many_open_files;
      }
      mode |= fat_mode_create_always;
    } else {
      const std::uint8_t* dir = dir_ptr(*dj);
      if (dir[kDirAttr] & (fat_attr_read_only | fat_attr_directory)) {
        res = fat_denied;
      } else if (mode & fat_mode_create_new) {
        res = fat_exists;
      }
    }
    if (res == fat_ok && (mode & fat_mode_create_always)) {
      if (move_window(*fs, dj->sect) != fat_ok) return fat_disk_error;
      std::uint8_t* dir = dir_ptr(*dj);
      stamp(dir, now(), true);
      dir[kDirAttr] = 0;
      st32(dir + kDirFileSize, 0);
      const std::uint32_t cl = ld_clust(*fs, dir);
      // The entry is emptied before the old chain is freed, and the first FAT change moves the
      // window and thereby writes it. An interruption then leaves unused clusters, not an entry
      // that points to free ones.
      st_clust(dir, 0);
      fs->wflag = 1;
      if (cl != 0) {
        const std::uint32_t dw = fs->winsect;
        res = remove_chain(*fs, cl);
        if (res == fat_ok) {
          // The search in create_chain begins behind last_clust, so the next allocation looks at
          // the first freed cluster first.
          fs->last_clust = cl - 1;
          res = move_window(*fs, dw);
        }
      }
    }
  } else if (res == fat_ok) {
    const std::uint8_t* dir = dir_ptr(*dj);
    if (dir[kDirAttr] & fat_attr_directory) {
      res = fat_no_file;
    } else if ((mode & fat_mode_write) && (dir[kDirAttr] & fat_attr_read_only)) {
      res = fat_denied;
    }
  }
  if (res != fat_ok) return res;
  if (move_window(*fs, dj->sect) != fat_ok) return fat_disk_error;
  const std::uint8_t* dir = dir_ptr(*dj);
  fp.flag = mode & (fat_mode_read | fat_mode_write);
  if (mode & fat_mode_create_always) fp.flag |= fat_flag_written;
  fp.dir_sect = dj->sect;
  fp.dir_ofs = dj->ofs;
  fp.sclust = ld_clust(*fs, dir);
  fp.fsize = ld32(dir + kDirFileSize);
  const std::uint64_t capacity =
      static_cast<std::uint64_t>(fs->n_fatent - 2) * fs->csize * fs->ssize;
  // A size beyond the whole volume, or a size without a cluster, shows a damaged entry; it is
  // refused now instead of failing in the middle of a transfer.
  if (fp.fsize > capacity || (fp.fsize != 0 && fp.sclust == 0)) return fat_internal_error;
  // Taken after all other checks, so no failure above has to give a slot back.
  fp.lockid = inc_lock(*dj, write_access);
  if (fp.lockid == 0) return fat_internal_error;
  fp.fptr = 0;
  // Sector 0 never holds file data, so it stands for an empty buffer.
  fp.dsect = 0;
  fp.clust = 0;
  fp.id = fs->id;
  fp.fs = fs;
  return fat_ok;
}

fat_result fat_read(fat_file& fp, void* buffer, std::uint32_t count, std::uint32_t& read) {
  read = 0;
  volume_lock lock;
  if (fat_result r = validate(fp, lock); r != fat_ok) return r;
  if (fp.flag & fat_flag_failed) return fat_internal_error;
  if (!(fp.flag & fat_mode_read)) return fat_denied;
  fat_volume& fs = *fp.fs;
  const std::uint32_t ss = fs.ssize;
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::uint32_t remain = fp.fsize - fp.fptr;
  // The position never lies beyond the size, so the subtraction does not wrap. Asking for more
  // than is left gives a shorter read and still succeeds.
  if (count > remain) count = remain;
  auto abort = [&](fat_result r) {
    // After a failed transfer the position, the buffer and the chain may not agree any more, so
    // further reads, writes, seeks and truncations are refused. fat_sync still accepts the file.
    fp.flag |= fat_flag_failed;
    return r;
  };
  while (count > 0) {
    std::uint32_t rcnt;
    if (fp.fptr % ss == 0) {
      // With 512-byte sectors and 4 per cluster, position 3584 is sector 7 of the file, and 7 & 3
      // = 3 is its place in the second cluster.
      const std::uint32_t csect = (fp.fptr / ss) & (fs.csize - 1u);
      if (csect == 0) {
        // At a cluster boundary fp.clust still names the cluster just finished, so the next one is
        // a link away. Only the start of the file has to begin with sclust.
        const std::uint32_t clst = fp.fptr == 0 ? fp.sclust : get_fat(fs, fp.clust);
        if (clst == kChainDiskError) return abort(fat_disk_error);
        if (clst < 2 || clst >= fs.n_fatent) return abort(fat_internal_error);
        fp.clust = clst;
      }
      std::uint32_t sect = clust2sect(fs, fp.clust);
      if (sect == 0) return abort(fat_internal_error);
      sect += csect;
      // Written now because the buffer may be about to take another sector, and because a direct
      // read below would miss changes that are only in it.
      if (fp.flag & fat_flag_dirty) {
        if (disk_write(fs.drive, fp.buf.data(), fp.dsect, 1) != disk_ok) {
          return abort(fat_disk_error);
        }
        fp.flag &= static_cast<std::uint8_t>(~fat_flag_dirty);
      }
      std::uint32_t cc = count / ss;
      if (cc > 0) {
        if (csect + cc > fs.csize) {
          // sect was worked out before fp.clust moves on, so the one disk call begins in the first
          // cluster while fp.clust ends on the last one covered.
          cc = fs.csize - csect;
          extend_contiguous(fs, false, count / ss, fp.clust, cc);
        }
        if (disk_read(fs.drive, out, sect, cc) != disk_ok) return abort(fat_disk_error);
        rcnt = ss * cc;
        out += rcnt;
        fp.fptr += rcnt;
        read += rcnt;
        count -= rcnt;
        continue;
      }
      if (fp.dsect != sect) {
        if (disk_read(fs.drive, fp.buf.data(), sect, 1) != disk_ok) {
          return abort(fat_disk_error);
        }
      }
      fp.dsect = sect;
    }
    // Stops at the end of the sector: at position 1000 with 512-byte sectors, 512 - 488 = 24 bytes
    // are left in the buffer.
    rcnt = ss - fp.fptr % ss;
    if (rcnt > count) rcnt = count;
    std::memcpy(out, fp.buf.data() + fp.fptr % ss, rcnt);
    out += rcnt;
    fp.fptr += rcnt;
    read += rcnt;
    count -= rcnt;
  }
  return fat_ok;
}

fat_result fat_write(fat_file& fp, const void* data, std::uint32_t count, std::uint32_t& written) {
  written = 0;
  volume_lock lock;
  if (fat_result r = validate(fp, lock); r != fat_ok) return r;
  if (fp.flag & fat_flag_failed) return fat_internal_error;
  if (!(fp.flag & fat_mode_write)) return fat_denied;
  fat_volume& fs = *fp.fs;
  const std::uint32_t ss = fs.ssize;
  const auto* in = static_cast<const std::uint8_t*>(data);
  // Positions and sizes have 32 bits. A request that would carry the position to 4 GiB or beyond
  // writes nothing and returns with written at 0.
  if (fp.fptr + count < fp.fptr) count = 0;
  auto abort = [&](fat_result r) {
    fp.flag |= fat_flag_failed;
    return r;
  };
  while (count > 0) {
    std::uint32_t wcnt;
    if (fp.fptr % ss == 0) {
      const std::uint32_t csect = (fp.fptr / ss) & (fs.csize - 1u);
      if (csect == 0) {
        std::uint32_t clst;
        if (fp.fptr == 0) {
          clst = fp.sclust;
          if (clst == 0) {
            clst = create_chain(fs, 0);
            // Kept in the file object for now; fat_sync puts the start cluster into the directory
            // entry.
            if (clst >= 2 && clst != kChainDiskError) fp.sclust = clst;
          }
        } else {
          // Follows the link if there is one and allocates a cluster if there is none, so
          // overwriting and appending take the same path.
          clst = create_chain(fs, fp.clust);
        }
        if (clst == 0) break;  // volume full: a short write
        if (clst == kChainBroken) return abort(fat_internal_error);
        if (clst == kChainDiskError) return abort(fat_disk_error);
        fp.clust = clst;
        fp.flag |= fat_flag_written;
      }
      if (fp.flag & fat_flag_dirty) {
        if (disk_write(fs.drive, fp.buf.data(), fp.dsect, 1) != disk_ok) {
          return abort(fat_disk_error);
        }
        fp.flag &= static_cast<std::uint8_t>(~fat_flag_dirty);
      }
      std::uint32_t sect = clust2sect(fs, fp.clust);
      if (sect == 0) return abort(fat_internal_error);
      sect += csect;
      std::uint32_t cc = count / ss;
      if (cc > 0) {
        if (csect + cc > fs.csize) {
          cc = fs.csize - csect;
          extend_contiguous(fs, true, count / ss, fp.clust, cc);
        }
        if (disk_write(fs.drive, in, sect, cc) != disk_ok) return abort(fat_disk_error);
        // The buffer may hold a copy of one of the sectors just written, which has to take the new
        // bytes. The unsigned difference also rules out sectors before sect.
        if (fp.dsect - sect < cc) {
          std::memcpy(fp.buf.data(), in + (fp.dsect - sect) * ss, ss);
        }
        wcnt = ss * cc;
        in += wcnt;
        fp.fptr += wcnt;
        written += wcnt;
        count -= wcnt;
        if (fp.fptr > fp.fsize) fp.fsize = fp.fptr;
        fp.flag |= fat_flag_written;
        continue;
      }
      if (fp.dsect != sect) {
        // Only a sector with file data at or behind the position is read first, so that the bytes
        // not overwritten survive; at the end of the file the read is saved.
        if (fp.fptr < fp.fsize && disk_read(fs.drive, fp.buf.data(), sect, 1) != disk_ok) {
          return abort(fat_disk_error);
        }
        fp.dsect = sect;
      }
    }
    wcnt = ss - fp.fptr % ss;
    if (wcnt > count) wcnt = count;
    std::memcpy(fp.buf.data() + fp.fptr % ss, in, wcnt);
    // Small writes gather in the buffer until the position enters another sector, a seek needs the
    // buffer, or fat_sync runs.
    fp.flag |= fat_flag_dirty;
    in += wcnt;
    fp.fptr += wcnt;
    written += wcnt;
    count -= wcnt;
    if (fp.fptr > fp.fsize) fp.fsize = fp.fptr;
    fp.flag |= fat_flag_written;
  }
  return fat_ok;
}

fat_result fat_sync(fat_file& fp) {
  volume_lock lock;
  if (fat_result r = validate(fp, lock); r != fat_ok) return r;
  if (!(fp.flag & fat_flag_written)) return fat_ok;
  fat_volume& fs = *fp.fs;
  // Data goes out first, then move_window writes a pending FAT sector, and the entry with the new
  // size follows, so the size on the disk does not run ahead of the data.
  if (fp.flag & fat_flag_dirty) {
    if (disk_write(fs.drive, fp.buf.data(), fp.dsect, 1) != disk_ok) return fat_disk_error;
    fp.flag &= static_cast<std::uint8_t>(~fat_flag_dirty);
  }
  if (fp.flag & fat_flag_failed) {
    // A failed transfer may have left clusters past the size; give them back first.
    if (fat_result r = trim_chain(fp); r != fat_ok) return r;
  }
  if (move_window(fs, fp.dir_sect) != fat_ok) return fat_disk_error;
  std::uint8_t* dir = fs.win.data() + fp.dir_ofs;
  dir[kDirAttr] |= fat_attr_archive;
  st32(dir + kDirFileSize, fp.fsize);
  st_clust(dir, fp.sclust);
  stamp(dir, now(), false);
  fs.wflag = 1;
  fp.flag &= static_cast<std::uint8_t>(~fat_flag_written);
  return sync_fs(fs);
}

fat_result fat_close(fat_file& fp) {
  // The slot is given back only after a successful save, so a failed close leaves the file open
  // and can be repeated. fat_sync releases the volume when it returns, hence the second
  // validate().
  fat_result res = fat_sync(fp);
  if (res != fat_ok) return res;
  volume_lock lock;
  if (res = validate(fp, lock); res != fat_ok) return res;
  res = dec_lock(fp.lockid);
  if (res == fat_ok) fp.fs = nullptr;
  return res;
}

fat_result fat_seek(fat_file& fp, std::uint32_t ofs) {
  volume_lock lock;
  if (fat_result r = validate(fp, lock); r != fat_ok) return r;
  if (fp.flag & fat_flag_failed) return fat_internal_error;
  fat_volume& fs = *fp.fs;
  auto abort = [&](fat_result r) {
    fp.flag |= fat_flag_failed;
    return r;
  };
  const bool write = (fp.flag & fat_mode_write) != 0;
  if (ofs > fp.fsize && !write) ofs = fp.fsize;
  const std::uint32_t ifptr = fp.fptr;
  fp.fptr = 0;
  std::uint32_t nsect = 0;
  if (ofs > 0) {
    const std::uint32_t bcs = static_cast<std::uint32_t>(fs.csize) * fs.ssize;
    std::uint32_t clst;
    // Going forward can begin at the current cluster; going back has to begin at sclust. The - 1
    // assigns a boundary to the cluster before it: with 2048-byte clusters, position 4096 counts
    // as cluster 1, where fp.clust still is.
    if (ifptr > 0 && (ofs - 1) / bcs >= (ifptr - 1) / bcs) {
      // Seeking from 5000 to 7000 with 2048-byte clusters, fptr becomes 4096 and ofs 2904. The
      // loop takes one link, which gives 6144 and 856, and adding the rest makes 7000.
      fp.fptr = (ifptr - 1) & ~(bcs - 1);
      ofs -= fp.fptr;
      clst = fp.clust;
    } else {
      clst = fp.sclust;
      if (clst == 0) {
        if (!write) return abort(fat_internal_error);
        clst = create_chain(fs, 0);
        if (clst == kChainBroken) return abort(fat_internal_error);
        if (clst == kChainDiskError) return abort(fat_disk_error);
        fp.sclust = clst;
        if (clst != 0) fp.flag |= fat_flag_written;
      }
      fp.clust = clst;
    }
    if (clst != 0) {
      // The comparison is > so that a target on a cluster boundary keeps the cluster before it,
      // which is what fat_read and fat_write expect to find there.
      while (ofs > bcs) {
        if (write) {
          // With write access a target beyond the end adds clusters on the way; the size is raised
          // to match at the end.
          clst = create_chain(fs, clst);
          if (clst == 0) {
            ofs = bcs;  // volume full: stop at the end of the chain
            break;
          }
        } else {
          clst = get_fat(fs, clst);
        }
        if (clst == kChainDiskError) return abort(fat_disk_error);
        if (clst <= 1 || clst >= fs.n_fatent) return abort(fat_internal_error);
        fp.clust = clst;
        fp.fptr += bcs;
        ofs -= bcs;
      }
      fp.fptr += ofs;
      // On a sector boundary nothing has to be loaded, since the next transfer chooses its own
      // sector.
      if (ofs % fs.ssize != 0) {
        nsect = clust2sect(fs, clst);
        if (nsect == 0) return abort(fat_internal_error);
        nsect += ofs / fs.ssize;
      }
    }
  }
  // In the middle of a sector the buffer must hold that sector, because fat_read and fat_write
  // load one only at a sector boundary.
  if (fp.fptr % fs.ssize != 0 && nsect != fp.dsect) {
    if (fp.flag & fat_flag_dirty) {
      if (disk_write(fs.drive, fp.buf.data(), fp.dsect, 1) != disk_ok) {
        return abort(fat_disk_error);
      }
      fp.flag &= static_cast<std::uint8_t>(~fat_flag_dirty);
    }
    if (disk_read(fs.drive, fp.buf.data(), nsect, 1) != disk_ok) return abort(fat_disk_error);
    fp.dsect = nsect;
  }
  if (fp.fptr > fp.fsize) {
    fp.fsize = fp.fptr;
    fp.flag |= fat_flag_written;
  }
  return fat_ok;
}

fat_result fat_truncate(fat_file& fp) {
  volume_lock lock;
  if (fat_result r = validate(fp, lock); r != fat_ok) return r;
  if (fp.flag & fat_flag_failed) return fat_internal_error;
  if (!(fp.flag & fat_mode_write)) return fat_denied;
  if (fp.fptr >= fp.fsize) return fat_ok;
  fat_volume& fs = *fp.fs;
  fp.fsize = fp.fptr;
  fp.flag |= fat_flag_written;
  fat_result res = fat_ok;
  if (fp.fptr == 0) {
    if (fp.sclust != 0) res = remove_chain(fs, fp.sclust);
    fp.sclust = 0;
  } else {
    // fp.clust holds the last byte that is kept, also when the position is on a cluster boundary,
    // so the cut belongs behind it in both cases.
    const std::uint32_t ncl = get_fat(fs, fp.clust);
    if (ncl == kChainDiskError) {
      res = fat_disk_error;
    } else if (ncl == kChainBroken) {
      res = fat_internal_error;
    } else if (ncl >= 2 && ncl < fs.n_fatent) {
      res = put_fat(fs, fp.clust, 0x0FFFFFFF);
      if (res == fat_ok) res = remove_chain(fs, ncl);
    }
  }
  // The chain may now be longer than the size. This flag makes fat_sync trim it before the size is
  // saved.
  if (res != fat_ok) fp.flag |= fat_flag_failed;
  return res;
}

fat_result fat_open_dir(fat_dir& dp, const char* path) {
  fat_volume* fs = nullptr;
  volume_lock lock;
  dp.fs = nullptr;
  fat_result res = find_volume(path, fs, lock, false);
  if (res != fat_ok) return res;
  dp.fs = fs;
  res = follow_path(dp, path);
  if (res == fat_ok) {
    // For the root and the current directory follow_path has already set sclust. In the other
    // cases dp still stands in the parent and has to be moved to the directory that the entry
    // names.
    if (dp.has_entry) {
      const std::uint8_t* dir = dir_ptr(dp);
      if (!(dir[kDirAttr] & fat_attr_directory)) {
        res = fat_no_path;
      } else {
        dp.sclust = dir_start(*fs, ld_clust(*fs, dir));
      }
    }
    if (res == fat_ok) {
      dp.id = fs->id;
      res = dir_sdi(dp, 0);
    }
  }
  if (res == fat_no_file) res = fat_no_path;
  if (res != fat_ok) dp.fs = nullptr;
  return res;
}

fat_result fat_read_dir(fat_dir& dp, fat_file_info& info) {
  volume_lock lock;
  if (fat_result r = validate(dp, lock); r != fat_ok) return r;
  fat_result res = dir_read(dp);
  // Reaching the end is a success with an empty info, and sector 0 makes later calls give the same
  // answer.
  if (res == fat_no_file) {
    dp.sect = 0;
    info = fat_file_info{};
    return fat_ok;
  }
  if (res != fat_ok) return res;
  get_fileinfo(dp, info);
  // Moves on only after the info has been filled in, which needs the position and the window of
  // this entry.
  res = dir_next(dp, false);
  if (res == fat_no_file) {
    dp.sect = 0;
    res = fat_ok;
  }
  return res;
}

fat_result fat_make_dir(const char* path) {
  fat_volume* fs = nullptr;
  volume_lock lock;
  fat_result res = find_volume(path, fs, lock, true);
  if (res != fat_ok) return res;
  auto dj = std::make_unique<fat_dir>();
  dj->fs = fs;
  res = follow_path(*dj, path);
  if (res == fat_ok) return dj->has_entry ? fat_exists : fat_invalid_name;
  if (res != fat_no_file) return res;
  if (dj->fn[11] & kNsDot) return fat_invalid_name;
  const std::uint32_t dcl = create_chain(*fs, 0);
  if (dcl == 0) return fat_denied;
  if (dcl == kChainBroken) return fat_internal_error;
  if (dcl == kChainDiskError) return fat_disk_error;
  // Every cluster the lookup walked through has a FAT entry other than free; only the one it
  // stopped in may be marked free on a damaged volume, and then the new directory takes it
  // over, so the lookup's note no longer describes the parent.
  if (dcl == dj->free_run.clust) dj->free_run.valid = false;
  const std::uint32_t tm = now();
  // The new directory is cleared and given its two dot entries before the parent gets an entry for
  // it. An interruption leaves a cluster nobody reaches, not a directory filled with old data.
  res = zero_cluster(*fs, dcl);
  if (res == fat_ok) {
    res = move_window(*fs, clust2sect(*fs, dcl));
  }
  if (res == fat_ok) {
    std::uint8_t* dir = fs->win.data();
    std::memset(dir, ' ', 11);
    dir[0] = '.';
    dir[kDirAttr] = fat_attr_directory;
    stamp(dir, tm, true);
    st_clust(dir, dcl);
    // ".." starts as a copy of "." and then gets its second dot and the cluster of the parent,
    // which is 0 if the parent is the root.
    std::memcpy(dir + kEntrySize, dir, kEntrySize);
    dir[kEntrySize + 1] = '.';
    st_clust(dir + kEntrySize, dj->sclust);
    fs->wflag = 1;
    res = dir_register(*dj);
  }
  // The parent has no finished entry for the cluster, so it is given back, and the caller sees the
  // error that came first.
  if (res != fat_ok) {
    (void)remove_chain(*fs, dcl);
    (void)sync_fs(*fs);
    return res;
  }
  std::uint8_t* dir = dir_ptr(*dj);
  dir[kDirAttr] = fat_attr_directory;
  stamp(dir, tm, true);
  st_clust(dir, dcl);
  fs->wflag = 1;
  return sync_fs(*fs);
}

fat_result fat_remove(const char* path) {
  fat_volume* fs = nullptr;
  volume_lock lock;
  fat_result res = find_volume(path, fs, lock, true);
  if (res != fat_ok) return res;
  auto dj = std::make_unique<fat_dir>();
  dj->fs = fs;
  res = follow_path(*dj, path);
  if (res != fat_ok) return res;
  if (dj->fn[11] & kNsDot) return fat_invalid_name;
  if (!dj->has_entry) return fat_invalid_name;
  if (fat_result r = chk_lock(*dj, 2); r != fat_ok) return r;
  const std::uint8_t* dir = dir_ptr(*dj);
  const std::uint8_t attr = dir[kDirAttr];
  if (attr & fat_attr_read_only) return fat_denied;
  // Attributes and cluster are taken now, because the test for an empty directory moves the window
  // away from this entry.
  const std::uint32_t dclst = ld_clust(*fs, dir);
  if (attr & fat_attr_directory) {
    if (dir_start(*fs, dclst) == 0) return fat_internal_error;
    // The volume's current directory would otherwise go on naming clusters that have been freed.
    if (dclst == fs->cdir) return fat_denied;
    auto sdj = std::make_unique<fat_dir>();
    sdj->fs = fs;
    sdj->sclust = dclst;
    // Begins at index 2, behind "." and ".."; anything dir_read finds from there on means that the
    // directory is not empty.
    res = dir_sdi(*sdj, 2);
    if (res == fat_ok) {
      res = dir_read(*sdj);
      if (res == fat_ok) return fat_denied;
      if (res != fat_no_file) return res;
    } else if (res != fat_internal_error) {
      return res;
    }
  }
  // The entry goes before its clusters, so an interruption leaves lost clusters and not an entry
  // whose clusters another file may receive.
  res = dir_remove(*dj);
  // An empty file has start cluster 0 and therefore no chain to free.
  if (res == fat_ok && dclst >= 2) res = remove_chain(*fs, dclst);
  if (res == fat_ok) res = sync_fs(*fs);
  return res;
}

fat_result fat_rename(const char* old_path, const char* new_name) {
  fat_volume* fs = nullptr;
  volume_lock lock;
  fat_result res = find_volume(old_path, fs, lock, true);
  if (res != fat_ok) return res;
  auto djo = std::make_unique<fat_dir>();
  djo->fs = fs;
  res = follow_path(*djo, old_path);
  if (res != fat_ok) return res;
  if ((djo->fn[11] & kNsDot) || !djo->has_entry) return fat_invalid_name;
  // Renaming an open file would leave its handle writing to the old entry.
  if (fat_result r = chk_lock(*djo, 2); r != fat_ok) return r;
  std::uint8_t saved[kEntrySize];
  // The lookup of the new name reuses the window, so the old entry has to be copied first.
  std::memcpy(saved, dir_ptr(*djo), kEntrySize);
  const bool is_dir = (saved[kDirAttr] & fat_attr_directory) != 0;
  const std::uint32_t moved = dir_start(*fs, ld_clust(*fs, saved));

  auto djn = std::make_unique<fat_dir>();
  djn->fs = fs;
  // Followed on the volume of the old name. No drive prefix is taken off here, and create_name
  // refuses the colon of one.
  res = follow_path(*djn, new_name);
  if (res == fat_ok) return djn->has_entry ? fat_exists : fat_invalid_name;
  if (res != fat_no_file) return res;
  if (is_dir && moved != 0) {
    // A directory cannot move below itself: that would cut it off from the root.
    std::uint32_t c = djn->sclust;
    // Climbs from the new parent to the root through entry 1, the "..", of each directory. Meeting
    // the moved directory on the way means that the target lies inside it. The depth limit ends
    // the climb if damaged entries form a ring.
    for (int depth = 0; c != 0; ++depth) {
      if (c == moved) return fat_denied;
      if (depth >= kMaxDepth) return fat_internal_error;
      auto up = std::make_unique<fat_dir>();
      up->fs = fs;
      up->sclust = c;
      if (fat_result r = dir_sdi(*up, 1); r != fat_ok) return r;
      if (move_window(*fs, up->sect) != fat_ok) return fat_disk_error;
      const std::uint8_t* e = dir_ptr(*up);
      if (e[0] != '.' || e[1] != '.') return fat_internal_error;
      c = dir_start(*fs, ld_clust(*fs, e));
    }
  }
  res = dir_register(*djn);
  if (res != fat_ok) return res;
  std::uint8_t* dir = dir_ptr(*djn);
  // Times, cluster and size come from the old entry. Byte 12 with its case bits belongs to the
  // spelling of the new name, so it stays as dir_register wrote it.
  std::memcpy(dir + 13, saved + 13, kEntrySize - 13);
  dir[kDirAttr] = saved[kDirAttr];
  fs->wflag = 1;
  // The ".." entry holds the cluster of the parent, so it changes only when the directory gets a
  // different one.
  if (is_dir && moved != 0 && djn->sclust != djo->sclust) {
    const std::uint32_t sect = clust2sect(*fs, moved);
    if (sect == 0) return fat_internal_error;
    if (move_window(*fs, sect) != fat_ok) return fat_disk_error;
    std::uint8_t* dotdot = fs->win.data() + kEntrySize;
    if (dotdot[0] == '.' && dotdot[1] == '.') {
      st_clust(dotdot, djn->sclust);
      fs->wflag = 1;
    }
  }
  // The new entry exists before the old one is deleted, so an interruption leaves the object under
  // two names rather than none.
  res = dir_remove(*djo);
  if (res == fat_ok) res = sync_fs(*fs);
  return res;
}

fat_result fat_change_dir(const char* path) {
  fat_volume* fs = nullptr;
  volume_lock lock;
  fat_result res = find_volume(path, fs, lock, false);
  if (res != fat_ok) return res;
  auto dj = std::make_unique<fat_dir>();
  dj->fs = fs;
  res = follow_path(*dj, path);
  if (res == fat_ok) {
    if (!dj->has_entry) {
      // Only the start cluster is kept, not the path; fat_get_cwd has to find the names again from
      // it.
      fs->cdir = dj->sclust;
    } else {
      const std::uint8_t* dir = dir_ptr(*dj);
      if (dir[kDirAttr] & fat_attr_directory) {
        fs->cdir = dir_start(*fs, ld_clust(*fs, dir));
      } else {
        res = fat_no_path;
      }
    }
  }
  if (res == fat_no_file) res = fat_no_path;
  return res;
}

fat_result fat_change_drive(int drive) {
  if (drive < 0 || drive >= fat_volume_count) return fat_invalid_drive;
  engine().current_drive = drive;
  return fat_ok;
}

fat_result fat_get_cwd(char* buffer, std::uint32_t length) {
  if (buffer == nullptr || length == 0) return fat_not_enough_core;
  buffer[0] = 0;
  const char* path = "";
  fat_volume* fs = nullptr;
  volume_lock lock;
  fat_result res = find_volume(path, fs, lock, false);
  if (res != fat_ok) return res;
  std::string text;  // built from the leaf upwards
  std::uint32_t ccl = fs->cdir;
  auto dj = std::make_unique<fat_dir>();
  dj->fs = fs;
  // Each turn takes the parent's cluster from "..", then searches the parent for the entry that
  // starts at the current cluster, which supplies the name. For /a/b the first turn finds b and
  // the second a, where the parent is 0 and the loop ends.
  for (int depth = 0; ccl != 0; ++depth) {
    if (depth >= kMaxDepth) return fat_internal_error;
    dj->sclust = ccl;
    if (fat_result r = dir_sdi(*dj, 1); r != fat_ok) return r;
    if (move_window(*fs, dj->sect) != fat_ok) return fat_disk_error;
    const std::uint8_t* e = dir_ptr(*dj);
    if (e[0] != '.' || e[1] != '.') return fat_internal_error;
    const std::uint32_t pcl = dir_start(*fs, ld_clust(*fs, e));
    dj->sclust = pcl;
    if (fat_result r = dir_sdi(*dj, 0); r != fat_ok) return r;
    fat_file_info info;
    for (;;) {
      res = dir_read(*dj);
      if (res == fat_no_file) return fat_internal_error;
      if (res != fat_ok) return res;
      const std::uint8_t* d = dir_ptr(*dj);
      if ((d[kDirAttr] & fat_attr_directory) && d[0] != '.' && ld_clust(*fs, d) == ccl) break;
      if (fat_result r = dir_next(*dj, false); r != fat_ok) {
        return r == fat_no_file ? fat_internal_error : r;
      }
    }
    get_fileinfo(*dj, info);
    const char* name = info.long_name[0] ? info.long_name : info.short_name;
    text.insert(0, name);
    text.insert(0, "/");
    // The 3 stands for the drive digit, the colon and the terminating zero: /a/b needs 7 bytes in
    // all to become 0:/a/b.
    if (text.size() + 3 > length) return fat_not_enough_core;
    ccl = pcl;
  }
  if (text.empty()) text = "/";
  text.insert(0, 1, ':');
  text.insert(0, 1, static_cast<char>('0' + engine().current_drive));
  if (text.size() + 1 > length) return fat_not_enough_core;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return fat_ok;
}

fat_result fat_get_free(const char* path, std::uint32_t& free_clusters, fat_volume*& volume) {
  fat_volume* fs = nullptr;
  volume_lock lock;
  fat_result res = find_volume(path, fs, lock, false);
  if (res != fat_ok) return res;
  volume = fs;
  // Counting means reading the whole FAT, so a known count is taken as it is; create_chain and
  // remove_chain keep it up to date.
  if (free_count_known(*fs)) {
    free_clusters = fs->free_clust;
    return fat_ok;
  }
  std::uint32_t n = 0;
  if (fs->fs_type == fat12) {
    // FAT12 entries can lie across two sectors and are therefore read one by one through get_fat.
    // The wider entries divide a sector evenly and are counted straight from the window.
    for (std::uint32_t c = 2; c < fs->n_fatent; ++c) {
      const std::uint32_t v = get_fat(*fs, c);
      if (v == kChainDiskError) return fat_disk_error;
      if (v == kChainBroken) return fat_internal_error;
      if (v == 0) ++n;
    }
  } else {
    const std::uint32_t width = fs->fs_type == fat32 ? 4 : 2;
    std::uint32_t sect = fs->fatbase;
    std::uint32_t i = 0;
    // Begins at entry 0 to keep i in step with the sector, although the first two entries are
    // reserved and not counted.
    for (std::uint32_t c = 0; c < fs->n_fatent; ++c) {
      if (i == 0) {
        if (move_window(*fs, sect++) != fat_ok) return fat_disk_error;
      }
      const std::uint8_t* p = fs->win.data() + i;
      if (c >= 2) {
        const std::uint32_t v = width == 4 ? (ld32(p) & 0x0FFFFFFF) : ld16(p);
        if (v == 0) ++n;
      }
      // Wraps to 0 at the end of a sector, which makes the next turn load another: with 4-byte
      // entries and 512-byte sectors that is after 128 entries.
      i = (i + width) & (fs->ssize - 1u);
    }
  }
  fs->free_clust = n;
  // Lets the next sync_fs store the count in the FSInfo sector, if the volume has one, so a later
  // mount need not count again.
  if (fs->fs_type == fat32) fs->fsi_flag = 1;
  free_clusters = n;
  return fat_ok;
}

fat_result fat_make_fs(int drive, int partition_rule, std::uint32_t cluster_bytes) {
  if (drive < 0 || drive >= fat_volume_count) return fat_invalid_drive;
  // A cluster size of 0 passes the power-of-two test and selects the default size further down.
  if (partition_rule < 0 || partition_rule >= 2 || (cluster_bytes & (cluster_bytes - 1)) != 0) {
    return fat_invalid_parameter;
  }
  fat_volume* fs = engine().volumes[static_cast<std::size_t>(drive)];
  if (fs == nullptr) return fat_not_enabled;
  if (!fs->lock) return fat_timeout;
  volume_lock lock(*fs->lock);
  // The old mount and its open records end here, even if formatting fails later, so the next
  // access has to mount the volume again.
  fs->fs_type = fat_unmounted;
  clear_lock(fs);
  const int pdrv = drive;
  const int part = drive == 3 ? 1 : 0;
  const std::uint8_t stat = disk_status(pdrv);
  if (stat & disk_status_not_ready) return fat_not_ready;
  if (stat & disk_status_protected) return fat_write_protected;
  std::uint32_t ss = 0;
  if (disk_ioctl(pdrv, disk_sector_size, &ss) != disk_ok || ss < 512 || ss > fat_max_sector ||
      (ss & (ss - 1)) != 0) {
    return fat_disk_error;
  }
  std::uint32_t disk_sectors = 0;
  if (disk_ioctl(pdrv, disk_sector_count, &disk_sectors) != disk_ok) return fat_disk_error;
  std::vector<std::uint8_t> sector(ss);
  std::uint32_t b_vol;
  std::uint32_t n_vol;
  if (part != 0) {
    if (disk_read(pdrv, sector.data(), 0, 1) != disk_ok) return fat_disk_error;
    // Drive 3 keeps its partition table and only its first partition is formatted. Without a
    // signature, a type byte or a range inside the disk, the call gives up before anything is
    // written.
    if (sector[510] != 0x55 || sector[511] != 0xAA) return fat_mkfs_aborted;
    const std::uint8_t* entry = sector.data() + 446 + 16 * (part - 1);
    if (entry[4] == 0) return fat_mkfs_aborted;
    b_vol = ld32(entry + 8);
    n_vol = ld32(entry + 12);
    if (static_cast<std::uint64_t>(b_vol) + n_vol > disk_sectors) return fat_mkfs_aborted;
  } else {
    if (disk_sectors < 128) return fat_mkfs_aborted;
    // Rule 0 writes a partition table into sector 0 and begins the volume at sector 63; rule 1
    // begins the volume at sector 0 and has no table.
    b_vol = partition_rule == 0 ? 63 : 0;
    n_vol = disk_sectors - b_vol;
  }
  std::uint32_t au = cluster_bytes;
  if (au == 0) {
    static constexpr std::uint32_t kThreshold[] = {1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 0};
    static constexpr std::uint32_t kCluster[] = {32768, 16384, 8192, 4096, 2048, 16384,
                                                 8192,  4096,  2048, 1024, 512};
    // Size in steps of about 1 MB, which is 2000 sectors of 512 bytes or 250 of 4096. 131009
    // sectors of 512 bytes give 65, so the search stops at 64 and chooses 2048 bytes, 4 sectors
    // per cluster. The closing 0 in the table ends every search.
    const std::uint32_t n = n_vol / (2000 / (ss / 512));
    std::size_t i = 0;
    while (kThreshold[i] > n) ++i;
    au = kCluster[i];
  }
  au /= ss;
  if (au == 0) au = 1;
  // 128 is the largest power of two that fits the one-byte field in the boot sector.
  if (au > 128) au = 128;
  std::uint32_t n_clst = n_vol / au;
  // An estimate that ignores the space for the FAT and the root. It fixes the type, and the real
  // count is tested against that type below.
  const std::uint8_t fmt = n_clst < 4086 ? fat12 : n_clst < 65526 ? fat16 : fat32;
  std::uint64_t fat_bytes;
  std::uint32_t n_rsv;
  std::uint32_t n_dir;
  if (fmt == fat32) {
    // The 8 extra bytes are the two reserved entries in front of cluster 2; on FAT12 these take 3
    // bytes and on FAT16 4.
    fat_bytes = static_cast<std::uint64_t>(n_clst) * 4 + 8;
    n_rsv = 32;
    n_dir = 0;
  } else {
    fat_bytes = fmt == fat12 ? (static_cast<std::uint64_t>(n_clst) * 3 + 1) / 2 + 3
                             : static_cast<std::uint64_t>(n_clst) * 2 + 4;
    n_rsv = 1;
    n_dir = 512 * kEntrySize / ss;
  }
  std::uint32_t n_fat = static_cast<std::uint32_t>((fat_bytes + ss - 1) / ss);
  const std::uint64_t b_data = static_cast<std::uint64_t>(b_vol) + n_rsv + n_fat + n_dir;
  // b_data counts from the start of the disk, so b_vol is taken off again. The volume must hold
  // the system area and at least one cluster.
  if (static_cast<std::uint64_t>(n_vol) < b_data + au - b_vol) return fat_mkfs_aborted;
  std::uint32_t eb = 1;
  // The erase block serves only to align the data area, so an unusable answer from the driver
  // becomes 1, which means no padding.
  if (disk_ioctl(pdrv, disk_erase_block, &eb) != disk_ok || eb == 0 || eb > 32768 ||
      (eb & (eb - 1)) != 0) {
    eb = 1;
  }
  // Moves the data area up to the next erase block. With b_data 224 and a block of 64 sectors, pad
  // is 256 - 224 = 32; FAT32 adds it to the reserved sectors, the other types to the FAT.
  const std::uint64_t pad = ((b_data + eb - 1) & ~static_cast<std::uint64_t>(eb - 1)) - b_data;
  if (fmt == fat32) {
    n_rsv += static_cast<std::uint32_t>(pad);
  } else {
    n_fat += static_cast<std::uint32_t>(pad);
  }
  const std::uint64_t system = static_cast<std::uint64_t>(n_rsv) + n_fat + n_dir;
  if (n_vol < system + au) return fat_mkfs_aborted;
  n_clst = static_cast<std::uint32_t>((n_vol - system) / au);
  // Tables and padding have taken space since the estimate. With fewer clusters than the type
  // needs, mount() would take the volume for another type.
  if (fmt == fat16 && n_clst < 4086) return fat_mkfs_aborted;
  if (fmt == fat32 && n_clst < 65526) return fat_mkfs_aborted;
  // Counts on the boundaries are read as the other type by some hosts.
  if (n_clst == 4085 || n_clst == 65525) return fat_mkfs_aborted;

  std::uint8_t sys;
  if (fmt == fat12) {
    sys = 0x01;
  } else if (fmt == fat16) {
    sys = n_vol < 0x10000 ? 0x04 : 0x06;
  } else {
    sys = 0x0C;
  }
  std::uint8_t media;
  if (part != 0) {
    if (disk_read(pdrv, sector.data(), 0, 1) != disk_ok) return fat_disk_error;
    // Only the type byte of the existing entry changes; its start and length have been used as
    // they stand.
    sector[446 + 16 * (part - 1) + 4] = sys;
    if (disk_write(pdrv, sector.data(), 0, 1) != disk_ok) return fat_disk_error;
    media = 0xF8;
  } else if (partition_rule == 0) {
    std::fill(sector.begin(), sector.end(), 0);
    std::uint8_t* e = sector.data() + 446;
    e[0] = 0;
    e[1] = 1;
    e[2] = 1;
    e[3] = 0;
    e[4] = sys;
    e[5] = 254;
    // End of the partition in cylinder form: 255 heads of 63 sectors are 16065 sectors per
    // cylinder. The number has 10 bits, hence 1023, and its upper two share a byte with the sector
    // number 63.
    std::uint32_t cyl = (63 + n_vol) / 16065;
    if (cyl > 1023) cyl = 1023;
    e[6] = static_cast<std::uint8_t>((cyl >> 2) | 63);
    e[7] = static_cast<std::uint8_t>(cyl);
    st32(e + 8, 63);
    st32(e + 12, n_vol);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    if (disk_write(pdrv, sector.data(), 0, 1) != disk_ok) return fat_disk_error;
    media = 0xF8;
  } else {
    media = 0xF0;
  }

  const std::uint32_t tm = now();
  std::fill(sector.begin(), sector.end(), 0);
  std::uint8_t* bs = sector.data();
  bs[0] = 0xEB;
  bs[1] = 0xFE;
  bs[2] = 0x90;
  std::memcpy(bs + 3, "MSDOS5.0", 8);
  st16(bs + 11, ss);
  bs[13] = static_cast<std::uint8_t>(au);
  st16(bs + 14, n_rsv);
  bs[16] = 1;
  st16(bs + 17, fmt == fat32 ? 0 : 512);
  // The size goes into one of the two fields and the other stays 0; mount() reads the 16-bit field
  // first and turns to the other when it finds 0.
  if (n_vol < 0x10000) {
    st16(bs + 19, n_vol);
  } else {
    st32(bs + 32, n_vol);
  }
  bs[21] = media;
  st16(bs + 24, 63);
  st16(bs + 26, 255);
  st32(bs + 28, b_vol);
  if (fmt == fat32) {
    st32(bs + 36, n_fat);
    // Root directory at cluster 2, FSInfo at sector 1 and the copy of the boot sector at 6,
    // counted from the start of the volume. The writes further down have to use the same places.
    st32(bs + 44, 2);
    st16(bs + 48, 1);
    st16(bs + 50, 6);
    bs[64] = 0x80;
    bs[66] = 0x29;
    st32(bs + 67, tm);
    std::memcpy(bs + 71, "NO NAME    FAT32   ", 19);
  } else {
    st16(bs + 22, n_fat);
    bs[36] = 0x80;
    bs[38] = 0x29;
    st32(bs + 39, tm);
    std::memcpy(bs + 43, "NO NAME    FAT     ", 19);
  }
  bs[510] = 0x55;
  bs[511] = 0xAA;
  if (disk_write(pdrv, bs, b_vol, 1) != disk_ok) return fat_disk_error;
  if (fmt == fat32 && disk_write(pdrv, bs, b_vol + 6, 1) != disk_ok) return fat_disk_error;

  // FAT: the reserved entries, then zeros in large pieces.
  const std::uint32_t b_fat = b_vol + n_rsv;
  std::uint32_t chunk_sectors = 65536 / ss;
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>(chunk_sectors) * ss);
  std::vector<std::uint8_t> head(ss);
  if (fmt == fat32) {
    // The first two entries are reserved, with the media byte in the first; the third closes the
    // chain of the root directory, which is cluster 2 alone.
    st32(head.data(), 0x0FFFFF00u | media);
    st32(head.data() + 4, 0x0FFFFFFF);
    st32(head.data() + 8, 0x0FFFFFFF);
  } else {
    head[0] = media;
    head[1] = 0xFF;
    head[2] = 0xFF;
    if (fmt == fat16) head[3] = 0xFF;
  }
  if (disk_write(pdrv, head.data(), b_fat, 1) != disk_ok) return fat_disk_error;
  auto zero_range = [&](std::uint32_t from, std::uint32_t count) {
    while (count > 0) {
      const std::uint32_t n = count < chunk_sectors ? count : chunk_sectors;
      if (disk_write(pdrv, zeros.data(), from, n) != disk_ok) return false;
      from += n;
      count -= n;
    }
    return true;
  };
  if (!zero_range(b_fat + 1, n_fat - 1)) return fat_disk_error;
  const std::uint32_t b_dir = b_fat + n_fat;
  // On FAT32 the root is the first cluster of the data area, so one cluster of zeros makes it
  // empty. The remaining data clusters are not written.
  if (!zero_range(b_dir, fmt == fat32 ? au : n_dir)) return fat_disk_error;

  if (fmt == fat32) {
    std::fill(sector.begin(), sector.end(), 0);
    st32(bs, 0x41615252);
    st32(bs + 484, 0x61417272);
    // All clusters except the root's are free, and the hint 2 makes create_chain begin its search
    // at 3.
    st32(bs + 488, n_clst - 1);
    st32(bs + 492, 2);
    bs[510] = 0x55;
    bs[511] = 0xAA;
    if (disk_write(pdrv, bs, b_vol + 1, 1) != disk_ok) return fat_disk_error;
    if (disk_write(pdrv, bs, b_vol + 7, 1) != disk_ok) return fat_disk_error;
  }
  if (disk_ioctl(pdrv, disk_sync, nullptr) != disk_ok) return fat_disk_error;
  // The disk was written without going through the window and the FAT cache, so both have to
  // forget the sectors they held.
  fs->winsect = 0xFFFFFFFF;
  fs->fat_cache_sect = 0xFFFFFFFF;
  fs->wflag = 0;
  return fat_ok;
}

}  // namespace zq5::securedisk
