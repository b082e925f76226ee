// The platform-4 camera's EEPROM behind its USB extension unit (the Oberix
// library, loaded at run time): the display's EID, the camera's FID and the
// LDC image, and the calibration of CC_Ferrow_OpenCV taken from them or from
// the registry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Where calibration values come from.
enum BelcorEidSource : int {
    BELCOR_EID_IN_EEP = 0,        // the EID in the camera EEPROM
    BELCOR_EID_ITEMS_IN_REG = 1,  // single registry values
    BELCOR_EID_IN_REG = 2,        // the EID text in the registry
};

// GetFID sources.
constexpr int FID_FROM_EEPROM = 0;
constexpr int FID_FROM_REGISTRY = 1;
constexpr int FID_SAVE_TO_REGISTRY = 2;

extern const char* const kFerrowParamsKey;  // SOFTWARE\NOVIQ\DefaultParams\PF1\ET2
extern const char* const kFidTemplate;
// Setting: the folder of the saved LDC image files; by default
// ProgramData/NOVIQ/LDC under the installation folder.
constexpr const char* kLdcDirEnv = "NOVIQ_LDC_DIR";
std::filesystem::path LdcFolder();
std::filesystem::path LdcPngPath();  // <LdcFolder>/FerrowLDC.png
std::filesystem::path LdcBmpPath();  // <LdcFolder>/FerrowLDC.bmp

bool CamXu_LoadLibrary();
void CamXu_UnloadLibrary();
// The sequence number the command used.
uint8_t CamXu_SetMode(uint8_t mode);
// 0, or -2 when the camera did not complete the read within 200 polls.
int CamXu_ReadByte(uint8_t addressHigh, uint8_t addressLow, uint8_t* out);
// Each byte that times out keeps the buffer's value. 0.
int CamXu_ReadEeprom(uint16_t start, uint32_t count, uint8_t* out);

// 0, or -2 for a size outside 100..1792; keeps the size and sum.
int GetLDCLength(uint32_t* size);
// The image (size bytes of the last GetLDCLength) into buffer, also written to
// "FPC1.png" in the working folder. 0, or -1 for a wrong sum or an unwritable file.
int GetLDCData(uint8_t* buffer);
// Always 256 and 0.
int GetFIDLength(uint32_t* length);
// 0, -1 not decodable or too long, -2 no registry value, -3 registry write failed.
int GetFID(int source, char* out);
// 0, -1 not decodable, -2 empty or a value below -99999.
int LoadRegistryEidParams();
// 0, or -1 after storing the built-in values.
int GetOriginalCalibrateParams(int source);
// The PNG bytes to pngPath and, converted, the grey BMP beside it; ldc_enable
// records whether the BMP exists. 0, or -1 when the PNG could not be written.
int SaveLdcImage(const uint8_t* data, uint32_t length, const std::filesystem::path& pngPath);
bool FileExistsW(const std::filesystem::path& path);
// The REG_SZ value, or empty when it is absent or of another type (root 2: HKLM).
std::string RegReadStdString(int root, const std::string& key, const std::string& name);

// CC_Ferrow_OpenCV::Init (declared with the weave sets) loads the camera
// library: 0, or -1. Release unloads it.
namespace CC_Ferrow_OpenCV {
int Release();
}

namespace PF_Ferrow {
int LoadCameraCalibration();
}
