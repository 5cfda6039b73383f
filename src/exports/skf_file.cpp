// SPDX-License-Identifier: Apache-2.0
// Exports of file management within an application.
#include "frame/call_frame.h"
#include "skf/file.h"
#include "zelvar_q5/skf.h"

using zq5::frame::framed_call;
namespace skf = zq5::skf;

extern "C" {

// Lets C callers create, delete, list, inspect, read and write files, with every call naming an
// application handle and running under the call mutex. The mutex covers one call at a time, so
// another caller may change a file between, say, SKF_GetFileInfo and the SKF_ReadFile that follows
// it.
ULONG ZQ5_API SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                             ULONG ulReadRights, ULONG ulWriteRights) {
  return framed_call([&] {
    return skf::create_file(hApplication, szFileName, ulFileSize, ulReadRights, ulWriteRights);
  });
}

ULONG ZQ5_API SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  return framed_call([&] { return skf::delete_file(hApplication, szFileName); });
}

ULONG ZQ5_API SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
  return framed_call([&] { return skf::enum_files(hApplication, szFileList, pulSize); });
}

ULONG ZQ5_API SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                              FILEATTRIBUTE* pFileInfo) {
  return framed_call([&] { return skf::get_file_info(hApplication, szFileName, pFileInfo); });
}

// The size comes before the buffer here but after it in SKF_WriteFile, so the argument lists
// cannot be copied from one to the other.
ULONG ZQ5_API SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                           ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen) {
  return framed_call([&] {
    return skf::read_file(hApplication, szFileName, ulOffset, ulSize, pbOutData, pulOutLen);
  });
}

ULONG ZQ5_API SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                            BYTE* pbData, ULONG ulSize) {
  return framed_call(
      [&] { return skf::write_file(hApplication, szFileName, ulOffset, pbData, ulSize); });
}

}  // extern "C"
