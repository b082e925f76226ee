// Weaving presets of the platform-0 monitor: from its EEPROM (an EID text and
// a ProdID code, three copies of each), the registry and built-in values.
// The chosen block goes to g_Preset3D and the published weave values.
#pragma once

#include <cstdint>

#include "display/weaving/weave_params.h"

// Work blocks of one selection; the names are those of the validity log line.
struct PresetWorkSet {
    PresetBlock registryProdID;
    PresetBlock registryEID;
    PresetBlock registry3dSixPamrams;
    PresetBlock eepromProdID_0;
    PresetBlock eepromEID_0;
    PresetBlock eepromProdID_1;
    PresetBlock eepromEID_1;
    PresetBlock eepromProdID_2;
    PresetBlock eepromEID_2;
    PresetBlock eepromProdID;
    PresetBlock eepromEID;
    PresetBlock registryChoice;
    PresetBlock picked;
};

extern const char* const kWeave9Key;  // SOFTWARE\NOVIQ\OLD\weave9

// Start-up: the registry's presets into g_Preset3D and g_WeaveResult. 0.
int GetRegistryPreset3DParams();
// First film opening: EEPROM and registry, the choice, its registry writes. 0.
int GetPreset3DParams();

int ReadRegistryPresets(PresetWorkSet* set);
// 0, -1 key missing, -2 value missing, -3 text not decodable.
int ReadRegistryEid(PresetBlock* block);
int ReadRegistryProdId(PresetBlock* block);
int ReadRegistrySixParams(PresetBlock* block);
// 0, -1 not decodable, -2 a value below -99999 (stored all the same).
int DecodeEidText(PresetBlock* block);
// 0 decoded (format A, else B), -1. The block's text stays as it was.
int DecodeProdIdText(PresetBlock* block);
// Two of the three copies of eeprom (kMonitorEepromBuffer bytes) must agree. 0.
int ParseEepromEid(const uint8_t* eeprom, PresetWorkSet* set);
int ParseEepromProdId(const uint8_t* eeprom, PresetWorkSet* set);
void SetPresetCameraX(PresetWorkSet* set);
// 0 or -1.
int WriteRegistryEid(PresetBlock block);
int WriteRegistryProdId(PresetBlock block);
// The ProdID text in groups of five joined by '-'. 0, or -1 when the result
// would not fit 255 characters (the block is then unchanged).
int DashProdId(PresetBlock* block);
