// Stand-in for the platform's property lists: one value type read from XML or binary
// property lists and written as Apple's XML form (built on libplist).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class PlistValue {
 public:
  enum class Type { Dictionary, Array, String, Integer, Real, Boolean, Date, Data };
  using Entry = std::pair<std::string, PlistValue>;

  PlistValue();  // an empty dictionary
  static PlistValue Dictionary();
  static PlistValue Array();
  static PlistValue String(std::string s);
  static PlistValue Integer(int64_t v);
  static PlistValue Real(double v);
  static PlistValue Boolean(bool v);
  // Seconds since 2001-01-01 00:00:00 UTC, the property-list epoch.
  static PlistValue Date(double secondsSinceReferenceDate);
  static PlistValue Data(std::vector<uint8_t> bytes);

  Type type() const { return type_; }
  bool isDictionary() const { return type_ == Type::Dictionary; }
  bool isArray() const { return type_ == Type::Array; }
  bool isString() const { return type_ == Type::String; }

  // Scalars. Each answers the stored value when the type matches.
  const std::string* stringValue() const;  // null unless a string
  int64_t integerValue() const;            // 0 unless an integer
  double realValue() const;                // 0 unless a real (or a date)
  bool boolValue() const;                  // false unless a boolean
  const std::vector<uint8_t>* dataValue() const;  // null unless data

  // The text form that settings readers use: a string unchanged, an integer or a real as its
  // decimal text; none for every other type.
  std::optional<std::string> text() const;
  // The text form a package setting is read as: text() for strings and numbers, a boolean as
  // "1" or "0", a date as "YYYY-MM-DD HH:MM:SS +0000" (UTC, whole seconds; none outside the
  // years 1 to 9999), data as "<" + lower-case hexadecimal with a space after every four bytes
  // + ">"; none for an array or a dictionary.
  std::optional<std::string> settingText() const;

  // Dictionary access; entries keep their insertion order. On a non-dictionary, find()
  // answers null and the mutators do nothing.
  const PlistValue* find(std::string_view key) const;
  PlistValue* find(std::string_view key);
  void set(std::string key, PlistValue value);  // replaces in place or appends
  bool erase(std::string_view key);
  const std::vector<Entry>& entries() const { return entries_; }

  // Array access.
  const std::vector<PlistValue>& items() const { return items_; }
  void append(PlistValue value);

  bool operator==(const PlistValue& other) const;

 private:
  Type type_ = Type::Dictionary;
  std::string string_;
  int64_t integer_ = 0;
  double real_ = 0;
  bool bool_ = false;
  std::vector<uint8_t> data_;
  std::vector<Entry> entries_;
  std::vector<PlistValue> items_;
};

// The largest property-list file that is read.
inline constexpr std::size_t kMaxPropertyListFileSize = 8 * 1024 * 1024;

// Parses XML or binary property-list bytes; none when they are not a property list, or nest
// dictionaries and arrays deeper than kMaxPropertyListDepth (PlistNesting.h).
std::optional<PlistValue> ParsePropertyList(std::string_view bytes);
// The bytes of a property-list file; none unless it is a regular file of at most
// kMaxPropertyListFileSize bytes. Opened without blocking, so a FIFO or a device named in
// its place is refused at once.
std::optional<std::string> ReadPropertyListBytes(const std::filesystem::path& path);
// Reads (as ReadPropertyListBytes) and parses a file; none when it is missing, unreadable,
// not a regular file, too large or not a property list.
std::optional<PlistValue> ReadPropertyListFile(const std::filesystem::path& path);
// As ReadPropertyListFile, but also none unless the root is a dictionary.
std::optional<PlistValue> ReadDictionaryFile(const std::filesystem::path& path);

// Apple's XML property-list text of a value.
std::string ToXmlPropertyList(const PlistValue& value);
// Writes the XML form through a temporary file in the same folder, then renames it over the
// path, so a reader sees the old file or the whole new one. False on any failure (the
// temporary file is removed then).
bool WritePropertyListAtomically(const std::filesystem::path& path, const PlistValue& value);

}  // namespace platform
