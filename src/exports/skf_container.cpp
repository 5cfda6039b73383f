// SPDX-License-Identifier: Apache-2.0
// Exports of container management.
#include "frame/call_frame.h"
#include "skf/container.h"
#include "zelvar_q5/skf.h"

using zq5::frame::framed_call;
namespace skf = zq5::skf;

extern "C" {

// Needs an application handle from SKF_CreateApplication or SKF_OpenApplication; the container
// handle it yields is the one the certificate exports and SKF_GenerateKey take.
ULONG ZQ5_API SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                  HCONTAINER* phContainer) {
  return framed_call(
      [&] { return skf::create_container(hApplication, szContainerName, phContainer); });
}

// The container is named within its application, so no container handle is needed to delete it.
ULONG ZQ5_API SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  return framed_call([&] { return skf::delete_container(hApplication, szContainerName); });
}

ULONG ZQ5_API SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                HCONTAINER* phContainer) {
  return framed_call(
      [&] { return skf::open_container(hApplication, szContainerName, phContainer); });
}

// Takes no application handle, so the container handle alone has to identify what is closed.
ULONG ZQ5_API SKF_CloseContainer(HCONTAINER hContainer) {
  return framed_call([&] { return skf::close_container(hContainer); });
}

// szContainerName is the receiving buffer here, not a name to look up, and pulSize goes with it as
// the size.
ULONG ZQ5_API SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
  return framed_call([&] { return skf::enum_container(hApplication, szContainerName, pulSize); });
}

ULONG ZQ5_API SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  return framed_call([&] { return skf::get_container_type(hContainer, pulContainerType); });
}

// The outputs come in pairs, first then second, for the values and again for the flags. Both
// members of a pair have the same type, so the compiler would not notice a swap.
ULONG ZQ5_API SKF_GetContainerInfo(HCONTAINER hContainer, BYTE* pbType, ULONG* pulFirst,
                                   ULONG* pulSecond, BYTE* pbFirstFlag, BYTE* pbSecondFlag) {
  return framed_call([&] {
    return skf::get_container_info(hContainer, pbType, pulFirst, pulSecond, pbFirstFlag,
                                   pbSecondFlag);
  });
}

}  // extern "C"
