// SPDX-License-Identifier: Apache-2.0
// Volume registration, mounting and the per-operation access to a volume.
#include "securedisk/volume_state.h"

#include <array>
#include <ctime>
#include <vector>

#include "crypto/byte_order.h"
#include "securedisk/disk.h"
#include "securedisk/fat_layout.h"
#include "securedisk/open_objects.h"

namespace zq5::securedisk {

namespace {

using crypto::get_le16;
using crypto::get_le32;
using crypto::put_le32;

// Mounts FAT volumes and brackets the operations on them. volume_access enters by drive, path or
// open object: it takes the volume's lock and mounts when there is no usable mount, and its
// finish() writes back what the operation changed. Mounting uses find_volume() to locate the boot
// sector and read_layout() to check it, then builds the volume_state that holds the cache and
// tables. Each mount gets a new number, by which enter_object() refuses objects from an earlier
// one. Registered volumes, the current drive and the clock are shared through engine().
struct engine_tables {
  std::array<fat_volume*, fat_volume_count> volumes{};
  int current_drive = 0;
  std::uint16_t mount_counter = 0;
  std::function<std::uint32_t()> clock;
};

engine_tables& engine() {
  static engine_tables tables;
  return tables;
}

// Static because geometry() returns a reference, which must stay valid after the call.
const volume_geometry& unmounted_geometry() {
  static const volume_geometry none;
  return none;
}

bool has_signature(const std::uint8_t* sector) {
  return sector[ondisk::signature_offset] == ondisk::signature_first &&
         sector[ondisk::signature_offset + 1] == ondisk::signature_second;
}

bool has_text_fat(const std::uint8_t* sector, std::size_t at) {
  return sector[at] == 'F' && sector[at + 1] == 'A' && sector[at + 2] == 'T';
}

// An MBR ends in the same signature as a boot sector, so the "FAT" text in one of the two type
// fields is what tells them apart.
bool is_fat_boot_sector(const std::uint8_t* sector) {
  return has_text_fat(sector, ondisk::ext16_type_text) ||
         has_text_fat(sector, ondisk::ext32_type_text);
}

bool power_of_two(std::uint32_t v) {
  // Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, but 12 & 11 is 8.
  // Zero would pass that test, so it is refused separately.
  return v != 0 && (v & (v - 1)) == 0;
}

// Exact only for powers of two, which read_layout() and mount_volume() check beforehand; 512 gives
// 9.
std::uint8_t log2_of(std::uint32_t v) {
  std::uint8_t s = 0;
  while ((1u << s) < v) ++s;
  return s;
}

// Bytes the FAT needs for entries 0 to clusters + 1.
std::uint64_t fat_bytes_needed(fat_type type, std::uint32_t clusters) {
  const std::uint64_t entries = std::uint64_t{clusters} + 2;
  switch (type) {
    case fat12:
      // Two entries share three bytes, and the + 1 rounds up: 5 entries take 8 bytes.
      return (entries * 3 + 1) / 2;
    case fat16:
      return entries * 2;
    default:
      return entries * 4;
  }
}

// Reads and checks the BIOS parameter block of the boot sector at `start`.
fat_result read_layout(const std::uint8_t* bs, std::uint32_t start, std::uint32_t sector_size,
                       std::uint32_t disk_sectors, volume_geometry& g) {
  const std::uint32_t bytes_per_sector = get_le16(bs + ondisk::bpb_bytes_per_sector);
  const std::uint32_t per_cluster = bs[ondisk::bpb_sectors_per_cluster];
  const std::uint32_t reserved = get_le16(bs + ondisk::bpb_reserved_sectors);
  const std::uint32_t fats = bs[ondisk::bpb_fat_count];
  const std::uint32_t root_entries = get_le16(bs + ondisk::bpb_root_entries);
  std::uint32_t total = get_le16(bs + ondisk::bpb_total_sectors_16);
  // A total too large for the 16-bit field is stored as 0 there and kept in the 32-bit field.
  if (total == 0) total = get_le32(bs + ondisk::bpb_total_sectors_32);
  const std::uint32_t fat16_size = get_le16(bs + ondisk::bpb_fat_sectors_16);
  // A FAT32 volume is known by its own fields: no 16-bit FAT size and no fixed root.
  const bool fat32_fields = fat16_size == 0;
  const std::uint32_t fat_size =
      fat32_fields ? get_le32(bs + ondisk::ext32_fat_sectors) : fat16_size;

  // These tests also protect the arithmetic below: per_cluster is a divisor and becomes a shift,
  // so it must be a nonzero power of two. A fixed root has to fill whole sectors, which means
  // multiples of 16 entries at 512 bytes.
  if (bytes_per_sector != sector_size || (fats != 1 && fats != 2) || !power_of_two(per_cluster) ||
      root_entries % (sector_size / ondisk::entry_size) != 0 || total == 0 || reserved == 0 ||
      fat_size == 0) {
    return fat_no_filesystem;
  }
  // start is tested first so that the subtraction cannot wrap. Passing both tests also means that
  // start + total fits in 32 bits.
  if (start >= disk_sectors || total > disk_sectors - start) return fat_no_filesystem;
  const std::uint64_t root_sectors =
      (std::uint64_t{root_entries} * ondisk::entry_size + sector_size - 1) / sector_size;
  // Computed in 64 bits because fat_size comes from the disk and doubling it could wrap and pass
  // the next test.
  const std::uint64_t system = reserved + std::uint64_t{fats} * fat_size + root_sectors;
  if (system >= total) return fat_no_filesystem;
  const std::uint64_t clusters = (total - system) / per_cluster;
  if (clusters == 0) return fat_no_filesystem;

  // g is filled before the last checks, so its contents count only when fat_ok is returned.
  g.sector_size = static_cast<std::uint16_t>(sector_size);
  g.sector_shift = log2_of(sector_size);
  g.cluster_sectors = per_cluster;
  g.cluster_shift = log2_of(per_cluster);
  g.fat_count = static_cast<std::uint8_t>(fats);
  g.volume_start = start;
  g.volume_end = start + total;
  g.fat_start = start + reserved;
  g.fat_sectors = fat_size;
  g.data_start = static_cast<std::uint32_t>(start + system);
  if (fat32_fields) {
    if (root_entries != 0 || clusters > ondisk::fat32_max_clusters) return fat_no_filesystem;
    g.type = fat32;
  } else {
    // FAT12 and FAT16 are told apart by the cluster count alone; they need a fixed root.
    if (root_entries == 0 || clusters > ondisk::fat16_max_clusters) return fat_no_filesystem;
    g.type = clusters <= ondisk::fat12_max_clusters ? fat12 : fat16;
  }
  g.cluster_count = static_cast<std::uint32_t>(clusters);
  // The FAT must have an entry for each cluster, or lookups of the last ones would run past its
  // end. FAT12 with 2847 clusters needs 4274 bytes: 9 sectors of 512 are enough, 8 are not.
  if (fat_bytes_needed(g.type, g.cluster_count) > std::uint64_t{fat_size} * sector_size) {
    return fat_no_filesystem;
  }
  if (g.type == fat32) {
    g.root_start = 0;
    g.root_entries = 0;
    g.root_cluster = get_le32(bs + ondisk::ext32_root_cluster) & ondisk::fat32_mask;
    if (!g.is_cluster(g.root_cluster)) return fat_no_filesystem;
    const std::uint32_t info = get_le16(bs + ondisk::ext32_fsinfo_sector);
    // A number of 0 or past the reserved area counts as no FSInfo; otherwise write_fsinfo() would
    // overwrite the boot sector or a FAT.
    g.fsinfo_sector = (info >= 1 && info < reserved) ? start + info : 0;
  } else {
    g.root_start = start + reserved + fats * fat_size;
    g.root_entries = root_entries;
    g.root_cluster = 0;
    g.fsinfo_sector = 0;
  }
  return fat_ok;
}

// Finds the boot sector: sector 0 itself, or the start of an MBR partition.
fat_result find_volume(int physical, int partition, std::uint32_t sector_size,
                       std::uint32_t disk_sectors, std::vector<std::uint8_t>& bs,
                       std::uint32_t& start) {
  bs.assign(sector_size, 0);
  start = 0;
  if (disk_read(physical, bs.data(), 0, 1) != disk_ok) return fat_disk_error;
  if (!has_signature(bs.data())) return fat_no_filesystem;
  if (partition == 0 && is_fat_boot_sector(bs.data())) return fat_ok;
  // Partition 0 falls back to the first table entry when sector 0 is no FAT boot sector;
  // partitions 1 to 4 map to entries 0 to 3.
  const int slot = partition == 0 ? 0 : partition - 1;
  if (slot > 3) return fat_no_filesystem;
  const std::uint8_t* entry =
      bs.data() + ondisk::mbr_table + static_cast<std::size_t>(slot) * ondisk::mbr_entry_size;
  if (entry[ondisk::mbr_type] == 0) return fat_no_filesystem;
  start = get_le32(entry + ondisk::mbr_first_sector);
  if (start == 0 || start >= disk_sectors) return fat_no_filesystem;
  // This read replaces the MBR in bs, so what is needed from the table entry has to be taken
  // before it.
  if (disk_read(physical, bs.data(), start, 1) != disk_ok) return fat_disk_error;
  if (!has_signature(bs.data()) || !is_fat_boot_sector(bs.data())) return fat_no_filesystem;
  return fat_ok;
}

}  // namespace

fat_volume::fat_volume() = default;
fat_volume::~fat_volume() = default;

const volume_geometry& fat_volume::geometry() const {
  // The reference points into state, so it must not be kept across an unmount.
  return state ? state->geometry : unmounted_geometry();
}

io_counters fat_volume::counters() const {
  return state ? state->cache.counters() : io_counters{};
}

volume_state::volume_state(int drive, const volume_geometry& layout, std::uint32_t disk_sectors)
    : geometry(layout),
      cache(drive, layout.sector_size, disk_sectors),
      table(cache, geometry),
      directories(cache, table, geometry) {
  // The limits are set in the constructor, before mount_volume() reads FSInfo through this cache.
  cache.confine(geometry.volume_start, geometry.volume_end);
  cache.mirror_fat(geometry.fat_start, geometry.fat_sectors, geometry.fat_count);
}

fat_result volume_state::finish() {
  // The operation's own sectors go out first; if that fails, FSInfo is left alone and the table
  // still counts as changed.
  fat_result r = cache.flush();
  if (r != fat_ok) return r;
  if (geometry.type != fat32 || geometry.fsinfo_sector == 0 || !table.changed()) return fat_ok;
  table.clear_changed();
  if (fsinfo_unsettled_) return fat_ok;
  // The first change since the mount marks the free count unknown, once; the true values are
  // written when the volume is settled. A file create then costs no FSInfo write, and a cut in
  // between leaves a count that readers recompute instead of a wrong one.
  fsinfo_unsettled_ = true;
  return write_fsinfo(ondisk::fsinfo_unknown);
}

fat_result volume_state::settle() {
  // finish() comes first because it flushes and may itself mark the count unknown. If the mark was
  // never set, FSInfo needs no new figures.
  fat_result r = finish();
  if (r != fat_ok || !fsinfo_unsettled_) return r;
  std::uint32_t free_clusters = ondisk::fsinfo_unknown;
  // A failed count does not fail the settling: FSInfo is then written with an unknown count.
  if (table.free_count(free_clusters) != fat_ok) free_clusters = ondisk::fsinfo_unknown;
  r = write_fsinfo(free_clusters);
  // Cleared only after the write succeeded, so a later settle() tries again. The next change to
  // the FAT then marks the count unknown once more.
  if (r == fat_ok) fsinfo_unsettled_ = false;
  return r;
}

fat_result volume_state::write_fsinfo(std::uint32_t free_clusters) {
  const std::uint8_t* current = cache.read(geometry.fsinfo_sector, sector_role::system);
  if (current == nullptr) return cache.error();
  std::uint8_t* info = cache.modify(geometry.fsinfo_sector, sector_role::system);
  if (info == nullptr) return cache.error();
  put_le32(ondisk::fsinfo_lead_value, info + ondisk::fsinfo_lead);
  put_le32(ondisk::fsinfo_struct_value, info + ondisk::fsinfo_struct);
  put_le32(free_clusters, info + ondisk::fsinfo_free_count);
  put_le32(table.hint() == 0 ? ondisk::fsinfo_unknown : table.hint(),
           info + ondisk::fsinfo_next_free);
  put_le32(ondisk::fsinfo_trail_value, info + ondisk::fsinfo_trail);
  return cache.flush();
}

fat_volume* registered_volume(int drive) {
  if (drive < 0 || drive >= fat_volume_count) return nullptr;
  return engine().volumes[static_cast<std::size_t>(drive)];
}

// Calls neither finish() nor settle(), so a caller that wants the free count in FSInfo must settle
// first, as fat_register_volume() does. The mount number 0 makes the next enter() mount again.
void unmount(fat_volume& volume) {
  open_release_volume(&volume);
  volume.state.reset();
  volume.mount_id = 0;
}

drive_place place_of(int drive) {
  // Drive 3 is the first partition of its disk's MBR; the others take the first FAT volume.
  return drive_place{drive, drive == 3 ? 1 : 0};
}

fat_result mount_volume(fat_volume& volume) {
  // Done first, so a mount that fails below leaves the volume unmounted and the next enter()
  // starts over. Opens from the old mount go with it.
  unmount(volume);
  const drive_place place = place_of(volume.drive);
  if ((disk_status(place.physical) & disk_status_not_ready) != 0) return fat_not_ready;
  std::uint32_t sector_size = 0;
  std::uint32_t disk_sectors = 0;
  if (disk_ioctl(place.physical, disk_sector_size, &sector_size) != disk_ok ||
      disk_ioctl(place.physical, disk_sector_count, &disk_sectors) != disk_ok ||
      sector_size < 512 || sector_size > fat_max_sector || !power_of_two(sector_size)) {
    return fat_disk_error;
  }
  std::vector<std::uint8_t> bs;
  std::uint32_t start = 0;
  if (fat_result r =
          find_volume(place.physical, place.partition, sector_size, disk_sectors, bs, start);
      r != fat_ok) {
    return r;
  }
  volume_geometry g;
  if (fat_result r = read_layout(bs.data(), start, sector_size, disk_sectors, g); r != fat_ok) {
    return r;
  }
  // Built aside and moved into the volume at the end, so a failed FSInfo read leaves nothing half
  // mounted.
  auto state = std::make_unique<volume_state>(place.physical, g, disk_sectors);
  state->write_protected = (disk_status(place.physical) & disk_status_protected) != 0;
  if (g.type == fat32 && g.fsinfo_sector != 0) {
    const std::uint8_t* info = state->cache.read(g.fsinfo_sector, sector_role::system);
    if (info == nullptr) return state->cache.error();
    // An FSInfo sector with wrong marks does not stop the mount; the table just gets no starting
    // hint.
    if (has_signature(info) && get_le32(info + ondisk::fsinfo_lead) == ondisk::fsinfo_lead_value &&
        get_le32(info + ondisk::fsinfo_struct) == ondisk::fsinfo_struct_value) {
      state->table.seed_hint(get_le32(info + ondisk::fsinfo_next_free));
    }
  }
  engine_tables& e = engine();
  if (++e.mount_counter == 0) e.mount_counter = 1;  // 0 means "not mounted"
  volume.mount_id = e.mount_counter;
  volume.state = std::move(state);
  return fat_ok;
}

volume_access::~volume_access() = default;

fat_result volume_access::enter(int drive, bool for_write) {
  if (drive < 0 || drive >= fat_volume_count) return fat_invalid_drive;
  fat_volume* volume = registered_volume(drive);
  if (volume == nullptr) return fat_not_enabled;
  if (!volume->lock) return fat_timeout;
  // Taken before the state is looked at and kept in this object, so the lock covers the whole
  // operation and not only enter().
  hold_ = std::unique_lock(*volume->lock);
  volume_ = volume;
  const drive_place place = place_of(drive);
  const bool ready = (disk_status(place.physical) & disk_status_not_ready) == 0;
  // A disk that is not ready also goes to mount_volume(), which drops the old mount before it
  // reports fat_not_ready.
  if (volume->state == nullptr || volume->mount_id == 0 || !ready) {
    if (fat_result r = mount_volume(*volume); r != fat_ok) return r;
  }
  if (for_write && volume->state->write_protected) return fat_write_protected;
  return fat_ok;
}

fat_result volume_access::enter_path(std::string_view& path, bool for_write) {
  int drive = engine().current_drive;
  // Only a single digit counts as a drive: "10:" is left in the path and the current drive is
  // used. A digit beyond the last drive is refused by enter().
  if (path.size() >= 2 && path[0] >= '0' && path[0] <= '9' && path[1] == ':') {
    drive = path[0] - '0';
    path.remove_prefix(2);
  }
  return enter(drive, for_write);
}

fat_result volume_access::enter_object(fat_volume* volume, std::uint16_t mount_id, bool for_write) {
  // The drive is -1 once a volume is unregistered, and the pointer comparison catches one that no
  // longer holds its drive's slot.
  if (volume == nullptr || volume->drive < 0 || registered_volume(volume->drive) != volume ||
      mount_id == 0) {
    return fat_invalid_object;
  }
  if (fat_result r = enter(volume->drive, for_write); r != fat_ok) {
    // A volume that cannot be mounted any more has no valid objects either.
    return r == fat_write_protected ? r : fat_invalid_object;
  }
  // Compared after enter(), which may have mounted again and so given the volume a new number.
  if (volume->mount_id != mount_id) return fat_invalid_object;
  return fat_ok;
}

fat_result volume_access::finish(fat_result r) {
  if (volume_ == nullptr || volume_->state == nullptr) return r;
  // Runs even when the operation failed, since it may have changed sectors before failing. Its own
  // error is reported only if the operation had none.
  const fat_result written = volume_->state->finish();
  if (r == fat_ok && written != fat_ok) return written;
  return r;
}

std::uint32_t entry_stamp() {
  const auto& clock = engine().clock;
  return clock ? clock() : fat_local_time();
}

std::uint32_t fat_local_time() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  // FAT dates begin in 1980 and tm_year counts from 1900, so an earlier year cannot be stored and
  // gets the fixed time.
  if (localtime_r(&now, &t) == nullptr || t.tm_year < 80) return fat_fixed_time;
  const auto date =
      static_cast<std::uint32_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  // Seconds are stored halved to fit 5 bits, so odd seconds round down: 13:45:30 becomes 0x6DAF.
  const auto time =
      static_cast<std::uint32_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  return (date << 16) | time;
}

void fat_set_clock(std::function<std::uint32_t()> clock) {
  engine().clock = std::move(clock);
}

fat_result fat_register_volume(int drive, fat_volume* volume) {
  if (drive < 0 || drive >= fat_volume_count) return fat_invalid_drive;
  engine_tables& e = engine();
  fat_volume*& slot = e.volumes[static_cast<std::size_t>(drive)];
  if (slot != nullptr) {
    // This block ends before lock.reset() below, so the mutex is released before it is destroyed.
    if (slot->state != nullptr && slot->lock != nullptr) {
      const std::lock_guard<std::mutex> held(*slot->lock);
      (void)slot->state->settle();  // best effort: an unknown free count is still valid
    }
    unmount(*slot);
    slot->lock.reset();
    slot->drive = -1;
  }
  // A null volume just leaves the drive unregistered.
  slot = volume;
  if (volume != nullptr) {
    // Clears state the object may still carry from an earlier registration.
    unmount(*volume);
    volume->drive = drive;
    volume->lock = std::make_unique<std::mutex>();
  }
  return fat_ok;
}

fat_result fat_settle(int drive) {
  fat_volume* volume = registered_volume(drive);
  if (volume == nullptr) return fat_invalid_drive;
  if (volume->state == nullptr) return fat_ok;
  const std::lock_guard<std::mutex> held(*volume->lock);
  return volume->state->settle();
}

// Drops the mounts without settling them, so free counts marked unknown stay that way on disk. The
// mount counter and the clock are kept; a counter that runs on keeps objects from before the reset
// from matching the next mount.
void fat_reset_engine() {
  engine_tables& e = engine();
  for (fat_volume*& v : e.volumes) {
    if (v != nullptr) {
      v->state.reset();
      v->mount_id = 0;
      v->drive = -1;
    }
    v = nullptr;
  }
  open_release_all();
  e.current_drive = 0;
}

int current_drive() {
  return engine().current_drive;
}
// The number is not checked here: enter() refuses a bad one when a path without a drive prefix
// uses it.
void set_current_drive(int drive) {
  engine().current_drive = drive;
}

}  // namespace zq5::securedisk
