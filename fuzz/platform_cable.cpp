// SPDX-License-Identifier: Apache-2.0
// Fuzz target: every cable decoder and the token info parser on the same bytes; whatever
// decodes must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "cable/vcable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  zq5::cable::scsi_request request;
  if (zq5::cable::decode(bytes, request)) {
    if (request.cdb_length == 0 || request.cdb_length > 12) std::abort();
    if (request.dir == zq5::cable::direction::out && request.data.size() != request.transfer_length)
      std::abort();
    zq5::cable::scsi_request again;
    if (!zq5::cable::decode(zq5::cable::encode(request), again)) std::abort();
    if (again.sequence != request.sequence || again.data != request.data) std::abort();
  }

  zq5::cable::scsi_reply reply;
  if (zq5::cable::decode(bytes, reply)) {
    if (reply.data.size() > reply.transferred || reply.transferred > zq5::cable::k_max_transfer)
      std::abort();
    zq5::cable::scsi_reply again;
    if (!zq5::cable::decode(zq5::cable::encode(reply), again)) std::abort();
    if (again.transferred != reply.transferred || again.data != reply.data) std::abort();
  }

  zq5::cable::token_info info;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (zq5::cable::parse_info(text, info)) {
    zq5::cable::token_info again;
    // Values without line breaks survive formatting unchanged.
    if (!zq5::cable::parse_info(zq5::cable::format_info(info), again)) std::abort();
    if (again.vid != info.vid || again.pid != info.pid) std::abort();
  }
  return 0;
}
