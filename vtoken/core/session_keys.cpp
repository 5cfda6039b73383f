// SPDX-License-Identifier: Apache-2.0
#include "core/session_keys.h"

#include <openssl/crypto.h>

namespace zq5::vtoken {
namespace {

// Keeps session keys in fixed tables of eight places, one table per container, in a map whose key
// joins the application and container numbers: 1 and 2 give 0x00010002. A key's identifier is its
// place plus one; add hands it out, and find and erase take it back, so 0 can mean that no place
// was free. A key wipes its value and MAC buffers when it is destroyed.
std::uint32_t container_key(std::uint16_t app, std::uint16_t cont) {
  return static_cast<std::uint32_t>(app) << 16 | cont;
}

}  // namespace

session_key::~session_key() {
  if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
  if (!mac_state.empty()) OPENSSL_cleanse(mac_state.data(), mac_state.size());
  if (!mac_pending.empty()) OPENSSL_cleanse(mac_pending.data(), mac_pending.size());
}

std::uint16_t session_key_table::add(std::uint16_t app, std::uint16_t cont,
                                     std::unique_ptr<session_key> key) {
  // Indexing creates an empty table on a container's first key; the lookups below use find and
  // create none.
  slots& table = containers_[container_key(app, cont)];
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!table[i]) {
      table[i] = std::move(key);
      return static_cast<std::uint16_t>(i + 1);
    }
  }
  return 0;
}

session_key* session_key_table::find(std::uint16_t app, std::uint16_t cont, std::uint16_t id) {
  const auto found = containers_.find(container_key(app, cont));
  // The range check keeps id - 1 inside the array; an identifier in range still gives nullptr when
  // its place is empty.
  if (found == containers_.end() || id == 0 || id > k_session_keys_per_container) return nullptr;
  return found->second[id - 1U].get();
}

bool session_key_table::erase(std::uint16_t app, std::uint16_t cont, std::uint16_t id) {
  const auto found = containers_.find(container_key(app, cont));
  if (found == containers_.end() || id == 0 || id > k_session_keys_per_container) return false;
  if (!found->second[id - 1U]) return false;
  found->second[id - 1U].reset();
  return true;
}

}  // namespace zq5::vtoken
