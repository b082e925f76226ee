#pragma once
// Every user text of the tray in its English and Simplified Chinese form. The
// choice follows the UI language (1033 English, 2052 Chinese).
#include <string>

namespace tray {

constexpr unsigned kLangEnglish = 1033;
constexpr unsigned kLangChinese = 2052;
// Primary language of a language id (its low 10 bits): 9 English, 4 Chinese.
constexpr unsigned PrimaryLanguage(unsigned lang) { return lang & 0x3FF; }

enum class Text {
  // Menu 140
  MenuLanguage,
  MenuStatus,
  MenuSettings,
  MenuRestart,
  MenuAbout,
  // Strings 141-149
  Str141General,
  Str142EyeTracking,
  Str143VersionInfo,
  Str144Platform,
  Str145Update,
  Str146Chinese,
  Str147English,
  Str148Noviq,
  Str149Y6Option,
  // Dialog 102
  MainCaption,
  MainDisconnected,
  // Titles of the tray's dialogs, by which open ones are found
  TitleStatus,
  TitleAbout,
  TitleRestart,
  TitleLanguage,
  TitleSettings,
  TitleVersionCheck,
  TitleUpgrade,
  // Message boxes
  NoConnection,
  InvalidHotkey,
  InvalidHotkeyCaption,
  // Settings page 137
  SettingsHotkey,
  SettingsAction,
  SettingsElac,
  SettingsOk,
  SettingsCancel,
  // Status page 138
  StatusException,
  StatusNormal,
  StatusWorking,
  StatusOk,
  // Language page 157
  LanguageLabel,
  // Restart page 130
  RestartQuestion,
  RestartYes,
  RestartNo,
  // Platform page 135
  PlatformCurrent,
  PlatformList,
  PlatformSwitch,
  // Eye-tracking page 132
  EyeTrackCurrentModule,
  EyeTrackModuleList,
  EyeTrackSwitchModule,
  EyeTrackCameraList,
  EyeTrackSwitchCamera,
  EyeTrackCurrentCamera,
  // Upgrade prompt 177
  UpgradeNewVersion,
  UpgradeNow,
  UpgradeLater,
  // About page 134
  AboutVersionInfo,
  AboutVersionCheck,
  // New-version dialog 166
  NewVersionFound,
  NewVersionDownloading,
  NewVersionUpgrade,
  NewVersionCancel,
  // Dialog 162
  NewestVersion,
  NewestOk,
  // Message box of a failed upgrade
  UpgradeFailed,
};

// The text in the language (Chinese for primary language 4, else English).
const char* TrayText(Text id, unsigned lang);

// Caption of the message boxes built in code: one blank.
constexpr const char* kBoxCaption = " ";

}  // namespace tray
