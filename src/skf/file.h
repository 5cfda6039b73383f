// SPDX-License-Identifier: Apache-2.0
// Files of an application: create, delete, list, describe, read and write. Reads and writes
// travel in unchained pieces of the token's transfer block at increasing offsets; offsets and
// lengths are 16-bit on the wire, and one that does not fit is refused, never wrapped.
#pragma once

#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

// The longest file name: FILEATTRIBUTE keeps a terminator after it.
inline constexpr std::size_t k_max_file_name = 31;
inline constexpr std::size_t k_file_record_size = 44;
inline constexpr ULONG k_max_file_size = 0xFFFF;

frame::result create_file(HAPPLICATION application, const char* name, ULONG size, ULONG read_rights,
                          ULONG write_rights);
frame::result delete_file(HAPPLICATION application, const char* name);
frame::result enum_files(HAPPLICATION application, char* name_list, ULONG* size);
frame::result get_file_info(HAPPLICATION application, const char* name, FILEATTRIBUTE* info);
frame::result read_file(HAPPLICATION application, const char* name, ULONG offset, ULONG size,
                        BYTE* out, ULONG* length);
frame::result write_file(HAPPLICATION application, const char* name, ULONG offset, const BYTE* data,
                         ULONG size);

}  // namespace zq5::skf
