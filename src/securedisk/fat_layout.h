// SPDX-License-Identifier: Apache-2.0
// On-disk layout of FAT volumes: field offsets, signatures and sentinel values, as published
// in the FAT file system specification. The engine, the formatter, the checker and the
// partition image builder all read and write these fields through the names below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zq5::securedisk::ondisk {

// Boot sector: the BIOS parameter block common to all three types.
inline constexpr std::size_t boot_jump = 0;      // 3 bytes
inline constexpr std::size_t boot_oem_name = 3;  // 8 bytes
inline constexpr std::size_t bpb_bytes_per_sector = 11;
inline constexpr std::size_t bpb_sectors_per_cluster = 13;
inline constexpr std::size_t bpb_reserved_sectors = 14;
inline constexpr std::size_t bpb_fat_count = 16;
inline constexpr std::size_t bpb_root_entries = 17;
inline constexpr std::size_t bpb_total_sectors_16 = 19;
inline constexpr std::size_t bpb_media = 21;
inline constexpr std::size_t bpb_fat_sectors_16 = 22;
inline constexpr std::size_t bpb_sectors_per_track = 24;
inline constexpr std::size_t bpb_heads = 26;
inline constexpr std::size_t bpb_hidden_sectors = 28;
inline constexpr std::size_t bpb_total_sectors_32 = 32;

// FAT12/16 extension.
inline constexpr std::size_t ext16_drive_number = 36;
inline constexpr std::size_t ext16_boot_signature = 38;
inline constexpr std::size_t ext16_volume_id = 39;
inline constexpr std::size_t ext16_volume_label = 43;  // 11 bytes, then 8 bytes of type text
inline constexpr std::size_t ext16_type_text = 54;

// FAT32 extension.
inline constexpr std::size_t ext32_fat_sectors = 36;
inline constexpr std::size_t ext32_flags = 40;
inline constexpr std::size_t ext32_version = 42;
inline constexpr std::size_t ext32_root_cluster = 44;
inline constexpr std::size_t ext32_fsinfo_sector = 48;
inline constexpr std::size_t ext32_backup_boot_sector = 50;
inline constexpr std::size_t ext32_drive_number = 64;
inline constexpr std::size_t ext32_boot_signature = 66;
inline constexpr std::size_t ext32_volume_id = 67;
inline constexpr std::size_t ext32_volume_label = 71;
inline constexpr std::size_t ext32_type_text = 82;

inline constexpr std::uint8_t extended_boot_signature = 0x29;
inline constexpr std::uint8_t media_fixed = 0xF8;
inline constexpr std::uint8_t media_removable = 0xF0;

// Every boot sector, MBR and FSInfo sector ends with 55 AA at this offset.
inline constexpr std::size_t signature_offset = 510;
inline constexpr std::uint8_t signature_first = 0x55;
inline constexpr std::uint8_t signature_second = 0xAA;

// FSInfo sector (FAT32).
inline constexpr std::size_t fsinfo_lead = 0;
inline constexpr std::uint32_t fsinfo_lead_value = 0x41615252;  // "RRaA"
inline constexpr std::size_t fsinfo_struct = 484;
inline constexpr std::uint32_t fsinfo_struct_value = 0x61417272;  // "rrAa"
inline constexpr std::size_t fsinfo_free_count = 488;
inline constexpr std::size_t fsinfo_next_free = 492;
inline constexpr std::size_t fsinfo_trail = 508;
inline constexpr std::uint32_t fsinfo_trail_value = 0xAA550000;
inline constexpr std::uint32_t fsinfo_unknown = 0xFFFFFFFF;

// Master boot record: four 16-byte partition entries.
inline constexpr std::size_t mbr_table = 446;
inline constexpr std::size_t mbr_entry_size = 16;
inline constexpr std::size_t mbr_boot_flag = 0;
inline constexpr std::size_t mbr_chs_first = 1;  // 3 bytes
inline constexpr std::size_t mbr_type = 4;
inline constexpr std::size_t mbr_chs_last = 5;  // 3 bytes
inline constexpr std::size_t mbr_first_sector = 8;
inline constexpr std::size_t mbr_sector_count = 12;

inline constexpr std::uint8_t partition_fat12 = 0x01;
inline constexpr std::uint8_t partition_fat16_small = 0x04;  // below 65536 sectors
inline constexpr std::uint8_t partition_fat16 = 0x06;
inline constexpr std::uint8_t partition_fat32_lba = 0x0C;

// Cluster counts: FAT12 holds at most 4084 clusters and FAT16 at most 65524 (the published
// specification's limits; implementations agree on them).
inline constexpr std::uint32_t fat12_max_clusters = 4084;
inline constexpr std::uint32_t fat16_max_clusters = 65524;
inline constexpr std::uint32_t fat32_max_clusters = 0x0FFFFFF5;
inline constexpr std::uint32_t first_data_cluster = 2;

// FAT entry values, per type: free is 0; "bad" marks a defective cluster; values from the end
// minimum up are end-of-chain marks; FAT32 entries use their low 28 bits only.
inline constexpr std::uint32_t entry_free = 0;
inline constexpr std::uint32_t fat12_bad = 0xFF7;
inline constexpr std::uint32_t fat12_end_min = 0xFF8;
inline constexpr std::uint32_t fat12_end = 0xFFF;
inline constexpr std::uint32_t fat16_bad = 0xFFF7;
inline constexpr std::uint32_t fat16_end_min = 0xFFF8;
inline constexpr std::uint32_t fat16_end = 0xFFFF;
inline constexpr std::uint32_t fat32_mask = 0x0FFFFFFF;
inline constexpr std::uint32_t fat32_bad = 0x0FFFFFF7;
inline constexpr std::uint32_t fat32_end_min = 0x0FFFFFF8;
inline constexpr std::uint32_t fat32_end = 0x0FFFFFFF;

// Directory entries (32 bytes).
inline constexpr std::size_t entry_size = 32;
inline constexpr std::size_t entry_name = 0;  // 11 bytes: 8 of base, 3 of extension
inline constexpr std::size_t entry_name_length = 11;
inline constexpr std::size_t entry_attributes = 11;
inline constexpr std::size_t entry_case = 12;  // lower-case flags
inline constexpr std::size_t entry_created_tenths = 13;
inline constexpr std::size_t entry_created_time = 14;
inline constexpr std::size_t entry_created_date = 16;
inline constexpr std::size_t entry_accessed_date = 18;
inline constexpr std::size_t entry_cluster_high = 20;
inline constexpr std::size_t entry_written_time = 22;
inline constexpr std::size_t entry_written_date = 24;
inline constexpr std::size_t entry_cluster_low = 26;
inline constexpr std::size_t entry_file_size = 28;

inline constexpr std::uint8_t entry_end_marker = 0x00;   // this and every later entry are free
inline constexpr std::uint8_t entry_free_marker = 0xE5;  // a deleted entry
inline constexpr std::uint8_t entry_e5_stand_in = 0x05;  // a name that starts with 0xE5
inline constexpr std::uint8_t case_lower_base = 0x08;
inline constexpr std::uint8_t case_lower_extension = 0x10;

inline constexpr std::uint8_t attr_read_only = 0x01;
inline constexpr std::uint8_t attr_hidden = 0x02;
inline constexpr std::uint8_t attr_system = 0x04;
inline constexpr std::uint8_t attr_volume_label = 0x08;
inline constexpr std::uint8_t attr_directory = 0x10;
inline constexpr std::uint8_t attr_archive = 0x20;
inline constexpr std::uint8_t attr_long_name = 0x0F;  // all four low bits: a long-name entry
inline constexpr std::uint8_t attr_long_name_mask = 0x3F;

// A directory holds at most 65536 entries (2 MiB).
inline constexpr std::uint32_t max_directory_entries = 65536;

// Long-name entries: 13 UTF-16 units each, the last one (stored first) flagged 0x40.
inline constexpr std::size_t long_order = 0;
inline constexpr std::size_t long_type = 12;
inline constexpr std::size_t long_checksum = 13;
inline constexpr std::size_t long_cluster = 26;
inline constexpr std::uint8_t long_last_flag = 0x40;
inline constexpr std::uint8_t long_order_mask = 0x3F;
inline constexpr std::size_t long_units_per_entry = 13;
inline constexpr std::size_t long_max_units = 255;
inline constexpr std::size_t long_max_entries = 20;  // ceil(255 / 13)
inline constexpr std::array<std::uint8_t, long_units_per_entry> long_unit_offsets = {
    1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

}  // namespace zq5::securedisk::ondisk
