// SPDX-License-Identifier: Apache-2.0
// Check and repair of a mounted volume: every chain reached from the directory tree is
// followed once, with a bit per cluster recording who holds it, so that cross-links, loops,
// broken links, size mismatches and allocated clusters no entry reaches are found in one pass
// over the tree and one over the FAT. Repairs follow the usual rules of FAT checkers: a broken
// chain ends at its last good cluster, a file's size and chain are fitted to each other, lost
// clusters are freed and the FAT32 free count is rewritten.
#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "crypto/byte_order.h"
#include "securedisk/fat_engine.h"
#include "securedisk/fat_layout.h"
#include "securedisk/volume_state.h"

namespace zq5::securedisk {

namespace {

using crypto::get_le16;
using crypto::get_le32;
using crypto::put_le16;
using crypto::put_le32;

// One bit per cluster number, 0 .. cluster_count + 1.
class cluster_bits {
 public:
  explicit cluster_bits(std::uint32_t clusters) : words_((std::size_t{clusters} + 2 + 63) / 64) {}
  bool test(std::uint32_t c) const { return (words_[c >> 6] >> (c & 63) & 1) != 0; }
  void set(std::uint32_t c) { words_[c >> 6] |= std::uint64_t{1} << (c & 63); }
  void reset(std::uint32_t c) { words_[c >> 6] &= ~(std::uint64_t{1} << (c & 63)); }
  void clear() { std::fill(words_.begin(), words_.end(), 0); }

 private:
  std::vector<std::uint64_t> words_;
};

// Where a directory entry lies on the disk.
struct entry_place {
  std::uint32_t sector = 0;
  std::uint32_t offset = 0;
};

enum class chain_fault { none, bad_link, loop, cross_link };

struct chain {
  std::vector<std::uint32_t> clusters;  // the clusters kept, in order
  chain_fault fault = chain_fault::none;
};

class volume_checker {
 public:
  volume_checker(volume_state& volume, bool repair, fat_check_report& report)
      : v_(volume),
        g_(volume.geometry),
        repair_(repair),
        report_(report),
        claimed_(g_.cluster_count),
        marks_(g_.cluster_count) {}

  fat_result run() {
    fat_result r = walk_tree();
    if (r == fat_ok) r = sweep_fat();
    if (r == fat_ok && g_.type == fat32 && g_.fsinfo_sector != 0) r = check_fsinfo();
    if (report_.repaired) {
      v_.table.forget_map();
      v_.table.seed_hint(first_free_);
      v_.directories.forget_all();
    }
    return r;
  }

 private:
  // --- chains -----------------------------------------------------------------------------

  std::uint32_t bad_mark() const {
    switch (g_.type) {
      case fat12:
        return ondisk::fat12_bad;
      case fat16:
        return ondisk::fat16_bad;
      default:
        return ondisk::fat32_bad;
    }
  }

  // Follows the chain from `first`, claiming its clusters, counts what is wrong with it and,
  // when repairing, ends it at its last good cluster.
  fat_result follow(std::uint32_t first, chain& out) {
    out.clusters.clear();
    out.fault = chain_fault::none;
    if (!g_.is_cluster(first)) {
      out.fault = chain_fault::bad_link;
    } else if (claimed_.test(first)) {
      out.fault = chain_fault::cross_link;
    } else if (fat_result r = walk(first, out); r != fat_ok) {
      return r;
    }
    switch (out.fault) {
      case chain_fault::none:
        return fat_ok;
      case chain_fault::bad_link:
        ++report_.bad_links;
        break;
      case chain_fault::loop:
        ++report_.loops;
        break;
      case chain_fault::cross_link:
        ++report_.cross_links;
        break;
    }
    if (repair_ && !out.clusters.empty()) return end_chain_at(out.clusters.back());
    return fat_ok;
  }

  // Every turn claims a cluster no chain held before, so the walk ends after at most
  // cluster_count turns.
  fat_result walk(std::uint32_t first, chain& out) {
    std::uint32_t at = first;
    fat_result r = fat_ok;
    for (;;) {
      std::uint32_t value = 0;
      r = v_.table.get(at, value);
      if (r != fat_ok) break;
      // A free or bad cluster inside a chain: the chain ends before it.
      if (value == ondisk::entry_free || value == bad_mark()) {
        out.fault = chain_fault::bad_link;
        break;
      }
      claimed_.set(at);
      marks_.set(at);
      out.clusters.push_back(at);
      if (v_.table.is_end(value)) break;
      if (!g_.is_cluster(value)) {
        out.fault = chain_fault::bad_link;
      } else if (marks_.test(value)) {
        out.fault = chain_fault::loop;
      } else if (claimed_.test(value)) {
        out.fault = chain_fault::cross_link;
      } else {
        at = value;
        continue;
      }
      break;
    }
    for (std::uint32_t c : out.clusters) marks_.reset(c);
    return r;
  }

  fat_result end_chain_at(std::uint32_t last) {
    report_.repaired = true;
    return v_.table.put(last, v_.table.end_mark());
  }

  // Fits a file's chain and size to each other: a chain longer than the size needs is cut
  // (its tail freed), a size beyond the chain shrinks to it; `size` becomes the new size.
  fat_result fit_file(chain& c, bool counted, std::uint32_t& size) {
    const std::uint64_t cluster_bytes = g_.cluster_bytes();
    const std::uint64_t needed = (std::uint64_t{size} + cluster_bytes - 1) / cluster_bytes;
    if (needed == c.clusters.size()) return fat_ok;
    if (counted) ++report_.size_mismatches;
    if (!repair_) return fat_ok;
    report_.repaired = true;
    if (needed > c.clusters.size()) {
      size = static_cast<std::uint32_t>(c.clusters.size() * cluster_bytes);
      return fat_ok;
    }
    const auto keep = static_cast<std::size_t>(needed);
    for (std::size_t i = keep; i < c.clusters.size(); ++i) {
      const fat_result r = v_.table.put(c.clusters[i], ondisk::entry_free);
      if (r != fat_ok) return r;
      claimed_.reset(c.clusters[i]);
      ++freed_by_fit_;
    }
    c.clusters.resize(keep);
    if (keep == 0) return fat_ok;
    return v_.table.put(c.clusters.back(), v_.table.end_mark());
  }

  // --- directory tree -----------------------------------------------------------------------

  struct directory_span {
    std::vector<std::uint32_t> clusters;  // empty: the fixed root of FAT12/16
  };

  fat_result walk_tree() {
    std::deque<directory_span> pending;
    if (g_.type == fat32) {
      chain root;
      const fat_result r = follow(g_.root_cluster, root);
      if (r != fat_ok) return r;
      // Without its root nothing is reachable: sweeping would take every file for lost.
      if (root.clusters.empty()) return fat_internal_error;
      pending.push_back({std::move(root.clusters)});
    } else {
      pending.push_back({});
    }
    // Each directory holds at least one cluster no other one holds, so the queue empties
    // after at most cluster_count + 1 directories.
    while (!pending.empty()) {
      const directory_span dir = std::move(pending.front());
      pending.pop_front();
      const fat_result r = scan_directory(dir, pending);
      if (r != fat_ok) return r;
    }
    return fat_ok;
  }

  fat_result scan_directory(const directory_span& dir, std::deque<directory_span>& pending) {
    const std::uint32_t per_sector = g_.sector_size / ondisk::entry_size;
    if (per_sector == 0) return fat_internal_error;  // a mounted volume has 512 bytes or more
    std::vector<std::uint8_t> copy(g_.sector_size);
    std::vector<entry_place> long_run;
    const std::size_t runs = dir.clusters.empty() ? 1 : dir.clusters.size();
    for (std::size_t k = 0; k < runs; ++k) {
      std::uint32_t first = 0;
      std::uint32_t count = 0;
      if (dir.clusters.empty()) {
        first = g_.root_start;
        count = g_.root_entries / per_sector;
      } else {
        first = g_.cluster_sector(dir.clusters[k]);
        count = g_.cluster_sectors;
      }
      for (std::uint32_t s = 0; s < count; ++s) {
        const std::uint8_t* bytes = v_.cache.read(first + s, sector_role::directory, count - s - 1);
        if (bytes == nullptr) return v_.cache.error();
        std::memcpy(copy.data(), bytes, copy.size());
        for (std::uint32_t e = 0; e < per_sector; ++e) {
          const std::uint32_t offset = e * static_cast<std::uint32_t>(ondisk::entry_size);
          const std::uint8_t* entry = copy.data() + offset;
          const entry_place place{first + s, offset};
          if (entry[ondisk::entry_name] == ondisk::entry_end_marker) return fat_ok;
          const std::uint8_t attr = entry[ondisk::entry_attributes];
          if (entry[ondisk::entry_name] == ondisk::entry_free_marker) {
            long_run.clear();
          } else if ((attr & ondisk::attr_long_name_mask) == ondisk::attr_long_name) {
            long_run.push_back(place);
          } else {
            if ((attr & ondisk::attr_volume_label) == 0 && !is_dot_entry(entry)) {
              const fat_result r = check_entry(entry, place, long_run, pending);
              if (r != fat_ok) return r;
            }
            long_run.clear();
          }
        }
      }
    }
    return fat_ok;
  }

  static bool is_dot_entry(const std::uint8_t* entry) {
    return std::memcmp(entry, ".          ", ondisk::entry_name_length) == 0 ||
           std::memcmp(entry, "..         ", ondisk::entry_name_length) == 0;
  }

  std::uint32_t first_cluster(const std::uint8_t* entry) const {
    std::uint32_t c = get_le16(entry + ondisk::entry_cluster_low);
    if (g_.type == fat32) c |= std::uint32_t{get_le16(entry + ondisk::entry_cluster_high)} << 16;
    return c;
  }

  fat_result check_entry(const std::uint8_t* entry, const entry_place& place,
                         const std::vector<entry_place>& long_run,
                         std::deque<directory_span>& pending) {
    const bool directory = (entry[ondisk::entry_attributes] & ondisk::attr_directory) != 0;
    const std::uint32_t first = first_cluster(entry);
    chain c;
    if (directory) {
      // A subdirectory always has a cluster; cluster 0 would name the root.
      if (first == 0) {
        ++report_.bad_links;
      } else {
        const fat_result r = follow(first, c);
        if (r != fat_ok) return r;
      }
      if (c.clusters.empty()) return repair_ ? erase_entry(place, long_run) : fat_ok;
      pending.push_back({std::move(c.clusters)});
      return fat_ok;
    }
    if (first != 0) {
      const fat_result r = follow(first, c);
      if (r != fat_ok) return r;
    }
    const std::uint32_t old_size = get_le32(entry + ondisk::entry_file_size);
    std::uint32_t size = old_size;
    const fat_result r = fit_file(c, c.fault == chain_fault::none, size);
    if (r != fat_ok) return r;
    const std::uint32_t new_first = c.clusters.empty() ? 0 : c.clusters.front();
    if (!repair_ || (size == old_size && new_first == first)) return fat_ok;
    return rewrite_entry(place, new_first, size);
  }

  fat_result rewrite_entry(const entry_place& place, std::uint32_t first, std::uint32_t size) {
    std::uint8_t* bytes = v_.cache.modify(place.sector, sector_role::directory);
    if (bytes == nullptr) return v_.cache.error();
    std::uint8_t* entry = bytes + place.offset;
    put_le16(g_.type == fat32 ? first >> 16 : 0, entry + ondisk::entry_cluster_high);
    put_le16(first, entry + ondisk::entry_cluster_low);
    put_le32(size, entry + ondisk::entry_file_size);
    report_.repaired = true;
    return fat_ok;
  }

  // Deletes an entry and its long-name entries (a directory left without any cluster).
  fat_result erase_entry(const entry_place& place, const std::vector<entry_place>& long_run) {
    for (const entry_place& p : long_run) {
      std::uint8_t* bytes = v_.cache.modify(p.sector, sector_role::directory);
      if (bytes == nullptr) return v_.cache.error();
      bytes[p.offset + ondisk::entry_name] = ondisk::entry_free_marker;
    }
    std::uint8_t* bytes = v_.cache.modify(place.sector, sector_role::directory);
    if (bytes == nullptr) return v_.cache.error();
    bytes[place.offset + ondisk::entry_name] = ondisk::entry_free_marker;
    report_.repaired = true;
    return fat_ok;
  }

  // --- the FAT --------------------------------------------------------------------------------

  // Finds allocated clusters that no entry reached, counts them and their chains, frees them
  // when repairing, and counts the free clusters.
  fat_result sweep_fat() {
    const std::uint32_t last = g_.cluster_count + 1;
    marks_.clear();  // from here: lost clusters
    std::uint32_t zeros = 0;
    for (std::uint32_t c = 2; c <= last; ++c) {
      if (claimed_.test(c)) continue;
      std::uint32_t value = 0;
      const fat_result r = v_.table.get(c, value);
      if (r != fat_ok) return r;
      if (value == ondisk::entry_free) {
        ++zeros;
        if (first_free_ == 0) first_free_ = c;
      } else if (value != bad_mark()) {
        marks_.set(c);
        ++report_.lost_clusters;
      }
    }
    if (report_.lost_clusters != 0) {
      const fat_result r = count_lost_chains();
      if (r != fat_ok) return r;
    }
    // Clusters freed while fitting files were counted as zeros but were in use before.
    free_before_ = zeros - freed_by_fit_;
    report_.free_clusters = free_before_;
    if (!repair_ || report_.lost_clusters == 0) {
      if (repair_) report_.free_clusters = zeros;
      return fat_ok;
    }
    for (std::uint32_t c = 2; c <= last; ++c) {
      if (!marks_.test(c)) continue;
      const fat_result r = v_.table.put(c, ondisk::entry_free);
      if (r != fat_ok) return r;
      if (first_free_ == 0 || c < first_free_) first_free_ = c;
    }
    report_.repaired = true;
    report_.free_clusters = zeros + report_.lost_clusters;
    return fat_ok;
  }

  // A lost chain starts at a lost cluster that no other lost cluster links to; lost clusters
  // that no such start reaches form closed loops, each counted as one chain.
  fat_result count_lost_chains() {
    const std::uint32_t last = g_.cluster_count + 1;
    cluster_bits linked(g_.cluster_count);
    for (std::uint32_t c = 2; c <= last; ++c) {
      if (!marks_.test(c)) continue;
      std::uint32_t next = 0;
      const fat_result r = v_.table.get(c, next);
      if (r != fat_ok) return r;
      if (g_.is_cluster(next) && marks_.test(next)) linked.set(next);
    }
    // `claimed_` is no longer needed: it now records the lost clusters already walked.
    claimed_.clear();
    auto walk = [&](std::uint32_t c) -> fat_result {
      while (g_.is_cluster(c) && marks_.test(c) && !claimed_.test(c)) {
        claimed_.set(c);
        const fat_result r = v_.table.get(c, c);
        if (r != fat_ok) return r;
      }
      return fat_ok;
    };
    for (int pass = 0; pass < 2; ++pass) {
      for (std::uint32_t c = 2; c <= last; ++c) {
        if (!marks_.test(c) || claimed_.test(c)) continue;
        if (pass == 0 && linked.test(c)) continue;
        ++report_.lost_chains;
        const fat_result r = walk(c);
        if (r != fat_ok) return r;
      }
    }
    return fat_ok;
  }

  // --- FSInfo -----------------------------------------------------------------------------

  fat_result check_fsinfo() {
    const std::uint8_t* bytes = v_.cache.read(g_.fsinfo_sector, sector_role::system);
    if (bytes == nullptr) return v_.cache.error();
    const bool signed_ok = get_le32(bytes + ondisk::fsinfo_lead) == ondisk::fsinfo_lead_value &&
                           get_le32(bytes + ondisk::fsinfo_struct) == ondisk::fsinfo_struct_value &&
                           get_le32(bytes + ondisk::fsinfo_trail) == ondisk::fsinfo_trail_value;
    const std::uint32_t stored = get_le32(bytes + ondisk::fsinfo_free_count);
    report_.free_count_wrong =
        !signed_ok || (stored != ondisk::fsinfo_unknown && stored != free_before_);
    if (!repair_ || (!report_.free_count_wrong && !report_.repaired)) return fat_ok;
    std::uint8_t* out = v_.cache.modify(g_.fsinfo_sector, sector_role::system);
    if (out == nullptr) return v_.cache.error();
    put_le32(ondisk::fsinfo_lead_value, out + ondisk::fsinfo_lead);
    put_le32(ondisk::fsinfo_struct_value, out + ondisk::fsinfo_struct);
    put_le32(ondisk::fsinfo_trail_value, out + ondisk::fsinfo_trail);
    put_le32(report_.free_clusters, out + ondisk::fsinfo_free_count);
    put_le32(first_free_ != 0 ? first_free_ : ondisk::fsinfo_unknown,
             out + ondisk::fsinfo_next_free);
    report_.repaired = true;
    return fat_ok;
  }

  volume_state& v_;
  const volume_geometry& g_;
  bool repair_;
  fat_check_report& report_;
  cluster_bits claimed_;  // clusters held by a chain reached from the tree
  cluster_bits marks_;    // while following: the current chain; after the walk: lost clusters
  std::uint32_t freed_by_fit_ = 0;
  std::uint32_t free_before_ = 0;
  std::uint32_t first_free_ = 0;
};

}  // namespace

fat_result fat_check(int drive, bool repair, fat_check_report& report) {
  report = fat_check_report{};
  volume_access access;
  fat_result r = access.enter(drive, repair);
  if (r == fat_ok) {
    volume_checker checker(access.state(), repair, report);
    r = checker.run();
  }
  return access.finish(r);
}

}  // namespace zq5::securedisk
