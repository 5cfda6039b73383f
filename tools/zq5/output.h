// SPDX-License-Identifier: Apache-2.0
// Where the tool's words go. Messages go to stderr, each line prefixed "zq5: "; results go to
// stdout, as text or, with --json, as one compact JSON object per line that always carries "ok"
// and "status".
#pragma once

#include <string>
#include <string_view>

#include "global_options.h"
#include "json.h"

namespace zq5::cli {

// A failure or a warning: always shown.
void error(std::string_view text);
// Something the user should know that is not a failure (which token was used): not with -q.
void note(const global_options& options, std::string_view text);
// Detail for -v only.
void detail(const global_options& options, std::string_view text);
// A line that says what a command did, on stdout: not with -q or --json.
void success_line(const global_options& options, std::string_view text);

// {"ok":...,"status":...}, for the command to add its fields to.
json_object result_object(bool ok, std::string_view status);
// One JSON line on stdout.
void emit(const json_object& object);

// Reports a failed operation: the message on stderr and, with --json, the result object (ok
// false, the status, the message, and the fields of extra) on stdout. Returns exit.
int fail(const global_options& options, int exit, std::string_view status, std::string_view message,
         const json_object& extra = {});

// Status names of failures that the tool itself detects.
inline constexpr std::string_view status_usage = "ZQ5_USAGE";
inline constexpr std::string_view status_no_token = "ZQ5_NO_TOKEN";
inline constexpr std::string_view status_io = "ZQ5_IO_ERROR";

}  // namespace zq5::cli
