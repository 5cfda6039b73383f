/* SPDX-License-Identifier: Apache-2.0 */
/* A consumer of the installed library. Without arguments: the token list must be empty. With a
 * serial number: that token must be listed, and its device information must name it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zelvar_q5/zelvar_q5.h>

static int listed(const char* list, ULONG size, const char* name) {
  ULONG at = 0;
  while (at < size && list[at] != '\0') {
    if (strcmp(list + at, name) == 0) return 1;
    at += (ULONG)strlen(list + at) + 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  ULONG size = 0;
  ULONG status = SKF_EnumDev(TRUE, NULL, &size);
  char* list;
  DEVHANDLE device = NULL;
  DEVINFO info;
  printf("SKF_EnumDev(TRUE, NULL, &size): 0x%08lX, size %lu\n", (unsigned long)status,
         (unsigned long)size);
  if (status != SAR_OK) return 1;
  if (argc < 2) return size <= 2 ? 0 : 1; /* no token: an empty list */

  list = (char*)calloc(size + 1, 1);
  if (list == NULL) return 1;
  status = SKF_EnumDev(TRUE, list, &size);
  if (status != SAR_OK || !listed(list, size, argv[1])) {
    printf("%s is not listed (0x%08lX)\n", argv[1], (unsigned long)status);
    free(list);
    return 1;
  }
  free(list);

  status = SKF_ConnectDev(argv[1], &device);
  if (status != SAR_OK) {
    printf("SKF_ConnectDev: 0x%08lX\n", (unsigned long)status);
    return 1;
  }
  memset(&info, 0, sizeof info);
  status = SKF_GetDevInfo(device, &info);
  SKF_DisConnectDev(device);
  printf("SKF_GetDevInfo: 0x%08lX, serial number \"%s\", label \"%s\"\n", (unsigned long)status,
         info.SerialNumber, info.Label);
  return status == SAR_OK && strcmp(info.SerialNumber, argv[1]) == 0 ? 0 : 1;
}
