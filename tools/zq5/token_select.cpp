// SPDX-License-Identifier: Apache-2.0
#include "token_select.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "output.h"
#include "token_status.h"

namespace zq5::cli {

namespace {

// Finds the token a command works on and connects to it. The token_connection constructor runs
// select, which lists the tokens present, narrows them with matching_tokens when a device was
// named, and stores the choice in serial_; only then is ConnectDev called. Failures on the way are
// reported where they occur, and their exit code ends up in exit_. The destructor disconnects if a
// handle was obtained.
bool same_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The names as a JSON array under "tokens", so that a script reading the failure can choose from
// them.
json_object candidates(const std::vector<std::string>& names) {
  json_array list;
  for (const auto& n : names) list.str(n);
  json_object fields;
  fields.raw("tokens", list.text());
  return fields;
}

}  // namespace

std::vector<std::string> list_token_names(ULONG& status) {
  ULONG size = 0;
  // With a null buffer the call only gives the length needed. Zero means no tokens: the list is
  // empty while status stays SAR_OK, which callers tell apart from a failure.
  status = skf().EnumDev(TRUE, nullptr, &size);
  if (status != SAR_OK || size == 0) return {};
  std::vector<char> buffer(size);
  status = skf().EnumDev(TRUE, buffer.data(), &size);
  // A token plugged in between the two calls makes the list longer.
  if (status == SAR_BUFFER_TOO_SMALL) {
    // Relies on the refused call having put the new length in size. This is tried once; if the
    // list has grown again, the caller gets the error status and an empty list.
    buffer.resize(size);
    status = skf().EnumDev(TRUE, buffer.data(), &size);
  }
  std::vector<std::string> names;
  if (status != SAR_OK) return names;
  // Keeps the scan below inside the buffer, whatever length was reported.
  size = std::min<ULONG>(size, static_cast<ULONG>(buffer.size()));
  // Names are zero-terminated one after another, and an empty name ends the list: "A\0BC\0\0"
  // gives "A" at 0 and "BC" at 2, then stops at 5. strnlen keeps the last name in bounds even
  // without its zero.
  for (std::size_t at = 0; at < size && buffer[at] != '\0';) {
    const std::size_t length = strnlen(buffer.data() + at, size - at);
    names.emplace_back(buffer.data() + at, length);
    at += length + 1;
  }
  return names;
}

std::vector<std::string> matching_tokens(const std::string& wanted,
                                         const std::vector<std::string>& present) {
  // The exact pass comes first so that serials differing only in case stay reachable: with "ab1"
  // and "AB1" present, "ab1" names one token, while "Ab1" names both and select refuses it.
  for (const auto& name : present) {
    if (name == wanted) return {name};
  }
  std::vector<std::string> found;
  for (const auto& name : present) {
    if (same_ignoring_case(name, wanted)) found.push_back(name);
  }
  return found;
}

token_connection::token_connection(const global_options& options, token_access access) {
  exit_ = select(options, access);
  if (exit_ != exit_ok) return;
  const ULONG status = skf().ConnectDev(serial_.data(), &handle_);
  if (status == SAR_OK) return;
  // Null is what tells callers that there is no connection, and it keeps the destructor from
  // disconnecting.
  handle_ = nullptr;
  // Unplugged between the listing and the connection.
  if (status == SAR_DEVICE_REMOVED) {
    exit_ = fail(options, exit_no_device, status_no_token, "no token " + serial_);
  } else {
    exit_ = report_failure(options, "connecting to " + serial_, status);
  }
}

token_connection::~token_connection() {
  if (handle_ != nullptr) skf().DisConnectDev(handle_);
}

// Sets serial_ only on the paths that return exit_ok; every other path has already printed its
// message and returns the exit code for it.
int token_connection::select(const global_options& options, token_access access) {
  ULONG status = SAR_OK;
  const std::vector<std::string> present = list_token_names(status);
  if (status != SAR_OK) return report_failure(options, "listing tokens", status);
  const std::string& wanted = options.device;
  if (!wanted.empty()) {
    const std::vector<std::string> found = matching_tokens(wanted, present);
    if (found.empty()) {
      return fail(options, exit_no_device, status_no_token,
                  present.empty()
                      ? fmt::format("no token {} (no token present)", wanted)
                      : fmt::format("no token {} (present: {})", wanted, joined(present)),
                  candidates(present));
    }
    if (found.size() > 1) {
      return fail(options, exit_usage, status_usage,
                  fmt::format("{} names several tokens: {}; give the serial number exactly", wanted,
                              joined(found)),
                  candidates(found));
    }
    serial_ = found.front();
    if (serial_ != wanted) detail(options, fmt::format("{} is token {}", wanted, serial_));
    return exit_ok;
  }
  if (present.empty()) {
    return fail(options, exit_no_device, status_no_token, "no token found");
  }
  if (present.size() > 1) {
    if (access == token_access::changes) {
      return fail(options, exit_usage, status_usage,
                  fmt::format("{} tokens present: {}; name the one to change with -d SERIAL",
                              present.size(), joined(present)),
                  candidates(present));
    }
    // A read does no harm on the wrong token, so the first one listed is used, and the note says
    // which.
    note(options, fmt::format("{} tokens present; using {} (name another with -d SERIAL)",
                              present.size(), present.front()));
  }
  serial_ = present.front();
  return exit_ok;
}

}  // namespace zq5::cli
