// SPDX-License-Identifier: Apache-2.0
// Containers of an application: created, opened, listed, described, closed and deleted. A
// container handle caches the name and the 2-byte identifier the token gave.
#pragma once

#include <cstdint>

#include "frame/handles.h"
#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

// The longest container name; longer ones are refused by every function that sends a name.
inline constexpr std::size_t k_max_container_name = 39;

// The container handle's path: connection, application and container; invalid_handle when the
// registry does not hold it.
frame::result resolve_container(const void* handle, frame::handle_path& path);

// "GetContainerInfo" decoded: the type, two values and two flags as the token keeps them.
struct container_info {
  std::uint8_t type = 0;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint8_t first_flag = 0;
  std::uint8_t second_flag = 0;
};
frame::result read_container_info(const frame::handle_path& path, container_info& info);

frame::result create_container(HAPPLICATION application, const char* name, HCONTAINER* container);
frame::result delete_container(HAPPLICATION application, const char* name);
frame::result open_container(HAPPLICATION application, const char* name, HCONTAINER* container);
frame::result close_container(HCONTAINER container);
frame::result enum_container(HAPPLICATION application, char* name_list, ULONG* size);
frame::result get_container_type(HCONTAINER container, ULONG* type);
frame::result get_container_info(HCONTAINER container, BYTE* type, ULONG* first, ULONG* second,
                                 BYTE* first_flag, BYTE* second_flag);

}  // namespace zq5::skf
