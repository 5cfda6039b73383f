// SPDX-License-Identifier: Apache-2.0
// Certificate commands: the chained import, the paged export with its read position, and the
// deletion. Each container has two slots, signing (flag 1) and exchange (flag 0); an empty slot
// answers 6A96.
#include "core/card_os.h"
#include "core/command_data.h"
#include "core/status_words.h"

namespace zq5::vtoken {
namespace {

constexpr std::uint32_t k_max_certificate = 16384;
constexpr std::size_t k_import_header_size = 9;  // app, cont, flag, length (4)
constexpr std::size_t k_length_prefix = 4;       // the first page's

}  // namespace

card_os::response card_os::import_certificate(const command_apdu& c) {
  if (chain_.active) {
    // A piece of the certificate; the chain is gone as soon as a piece does not fit it.
    certificate_chain chain = std::move(chain_);
    chain_ = {};
    if (c.p1p2() != 0) return status(sw::wrong_p1p2);
    if (c.has_le || c.data.size() > chain.length - chain.bytes.size())
      return status(sw::wrong_length);
    chain.bytes.insert(chain.bytes.end(), c.data.begin(), c.data.end());
    if (c.chained()) {
      chain_ = std::move(chain);
      return status(sw::ok);
    }
    if (chain.bytes.size() != chain.length) return status(sw::wrong_length);
    return store_.put_certificate(chain.container, chain.sign, chain.bytes) == store_status::ok
               ? status(sw::ok)
               : status(sw::memory_failure);
  }
  // The header.
  if (c.p1p2() != 0) return status(sw::wrong_p1p2);
  if (c.data.size() != k_import_header_size || c.has_le) return status(sw::wrong_length);
  const std::uint16_t app = get_be16(c.data);
  const std::uint16_t container = get_be16(c.data.subspan(2));
  const std::uint8_t flag = c.data[4];
  const std::uint32_t length = get_be32(c.data.subspan(5));
  if (flag > 1) return status(sw::wrong_data);
  if (!store_.container(app, container)) return status(sw::application_not_found);
  if (!pin_verified(app, pin_type::user)) return status(sw::security_not_satisfied);
  if (length > k_max_certificate) return status(sw::not_enough_memory);
  // The certificate follows in the chain: a header that ends it brings nothing to store.
  if (length == 0 || !c.chained()) return status(sw::wrong_length);
  chain_ = {true, container, flag == 1, length, {}};
  chain_.bytes.reserve(length);
  return status(sw::ok);
}

card_os::response card_os::set_zfs_cursor(const command_apdu& c) {
  if (!c.data.empty() || c.has_le) return status(sw::wrong_length);
  export_ = {c.p1p2(), false, 0, false};
  return status(sw::ok);
}

card_os::response card_os::export_certificate(const command_apdu& c) {
  if (c.p1 > 1 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() != 4 || !c.has_le) return status(sw::wrong_length);
  const std::uint16_t app = get_be16(c.data);
  const std::uint16_t container = get_be16(c.data.subspan(2));
  const bool sign = c.p1 == 1;
  if (!store_.container(app, container)) return status(sw::application_not_found);
  std::vector<std::uint8_t> certificate;
  switch (store_.certificate(container, sign, certificate)) {
    case store_status::ok:
      break;
    case store_status::not_found:
      export_ = {};
      return status(sw::certificate_not_found);
    default:
      return status(sw::memory_failure);
  }
  // A position left by the pages of another certificate does not apply to this one.
  std::size_t position = export_.position;
  if (export_.bound && (export_.container != container || export_.sign != sign)) position = 0;
  if (position > certificate.size()) return status(sw::offset_outside);
  const std::size_t limit = list_limit(c);

  std::vector<std::uint8_t> page;
  std::size_t room = limit;
  if (position == 0) {
    // The first page begins with the certificate's length, and carries a byte beside it.
    if (room <= k_length_prefix) return status(sw::wrong_length);
    append_be32(page, static_cast<std::uint32_t>(certificate.size()));
    room -= k_length_prefix;
  }
  const std::size_t n = std::min(room, certificate.size() - position);
  page.insert(page.end(), certificate.begin() + static_cast<std::ptrdiff_t>(position),
              certificate.begin() + static_cast<std::ptrdiff_t>(position + n));
  position += n;
  if (position == certificate.size()) {
    export_ = {};
    return {std::move(page), sw::ok};
  }
  export_ = {static_cast<std::uint32_t>(position), true, container, sign};
  return {std::move(page), sw::more_entries};
}

card_os::response card_os::delete_certificate(const command_apdu& c) {
  if (c.p1 > 1 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() != 4 || c.has_le) return status(sw::wrong_length);
  const std::uint16_t app = get_be16(c.data);
  const std::uint16_t container = get_be16(c.data.subspan(2));
  if (!store_.container(app, container)) return status(sw::application_not_found);
  if (!pin_verified(app, pin_type::user)) return status(sw::security_not_satisfied);
  switch (store_.delete_certificate(container, c.p1 == 1)) {
    case store_status::ok:
      return status(sw::ok);
    case store_status::not_found:
      return status(sw::certificate_not_found);
    default:
      return status(sw::memory_failure);
  }
}

}  // namespace zq5::vtoken
