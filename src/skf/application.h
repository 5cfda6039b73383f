// SPDX-License-Identifier: Apache-2.0
// Applications: created, listed, opened, closed and deleted. An application handle caches the
// name and the 2-byte identifier the token gave when it was opened.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "frame/handles.h"
#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

// The longest application name: the handle's field keeps a terminator after it.
inline constexpr std::size_t k_max_application_name = 31;
inline constexpr std::size_t k_application_record_size = 80;
inline constexpr std::size_t k_application_record_ex_size = 84;
// Option flag of the device record: the token keeps fingerprint records.
inline constexpr std::uint16_t k_option_fingerprints = 0x0002;

// The rights values of the interface: nobody, administrator, user, either, anyone.
bool valid_rights(std::uint32_t rights);

// The application handle's path: the connection and application; invalid_handle when the
// registry does not hold it.
frame::result resolve_application(const void* handle, frame::handle_path& path);

frame::result create_application(DEVHANDLE device, const char* name, const char* admin_pin,
                                 DWORD admin_retries, const char* user_pin, DWORD user_retries,
                                 DWORD create_file_rights, HAPPLICATION* application);
frame::result create_application_ex(DEVHANDLE device, const char* name, const char* admin_pin,
                                    DWORD admin_retries, const char* user_pin, DWORD user_retries,
                                    DWORD create_file_rights, std::array<BYTE, 4> extension,
                                    HAPPLICATION* application);
frame::result enum_application(DEVHANDLE device, char* name_list, ULONG* size);
frame::result delete_application(DEVHANDLE device, const char* name);
frame::result open_application(DEVHANDLE device, const char* name, HAPPLICATION* application);
frame::result close_application(HAPPLICATION application);

}  // namespace zq5::skf
