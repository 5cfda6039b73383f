// SPDX-License-Identifier: Apache-2.0
// How the zq5 tool's commands register with the command-line parser; the exit codes and global
// options are in global_options.h.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <map>

#include "global_options.h"

namespace zq5::cli {

// What each command runs once the whole command line parsed cleanly.
class command_table {
 public:
  void add(const CLI::App* command, std::function<int()> action) {
    actions_[command] = std::move(action);
  }
  const std::function<int()>* find(const CLI::App* command) const {
    const auto it = actions_.find(command);
    return it == actions_.end() ? nullptr : &it->second;
  }

 private:
  std::map<const CLI::App*, std::function<int()>> actions_;
};

// Token commands, one file each.
void add_list_command(CLI::App& app, command_table& table, const global_options& options);
void add_info_command(CLI::App& app, command_table& table, const global_options& options);
void add_label_command(CLI::App& app, command_table& table, const global_options& options);
void add_cipher_commands(CLI::App& app, command_table& table, const global_options& options);
void add_devauth_command(CLI::App& app, command_table& table, const global_options& options);
void add_transmit_command(CLI::App& app, command_table& table, const global_options& options);
void add_lock_command(CLI::App& app, command_table& table, const global_options& options);
void add_watch_command(CLI::App& app, command_table& table, const global_options& options);
// zq5 app, zq5 pin and zq5 file: applications, their PINs and files.
void add_app_commands(CLI::App& app, command_table& table, const global_options& options);
void add_pin_commands(CLI::App& app, command_table& table, const global_options& options);
void add_file_commands(CLI::App& app, command_table& table, const global_options& options);
// zq5 container, zq5 cert and zq5 digest: containers, their certificates, digests.
void add_container_commands(CLI::App& app, command_table& table, const global_options& options);
void add_cert_commands(CLI::App& app, command_table& table, const global_options& options);
void add_digest_command(CLI::App& app, command_table& table, const global_options& options);
// zq5 key: the key pairs of a container.
void add_key_commands(CLI::App& app, command_table& table, const global_options& options);
// zq5 fat and its commands.
void add_fat_commands(CLI::App& app, command_table& table, const global_options& options);

}  // namespace zq5::cli
