/*
 * Reads calibration data byte by byte from a camera EEPROM through a register interface and makes
 * it the current weave parameters. PF_Ferrow::LoadCameraCalibration drives the work: it compares
 * the FID in the EEPROM with the one in the registry and so decides whether registry values or the
 * camera come first. The register functions come from a library that CamXu_LoadLibrary must have
 * loaded; without it reads time out. Some steps hand data on through globals: GetLDCLength must
 * succeed before GetLDCData, and a FID must be read from the EEPROM before it can be saved to the
 * registry.
 */
#include "display/calib/camera_xu.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <vector>

#include "common/log.h"
#include "common/registry.h"
#include "display/calib/calib_eid.h"
#include "display/calib/ldc_bmp.h"
#include "display/families/families_clock.h"
#include "display/weaving/weave_math.h"
#include "display/weaving/weave_params.h"
#include "oberix/oberix.h"
#include "parvex/Parvex.h"
#include "platform/image.h"
#include "platform/process.h"

const char* const kFerrowParamsKey = "SOFTWARE\\NOVIQ\\DefaultParams\\PF1\\ET2";
const char* const kFidTemplate =
    "Ver=0#1.0;Rgbmode=3#1.0;Slant=0.7655#-7.4;Pitch=1.2345#6.4;Cview=20.5#3.1;VOD=400#3.0";

namespace {

constexpr const char* kLibraryName = "Oberix.dll";
constexpr const char* kWeave9 = "SOFTWARE\\NOVIQ\\OLD\\weave9";
// A command is matched to its answer by number: the caller writes a sequence number to
// kRegSequence and takes the command as done once kRegDone shows the same number.
constexpr int kRegSequence = 0x800;
constexpr int kRegDone = 0x801;
constexpr int kRegAddressLow = 0x802;
constexpr int kRegAddressHigh = 0x803;
constexpr int kRegData = 0x804;
constexpr int kRegCommand = 0x806;
constexpr uint8_t kCmdReadByte = 4;
constexpr uint8_t kModeOpen = 1;
constexpr uint8_t kModeClose = 0;
constexpr int kReadPolls = 200;
constexpr uint32_t kPollMs = 1;
constexpr uint32_t kSettleMs = 300;
constexpr uint32_t kStepPauseMs = 100;

// The areas must not overlap: the EID takes 0x020 to 0x07F, directly followed by the FID up to
// 0x09F. The largest LDC image, 1792 bytes from 0x100, ends at 0x7FF.
constexpr uint16_t kEidAddress = 0x020;
constexpr uint32_t kEidLength = 96;
constexpr uint16_t kFidAddress = 0x080;
constexpr uint32_t kFidLength = 32;
constexpr uint16_t kLdcHeaderAddress = 0x0F0;
constexpr uint16_t kLdcAddress = 0x100;
constexpr uint32_t kLdcMinSize = 100;
constexpr uint32_t kLdcMaxSize = 1792;
constexpr size_t kTextBuffer = 256;
constexpr size_t kMaxFidLength = 100;
constexpr double kInvalidBelow = -99999.0;
constexpr int kRootHklm = 2;

// The library: loaded once at start-up, main thread only.
struct Library {
    void* module = nullptr;
    // Stays -1 until Cam_Init has run; only 0 allows the matching Cam_UnInit.
    int initResult = -1;
    OberixCamUnInit unInit = nullptr;
    OberixSetReg setReg = nullptr;
    OberixGetReg getReg = nullptr;
    bool loaded = false;
};
Library g_Lib;

// Of the last reads, process-wide as the steps hand them on.
std::string g_CameraFid;
// Set by GetLDCLength even when it refuses the size, and used by GetLDCData as read length and
// expected sum.
uint32_t g_LdcSize = 0;
uint32_t g_LdcSum = 0;

// Gives 0 when no library is loaded. A read then waits for sequence number 1, sees 0 in all its
// polls and times out, so callers need no check of their own.
uint8_t GetReg(int reg) {
    uint8_t v = 0;
    if (g_Lib.getReg != nullptr) g_Lib.getReg(reg, &v);
    return v;
}

void SetReg(int reg, int value) {
    if (g_Lib.setReg != nullptr) g_Lib.setReg(reg, value);
}

bool Decodes(const char* templ, const char* text) {
    Parvex codec;
    codec.initPropertys(templ);
    return !IsCodecError(codec.ezdec(text));
}

// The eight calibration values of an EID text; false when it does not
// decode or a value is below -99999.
struct EidValues {
    double pitch, slant, centerView, period, faceWidth, kpf, cameraX, cameraY;
};

// On -2 some fields are already filled, so the values may be used only after a result of 0.
int DecodeEid(const char* text, EidValues* v) {
    Parvex codec;
    codec.initPropertys(kEidTemplate);
    if (IsCodecError(codec.ezdec(text))) return -1;
    double* const fields[] = {&v->pitch, &v->slant, &v->centerView, &v->period,
                              &v->faceWidth, &v->kpf, &v->cameraX, &v->cameraY};
    // Runs parallel to fields: the same index must mean the same value in both arrays.
    const char* const names[] = {"pitch", "slant", "centerview", "period", "facewidth", "kpf", "cam_x", "cam_y"};
    for (size_t i = 0; i < 8; ++i) {
        *fields[i] = codec.getPropVal(names[i]);
        if (*fields[i] < kInvalidBelow) return -2;
    }
    return 0;
}

void StoreEid(const EidValues& v) {
    WeaveParams p{};
    // Starts from the current set, so parameters that an EID does not carry keep their values.
    CC_Ferrow_OpenCV::GetParams(p);
    p.pitch = v.pitch;
    p.slant = v.slant;
    p.kpf = v.kpf;
    p.centerView = NarrowToFloat(v.centerView);
    p.period = NarrowToFloat(v.period);
    p.faceWidth = TruncToInt32(v.faceWidth);
    p.cameraX = TruncToInt32(v.cameraX);
    p.cameraY = TruncToInt32(v.cameraY);
    CC_Ferrow_OpenCV::SetParams(p);
}

void StoreBuiltIn() {
    // Starts from zeroes instead of the current set, so nothing of an earlier calibration is left
    // among the defaults.
    WeaveParams p{};
    FillMorlenDefaults(p);
    CC_Ferrow_OpenCV::SetParams(p);
}

// Creates the key and sets a REG_SZ with its NUL: 0, -1 the set failed, or 1
// when the key could not be created (nothing changed).
int WriteParamText(const char* name, const char* text) {
    platform::RegKey key;
    // The callers test for a result below 0, so a key that cannot be created does not count as a
    // failure for them, while a failed Set does.
    if (key.Create(HKEY_LOCAL_MACHINE, kFerrowParamsKey) != ERROR_SUCCESS) return 1;
    return key.Set(name, REG_SZ, text, static_cast<DWORD>(std::strlen(text) + 1)) == ERROR_SUCCESS ? 0 : -1;
}

int FromEeprom() {
    // The zeroes terminate the text: 96 of the 256 bytes are read. A byte that times out also
    // stays 0 and cuts the text short, and decoding is what reveals a bad read, since
    // CamXu_ReadEeprom itself returns 0.
    char text[kTextBuffer] = {};
    CamXu_ReadEeprom(kEidAddress, kEidLength, reinterpret_cast<uint8_t*>(text));
    EidValues v{};
    if (DecodeEid(text, &v) != 0) return -1;
    StoreEid(v);
    // Keeps the text for later starts, where BELCOR_EID_IN_REG can use it without the camera. If
    // the value cannot be set, the caller replaces the parameters just stored with the built-in
    // ones.
    return WriteParamText("EID", text) < 0 ? -1 : 0;
}

int FromRegistryItems() {
    WeaveParams p{};
    CC_Ferrow_OpenCV::GetParams(p);
    struct Item {
        const char* name;
        void (*store)(WeaveParams&, const std::string&);
    };
    static const Item items[] = {
        {"kpf", [](WeaveParams& r, const std::string& s) { r.kpf = std::atof(s.c_str()); }},
        {"period", [](WeaveParams& r, const std::string& s) { r.period = NarrowToFloat(std::atof(s.c_str())); }},
        {"centerview",
         [](WeaveParams& r, const std::string& s) { r.centerView = NarrowToFloat(std::atof(s.c_str())); }},
        {"pitch0", [](WeaveParams& r, const std::string& s) { r.pitch = std::atof(s.c_str()); }},
        {"slant", [](WeaveParams& r, const std::string& s) { r.slant = std::atof(s.c_str()); }},
        {"facewidth", [](WeaveParams& r, const std::string& s) { r.faceWidth = std::atoi(s.c_str()); }},
        {"CameraX", [](WeaveParams& r, const std::string& s) { r.cameraX = std::atoi(s.c_str()); }},
        {"CameraY", [](WeaveParams& r, const std::string& s) { r.cameraY = std::atoi(s.c_str()); }},
    };
    for (const Item& item : items) {
        const std::string text = RegReadStdString(kRootHklm, kFerrowParamsKey, item.name);
        // The first absent or empty item ends the loop, so the order of items matters: with kpf
        // and period present but no centerview, just those two are applied, even if slant exists.
        // The rest keep their current values and the source still reports success.
        if (text.empty()) break;
        item.store(p, text);
    }
    CC_Ferrow_OpenCV::SetParams(p);
    return 0;
}

const char* SourceName(int source) {
    switch (source) {
        case BELCOR_EID_IN_EEP: return "BELCOR_EID_IN_EEP";
        case BELCOR_EID_ITEMS_IN_REG: return "BELCOR_EID_ITEMS_IN_REG";
        default: return "BELCOR_EID_IN_REG";
    }
}

// Tries the sources in order until one succeeds, logging each failure.
void TrySources(std::initializer_list<int> sources, bool pauseBeforeSecond) {
    int tried = 0;
    for (int source : sources) {
        // tried is 1 only when the second source is reached, so there is one pause at most.
        if (tried++ == 1 && pauseBeforeSecond) FamiliesSleepMs(kStepPauseMs);
        // A failed source has already put the built-in values in force. FromRegistryItems, tried
        // last, therefore lays its items over those defaults when the sources before it failed.
        if (GetOriginalCalibrateParams(source) == 0) return;
        LogPrint(0, "Belcor GetOriginalCalibrateParams(%s) error!\n", SourceName(source));
    }
}

}  // namespace

std::filesystem::path LdcFolder() {
    const char* setting = std::getenv(kLdcDirEnv);
    // An empty variable counts as unset.
    if (setting != nullptr && setting[0] != '\0') return setting;
    return platform::InstallDir() / "ProgramData" / "NOVIQ" / "LDC";
}

std::filesystem::path LdcPngPath() { return LdcFolder() / "FerrowLDC.png"; }
std::filesystem::path LdcBmpPath() { return LdcFolder() / "FerrowLDC.bmp"; }

bool CamXu_LoadLibrary() {
    if (g_Lib.loaded) return true;
    // An earlier attempt that failed in or before Cam_Init leaves its module loaded; it is
    // released here before the new attempt.
    if (g_Lib.module != nullptr) OberixFreeLibrary(g_Lib.module);
    g_Lib = Library{};
    g_Lib.module = OberixLoadLibrary(kLibraryName);
    if (g_Lib.module == nullptr) return false;
    auto init = reinterpret_cast<OberixCamInit>(OberixGetProcAddress(g_Lib.module, "Cam_Init"));
    if (init == nullptr) return false;
    g_Lib.initResult = init();
    if (g_Lib.initResult != 0) return false;
    // These lookups are not checked here: GetReg, SetReg and CamXu_UnloadLibrary each test their
    // pointer before the call.
    g_Lib.unInit = reinterpret_cast<OberixCamUnInit>(OberixGetProcAddress(g_Lib.module, "Cam_UnInit"));
    g_Lib.setReg = reinterpret_cast<OberixSetReg>(OberixGetProcAddress(g_Lib.module, "SetReg"));
    g_Lib.getReg = reinterpret_cast<OberixGetReg>(OberixGetProcAddress(g_Lib.module, "GetReg"));
    g_Lib.loaded = true;
    return true;
}

void CamXu_UnloadLibrary() {
    // Cam_UnInit is code inside the module, so it has to run before the module is freed. The reset
    // afterwards leaves a second call nothing to do.
    if (g_Lib.initResult == 0 && g_Lib.unInit != nullptr) g_Lib.unInit();
    if (g_Lib.module != nullptr) OberixFreeLibrary(g_Lib.module);
    g_Lib = Library{};
}

uint8_t CamXu_SetMode(uint8_t mode) {
    SetReg(kRegCommand, mode);
    // One more than the last completed number, wrapping in eight bits: after 255 comes 0.
    // Completion is not awaited here, so a caller that needs the mode in effect has to wait
    // itself.
    const uint8_t s = static_cast<uint8_t>(GetReg(kRegDone) + 1);
    SetReg(kRegSequence, s);
    return s;
}

int CamXu_ReadByte(uint8_t addressHigh, uint8_t addressLow, uint8_t* out) {
    const uint8_t s = static_cast<uint8_t>(GetReg(kRegDone) + 1);
    SetReg(kRegAddressLow, addressLow);
    SetReg(kRegAddressHigh, addressHigh);
    SetReg(kRegCommand, kCmdReadByte);
    // Written last, so that address and command are already in place when the new number appears.
    SetReg(kRegSequence, s);
    for (int poll = 0; poll < kReadPolls; ++poll) {
        // The data register belongs to this request only once the numbers agree; before that it
        // may still hold an earlier byte. On a timeout *out is left untouched.
        if (GetReg(kRegDone) == s) {
            *out = GetReg(kRegData);
            return 0;
        }
        FamiliesSleepMs(kPollMs);
    }
    return -2;
}

int CamXu_ReadEeprom(uint16_t start, uint32_t count, uint8_t* out) {
    CamXu_SetMode(kModeOpen);
    // CamXu_SetMode returns without waiting, so the camera gets this time before the first read.
    FamiliesSleepMs(kSettleMs);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t address = start + i;
        // Address 0x1FF is sent as high 0x01 and low 0xFF. A timeout does not stop the loop, so
        // with no answering camera even the 32 bytes of a FID cost 6400 polls.
        CamXu_ReadByte(static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF), out + i);
    }
    CamXu_SetMode(kModeClose);
    return 0;
}

int GetLDCLength(uint32_t* size) {
    uint8_t head[4] = {};
    CamXu_ReadEeprom(kLdcHeaderAddress, sizeof head, head);
    // Both numbers are stored low byte first: 0x2C, 0x01 means 44 + 256 = 300 bytes. If the header
    // bytes time out they stay 0, and the size 0 is refused below.
    g_LdcSize = head[0] + 256u * head[1];
    g_LdcSum = head[2] + 256u * head[3];
    *size = g_LdcSize;
    return (g_LdcSize < kLdcMinSize || g_LdcSize > kLdcMaxSize) ? -2 : 0;
}

int GetLDCData(uint8_t* buffer) {
    CamXu_ReadEeprom(kLdcAddress, g_LdcSize, buffer);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < g_LdcSize; ++i) sum += buffer[i];
    // The stored sum has 16 bits, but 1792 bytes can add up to 456960, so only the low half is
    // compared: a sum of 70000 must match 4464.
    if ((sum & 0xFFFF) != g_LdcSum) return -1;
    std::ofstream f("FPC1.png", std::ios::binary | std::ios::trunc);
    if (!f) return -1;
    f.write(reinterpret_cast<const char*>(buffer), g_LdcSize);
    f.close();
    // The state is tested after close, which flushes, so a write error that shows up only then is
    // noticed as well.
    return f ? 0 : -1;
}

int GetFIDLength(uint32_t* length) {
    *length = static_cast<uint32_t>(kTextBuffer);
    return 0;
}

int GetFID(int source, char* out) {
    if (source == FID_FROM_EEPROM) {
        char text[kTextBuffer] = {};
        CamXu_ReadEeprom(kFidAddress, kFidLength, reinterpret_cast<uint8_t*>(text));
        if (!Decodes(kFidTemplate, text)) return -1;
        const size_t n = std::strlen(text);
        if (n >= kMaxFidLength) return -1;
        std::memcpy(out, text, n + 1);
        // Kept only after the text has decoded and passed the length check; this is what
        // FID_SAVE_TO_REGISTRY writes later.
        g_CameraFid = text;
        return 0;
    }
    if (source == FID_FROM_REGISTRY) {
        const std::string text = RegReadStdString(kRootHklm, kFerrowParamsKey, "FID");
        if (text.empty()) return -2;
        if (!Decodes(kFidTemplate, text.c_str())) return -1;
        if (text.size() > kMaxFidLength) return -1;
        std::memcpy(out, text.c_str(), text.size() + 1);
        return 0;
    }
    // out is not touched for this source and may be null.
    if (source == FID_SAVE_TO_REGISTRY) return WriteParamText("FID", g_CameraFid.c_str()) < 0 ? -3 : 0;
    return -1;
}

int LoadRegistryEidParams() {
    const std::string text = RegReadStdString(kRootHklm, kFerrowParamsKey, "EID");
    if (text.empty()) return -2;
    EidValues v{};
    const int decoded = DecodeEid(text.c_str(), &v);
    if (decoded != 0) return decoded;
    StoreEid(v);
    return 0;
}

int GetOriginalCalibrateParams(int source) {
    int result = 0;
    switch (source) {
        case BELCOR_EID_IN_EEP:
            result = FromEeprom();
            break;
        case BELCOR_EID_ITEMS_IN_REG:
            result = FromRegistryItems();
            break;
        case BELCOR_EID_IN_REG:
            result = LoadRegistryEidParams() == 0 ? 0 : -1;
            break;
        default:
            // Any other source number asks for the built-in values and counts as success.
            StoreBuiltIn();
            return 0;
    }
    if (result != 0) {
        StoreBuiltIn();
        return -1;
    }
    return 0;
}

int SaveLdcImage(const uint8_t* data, uint32_t length, const std::filesystem::path& pngPath) {
    std::error_code ec;
    // An error here is not reported by itself; it shows when the PNG cannot be opened.
    std::filesystem::create_directories(LdcFolder(), ec);
    bool written = false;
    {
        std::ofstream f(pngPath, std::ios::binary | std::ios::trunc);
        if (f) {
            f.write(reinterpret_cast<const char*>(data), length);
            f.close();
            written = static_cast<bool>(f);
        }
    }
    platform::GrayImage image;
    if (platform::ReadPngGray(LdcPngPath(), &image) == ERROR_SUCCESS) WriteGrayBmp(LdcBmpPath(), image);
    // Follows the file on disk, not this conversion: a BMP from an earlier run keeps the flag at 1
    // even if the conversion just failed.
    RegWriteDword(HKEY_LOCAL_MACHINE, kWeave9, "ldc_enable", FileExistsW(LdcBmpPath()) ? 1 : 0);
    return written ? 0 : -1;
}

bool FileExistsW(const std::filesystem::path& path) {
    // True means the file can be opened for reading; one that exists but cannot be opened counts
    // as absent.
    std::ifstream f(path, std::ios::binary);
    return static_cast<bool>(f);
}

std::string RegReadStdString(int root, const std::string& key, const std::string& name) {
    if (root != kRootHklm) return std::string();
    platform::RegKey k;
    if (k.Open(HKEY_LOCAL_MACHINE, key) != ERROR_SUCCESS) return std::string();
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (k.Query(name, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return std::string();
    // The extra zero byte ends the text even if the value was stored without its NUL.
    std::vector<char> buf(size + 1, '\0');
    if (k.Query(name, &type, buf.data(), &size) != ERROR_SUCCESS) return std::string();
    return std::string(buf.data());
}

int CC_Ferrow_OpenCV::Init() {
    // Makes CamXu_LoadLibrary go through the whole load again instead of returning early.
    g_Lib.loaded = false;
    return CamXu_LoadLibrary() ? 0 : -1;
}

int CC_Ferrow_OpenCV::Release() {
    CamXu_UnloadLibrary();
    return 0;
}

int PF_Ferrow::LoadCameraCalibration() {
    uint32_t fidLength = 0;
    GetFIDLength(&fidLength);
    std::vector<char> fromEeprom(fidLength, '\0');
    std::vector<char> fromRegistry(fidLength, '\0');
    FamiliesSleepMs(kStepPauseMs);
    const bool bFIDEEPExist = GetFID(FID_FROM_EEPROM, fromEeprom.data()) == 0;
    const bool bFIDRegExist = GetFID(FID_FROM_REGISTRY, fromRegistry.data()) == 0;
    const bool bLDCFileExist = FileExistsW(LdcPngPath());
    // Written only when the value is absent, so a path already set there is kept.
    if (RegValueExists(HKEY_LOCAL_MACHINE, kWeave9, "ldc_bmp") == ERROR_FILE_NOT_FOUND) {
        const std::string bmp = LdcBmpPath().string();
        RegWriteString(HKEY_LOCAL_MACHINE, kWeave9, "ldc_bmp", bmp.c_str(), static_cast<DWORD>(bmp.size() + 1));
    }
    // Compares all 256 bytes. This works because both buffers start zeroed and GetFID writes just
    // the text and its NUL.
    const bool bFIDEEPequalReg = bFIDEEPExist && bFIDRegExist && fromEeprom == fromRegistry;
    LogPrint(1, "bFIDEEPExist=%d, bFIDRegExist=%d, bFIDEEPequalReg=%d, bLDCFileExist=%d.\n", bFIDEEPExist,
             bFIDRegExist, bFIDEEPequalReg, bLDCFileExist);

    // The same camera as last time, with its image on disk: the registry copy is tried first and
    // the slow EEPROM read of the EID is needed only if that fails.
    if (bLDCFileExist && bFIDEEPequalReg) {
        TrySources({BELCOR_EID_IN_REG, BELCOR_EID_IN_EEP, BELCOR_EID_ITEMS_IN_REG}, true);
    } else if (bFIDEEPExist) {
        LogPrint(1, "Belcor Get EID \n");
        FamiliesSleepMs(kStepPauseMs);
        TrySources({BELCOR_EID_IN_EEP, BELCOR_EID_IN_REG, BELCOR_EID_ITEMS_IN_REG}, false);
        LogPrint(1, "Belcor Get LDC \n");
        FamiliesSleepMs(kStepPauseMs);
        uint32_t size = 0;
        if (GetLDCLength(&size) != 0) {
            LogPrint(0, "Belcor GetLDCLength() error!\n");
            // The calibration values are already in force, so a failed image read does not turn
            // the result into an error. The registry FID stays as it was.
            return 0;
        }
        std::vector<uint8_t> image(size, 0);
        if (GetLDCData(image.data()) != 0) {
            LogPrint(0, "Belcor GetLDCData() error!\n");
            return 0;
        }
        // The camera counts as known only once its image is on disk, so a
        // failed read is tried again at the next start.
        if (SaveLdcImage(image.data(), size, LdcPngPath()) == 0) GetFID(FID_SAVE_TO_REGISTRY, nullptr);
    } else {
        LogPrint(0, "bFIDEEPExist == false\n");
        // Without a readable FID the EEPROM is not tried for the EID either.
        TrySources({BELCOR_EID_IN_REG, BELCOR_EID_ITEMS_IN_REG}, false);
    }
    return 0;
}
