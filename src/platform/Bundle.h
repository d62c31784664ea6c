// Stand-in for application bundles: X.app/Contents/{Info.plist,MacOS/,Resources/}.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/PropertyList.h"

namespace platform {

class Bundle {
 public:
  explicit Bundle(std::filesystem::path bundlePath);

  // The bundle that holds the running executable (/proc/self/exe in X.app/Contents/MacOS/);
  // none when the executable does not lie in a bundle.
  static std::optional<Bundle> Main();
  // The bundle that holds an executable or library path, if any.
  static std::optional<Bundle> Containing(const std::filesystem::path& file);

  const std::filesystem::path& bundlePath() const { return path_; }
  std::filesystem::path contentsPath() const { return path_ / "Contents"; }
  std::filesystem::path executableFolder() const { return path_ / "Contents" / "MacOS"; }
  std::filesystem::path resourcesFolder() const { return path_ / "Contents" / "Resources"; }

  // Contents/Info.plist, read afresh; none when missing or not a dictionary.
  std::optional<PlistValue> infoDictionary() const;
  // The text of one entry of the information dictionary, or none.
  std::optional<std::string> objectForInfoDictionaryKey(const std::string& key) const;
  // The path of Contents/MacOS/<CFBundleExecutable>, or none.
  std::optional<std::filesystem::path> executablePath() const;
  // Contents/Resources/<name>.<type> (just <name> when the type is empty) when something
  // exists there, else none. A name or type holding "/" or ".." is refused.
  std::optional<std::filesystem::path> pathForResource(const std::string& name,
                                                       const std::string& type) const;

 private:
  std::filesystem::path path_;
};

}  // namespace platform
