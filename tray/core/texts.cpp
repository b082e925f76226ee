/*
 * Finds the string the tray shows for a text id and a language id. Both wordings of a text stand
 * side by side in one switch, and the public function fetches the pair and picks a side. There is
 * no state, and the strings are literals, so a returned pointer stays valid for the whole run and
 * must not be freed or written to.
 */
#include "tray/texts.h"

namespace tray {
namespace {

struct Pair {
  const char* english;
  const char* chinese;
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point to an
// id without a case. Such an id falls through to the return at the end.
Pair Lookup(Text id) {
  switch (id) {
    // Both languages appear in either wording, current one first, so the entry can be read by
    // someone who does not know the language in use.
    case Text::MenuLanguage: return {"Language/语言", "语言/Language"};
    case Text::MenuStatus: return {"Status", "设备状态"};
    case Text::MenuSettings: return {"Settings", "设置"};
    case Text::MenuRestart: return {"Restart", "重启服务"};
    case Text::MenuAbout: return {"About", "关于"};
    case Text::Str141General: return {"General", "常规"};
    case Text::Str142EyeTracking: return {"Eye Tracking", "人眼跟踪"};
    case Text::Str143VersionInfo: return {"Version Info", "版本信息"};
    case Text::Str144Platform: return {"Platform", "服务平台"};
    case Text::Str145Update: return {"Update", "在线升级"};
    case Text::Str146Chinese: return {"Chinese(Simplified)", "中文，简体"};
    case Text::Str147English: return {"English", "英文"};
    case Text::Str148Noviq: return {"NOVIQ", "NOVIQ"};
    case Text::Str149Y6Option: return {"Y6 Option", "Y6 配置"};
    case Text::MainCaption: return {"NOVIQ_tray", "NOVIQ_tray"};
    // Only the English template of dialog 102 holds this text.
    case Text::MainDisconnected: return {"Vant Server disconnected, connnecting...", ""};
    case Text::TitleStatus: return {"Status", "设备状态"};
    case Text::TitleAbout: return {"About", "关于"};
    case Text::TitleRestart: return {"Restart", "重启服务"};
    case Text::TitleLanguage: return {"Language", "语言"};
    case Text::TitleSettings: return {"Settings", "设置"};
    case Text::TitleVersionCheck: return {"VersionCheck", "版本检查"};
    case Text::TitleUpgrade: return {"Upgrade", "版本更新"};
    case Text::NoConnection: return {"No connection to NOVIQ!", "未连接到NOVIQ!"};
    case Text::InvalidHotkey: return {"Invalid Hotkey", "无效热键"};
    case Text::InvalidHotkeyCaption: return {"Error", "错误"};
    case Text::SettingsHotkey: return {"Hotkey", "快捷键"};
    case Text::SettingsAction: return {"Action", "操作"};
    case Text::SettingsElac: return {" ELAC", " ELAC开关"};
    case Text::SettingsOk: return {"OK", "确定"};
    case Text::SettingsCancel: return {"Cancel", "取消"};
    case Text::StatusException: return {"Device Exception", "设备状态异常"};
    // StatusNormal and StatusWorking match in English but differ in Chinese, so one cannot replace
    // the other.
    case Text::StatusNormal: return {"Device status normal", "设备状态正常"};
    // What the page puts into 1049 for a code of 0.
    case Text::StatusWorking: return {"Device status normal", "设备工作正常"};
    case Text::StatusOk: return {"OK", "确定"};
    case Text::LanguageLabel: return {"Language", "语言"};
    case Text::RestartQuestion: return {"Are you sure to restart NOVIQ?", "确定重启NOVIQ？"};
    case Text::RestartYes: return {"Yes", "确定"};
    case Text::RestartNo: return {"No", "取消"};
    case Text::PlatformCurrent: return {"Current platform", "当前平台"};
    case Text::PlatformList: return {"Platforms", "可选平台"};
    case Text::PlatformSwitch: return {"Switch platform", "确认切换"};
    case Text::EyeTrackCurrentModule: return {"Current eye tracking module", "当前人眼跟踪模块"};
    case Text::EyeTrackModuleList: return {"Eye tracking module list", "可选人眼跟踪模块"};
    case Text::EyeTrackSwitchModule: return {"Switch module", "切换模块"};
    case Text::EyeTrackCameraList: return {"Camera list", "摄像头列表"};
    case Text::EyeTrackSwitchCamera: return {"Switch camera", "切换摄像头"};
    case Text::EyeTrackCurrentCamera: return {"Current camera", "当前摄像头"};
    // Ends in "V" because the version is appended directly: with 1.2.9 it becomes "New version
    // -V1.2.9". The three leading spaces of the Chinese text are part of what is shown and set it
    // apart from NewVersionFound.
    case Text::UpgradeNewVersion: return {"New version -V", "   发现新版本-V"};
    case Text::UpgradeNow: return {"Upgrade", "立即更新"};
    case Text::UpgradeLater: return {"Later", "以后再说"};
    case Text::AboutVersionInfo: return {"Version Infomation", "版本信息"};
    case Text::AboutVersionCheck: return {"Version Check", "检查更新"};
    case Text::NewVersionFound: return {"New version -V", "发现新版本-V"};
    case Text::NewVersionDownloading: return {"Software downloading", "软件下载中"};
    case Text::NewVersionUpgrade: return {"Upgrade", "点击更新"};
    case Text::NewVersionCancel: return {"Cancel", "以后再说"};
    case Text::NewestVersion:
      return {"The current version is already the latest version.", "当前版本已经是最新版本"};
    case Text::NewestOk: return {"OK", "确定"};
    case Text::UpgradeFailed: return {"Upgrade failed!", "升级失败"};
  }
  // Empty strings rather than null, so that callers can build a std::string from the result
  // without a test.
  return {"", ""};
}

}  // namespace

const char* TrayText(Text id, unsigned lang) {
  const Pair p = Lookup(id);
  // In Windows language ids the low ten bits are the primary language, and 4 is Chinese. 0x0804
  // and 0x0404 both give 4, so regional variants share one Chinese text; 0x0409 gives 9. Whatever
  // is not 4 gets English.
  return PrimaryLanguage(lang) == 4 ? p.chinese : p.english;
}

}  // namespace tray
