// SPDX-License-Identifier: Apache-2.0
#include "skf/certificate.h"

#include <span>
#include <vector>

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "frame/handles.h"
#include "frame/output_buffer.h"
#include "frame/status.h"
#include "skf/container.h"

namespace zq5::skf {
namespace {

using frame::failure;
using frame::result;

// The first page of an export begins with four bytes of the token's before the certificate.
constexpr std::size_t k_export_prefix = 4;

struct slot {
  std::uint16_t application;
  std::uint16_t container;
};

slot slot_of(const frame::handle_path& path) {
  return {static_cast<std::uint16_t>(path.application->id),
          static_cast<std::uint16_t>(path.container->id)};
}

}  // namespace

result import_certificate(HCONTAINER container, BOOL sign, const BYTE* certificate, ULONG length) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  if (certificate == nullptr || length == 0) return result::fail(failure::invalid_param);
  // What could never be exported again is not stored.
  if (length > k_max_certificate) return result::fail(failure::data_length);
  // The container must still be there before its certificate goes out.
  container_info info;
  if (const result read = read_container_info(path, info); !read) return read;
  const slot s = slot_of(path);
  apdu::command_ptr header = apdu::certificate_commands().import_certificate(
      s.application, s.container, sign != 0, length);
  // Any piece that fails ends the import with its status; the token discards an incomplete
  // chain, so nothing of it is kept.
  return apdu::run_chained(*path.connection, *header, std::span<const BYTE>(certificate, length));
}

result export_certificate(HCONTAINER container, BOOL sign, BYTE* certificate, ULONG* length) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  if (length == nullptr) return result::fail(failure::invalid_param);
  const slot s = slot_of(path);
  // From the certificate's start, whatever an earlier export left; the token's answer does not
  // matter, the pages tell.
  apdu::command_ptr cursor = apdu::certificate_commands().set_zfs_cursor(0);
  static_cast<void>(apdu::run_command(*path.connection, *cursor));

  std::vector<std::uint8_t> collected;
  bool first = true;
  bool more = true;
  while (more) {
    apdu::command_ptr page =
        apdu::certificate_commands().export_certificate(s.application, s.container, sign != 0);
    if (const result sent =
            apdu::run_command(*path.connection, *page, apdu::more_entries::accepted);
        !sent) {
      return sent;
    }
    more = page->status_word() == frame::SW_MORE_ENTRIES;
    std::span<const std::uint8_t> bytes = page->response_data();
    if (first) {
      if (bytes.size() < k_export_prefix) return result::fail(failure::bad_answer);
      bytes = bytes.subspan(k_export_prefix);
      first = false;
    } else if (more && bytes.empty()) {
      // "More follow" without a byte would keep the host asking for ever.
      return result::fail(failure::bad_answer);
    }
    if (bytes.size() > k_max_certificate - collected.size()) return result::fail(failure::failed);
    collected.insert(collected.end(), bytes.begin(), bytes.end());
  }
  return frame::deliver(collected, certificate, length);
}

result delete_certificate(HCONTAINER container, BOOL sign) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  const slot s = slot_of(path);
  apdu::command_ptr command =
      apdu::certificate_commands().delete_certificate(s.application, s.container, sign != 0);
  return apdu::run_command(*path.connection, *command);
}

}  // namespace zq5::skf
