/*
 * Turns the XML text of a Distribution into a list of components to install. One walk over the
 * whole document gathers the choices, the pkg-refs merged by id and the checks that are present. A
 * second walk over the first choices-outline follows its lines to their choices and resolves the
 * pkg-refs found there, so the first walk must be complete before it starts. The result is built
 * in a local value and handed over at the end, so a refused document leaves the caller's
 * Distribution unchanged.
 */
#include "Distribution.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>

#include "LibArchive.h"
#include "Xml.h"

namespace installer {
namespace {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

using xml::Attribute;
using xml::Named;

// Characters pass through unsigned char because isspace is undefined for negative values, which
// bytes of UTF-8 text can be.
std::string Trimmed(std::string text) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && space(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

// The text of `n` without its leading and trailing white space.
std::string Text(xmlNodePtr n) { return Trimmed(xml::Text(n)); }

// Calls `visit` on every element below `n`, in document order.
template <typename Visit>
void EachElement(xmlNodePtr n, const Visit& visit) {
  for (xmlNodePtr c = n ? n->children : nullptr; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    visit(c);
    EachElement(c, visit);
  }
}

// "true" and "false" as literals; anything else is a script, which takes the default.
bool Selected(const std::optional<std::string>& value) {
  // An absent attribute counts as selected. " false " is trimmed and deselects, while "my_check()"
  // selects because no script is run.
  if (!value) return true;
  std::string v = Trimmed(*value);
  if (v == "false") return false;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The component folder that a pkg-ref's text names ("#Name.pkg", possibly percent-encoded),
// or none when it names something outside the archive or a name that is no folder of it.
std::optional<std::string> MemberOf(const std::string& text) {
  // "#My%20App.pkg" gives "My App.pkg". Text without the leading '#' gives no value.
  if (!text.starts_with('#')) return std::nullopt;
  std::string name;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must lie inside the text: in "#a%4" the escape at index 2 would need index 4,
      // which is past the end, so the name is refused.
      int hi = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      name.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      name.push_back(text[i]);
    }
  }
  // Tested after decoding, so a slash written as "%2F" or a zero byte written as "%00" is caught
  // like a literal one.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  return name;
}

// Makes text from the document fit for a one-line message: at most 200 bytes, with control
// characters such as line breaks shown as '?'.
std::string Shown(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 200)) out.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
  return out;
}


}  // namespace

bool ParseDistribution(std::string_view xml, Distribution* out, std::string* error) {
  const std::string bad = "refused: the Distribution cannot be read";
  // This bound also keeps the size within int for the cast passed to xmlReadMemory.
  if (xml.size() > kMaxDistributionBytes) return Fail(error, bad + ": it is too large");
  // No network, no external subset, no entity replaced: the document is taken as it stands.
  xmlSetStructuredErrorFunc(nullptr, xml::QuietErrors);
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "Distribution", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA));
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  if (!doc) return Fail(error, bad);
  if (doc->intSubset || doc->extSubset)
    return Fail(error, bad + ": it has a document type declaration");
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  if (!Named(root, "installer-gui-script") && !Named(root, "installer-script"))
    return Fail(error, bad + ": its root element is not installer-gui-script");

  Distribution d;
  // The outline and the choices are pointers into the document, usable only while `doc` lives.
  xmlNodePtr outline = nullptr;
  std::map<std::string, xmlNodePtr> choices;
  struct Ref {
    std::string location, version;
    std::uint64_t kbytes = 0;
  };
  // Several pkg-refs may share an id, one giving the location and another the size. They are
  // merged field by field, and the first usable value of a field stays.
  std::map<std::string, Ref> refs;
  std::set<std::string> unevaluated;
  EachElement(root, [&](xmlNodePtr n) {
    if (Named(n, "title") && n->parent == root) d.title = Text(n);
    if (Named(n, "choices-outline") && !outline) outline = n;
    if (Named(n, "choice")) {
      if (auto id = Attribute(n, "id")) choices.emplace(*id, n);
    }
    if (Named(n, "installation-check") || Named(n, "volume-check") || Named(n, "allowed-os-versions"))
      unevaluated.insert(reinterpret_cast<const char*>(n->name));
    if (Named(n, "pkg-ref")) {
      auto id = Attribute(n, "id");
      if (!id) return;
      Ref& ref = refs[*id];
      std::string text = Text(n);
      if (!text.empty() && ref.location.empty()) ref.location = text;
      if (auto v = Attribute(n, "version"); v && ref.version.empty()) ref.version = *v;
      if (auto k = Attribute(n, "installKBytes"); k && ref.kbytes == 0) {
        std::string t = Trimmed(*k);
        // Fifteen digits at most keep stoull from throwing. Anything but plain digits leaves the
        // size at 0, meaning not given.
        if (!t.empty() && t.size() <= 15 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
          ref.kbytes = std::stoull(t);
      }
    }
  });
  // Listed in this fixed order, each once, however often the elements occur.
  for (const char* name : {"installation-check", "volume-check", "allowed-os-versions"})
    if (unevaluated.count(name)) d.unevaluated.push_back(name);
  if (!outline) return Fail(error, "refused: the Distribution has no choices-outline");

  std::set<std::string> taken;
  std::string failure;
  // EachElement cannot be stopped early, so after a failure the remaining lines return at once and
  // the first message is kept.
  EachElement(outline, [&](xmlNodePtr line) {
    if (!failure.empty() || !Named(line, "line")) return;
    auto id = Attribute(line, "choice");
    if (!id) return;
    auto found = choices.find(*id);
    if (found == choices.end()) {
      failure = "refused: the Distribution's choices-outline names the choice \"" + Shown(*id) +
                "\", which it does not define";
      return;
    }
    xmlNodePtr choice = found->second;
    // Only this choice is skipped. Lines nested below it are still visited and judged by their own
    // choices.
    if (!Selected(Attribute(choice, "start_selected"))) {
      if (std::find(d.skipped.begin(), d.skipped.end(), *id) == d.skipped.end()) d.skipped.push_back(*id);
      return;
    }
    std::optional<std::string> custom = Attribute(choice, "customLocation");
    for (xmlNodePtr c = choice->children; c; c = c->next) {
      if (!Named(c, "pkg-ref")) continue;
      auto ref = Attribute(c, "id");
      // A component reached through two choices is installed once, with the position and
      // customLocation of the first.
      if (!ref || taken.count(*ref)) continue;
      // The entry exists already, because the first walk recorded the pkg-refs with an id below
      // the root, those inside choices included.
      const Ref& r = refs[*ref];
      if (r.location.empty()) {
        failure = "refused: the component \"" + Shown(*ref) + "\" is named by no pkg-ref of the Distribution";
        return;
      }
      std::optional<std::string> member = MemberOf(r.location);
      if (!member) {
        failure = "refused: the component \"" + Shown(*ref) + "\" is not inside the archive (" +
                  Shown(r.location) + "); only components inside the product archive are installed";
        return;
      }
      taken.insert(*ref);
      ComponentRef component;
      component.id = *ref;
      component.member = *member;
      component.version = r.version;
      component.installKBytes = r.kbytes;
      if (custom && !Trimmed(*custom).empty()) component.customLocation = Trimmed(*custom);
      d.components.push_back(std::move(component));
    }
  });
  if (!failure.empty()) return Fail(error, failure);
  *out = std::move(d);
  return true;
}

}  // namespace installer
