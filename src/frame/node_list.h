// SPDX-License-Identifier: Apache-2.0
// Singly linked lists of element pointers: the plain list (does not own its elements) and the
// object list of handle objects (owns them, with one iteration cursor).
#pragma once

#include <functional>

namespace zq5::frame {

struct zv_node {
  zv_node* next = nullptr;
  void* element = nullptr;
};

class zv_node_list {
 public:
  zv_node_list() = default;
  zv_node_list(const zv_node_list&) = delete;
  zv_node_list& operator=(const zv_node_list&) = delete;
  // Destroys the nodes, not the elements.
  virtual ~zv_node_list() { unlink_all(); }

  zv_node* head() const { return first_; }
  void append(void* element);
  // Unlinks the node holding this element; false when there is none.
  bool unlink(const void* element);
  void unlink_all();
  std::size_t size() const;

 private:
  zv_node* first_ = nullptr;
};

// A list that owns its elements of type T. Iterations over one list must not nest: the cursor
// is shared.
template <typename T>
class object_list : public zv_node_list {
 public:
  ~object_list() override { clear(); }

  T* first() {
    cursor_ = head();
    return cursor_ != nullptr ? static_cast<T*>(cursor_->element) : nullptr;
  }
  T* next() {
    if (cursor_ != nullptr) cursor_ = cursor_->next;
    return cursor_ != nullptr ? static_cast<T*>(cursor_->element) : nullptr;
  }
  // Takes ownership.
  void append(T* element) { zv_node_list::append(element); }
  bool contains(const T* element) const {
    for (zv_node* n = head(); n != nullptr; n = n->next) {
      if (n->element == element) return true;
    }
    return false;
  }
  // Unlinks and destroys the element; false when it is not in the list.
  bool remove(T* element) {
    if (cursor_ != nullptr && cursor_->element == element) cursor_ = nullptr;
    if (!unlink(element)) return false;
    delete element;
    return true;
  }
  // Unlinks and destroys every element the predicate selects.
  void remove_if(const std::function<bool(const T&)>& selected) {
    for (zv_node* n = head(); n != nullptr;) {
      T* element = static_cast<T*>(n->element);
      n = n->next;
      if (selected(*element)) remove(element);
    }
  }
  void clear() {
    cursor_ = nullptr;
    while (head() != nullptr) {
      T* element = static_cast<T*>(head()->element);
      unlink(element);
      delete element;
    }
  }
  template <typename F>
  T* find_if(F&& predicate) const {
    for (zv_node* n = head(); n != nullptr; n = n->next) {
      T* element = static_cast<T*>(n->element);
      if (predicate(*element)) return element;
    }
    return nullptr;
  }

 private:
  zv_node* cursor_ = nullptr;
};

}  // namespace zq5::frame
