// SPDX-License-Identifier: Apache-2.0
// A memory-only token prepared once and put back as it was then before every input: building
// the store (its schema, applications and keys) for each input took most of a card-OS run.
#pragma once

#include <cstdlib>
#include <memory>
#include <utility>

#include "core/card_os.h"
#include "core/store.h"

namespace zq5::fuzz {

class prepared_token {
 public:
  // `prepare(os, store)` fills the store through a card OS that is thrown away afterwards: only
  // what it leaves in the store carries over to the inputs. Aborts when the store cannot be made.
  template <class Prepare>
  prepared_token(const vtoken::hardware_config& hardware, Prepare&& prepare)
      : hardware_(hardware), store_(vtoken::token_store::in_memory(vtoken::token_content{})) {
    if (!store_) std::abort();
    {
      vtoken::card_os os(hardware_, *store_);
      std::forward<Prepare>(prepare)(os, *store_);
    }
    auto image = store_->save_image();
    if (!image) std::abort();
    image_ = std::move(*image);
  }

  const vtoken::hardware_config& hardware() const { return hardware_; }
  // The store exactly as prepared, for a new card OS.
  vtoken::token_store& rewound() {
    if (!store_->rewind(image_)) std::abort();
    return *store_;
  }

 private:
  vtoken::hardware_config hardware_;
  std::unique_ptr<vtoken::token_store> store_;
  vtoken::token_store::memory_image image_;
};

}  // namespace zq5::fuzz
