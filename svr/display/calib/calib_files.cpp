/*
 * Brings calibration values from two configuration files into the registry by way of
 * StoreEtOption. The settings file is base64 text over an AES-encrypted body; once decoded it
 * gives one REG_PATH and a list of records, and check_params_in_files either returns that path or
 * picks the record of one serial number. The player file is a plain ini section whose eight values
 * must all be present. The path from the settings file is used only after IsOwnKeyPath has
 * accepted it, while the player values go to a fixed key. No state is kept between calls except
 * the device's factoryDataInvalid flag.
 */
#include "display/calib/calib_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "common/crypto.h"
#include "common/ini.h"
#include "common/log.h"
#include "display/calib/calib_eid.h"
#include "display/weaving/weave_params.h"
#include "display/device/y6_device.h"

namespace {

// A relative path, so the file is looked up from the process's current folder.
const std::filesystem::path kSettingsFile = std::filesystem::path("config") / "svr_reg.ini";
const std::filesystem::path kPlayerFile = std::filesystem::path("DualCamera") / "player.ini";

// The settings file may only name keys of our own: the service writes there
// with its rights.
bool IsOwnKeyPath(const std::string& path) {
    // Upper case is required here, because the letters of the path are upper-cased before the
    // comparison; the path itself may use any case.
    static const char* const kParts[] = {"SOFTWARE", "NOVIQ"};
    size_t start = 0;
    size_t index = 0;
    for (;;) {
        const size_t end = path.find('\\', start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A leading, doubled or trailing backslash gives an empty part and refuses the whole path.
        if (part.empty()) return false;
        if (index < 2) {
            if (part.size() != std::strlen(kParts[index])) return false;
            for (size_t i = 0; i < part.size(); ++i)
                if (std::toupper(static_cast<unsigned char>(part[i])) != kParts[index][i]) return false;
        }
        ++index;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // index is the number of parts seen, so the two fixed parts alone (index 2) are refused and at
    // least one subkey below them (index 3) is needed.
    return index > 2;
}

// The text between the first '=' after key and the first ',' after that '='
// (to the line's end without a ','; empty without a '=').
std::string RecordValue(const std::string& line, size_t keyAt) {
    // In "PITCH=1.5,SLANT=0.2" with keyAt 0, eq is 5 and comma is 9, so 9 - 5 - 1 = 3 characters,
    // "1.5", are returned.
    const size_t eq = line.find('=', keyAt);
    if (eq == std::string::npos) return {};
    const size_t comma = line.find(',', eq + 1);
    return line.substr(eq + 1, comma == std::string::npos ? std::string::npos : comma - eq - 1);
}

void StoreField(EtOptionRecord& record, const std::string& key, const std::string& value) {
    if (key == "SN") {
        // Cleared first: a short number must not keep the previous record's tail.
        std::memset(record.sn, 0, sizeof record.sn);
        // At most eight characters are kept. A shorter number stays padded with zero bytes and so
        // cannot equal the eight hex digits it is compared with later.
        std::memcpy(record.sn, value.data(), std::min(value.size(), sizeof record.sn));
        return;
    }
    // Text that does not start with a number gives 0, not an error. kpf also passes through float
    // here, although its field is a double.
    const float v = static_cast<float>(std::atof(value.c_str()));
    if (key == "PITCH") record.pitch = v;
    else if (key == "SLANT") record.slant = v;
    else if (key == "CENTERVIEW") record.centerView = v;
    else if (key == "PERIOD") record.period = v;
    else if (key == "KPF") record.kpf = v;
    else if (key == "FACEWIDTH") record.faceWidth = v;
    else if (key == "CAMERAX") record.cameraX = v;
    else if (key == "CAMERAY") record.cameraY = v;
}

struct SettingsFile {
    std::string keyPath;
    bool hasKeyPath = false;
    std::vector<EtOptionRecord> records;
};

// 0 with the file's content, -1 no file, -2 not base64.
int ReadSettingsFile(SettingsFile& out) {
    std::ifstream file(kSettingsFile, std::ios::binary);
    if (!file) return -1;
    std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    raw.resize(std::strlen(raw.c_str()));  // the text ends at a NUL, as the file is read as text

    std::vector<unsigned char> decoded(raw.size() * 2 + 1, 0);
    const int decodedLength = Base64Decode(raw.c_str(), raw.size(), decoded.data(), decoded.size());
    // Zero decoded bytes count as a failure too, so an empty file ends here with -2.
    if (decodedLength <= 0) return -2;

    // Zero-filled and 256 bytes longer than the input, because the result is taken below as a
    // NUL-terminated string.
    std::vector<unsigned char> plain(static_cast<size_t>(decodedLength) + 256, 0);
    std::string text;
    // A failed decryption leaves text empty and the function still returns 0; callers then find
    // neither a key path nor a record and answer -1.
    if (AesDecrypt(decoded.data(), ConfigAesKey(), static_cast<size_t>(decodedLength), ConfigAesIv(), plain.data(),
                   plain.size()) == 1) {
        text.assign(reinterpret_cast<const char*>(plain.data()));
    }

    // Declared outside the loop, so a line inherits what it does not name: after
    // "SN=0000ABCD,PITCH=1.5" the line "SN=0000ABCE" gives a record that also has pitch 1.5.
    EtOptionRecord current{};
    static const char* const kKeys[] = {"SN", "PITCH", "SLANT", "CENTERVIEW", "PERIOD",
                                        "KPF", "FACEWIDTH", "CAMERAX", "CAMERAY"};
    for (const std::string& line : SplitString(text, "\n\r")) {
        const size_t regPath = line.find("REG_PATH");
        if (regPath != std::string::npos) {
            const size_t eq = line.find('=', regPath);
            // The path runs to the end of the line, commas included; when there are several
            // REG_PATH lines the last one counts.
            out.keyPath = eq == std::string::npos ? std::string() : line.substr(eq + 1);
            out.hasKeyPath = true;
            continue;
        }
        for (const char* key : kKeys) {
            const size_t at = line.find(key);
            if (at != std::string::npos) StoreField(current, key, RecordValue(line, at));
        }
        out.records.push_back(current);
    }
    return 0;
}

// The key path when it is usable, else empty (with a log line when refused).
std::string UsableKeyPath(const SettingsFile& file) {
    if (!file.hasKeyPath || file.keyPath.empty()) return {};
    if (!IsOwnKeyPath(file.keyPath)) {
        LogPrint(1, "REG_PATH of svr_reg.ini is not under SOFTWARE\\NOVIQ, refused: %s\n", file.keyPath.c_str());
        return {};
    }
    return file.keyPath;
}

}  // namespace

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters) {
    std::vector<std::string> pieces;
    // The delimiters are a set of characters, not a sequence: with "\n\r", the text "a\r\n\r\nb"
    // gives "a" and "b", as the search for the next start skips from index 1 to 5.
    size_t start = text.find_first_not_of(delimiters);
    while (start != std::string::npos) {
        const size_t end = text.find_first_of(delimiters, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = text.find_first_not_of(delimiters, end);
    }
    return pieces;
}

int check_params_in_files(uint32_t serialNumber, char* keyPath, int mode, char* eid) {
    SettingsFile file;
    const int read = ReadSettingsFile(file);
    if (read != 0) return read;
    const std::string path = UsableKeyPath(file);

    if (mode == 0) {
        // 199 characters and the NUL just fill the caller's buffer of 200. A null keyPath only
        // asks whether a usable path exists.
        if (path.empty() || path.size() >= static_cast<size_t>(kKeyPathBufferSize)) return -1;
        if (keyPath != nullptr) {
            std::memcpy(keyPath, path.data(), path.size());
            keyPath[path.size()] = '\0';
        }
        return 0;
    }

    char wanted[16];
    // Serial 0xABCD becomes "0000ABCD". The comparison below covers just these eight characters
    // and is case-sensitive, and the first matching record decides the result.
    std::snprintf(wanted, sizeof wanted, "%08X", serialNumber);
    for (const EtOptionRecord& record : file.records) {
        if (std::memcmp(record.sn, wanted, sizeof record.sn) != 0) continue;
        // Without a key of our own the values would land where no set reads them.
        if (path.empty()) {
            LogPrint(1, "svr_reg.ini has no usable REG_PATH, calibration of %s not stored.\n", wanted);
            return -1;
        }
        char text[256];
        std::memset(text, 0, sizeof text);
        EncodeEid(record.pitch, record.slant, record.centerView, record.period, static_cast<float>(record.kpf),
                  record.faceWidth, record.cameraX, record.cameraY, text);
        // The text is handed out before the registry write, so eid is filled even when
        // StoreEtOption fails. All 256 bytes are copied, hence the clearing above.
        if (eid != nullptr) std::memcpy(eid, text, sizeof text);
        return StoreEtOption(record, path);
    }
    return -1;
}

int LoadPlayerIni() {
    std::map<std::string, std::string> entries;
    bool ok = ReadIniSection(kPlayerFile, entries, "SETTINGS");
    static const char* const kKeys[] = {"pitch0", "centerView0", "facewidth0", "slant",
                                        "period", "kpf", "cameral_fx", "cameral_fy"};
    const char* values[8] = {};
    // The first absent key ends the loop and fails the load. The pointers refer to strings inside
    // entries, which must stay unchanged until the values are converted.
    for (int i = 0; ok && i < 8; ++i) {
        const auto it = entries.find(kKeys[i]);
        if (it == entries.end()) ok = false;
        else values[i] = it->second.c_str();
    }
    if (ok) {
        EtOptionRecord record{};
        // The indexes follow the order of kKeys, which differs from the order of the record's
        // fields; change both together.
        record.pitch = static_cast<float>(std::atof(values[0]));
        record.centerView = static_cast<float>(std::atof(values[1]));
        record.faceWidth = static_cast<float>(std::atof(values[2]));
        record.slant = static_cast<float>(std::atof(values[3]));
        record.period = static_cast<float>(std::atof(values[4]));
        record.kpf = std::atof(values[5]);
        record.cameraX = static_cast<float>(std::atof(values[6]));
        record.cameraY = static_cast<float>(std::atof(values[7]));
        // Values that did not reach the registry are no calibration.
        ok = StoreEtOption(record, kEyetrackDualCameraKey) == 0;
    }
    if (!ok) {
        LogPrint(1, "Parser play.ini fail.\n");
        g_Y6Device.factoryDataInvalid = 1;
        return -1;
    }
    g_Y6Device.factoryDataInvalid = 0;
    LogPrint(2, "Parser play.ini Done.\n");
    return 0;
}
