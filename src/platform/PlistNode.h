// An owned libplist node: freed with FreePlistTree when the owner goes.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace platform {

// Frees a libplist tree of any height. plist_free recurses once per level, and libplist's
// XML reader builds trees as deep as its input without recursing itself, so a tall tree is
// cut down first: walking it without recursion, every subtree that reaches kCutHeight levels
// is replaced in its parent by a leaf and freed on its own (recursing at most that deep).
inline void FreePlistTree(plist_t root) {
  if (!root) return;
  constexpr int kCutHeight = 1024;
  struct Frame {
    plist_t node;
    bool dict;
    uint32_t next;  // the next array index
    plist_dict_iter it;
    int tallest;  // the tallest child (after cuts) seen so far
  };
  const auto isContainer = [](plist_t n) {
    const plist_type t = plist_get_node_type(n);
    return t == PLIST_ARRAY || t == PLIST_DICT;
  };
  const auto push = [](std::vector<Frame>& path, plist_t n) {
    Frame f{n, plist_get_node_type(n) == PLIST_DICT, 0, nullptr, 0};
    if (f.dict) plist_dict_new_iter(n, &f.it);
    path.push_back(f);
  };
  std::vector<Frame> path;
  if (isContainer(root)) push(path, root);
  while (!path.empty()) {
    Frame& f = path.back();
    plist_t child = nullptr;
    if (f.dict) {
      if (f.it) plist_dict_next_item(f.node, f.it, nullptr, &child);
    } else if (f.next < plist_array_get_size(f.node)) {
      child = plist_array_get_item(f.node, f.next++);
    }
    if (child) {
      if (isContainer(child)) push(path, child);
      continue;
    }
    // Every child of f.node is done: its height is known.
    const Frame done = f;
    path.pop_back();
    std::free(done.it);
    const int height = done.tallest + 1;
    if (path.empty()) break;
    Frame& parent = path.back();
    if (height < kCutHeight) {
      if (height > parent.tallest) parent.tallest = height;
    } else if (parent.dict) {
      char* key = nullptr;
      plist_dict_get_item_key(done.node, &key);
      if (key) plist_dict_set_item(parent.node, key, plist_new_bool(0));  // frees done.node
      std::free(key);
    } else {
      plist_array_set_item(parent.node, plist_new_bool(0), parent.next - 1);  // frees it
    }
  }
  plist_free(root);
}

struct PlistNodeFree {
  void operator()(plist_t node) const { FreePlistTree(node); }
};
using PlistNode = std::unique_ptr<void, PlistNodeFree>;

}  // namespace platform
