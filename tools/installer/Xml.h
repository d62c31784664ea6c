// Small helpers over libxml2 trees for the documents a package carries (its table of
// contents, Distribution, PackageInfo) and the receipts.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <optional>
#include <string>

namespace installer::xml {

// Whether `n` is an element named `name`.
inline bool Named(xmlNodePtr n, const char* name) {
  return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The first child element of `parent` named `name`, or null.
inline xmlNodePtr ChildNamed(xmlNodePtr parent, const char* name) {
  for (xmlNodePtr n = parent ? parent->children : nullptr; n; n = n->next)
    if (Named(n, name)) return n;
  return nullptr;
}

// The text content of `n` as it stands ("" for a null node).
inline std::string Text(xmlNodePtr n) {
  xmlChar* text = n ? xmlNodeGetContent(n) : nullptr;
  std::string out = text ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return out;
}

// The attribute `name` of `n` that has no namespace, or nothing.
inline std::optional<std::string> Attribute(xmlNodePtr n, const char* name) {
  xmlChar* value = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!value) return std::nullopt;
  std::string out = reinterpret_cast<const char*>(value);
  xmlFree(value);
  return out;
}

// A structured error handler that drops the parser's messages (the callers say what failed).
inline void QuietErrors(void*, xmlErrorPtr) {}

}  // namespace installer::xml
