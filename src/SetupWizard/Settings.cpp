// The installer settings (<CFBundleName>Setting.plist), the package settings (PatchSetup.plist)
// and the install decision. Both files belong to whoever packages the bundle; nothing here
// writes them.
#include <fstream>
#include <iterator>
#include <system_error>

#include "InstallerWindowController.h"
#include "platform/Log.h"
#include "platform/Text.h"

namespace {

// Package settings are meant as text; another value is taken as its text form (a number as
// its decimal text, a boolean as "1" or "0", a date or data in their text forms), and an
// array or a dictionary leaves the field empty.
OptText FieldText(const platform::PlistValue* dict, const char* key) {
  if (dict == nullptr) return std::nullopt;
  const platform::PlistValue* v = dict->find(key);
  if (v == nullptr) return std::nullopt;
  return v->settingText();
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  return platform::ReadPropertyListBytes(path);
}

}  // namespace

void InstallerWindowController::loadSettingPlist() {
  m_settings.m_settingDictionary.reset();
  const auto name = m_bundle.objectForInfoDictionaryKey("CFBundleName");
  const auto path =
      name ? m_bundle.pathForResource(*name + "Setting", "plist") : std::nullopt;
  if (!path) {
    // Without the file every setting reads as no value; say what the window makes of that.
    platform::Log("installer settings %@ missing: the window uses its defaults (trial mode for "
                  "the product \"Product\", no PID or VID, the build's report endpoint "
                  "and key)",
                  name ? *name + "Setting.plist" : std::string("<CFBundleName>Setting.plist"));
    return;
  }
  m_settings.m_settingDictionary = platform::ReadDictionaryFile(*path);
}

OptValue InstallerWindowController::loadPropertyByName(const OptText& key) const {
  if (!m_settings.m_settingDictionary || !key) return std::nullopt;
  const platform::PlistValue* v = m_settings.m_settingDictionary->find(*key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

void InstallerWindowController::loadAllPatchSetupPlistString() {
  std::optional<platform::PlistValue> parsed;
  if (const auto path = m_bundle.pathForResource("PatchSetup", "plist")) {
    if (const auto bytes = ReadWholeFile(*path)) parsed = platform::ParsePropertyList(*bytes);
  }
  // A root that is not a dictionary holds no settings either.
  if (!parsed || !parsed->isDictionary()) {
    platform::Log("read PatchSetup plist error");
    parsed.reset();
  }
  const platform::PlistValue* dict = parsed ? &*parsed : nullptr;
  m_settings.pSOURCEApLocation = FieldText(dict, "Main Program");
  m_settings.pPlistPath = FieldText(dict, "Plist Path");
  m_settings.pSOURCEBundleID = FieldText(dict, "Bundle ID");
  m_settings.pVersionLowerBound = FieldText(dict, "Version Code");
  m_settings.pSOURCEPackName = FieldText(dict, "NewBase Title");
  m_settings.pSOURCEProductBuild = FieldText(dict, "Product Build");
  m_settings.pVersionMajor = FieldText(dict, "VersionMajor");
  m_settings.pSOURCEVersionMinor = FieldText(dict, "VersionMinor");
  m_settings.pSOURCEProductName = FieldText(dict, "PRODUCT");
  m_settings.pProductTitle = FieldText(dict, "Product Title");
  m_settings.pLanguage = FieldText(dict, "Language");
  m_settings.pLanguageID = FieldText(dict, "Language ID");
}

OptText InstallerWindowController::packageSigner(const platform::Bundle& bundle) {
  std::optional<platform::PlistValue> parsed;
  if (const auto path = bundle.pathForResource("PatchSetup", "plist")) {
    if (const auto bytes = ReadWholeFile(*path)) parsed = platform::ParsePropertyList(*bytes);
  }
  return FieldText(parsed && parsed->isDictionary() ? &*parsed : nullptr, "Package Signer");
}

bool InstallerWindowController::checkFileExist(const OptText& path) const {
  if (!path || path->empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(*path, ec);
}

OptValue InstallerWindowController::getAPPlistPropertyByName(const OptText& path,
                                                             const std::string& key) const {
  if (!path || path->empty()) return std::nullopt;
  const auto dict = platform::ReadDictionaryFile(*path);
  if (!dict) return std::nullopt;
  const platform::PlistValue* v = dict->find(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

bool InstallerWindowController::isAPExist() const {
  return checkFileExist(m_settings.pSOURCEApLocation) && checkFileExist(m_settings.pPlistPath);
}

bool InstallerWindowController::isNeedInstall() const {
  if (!isAPExist()) return true;
  const OptValue installed = getAPPlistPropertyByName(m_settings.pPlistPath, "Product Build");
  OptValue package;
  if (m_settings.pSOURCEProductBuild) package = platform::PlistValue::String(*m_settings.pSOURCEProductBuild);
  return isProductBuildLessThanProductBuild(installed, package);
}

bool InstallerWindowController::isProductBuildLessThanProductBuild(const OptValue& a,
                                                                   const OptValue& b) {
  if (!a || !b || !a->isString() || !b->isString()) return false;
  const auto partsA = platform::ComponentsSeparatedByString(*a->stringValue(), ".");
  const auto partsB = platform::ComponentsSeparatedByString(*b->stringValue(), ".");
  // Builds of different lengths are never ordered.
  if (partsA.size() != partsB.size()) return false;
  for (std::size_t i = 0; i < partsA.size(); ++i) {
    const int32_t x = platform::IntValue(partsA[i]);
    const int32_t y = platform::IntValue(partsB[i]);
    if (x < y) return true;
    if (x > y) return false;
  }
  return false;
}
