// SPDX-License-Identifier: Apache-2.0
#include "token_status.h"

#include <fmt/format.h>

#include <string>

#include "output.h"
#include "status_names.h"

namespace zq5::cli {

namespace {

// Keeps the one loaded library for all token commands and turns its failed calls into messages and
// exit codes. require_library has to succeed before skf is used, since skf dereferences this
// pointer without a check. That holds for report_failure too, which asks the library for the lock
// holder after a time-out.
const skf_library* g_library = nullptr;

}  // namespace

bool require_library(const global_options& options) {
  if (g_library != nullptr) return true;
  std::string why;
  // A failed load leaves the pointer null, so a later call tries again; after a success the
  // library is not loaded twice.
  g_library = load_skf_library(why);
  if (g_library == nullptr) fail(options, exit_failed, "ZQ5_NO_LIBRARY", why);
  return g_library != nullptr;
}

const skf_library& skf() {
  return *g_library;
}

int exit_for(ULONG status) {
  return status == SAR_DEVICE_REMOVED ? exit_no_device : exit_failed;
}

int report_failure(const global_options& options, std::string_view what, ULONG status,
                   const json_object& extra) {
  std::string message = fmt::format("{} failed: {}", what, status_text(status));
  if (status == SAR_TIMEOUTERR) {
    // Stays 0 unless the library names a process, and 0 selects the wording without a pid.
    ULONG holder = 0;
    skf().GetLockHolder(&holder);
    message +=
        holder != 0
            ? fmt::format("\nanother process (pid {}) held the token lock the whole time", holder)
            : std::string("\nanother caller held the token lock the whole time");
  }
  json_object fields;
  fields.num("code", status).merge(extra);
  return fail(options, exit_for(status), describe_status(status).name, message, fields);
}

}  // namespace zq5::cli
