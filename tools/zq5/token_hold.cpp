// SPDX-License-Identifier: Apache-2.0
#include "token_hold.h"

#include <fmt/format.h>

#include "output.h"
#include "status_names.h"
#include "token_status.h"

namespace zq5::cli {

token_hold::token_hold(const global_options& options, DEVHANDLE handle, const std::string& serial,
                       std::uint32_t wait_ms)
    : handle_(handle) {
  const ULONG status = skf().LockDev(handle, wait_ms);
  if (status == SAR_OK) {
    locked_ = true;
    return;
  }
  if (status == SAR_TIMEOUTERR) {
    exit_ = fail(options, exit_failed, describe_status(status).name,
                 fmt::format("another program held {} for {} ms; try again when it is done", serial,
                             wait_ms),
                 json_object().str("serial", serial).num("code", status));
    return;
  }
  exit_ = report_failure(options, "holding " + serial, status);
}

token_hold::~token_hold() {
  // An enclosing command's lock must outlive this object, so it is not released here.
  if (locked_) skf().UnlockDev(handle_);
}

}  // namespace zq5::cli
