/*
 * Chooses the 3D weaving parameters from the monitor's EEPROM, the registry and built-in numbers,
 * and publishes the chosen block. GetRegistryPreset3DParams works from the registry and the
 * built-in numbers alone; GetPreset3DParams reads the registry first, then the EEPROM, and
 * compares the two. Each source read fills its own block of a zeroed PresetWorkSet and marks it 1
 * or -1, and the selection goes by those marks. ReadRegistryPresets has to run before the
 * selection, which falls back on registryChoice. EEPROM texts may be written back to the registry,
 * where a later registry read finds them.
 */
#include "display/calib/monitor_presets.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "common/registry.h"
#include "core/state_store.h"
#include "display/calib/calib_eid.h"
#include "display/calib/prodid.h"
#include "display/families/monitor_film.h"
#include "display/weaving/eyetrack_options.h"
#include "display/weaving/weave_math.h"
#include "display/weaving/weaving_transform.h"
#include "parvex/Parvex.h"

const char* const kWeave9Key = "SOFTWARE\\NOVIQ\\OLD\\weave9";

namespace {

constexpr size_t kRegTextSize = 256;
// Byte ranges inside one EEPROM copy: the EID field covers 32 to 511 and the ProdID field 176 to
// 511, so both stop before byte 512.
constexpr size_t kEepromEidOffset = 32;
constexpr size_t kEepromEidField = 480;
constexpr size_t kEepromProdIdOffset = 176;
constexpr size_t kEepromProdIdField = 336;
// An EID value below this makes DecodeEidText return -2, and its block is then marked -1.
constexpr double kInvalidBelow = -99999.0;
// Absolute tolerance for both slant and pitch when the EEPROM's EID and ProdID are compared:
// pitches 4.912 and 4.920 agree, 4.912 and 4.925 do not.
constexpr double kSameWithin = 0.01;
constexpr int32_t kDefaultCameraX = 960;
constexpr size_t kProdIdGroup = 5;

// The ProdID's pitch is a third of the weaving pitch.
constexpr double kProdIdPitchScale = 3.0;

// A REG_SZ value into buf (size bytes, always terminated); false when it is
// missing, of another type or longer than buf.
bool QueryText(const platform::RegKey& key, const char* name, char* buf, size_t size) {
    // Zeroed first, so a value stored without a terminator still ends in a NUL. A value that fills
    // all of buf loses its last character to the NUL written below.
    std::memset(buf, 0, size);
    DWORD type = REG_NONE;
    DWORD got = static_cast<DWORD>(size);
    if (key.Query(name, &type, buf, &got) != ERROR_SUCCESS || type != REG_SZ) {
        std::memset(buf, 0, size);
        return false;
    }
    buf[size - 1] = '\0';
    return true;
}

// ldc_enable as the camera step writes it (DWORD 1) or as an installation
// may have it (text starting with '1').
bool LdcEnabled(const platform::RegKey& key) {
    char buf[kRegTextSize] = {};
    DWORD type = REG_NONE;
    DWORD got = sizeof buf - 1;
    if (key.Query("ldc_enable", &type, buf, &got) != ERROR_SUCCESS) return false;
    if (type == REG_DWORD && got == sizeof(DWORD)) {
        DWORD v = 0;
        std::memcpy(&v, buf, sizeof v);
        return v == 1;
    }
    // Only the first character counts: "1" and "10" both enable, " 1" does not.
    return type == REG_SZ && buf[0] == '1';
}

// Copies at most fieldSize - 1 bytes into the zeroed field, so the text is terminated even when
// the EEPROM range holds no NUL.
void CopyText(char* field, size_t fieldSize, const uint8_t* from, size_t count) {
    std::memset(field, 0, fieldSize);
    std::memcpy(field, from, count < fieldSize - 1 ? count : fieldSize - 1);
}

// Leaves valid and the two texts alone, so in a zeroed work set a built-in choice has valid 0 and
// empty texts.
void FillBuiltIn(PresetBlock* b) {
    b->slant = -0.266572;
    b->pitch = 4.912;
    b->period = 128.0;
    b->centerView = 13.3;
    b->faceWidth = 183.0;
    b->eyeDistance = 64.8;
    b->kpf = 5.23076e-5;
    b->cameraX = kDefaultCameraX;
    b->cameraY = -47;
}

// Two of three: the first pair of valid copies decides, equal texts or none.
void MergeCopies(PresetBlock* const copies[3], PresetBlock* merged, bool eid) {
    static const int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    merged->valid = -1;
    // A pair with an invalid copy is skipped. If copy 1 is invalid, copies 0 and 2 decide; if 0
    // and 1 are both valid but differ, merged stays at -1 whatever copy 2 holds.
    for (const auto& pair : kPairs) {
        const PresetBlock* a = copies[pair[0]];
        const PresetBlock* b = copies[pair[1]];
        if (a->valid != 1 || b->valid != 1) continue;
        const bool same = eid ? std::strcmp(a->eidText, b->eidText) == 0
                              : std::strcmp(a->prodIdText, b->prodIdText) == 0;
        if (same) {
            *merged = *a;
            merged->valid = 1;
        }
        return;
    }
}

void LogValidity(const PresetWorkSet& s) {
    char line[1024];
    std::snprintf(line, sizeof line,
                  "3D Params(-1:invald; 0:initial value; 1:valid; others: undefined): eepromEID = %d,"
                  "eepromEID_0 = %d,eepromEID_1 = %d,eepromEID_2 = %d,eepromProdID = %d,eepromProdID_0 = %d,"
                  "eepromProdID_1 = %d,eepromProdID_2 = %d,registryEID = %d,registryProdID = %d,"
                  "registry3dSixPamrams = %d\n",
                  s.eepromEID.valid, s.eepromEID_0.valid, s.eepromEID_1.valid, s.eepromEID_2.valid,
                  s.eepromProdID.valid, s.eepromProdID_0.valid, s.eepromProdID_1.valid,
                  s.eepromProdID_2.valid, s.registryEID.valid, s.registryProdID.valid,
                  s.registry3dSixPamrams.valid);
    LogPrint(2, "%s", line);
}

void LogBlock(const PresetBlock& b) {
    LogPrint(2,
             "3D Params: cameraX= %d, cameraY= %d, centerView= %.10f, kpf= %.10f, period= %.10f, "
             "pitch= %.10f, faceWidth= %.10f, Slant= %.10f.\n",
             b.cameraX, b.cameraY, b.centerView, b.kpf, b.period, b.pitch, b.faceWidth, b.slant);
}

// Takes the two locks one after the other, not nested, so no lock order arises here. The two
// globals therefore change in two steps, not as one.
void Publish(const PresetBlock& b) {
    {
        std::lock_guard<CritSec> lock(g_csPreset3D);
        g_Preset3D = b;
    }
    std::lock_guard<CritSec> lock(g_csWeaveResult);
    g_WeaveResult.cameraX = b.cameraX;
    g_WeaveResult.cameraY = b.cameraY;
    g_WeaveResult.view = b.centerView;
    g_WeaveResult.pitch = b.pitch;
    // The published slant is three times the block's: the built-in -0.266572 becomes -0.799716.
    // g_Preset3D keeps the unscaled value.
    g_WeaveResult.slant = b.slant * 3.0;
}

// Half the received screen width, for instance 1280 for a width of 2560, or 960 while no width has
// been received.
int CameraXRule() {
    std::lock_guard<CritSec> lock(g_csEtOptions);
    return g_EtOptions.screenWidthState == SCREEN_WIDTH_RECEIVED ? g_EtOptions.screenWidth / 2
                                                                 : kDefaultCameraX;
}

// The dashed ProdID of block into the registry, or a log line when it is too long.
void WriteDashedProdId(const PresetBlock& block) {
    // The dashes go into a copy, so the caller's block keeps its text as read. The decoder skips
    // dashes, which lets ReadRegistryProdId decode the stored form later.
    PresetBlock dashed = block;
    if (DashProdId(&dashed) != 0) {
        LogPrint(1, "EEPROM ProdID too long to store in registry, not written.\n");
        return;
    }
    WriteRegistryProdId(dashed);
}

int WriteText(const char* key, const char* name, const char* text) {
    return RegWriteString(HKEY_LOCAL_MACHINE, key, name, text, static_cast<DWORD>(std::strlen(text) + 1)) ==
                   ERROR_SUCCESS
               ? 0
               : -1;
}

}  // namespace

// Decodes eidText into the numeric fields of the same block, with up to two attempts on the same
// text. An attempt in which ezdec fails leaves the numbers alone, while one with an out-of-range
// value has already overwritten them, so callers must go by the return value.
int DecodeEidText(PresetBlock* b) {
    int result = 0;
    for (int run = 0; run < 2; ++run) {
        if (run == 1) LogDebugPrint("Try to paser EEPROM infomation again.");
        result = 0;
        Parvex codec;
        codec.initPropertys(kEidTemplate);
        if (IsCodecError(codec.ezdec(b->eidText))) {
            LogDebugPrint("_codec.ezdec error. \n");
            result = -1;
            continue;
        }
        // The two arrays run in step: names[i] fills doubles[i], so a new value needs the same
        // place in both.
        double* const doubles[] = {&b->pitch, &b->slant, &b->centerView, &b->period,
                                   &b->faceWidth, &b->kpf, &b->eyeDistance};
        const char* const names[] = {"pitch", "slant", "centerview", "period", "facewidth", "kpf", "eyedistance"};
        for (size_t i = 0; i < sizeof doubles / sizeof doubles[0]; ++i) {
            *doubles[i] = codec.getPropVal(names[i]);
            if (*doubles[i] < kInvalidBelow) result = -2;
        }
        const double camX = codec.getPropVal("cam_x");
        const double camY = codec.getPropVal("cam_y");
        if (camX < kInvalidBelow || camY < kInvalidBelow) result = -2;
        b->cameraX = TruncToInt32(camX);
        b->cameraY = TruncToInt32(camY);
        if (result == 0) break;
    }
    return result;
}

// Turns the code's pitch into the weaving pitch on the way: a coded 1.637 becomes 4.911. The
// decoder works on a scratch copy because a successful decode rewrites its text in place. Format B
// carries no eye distance, so eyeDistance then keeps its former value.
int DecodeProdIdText(PresetBlock* b) {
    char scratch[kProdIdScratchSize];
    std::memcpy(scratch, b->prodIdText, sizeof scratch);
    ProdIdFieldsA a{};
    if (DecodeProdIdA(scratch, &a) == 1) {
        b->slant = a.slant;
        b->pitch = a.pitch * kProdIdPitchScale;
        b->centerView = a.centerView;
        b->eyeDistance = a.eyeDistance;
        return 0;
    }
    std::memcpy(scratch, b->prodIdText, sizeof scratch);
    ProdIdFieldsB f{};
    if (DecodeProdIdB(scratch, &f) == 1) {
        b->slant = f.slant;
        b->pitch = f.pitch * kProdIdPitchScale;
        b->centerView = f.centerView;
        return 0;
    }
    return -1;
}

int ReadRegistryEid(PresetBlock* b) {
    platform::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kEyetrackKey) != ERROR_SUCCESS) return -1;
    char text[kRegTextSize];
    if (!QueryText(key, "EID", text, sizeof text)) return -2;
    std::memcpy(b->eidText, text, sizeof text);
    return DecodeEidText(b) != 0 ? -3 : 0;
}

int ReadRegistryProdId(PresetBlock* b) {
    platform::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kWeave9Key) != ERROR_SUCCESS) return -1;
    char text[kRegTextSize];
    // The LDC bitmap is settled here as a side effect, before the ProdID is looked at, so a
    // missing or undecodable ProdID does not stop it. A missing key returns earlier, without any
    // bitmap call.
    if (LdcEnabled(key) && QueryText(key, "ldc_bmp", text, sizeof text)) {
        LoadLdcBitmap(text);
    } else {
        LoadLdcBitmap("");
    }
    if (!QueryText(key, "ProdID", text, sizeof text)) return -2;
    std::memcpy(b->prodIdText, text, sizeof text);
    return DecodeProdIdText(b) != 0 ? -3 : 0;
}

// Fills five doubles and cameraY. Slant and cameraX are not among the six values:
// ReadRegistryPresets takes the slant from the ProdID, and the functions that publish set cameraX
// by the screen rule.
int ReadRegistrySixParams(PresetBlock* b) {
    platform::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kEyetrackKey) != ERROR_SUCCESS) return -1;
    struct Item {
        const char* name;
        double* field;
    };
    const Item items[] = {{"pitch0", &b->pitch}, {"period", &b->period}, {"facewith0", &b->faceWidth},
                          {"kpf", &b->kpf},      {"centerview", &b->centerView}};
    int result = 0;
    char text[kRegTextSize];
    // A missing value makes the result -2, but the loop goes on and stores the others. Text that
    // is not a number counts as read, since atof gives 0 for it.
    for (const Item& item : items) {
        if (QueryText(key, item.name, text, sizeof text)) {
            *item.field = std::atof(text);
        } else {
            result = -2;
        }
    }
    if (QueryText(key, "cameray", text, sizeof text)) {
        b->cameraY = TruncToInt32(std::atof(text));
    } else {
        result = -2;
    }
    return result;
}

int ReadRegistryPresets(PresetWorkSet* s) {
    s->registryEID.valid = ReadRegistryEid(&s->registryEID) == 0 ? 1 : -1;
    s->registryProdID.valid = ReadRegistryProdId(&s->registryProdID) == 0 ? 1 : -1;
    s->registry3dSixPamrams.valid = ReadRegistrySixParams(&s->registry3dSixPamrams) == 0 ? 1 : -1;

    PresetBlock& choice = s->registryChoice;
    // A valid EID wins by itself. Without it, the six values need a valid ProdID beside them for
    // the slant; when just one of these two is valid, it is not mixed in and the built-in numbers
    // are used.
    if (s->registryEID.valid == 1) {
        choice = s->registryEID;
        if (s->registryProdID.valid == 1)
            std::memcpy(choice.prodIdText, s->registryProdID.prodIdText, sizeof choice.prodIdText);
    } else if (s->registryProdID.valid == 1 && s->registry3dSixPamrams.valid == 1) {
        choice = s->registry3dSixPamrams;
        std::memcpy(choice.prodIdText, s->registryProdID.prodIdText, sizeof choice.prodIdText);
        choice.slant = s->registryProdID.slant;
    } else {
        FillBuiltIn(&choice);
    }
    return 0;
}

// Expects three copies in eeprom, kMonitorEepromSize bytes apart. Each is decoded on its own
// before the comparison, so an undecodable copy drops out and the other two can still agree.
int ParseEepromEid(const uint8_t* eeprom, PresetWorkSet* s) {
    PresetBlock* const copies[3] = {&s->eepromEID_0, &s->eepromEID_1, &s->eepromEID_2};
    for (int k = 0; k < 3; ++k) {
        CopyText(copies[k]->eidText, sizeof copies[k]->eidText, eeprom + k * kMonitorEepromSize + kEepromEidOffset,
                 kEepromEidField);
        copies[k]->valid = DecodeEidText(copies[k]) == 0 ? 1 : -1;
    }
    MergeCopies(copies, &s->eepromEID, true);
    return 0;
}

int ParseEepromProdId(const uint8_t* eeprom, PresetWorkSet* s) {
    PresetBlock* const copies[3] = {&s->eepromProdID_0, &s->eepromProdID_1, &s->eepromProdID_2};
    for (int k = 0; k < 3; ++k) {
        CopyText(copies[k]->prodIdText, sizeof copies[k]->prodIdText,
                 eeprom + k * kMonitorEepromSize + kEepromProdIdOffset, kEepromProdIdField);
        copies[k]->valid = DecodeProdIdText(copies[k]) == 0 ? 1 : -1;
    }
    MergeCopies(copies, &s->eepromProdID, false);
    return 0;
}

void SetPresetCameraX(PresetWorkSet* s) { s->picked.cameraX = CameraXRule(); }

// The block comes by value, so terminating its text here does not touch the caller's.
int WriteRegistryEid(PresetBlock block) {
    block.eidText[sizeof block.eidText - 1] = '\0';
    return WriteText(kEyetrackKey, "EID", block.eidText);
}

int WriteRegistryProdId(PresetBlock block) {
    block.prodIdText[sizeof block.prodIdText - 1] = '\0';
    return WriteText(kWeave9Key, "ProdID", block.prodIdText);
}

// A 25-symbol code becomes 29 characters: five groups and four dashes. At most 213 symbols fit, as
// their 42 dashes bring them to exactly 255. Dashes already in the text count as ordinary
// characters, so it is expected without them. An empty text succeeds and changes nothing.
int DashProdId(PresetBlock* b) {
    char dashed[kRegTextSize] = {};
    size_t out = 0;
    for (size_t i = 0; i < sizeof b->prodIdText && b->prodIdText[i] != '\0'; ++i) {
        const size_t need = (i != 0 && i % kProdIdGroup == 0) ? 2 : 1;
        if (out + need > sizeof dashed - 1) return -1;
        if (need == 2) dashed[out++] = '-';
        dashed[out++] = b->prodIdText[i];
    }
    if (out != 0) {
        std::memset(b->prodIdText, 0, sizeof b->prodIdText);
        std::memcpy(b->prodIdText, dashed, out);
    }
    return 0;
}

int GetPreset3DParams() {
    // Zeroed, so bytes the read does not fill are empty text instead of stack contents. The
    // outcome of the read is not looked at here: decoding and comparing the copies decides whether
    // the EEPROM counts.
    uint8_t eeprom[kMonitorEepromBuffer] = {};
    PresetWorkSet s;
    // Fields that a source does not fill must read as 0, and a valid of 0 is the "initial value"
    // of the log line.
    std::memset(&s, 0, sizeof s);
    LogPrint(2, "Get preset 3d parameters...\n");
    ReadRegistryPresets(&s);

    LogPrint(2, "Read EEPROM ...\n");
    ReadMonitorEeprom(eeprom);
    LogPrint(2, "Read EEPROM end.\n");
    LogPrint(2, "Parse EEPROM.EID and EEPROM.ProdID...\n");
    ParseEepromEid(eeprom, &s);
    LogPrint(2, "Parse EEPROM.EID end.\n");
    ParseEepromProdId(eeprom, &s);
    LogPrint(2, "Parse EEPROM.ProdID end.\n");
    LogPrint(2, "Pick 3D parameters...\n");

    const bool E = s.eepromEID.valid == 1;
    const bool P = s.eepromProdID.valid == 1;
    const bool R = s.registryEID.valid == 1;
    bool cameraXRule = false;
    // The registry already holds the EEPROM's EID, so nothing is written and the ProdID is not
    // consulted.
    if (E && R && std::strcmp(s.eepromEID.eidText, s.registryEID.eidText) == 0) {
        LogPrint(2, "eepromEID==true && registryEID==true && eepromEID==registryEID\n");
        s.picked = s.eepromEID;
    } else if (!E && !P) {
        LogPrint(2, "eepromEID==false && eepromProdID==false\n");
        s.picked = s.registryChoice;
        // A valid registry EID brings its own cameraX. The six values have none and the built-in
        // one is a mere default, so both take the screen rule.
        cameraXRule = !R;
    } else if (E && !P) {
        LogPrint(2, "eepromEID==true && eepromProdID==false\n");
        s.picked = s.eepromEID;
        WriteRegistryEid(s.eepromEID);
    } else if (E && std::fabs(s.eepromProdID.slant - s.eepromEID.slant) <= kSameWithin &&
               std::fabs(s.eepromProdID.pitch - s.eepromEID.pitch) <= kSameWithin) {
        // P is true from here on, since the branches above took the cases without it. The EID and
        // ProdID agree, so the EID, which carries more values, is used and both texts go to the
        // registry.
        LogPrint(2, "eepromEID==true && eepromProdID==true && comparison==true\n");
        s.picked = s.eepromEID;
        WriteRegistryEid(s.eepromEID);
        WriteDashedProdId(s.eepromProdID);
    } else {
        LogPrint(2, E ? "eepromEID==true && eepromProdID==true && comparison==false\n"
                      : "eepromEID==false && eepromProdID==true\n");
        // Either the two EEPROM texts disagree or just the ProdID is valid. Its slant and pitch
        // then replace those of the registry's choice, while the rest, such as period and kpf,
        // stays. The registry's EID is not rewritten.
        s.picked = s.registryChoice;
        WriteDashedProdId(s.eepromProdID);
        s.picked.slant = s.eepromProdID.slant;
        s.picked.pitch = s.eepromProdID.pitch;
        cameraXRule = !R;
    }
    if (cameraXRule) SetPresetCameraX(&s);

    LogValidity(s);
    // The published valid tells whether the EEPROM's EID was valid (1 or -1), even when the
    // numbers came from the registry.
    s.picked.valid = s.eepromEID.valid;
    LogBlock(s.picked);
    Publish(s.picked);
    return 0;
}

int GetRegistryPreset3DParams() {
    LogPrint(2, "Get registry preset 3d parameters...\n");
    PresetWorkSet s;
    std::memset(&s, 0, sizeof s);
    ReadRegistryPresets(&s);
    LogPrint(2, "Read registry done.\n");
    if (s.registryEID.valid == 1 || (s.registryProdID.valid == 1 && s.registry3dSixPamrams.valid == 1)) {
        {
            std::lock_guard<CritSec> lock(g_csRuntime);
            // Set when the registry supplied the values, not for the built-in ones. The lock is
            // released before CameraXRule and Publish take theirs.
            g_RuntimeState.presetMarkerC = PRESET_MARKER_SET;
        }
        if (s.registryEID.valid != 1) s.registryChoice.cameraX = CameraXRule();
    }
    LogValidity(s);
    // Here valid goes out as the choice has it: 1 from the registry, 0 for the built-in numbers.
    Publish(s.registryChoice);
    LogBlock(s.registryChoice);
    LogPrint(2, "Get registry preset 3d parameters done.\n");
    return 0;
}
