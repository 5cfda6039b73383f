// SPDX-License-Identifier: Apache-2.0
// Whom the library trusts for the objects that steer it (token directories, info files, token
// sockets and the processes behind them): the effective user, or root. Anyone else on the
// machine could use them to plant a fake token.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace zq5::platform {

inline bool trusted_owner(uid_t uid) {
  return uid == ::geteuid() || uid == 0;
}

}  // namespace zq5::platform
