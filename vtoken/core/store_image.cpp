// SPDX-License-Identifier: Apache-2.0
#include <sqlite3.h>

#include <cstring>

#include "core/store.h"

namespace zq5::vtoken {

std::optional<token_store::memory_image> token_store::save_image() const {
  if (persistent() || !db_.is_open()) return std::nullopt;
  sqlite3_int64 size = 0;
  unsigned char* raw = sqlite3_serialize(db_.handle(), "main", &size, 0);
  if (raw == nullptr) return std::nullopt;
  memory_image image;
  image.database.assign(raw, raw + size);
  sqlite3_free(raw);
  image.content = content_;
  return image;
}

bool token_store::rewind(const memory_image& image) {
  if (persistent() || !db_.is_open() || image.database.empty()) return false;
  // SQLite owns the copy it is given (it frees it and may grow it); the image stays reusable.
  const auto size = static_cast<sqlite3_int64>(image.database.size());
  auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(size)));
  if (copy == nullptr) return false;
  std::memcpy(copy, image.database.data(), image.database.size());
  if (sqlite3_deserialize(db_.handle(), "main", copy, size, size,
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) !=
      SQLITE_OK)
    return false;  // SQLite has freed the copy
  content_ = image.content;
  return true;
}

}  // namespace zq5::vtoken
