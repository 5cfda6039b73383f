// SPDX-License-Identifier: Apache-2.0
// Where zq5-vtoken puts its socket when neither --dir nor ZQ5_VTOKEN_DIR names a directory:
// computed as the library computes the directory it lists, so that each finds the other.
#pragma once

#include <string>

namespace zq5::vtoken {

struct token_directory_choice {
  std::string path;
  // Why path is the fallback under the home directory: the per-user directory that someone
  // else got to first, named with its owner. Empty otherwise.
  std::string notice;
};

// $XDG_RUNTIME_DIR/zq5-vtoken when that variable holds an absolute path, else
// per_user_token_directory("/tmp").
token_directory_choice default_token_directory();

// <shared_root>/zq5-vtoken-<euid> while that is this user's own directory (a real directory of
// the effective user that neither group nor others can write) or missing. Anyone can create
// that name first in a shared /tmp: then, and also while it is missing but the fallback exists
// (so that removing a planted directory does not hide a token that went around it), the fallback
// under the user's home: $XDG_CACHE_HOME/zq5-vtoken (absolute), else $HOME/.cache/zq5-vtoken
// (absolute, else the passwd entry's home), created 0700. Without any home, the name under
// shared_root stays, and the token refuses it.
token_directory_choice per_user_token_directory(const std::string& shared_root);

}  // namespace zq5::vtoken
