// SPDX-License-Identifier: Apache-2.0
// zq5 container: containers of an application. create, list, info, delete; create and delete
// verify the user PIN first.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "container_access.h"
#include "output.h"
#include "skf_library.h"
#include "token_status.h"
#include "token_text.h"

namespace zq5::cli {

namespace {

std::string what(const container_session& s, const container_request& r, const std::string& verb) {
  return fmt::format("{} the container \"{}\" of \"{}\" on {}", verb, r.container, r.application,
                     s.serial());
}

std::string type_name(BYTE type) {
  switch (type) {
    case 0:
      return "empty";
    case 1:
      return "RSA";
    case 2:
      return "SM2";
    default:
      return fmt::format("{}", type);
  }
}

int run_create(const global_options& options, container_request& r) {
  if (!require_library(options)) return exit_failed;
  const container_session s(options, r, token_access::changes);
  if (!s.ok()) return s.exit();
  HCONTAINER handle = nullptr;
  const ULONG status = skf().CreateContainer(s.app(), r.container.data(), &handle);
  if (status != SAR_OK) return report_failure(options, what(s, r, "creating"), status);
  static_cast<void>(skf().CloseContainer(handle));
  if (options.json) {
    emit(result_object(true, "SAR_OK").str("container", r.container));
  } else {
    success_line(options,
                 fmt::format("container \"{}\" created in \"{}\"", r.container, r.application));
  }
  return exit_ok;
}

int run_list(const global_options& options, container_request& r) {
  if (!require_library(options)) return exit_failed;
  const container_session s(options, r, token_access::reads);
  if (!s.ok()) return s.exit();
  ULONG size = 0;
  ULONG status = skf().EnumContainer(s.app(), nullptr, &size);
  std::vector<char> list(size);
  if (status == SAR_OK && size != 0) status = skf().EnumContainer(s.app(), list.data(), &size);
  if (status != SAR_OK) {
    return report_failure(options, "listing the containers of \"" + r.application + "\"", status);
  }
  const auto names = split_names(list.data(), std::min<std::size_t>(size, list.size()));
  if (options.json) {
    json_array array;
    for (const auto& n : names) array.str(n);
    emit(result_object(true, "SAR_OK")
             .str("application", r.application)
             .raw("containers", array.text()));
  } else {
    for (const auto& n : names) fmt::print("{}\n", terminal_text(n));
  }
  return exit_ok;
}

int run_info(const global_options& options, container_request& r) {
  if (!require_library(options)) return exit_failed;
  const container_session s(options, r, token_access::reads);
  if (!s.ok()) return s.exit();
  const open_container c(options, s, r);
  if (c.handle() == nullptr) return c.exit();
  BYTE type = 0;
  ULONG first = 0;
  ULONG second = 0;
  BYTE sign_cert = 0;
  BYTE exchange_cert = 0;
  const ULONG status =
      skf().GetContainerInfo(c.handle(), &type, &first, &second, &sign_cert, &exchange_cert);
  if (status != SAR_OK) return report_failure(options, what(s, r, "describing"), status);
  if (options.json) {
    emit(result_object(true, "SAR_OK")
             .str("container", r.container)
             .str("type", type_name(type))
             .num("first_value", first)
             .num("second_value", second)
             .num("first_flag", sign_cert)
             .num("second_flag", exchange_cert));
  } else {
    fmt::print("container: {}\ntype: {}\nvalues: {} {}\nflags: {} {}\n", terminal_text(r.container),
               type_name(type), first, second, unsigned{sign_cert}, unsigned{exchange_cert});
  }
  return exit_ok;
}

int run_delete(const global_options& options, container_request& r) {
  if (!require_library(options)) return exit_failed;
  const container_session s(options, r, token_access::changes);
  if (!s.ok()) return s.exit();
  const ULONG status = skf().DeleteContainer(s.app(), r.container.data());
  if (status != SAR_OK) return report_failure(options, what(s, r, "deleting"), status);
  if (options.json) {
    emit(result_object(true, "SAR_OK").str("container", r.container));
  } else {
    success_line(options,
                 fmt::format("container \"{}\" deleted from \"{}\"", r.container, r.application));
  }
  return exit_ok;
}

}  // namespace

void add_container_commands(CLI::App& app, command_table& table, const global_options& options) {
  auto* group =
      app.add_subcommand("container", "Containers of an application: create, list, info, delete");
  auto r = std::make_shared<container_request>();
  auto* create = container_command(*group, "create",
                                   "Create a container (verifies the user PIN first)", *r, true);
  table.add(create, [&options, r] { return run_create(options, *r); });

  r = std::make_shared<container_request>();
  auto* list =
      container_command(*group, "list", "List the containers of an application", *r, false);
  table.add(list, [&options, r] { return run_list(options, *r); });

  r = std::make_shared<container_request>();
  auto* info = container_command(
      *group, "info", "Show a container's type, the token's two values and two flags", *r, true);
  table.add(info, [&options, r] { return run_info(options, *r); });

  r = std::make_shared<container_request>();
  auto* remove = container_command(
      *group, "delete", "Delete a container with its keys and certificates (user PIN)", *r, true);
  table.add(remove, [&options, r] { return run_delete(options, *r); });
}

}  // namespace zq5::cli
