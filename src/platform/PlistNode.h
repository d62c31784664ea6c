// An owned libplist node: freed with plist_free when the owner goes.
#pragma once

#include <plist/plist.h>

#include <memory>

namespace platform {

struct PlistNodeFree {
  void operator()(plist_t node) const {
    if (node) plist_free(node);
  }
};
using PlistNode = std::unique_ptr<void, PlistNodeFree>;

}  // namespace platform
