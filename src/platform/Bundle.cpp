/*
 * Finds the X.app folder that encloses a file by climbing its path, then builds every other
 * location from that one stored folder. Main resolves the running executable and hands it to
 * Containing, which tries the path as spelled before the path with links resolved. The Info.plist
 * queries go through infoDictionary, which reads the file again on each call, so nothing here is
 * cached.
 */
#include "platform/Bundle.h"

#include <system_error>

namespace platform {

namespace {

// The X.app folder when `folder` is X.app/Contents/MacOS or lies below it.
std::optional<std::filesystem::path> BundleAbove(const std::filesystem::path& start) {
  // Climbs from the innermost folder outward, so the nearest of nested bundles wins; the climb
  // ends at the root, which has no relative part. From /opt/X.app/Contents/MacOS/tools the second
  // step matches and yields /opt/X.app.
  for (std::filesystem::path p = start; p.has_relative_path(); p = p.parent_path()) {
    if (p.filename() == "MacOS" && p.parent_path().filename() == "Contents") {
      std::filesystem::path app = p.parent_path().parent_path();
      if (app.extension() == ".app" && app.filename() != ".app") return app;
    }
  }
  return std::nullopt;
}

// A resource name or type that could leave the Resources folder is refused.
bool SafeResourcePart(const std::string& s) {
  return s.find('/') == std::string::npos && s.find("..") == std::string::npos &&
         s.find('\0') == std::string::npos;
}

}  // namespace

Bundle::Bundle(std::filesystem::path bundlePath) : path_(std::move(bundlePath)) {}

std::optional<Bundle> Bundle::Main() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return Containing(exe);
}

std::optional<Bundle> Bundle::Containing(const std::filesystem::path& file) {
  if (file.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(file, ec);
  if (ec) return std::nullopt;
  // Names are compared one by one in BundleAbove, so "." and ".." must be folded away first.
  abs = abs.lexically_normal();
  if (auto app = BundleAbove(abs.parent_path())) return Bundle(*app);
  // A path through a symbolic link: try where it really lies.
  std::filesystem::path real = std::filesystem::weakly_canonical(abs, ec);
  if (!ec && real != abs) {
    if (auto app = BundleAbove(real.parent_path())) return Bundle(*app);
  }
  return std::nullopt;
}

std::optional<PlistValue> Bundle::infoDictionary() const {
  return ReadDictionaryFile(contentsPath() / "Info.plist");
}

std::optional<std::string> Bundle::objectForInfoDictionaryKey(const std::string& key) const {
  auto info = infoDictionary();
  if (!info) return std::nullopt;
  const PlistValue* v = info->find(key);
  if (!v) return std::nullopt;
  return v->text();
}

std::optional<std::filesystem::path> Bundle::executablePath() const {
  auto info = infoDictionary();
  if (!info) return std::nullopt;
  const PlistValue* v = info->find("CFBundleExecutable");
  // An entry that is not a string counts as missing.
  if (!v || !v->stringValue()) return std::nullopt;
  const std::string& name = *v->stringValue();
  // The name must be a single path component: an absolute one would replace the MacOS folder when
  // joined with "/". Whether the file exists is not checked.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  return executableFolder() / name;
}

std::optional<std::filesystem::path> Bundle::pathForResource(const std::string& name,
                                                             const std::string& type) const {
  if (name.empty() || !SafeResourcePart(name) || !SafeResourcePart(type)) return std::nullopt;
  std::filesystem::path p = resourcesFolder() / (type.empty() ? name : name + "." + type);
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return std::nullopt;
  return p;
}

}  // namespace platform
