#pragma once
// Reader of ini files: "[name]" starts a section, key=value lines, '#' starts
// a comment, blanks and tabs around keys and values are ignored.
#include <filesystem>
#include <map>
#include <string>

// Clears entries and fills it with the section's key=value lines (a later
// equal key replaces an earlier one). False only when the file cannot be
// opened; a missing section gives an empty map and true. sectionFound, when
// given, tells a missing section from an empty one.
bool ReadIniSection(const std::filesystem::path& file, std::map<std::string, std::string>& entries,
                    const std::string& section, bool* sectionFound = nullptr);
// Splits "key = value # comment"; false for an empty line, a comment, a line
// without '=' before any '#', or an empty key.
bool ParseIniLine(const std::string& line, std::string& key, std::string& value);
// Removes leading and trailing blanks and tabs.
void TrimBlanks(std::string& text);
bool IsBlank(char c);
