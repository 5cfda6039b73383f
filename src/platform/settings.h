// SPDX-License-Identifier: Apache-2.0
// Every setting of the library, read from the environment, each with its default.
//
// A privileged host program (setuid or setgid, file capabilities, or a PAM module in such a
// program) runs with an environment that the calling user chose. There every setting below is
// ignored and takes its default: otherwise the caller could point the library at a token
// directory of their own and switch off the real devices, putting a fake token in place of the
// real one. The settings are read with secure_getenv, which sees no variable in such a process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zq5::platform {

// ZQ5_VTOKEN_DIR: where virtual tokens put their sockets. Default $XDG_RUNTIME_DIR/zq5-vtoken
// when XDG_RUNTIME_DIR is an absolute path, else per_user_vtoken_directory("/tmp"). The library
// never creates it and lists no token from it unless it is a real directory (not a symlink)
// owned by the effective user or root that neither group nor others can write.
std::string vtoken_directory();
// The default without a runtime directory, as zq5-vtoken computes it too: <shared_root>/
// zq5-vtoken-<euid> while that is the user's own (a real directory of the effective user that
// neither group nor others can write) or missing. Anyone can create that name first in a shared
// /tmp; then, and also while it is missing but the fallback exists, the fallback under the
// user's home: $XDG_CACHE_HOME/zq5-vtoken (absolute), else $HOME/.cache/zq5-vtoken (absolute,
// else the passwd entry's home). Without any home, the name under shared_root stays.
std::string per_user_vtoken_directory(const std::string& shared_root);
// ZQ5_REAL_DEVICES: 0 skips the scan of real SCSI devices in sysfs (default 1).
bool scan_real_devices();
// ZQ5_SCSI_TIMEOUT_MS: wait for a SCSI token when a command names no time-out (default 5000);
// also the bound on connecting to a virtual token.
std::uint32_t scsi_default_timeout_ms();

// ZQ5_LOCK_DIR: where the machine-wide lock files live (default /run/lock, else /dev/shm). It
// must be owned by root or the user, and sticky when others may write to it.
std::string lock_directory();
// ZQ5_LOCK_TIMEOUT_MS: how long a call waits for the machine-wide lock before it fails
// (default 30000).
std::uint32_t lock_timeout_ms();
// ZQ5_LOCK_NAMESPACE: a namespace of machine-wide locks of their own, so that the processes
// that share it (a test and its children) meet neither other tests nor real users of the
// library. It renames the lock files (within the lock directory), it never removes a lock. 1 to
// 32 letters, digits, '-' or '_'; anything else is ignored, which keeps the locks every process
// shares. Default: none.
std::string lock_namespace();
// ZQ5_HELD_TOKEN: descriptors (decimal, comma-separated, at most 16) that a holder of tokens
// passed on to this program (EXF_ShareDevLock): open lock files through which it holds them.
// The variable only says where to look; a descriptor counts only for the token whose lock file
// it is (same file, checked with fstat), and only while the kernel says that this very open
// file holds the lock, so no value of it lets a process past a hold it does not share.
// Default: none.
std::vector<int> held_lock_descriptors();

}  // namespace zq5::platform
