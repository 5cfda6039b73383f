// SPDX-License-Identifier: Apache-2.0
#include "frame/node_list.h"

namespace zq5::frame {

// Keeps elements in insertion order by walking to the tail on each append; removal frees nodes
// only, so the owner must delete the elements.
void zv_node_list::append(void* element) {
  auto* node = new zv_node{nullptr, element};
  zv_node** slot = &first_;
  while (*slot != nullptr) slot = &(*slot)->next;
  *slot = node;
}

bool zv_node_list::unlink(const void* element) {
  // slot is the link leading to a node, so the head needs no special case; a duplicate further on
  // stays linked.
  for (zv_node** slot = &first_; *slot != nullptr; slot = &(*slot)->next) {
    if ((*slot)->element == element) {
      zv_node* node = *slot;
      *slot = node->next;
      delete node;
      return true;
    }
  }
  return false;
}

void zv_node_list::unlink_all() {
  while (first_ != nullptr) {
    zv_node* node = first_;
    first_ = node->next;
    delete node;
  }
}

std::size_t zv_node_list::size() const {
  std::size_t n = 0;
  for (zv_node* node = first_; node != nullptr; node = node->next) ++n;
  return n;
}

}  // namespace zq5::frame
