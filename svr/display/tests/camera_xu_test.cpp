// The platform-4 camera: the extension-unit handshake and EEPROM reads over
// the Oberix stand-in and the simulated camera, the LDC image bounds and sum,
// the FID and calibration sources, the start-up cases of the camera
// calibration, and the grey BMP the image is saved as.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "calib_test_util.h"
#include "camsim/camsim.h"
#include "display/calib/calib_eid.h"
#include "display/calib/camera_xu.h"
#include "display/calib/ldc_bmp.h"
#include "display/families/families_clock.h"
#include "display/families/platform_init.h"
#include "display/weaving/weave_params.h"
#include "oberix/oberix.h"
#include "parvex/Parvex.h"
#include "platform/image.h"
#include "test_registry.h"

namespace {

using calibtest::EidText;
using calibtest::EidValues;
using calibtest::ReadFile;

constexpr const char* kParams = "SOFTWARE\\NOVIQ\\DefaultParams\\PF1\\ET2";
constexpr const char* kWeave9 = "SOFTWARE\\NOVIQ\\OLD\\weave9";

// The two sets differ in every value but the eye distance, so a check shows which source was read:
// slant differs by 0.0012 against a tolerance of 1e-6, and kpf by 4e-6 against 1e-10. Keep them
// apart when changing them.
const EidValues kCamEid{-0.2611, 4.8712, 128.5, 11.5, 178.0, 6.5e-5, 64.0, 1900, -35};
const EidValues kRegEid{-0.2599, 4.8801, 127.0, 12.0, 176.0, 6.1e-5, 64.0, 1850, -20};

// Tests compare a text read back with one encoded afresh here, so they rely on the codec giving
// the same text for the same slant.
std::string FidText(double slant) {
  Parvex codec;
  codec.initPropertys(kFidTemplate);
  codec.setPropVal("Slant", slant);
  return codec.ezenc(1);
}

// A small PNG of 100..1792 bytes, and the grey pixels it holds.
platform::GrayImage Picture() {
  platform::GrayImage img;
  img.width = 13;  // odd: BMP rows need padding
  img.height = 7;
  // The product wraps at 256, so pixel 7 is 259 - 256 = 3. As 37 is odd, all 91 pixels differ, and
  // a flipped, shifted or padded row cannot pass for the right one.
  for (uint32_t i = 0; i < img.width * img.height; ++i) img.pixels.push_back(static_cast<uint8_t>(i * 37));
  return img;
}

std::vector<uint8_t> PngBytes(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "made.png";
  EXPECT_EQ(platform::WritePngGray(file, Picture()), 0u);
  const std::string bytes = ReadFile(file);
  std::filesystem::remove(file);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The marker keeps a failed read apart from a value that is present but empty.
std::string RegText(const char* key, const char* name) {
  char buf[512] = {};
  if (DisplayRegReadString(key, name, buf, sizeof buf) != 0) return "(absent)";
  return buf;
}

WeaveParams FerrowSet() {
  WeaveParams p{};
  CC_Ferrow_OpenCV::GetParams(p);
  return p;
}

// Values are narrowed the way the set stores them before comparing: period and centerView to
// float, face width and camera position to whole numbers, cut toward zero. The eye distance is not
// compared, so callers may pass 0 for it.
void ExpectSetHolds(const EidValues& e) {
  const WeaveParams p = FerrowSet();
  EXPECT_NEAR(p.slant, e.slant, 1e-6);
  EXPECT_NEAR(p.pitch, e.pitch, 1e-6);
  EXPECT_FLOAT_EQ(p.period, float(e.period));
  EXPECT_FLOAT_EQ(p.centerView, float(e.centerView));
  EXPECT_EQ(p.faceWidth, int32_t(e.faceWidth));
  EXPECT_NEAR(p.kpf, e.kpf, 1e-10);
  EXPECT_EQ(p.cameraX, int32_t(e.camX));
  EXPECT_EQ(p.cameraY, int32_t(e.camY));
}

// These values differ from both EIDs above and from the zeroed set that SetUp installs, so the
// check tells a fallback to the built-in values from a set that nobody wrote.
void ExpectBuiltIn() {
  const WeaveParams p = FerrowSet();
  EXPECT_EQ(p.cameraX, 1920);
  EXPECT_EQ(p.cameraY, -40);
  EXPECT_DOUBLE_EQ(p.slant, -0.258608);
  EXPECT_DOUBLE_EQ(p.pitch, 4.80311);
  EXPECT_FLOAT_EQ(p.centerView, 10.404f);
  EXPECT_FLOAT_EQ(p.period, 129.0f);
  EXPECT_EQ(p.faceWidth, 180);
  EXPECT_DOUBLE_EQ(p.kpf, 6.81004e-5);
}

class Camera : public ::testing::Test {
 protected:
  void SetUp() override {
    OberixUseCamera(&camera);
    // Waits are only added up, so tests can check exact delays without spending them. The lambda
    // holds this fixture's address, which is why TearDown must take it out again.
    SetFamiliesSleep([this](uint32_t ms) { slept += ms; });
    // The parameter set outlives a single test, so it is zeroed to keep an earlier test's values
    // from passing a check.
    CC_Ferrow_OpenCV::SetParams(WeaveParams{});
    png = PngBytes(inst.dir());
    // Both limits are inclusive and match those in ImageSizeBoundsAndSum. A picture outside them
    // would be refused as an LDC image, and the start-up tests would then fail for the wrong
    // reason.
    ASSERT_GE(png.size(), 100u);
    ASSERT_LE(png.size(), 1792u);
    camera.SetContents(EidText(kCamEid), FidText(0.7), png);
  }
  void TearDown() override {
    // The library goes first, while the simulated camera is still attached. The other calls
    // restore process-wide settings for the next test.
    CamXu_UnloadLibrary();
    OberixUseCamera(nullptr);
    OberixSetInstalled(true);
    OberixSetMissingEntry("");
    SetFamiliesSleep(nullptr);
  }
  // Reads the log file again from its start at each call, so a count covers everything logged so
  // far and not just the last step.
  int Count(const std::string& text) const {
    const std::string log = inst.Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // Declared first, so the temporary working folder exists before the other members and is left
  // after them. Relative names such as FPC1.png land in it.
  calibtest::Installation inst;
  camsim::Camera camera;
  std::vector<uint8_t> png;
  uint64_t slept = 0;
};

TEST_F(Camera, ReadByteWaitsUpTo200PollsForItsSequenceNumber) {
  ASSERT_EQ(CC_Ferrow_OpenCV::Init(), 0);
  // CamXu_ReadByte does not open access itself; with access closed it would end in -2 whatever the
  // number of polls.
  CamXu_SetMode(camsim::kCmdOpen);
  const struct {
    int polls;  // the camera completes at this poll; -1 never
    int result;
    uint64_t slept;
  } cases[] = {{0, 0, 0}, {3, 0, 2}, {200, 0, 199}, {201, -2, 200}, {-1, -2, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.polls);
    camera.SetCompletionPolls(c.polls);
    slept = 0;
    // A marker value: it must survive a timeout, which shows the output is written only on
    // success. Address 0xF0 holds the low byte of the image size.
    uint8_t byte = 0x55;
    EXPECT_EQ(CamXu_ReadByte(0x00, 0xF0, &byte), c.result);
    EXPECT_EQ(int(byte), c.result == 0 ? int(png.size() & 0xFF) : 0x55);
    EXPECT_EQ(slept, c.slept);
  }
}

TEST_F(Camera, ReadEepromOpensAccessSettlesAndClosesIt) {
  ASSERT_EQ(CC_Ferrow_OpenCV::Init(), 0);
  // Twice the 32 bytes read and zeroed, so the text is terminated even if it fills all 32.
  char fid[64] = {};
  slept = 0;
  EXPECT_EQ(CamXu_ReadEeprom(0x080, 32, reinterpret_cast<uint8_t*>(fid)), 0);
  EXPECT_EQ(std::string(fid), FidText(0.7));
  // The exact total shows that the settling takes all of the 300 ms and that the byte reads add no
  // polling delay.
  EXPECT_EQ(slept, 300u);
  uint8_t byte = 0;
  EXPECT_EQ(CamXu_ReadByte(0, 0x80, &byte), -2) << "access is closed again";
}

TEST_F(Camera, ImageSizeBoundsAndSum) {
  ASSERT_EQ(CC_Ferrow_OpenCV::Init(), 0);
  // One size on each side of both limits. The length is reported even when it is refused, so got
  // is checked in all four cases.
  for (uint32_t size : {99u, 100u, 1792u, 1793u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> image(size);
    for (uint32_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    camera.SetContents("", "", image);
    // Removes the previous size's file, so the check below cannot be met by an old one.
    std::filesystem::remove("FPC1.png");
    uint32_t got = 0;
    const bool inBounds = size >= 100 && size <= 1792;
    EXPECT_EQ(GetLDCLength(&got), inBounds ? 0 : -2);
    EXPECT_EQ(got, size);
    if (!inBounds) continue;
    std::vector<uint8_t> buf(size, 0);
    EXPECT_EQ(GetLDCData(buf.data()), 0);
    EXPECT_EQ(buf, image);
    // The image here is a byte pattern and no PNG, so this also shows that the bytes are saved as
    // read, without decoding.
    EXPECT_EQ(ReadFile("FPC1.png"), std::string(image.begin(), image.end()));
  }
  // A sum one off: nothing written.
  camera.SetContents("", "", png);
  uint32_t sum = 0;
  for (uint8_t b : png) sum += b;
  // The sum is stored in two bytes, low byte first: for a sum of 1000, the wrong 1001 (0x03E9)
  // goes in as E9 03.
  camera.Poke(0x0F2, {static_cast<uint8_t>((sum + 1) & 0xFF), static_cast<uint8_t>(((sum + 1) >> 8) & 0xFF)});
  std::filesystem::remove("FPC1.png");
  uint32_t size = 0;
  // The length call still succeeds, since the sum is checked only when the data is read.
  ASSERT_EQ(GetLDCLength(&size), 0);
  std::vector<uint8_t> buf(size, 0);
  EXPECT_EQ(GetLDCData(buf.data()), -1);
  EXPECT_FALSE(std::filesystem::exists("FPC1.png"));
}

TEST_F(Camera, FidSources) {
  ASSERT_EQ(CC_Ferrow_OpenCV::Init(), 0);
  char out[256];
  // A missing value gives -2, while one that is there but does not decode gives -1 below.
  EXPECT_EQ(GetFID(FID_FROM_REGISTRY, out), -2);
  TestRegWriteString(kParams, "FID", "not a fid");
  EXPECT_EQ(GetFID(FID_FROM_REGISTRY, out), -1);

  ASSERT_EQ(GetFID(FID_FROM_EEPROM, out), 0);
  EXPECT_EQ(std::string(out), FidText(0.7));
  EXPECT_EQ(GetFID(FID_SAVE_TO_REGISTRY, nullptr), 0);
  EXPECT_EQ(RegText(kParams, "FID"), FidText(0.7));
  // Cleared because the EEPROM read left the same text here, which would hide a registry read that
  // wrote nothing.
  std::memset(out, 0, sizeof out);
  EXPECT_EQ(GetFID(FID_FROM_REGISTRY, out), 0);
  EXPECT_EQ(std::string(out), FidText(0.7));

  // The zero ends the text after two characters, leaving a FID that is present but undecodable.
  camera.Poke(0x080, {'x', 'y', 0});
  EXPECT_EQ(GetFID(FID_FROM_EEPROM, out), -1);
}

TEST_F(Camera, CalibrationSources) {
  ASSERT_EQ(CC_Ferrow_OpenCV::Init(), 0);
  // From the EEPROM: the values, and the EID text copied to the registry.
  EXPECT_EQ(GetOriginalCalibrateParams(BELCOR_EID_IN_EEP), 0);
  ExpectSetHolds(kCamEid);
  EXPECT_EQ(RegText(kParams, "EID"), EidText(kCamEid));

  // Replaces the copy that the EEPROM read just made, so the registry and the camera now disagree.
  TestRegWriteString(kParams, "EID", EidText(kRegEid).c_str());
  EXPECT_EQ(GetOriginalCalibrateParams(BELCOR_EID_IN_REG), 0);
  ExpectSetHolds(kRegEid);

  // Only kpf and period: those two change, the rest stays.
  TestRegWriteString(kParams, "kpf", "0.00007");
  TestRegWriteString(kParams, "period", "130.25");
  TestRegWriteString(kParams, "pitch0", "9.9");  // after the gap: not read
  EXPECT_EQ(GetOriginalCalibrateParams(BELCOR_EID_ITEMS_IN_REG), 0);
  EidValues mixed = kRegEid;
  mixed.kpf = 0.00007;
  mixed.period = 130.25;
  ExpectSetHolds(mixed);

  const std::pair<const char*, const char*> rest[] = {
      {"centerview", "10.75"}, {"slant", "-0.25"}, {"facewidth", "181.9"}, {"CameraX", "1700"}, {"CameraY", "-41.8"}};
  // This fills the gap, so the pitch0 written earlier is reached at last and the pitch becomes
  // 9.9. Fractions are cut, not rounded: 181.9 gives 181 and -41.8 gives -41.
  for (const auto& [name, value] : rest) TestRegWriteString(kParams, name, value);
  EXPECT_EQ(GetOriginalCalibrateParams(BELCOR_EID_ITEMS_IN_REG), 0);
  ExpectSetHolds({-0.25, 9.9, 130.25, 10.75, 181.0, 0.00007, 0, 1700, -41});

  // A source number outside the known ones is no error: it returns 0 and selects the built-in
  // values.
  EXPECT_EQ(GetOriginalCalibrateParams(7), 0);
  ExpectBuiltIn();

  // Failures leave the built-in values.
  CC_Ferrow_OpenCV::SetParams(WeaveParams{});
  camera.Poke(0x020, {'?', 0});
  EXPECT_EQ(GetOriginalCalibrateParams(BELCOR_EID_IN_EEP), -1);
  ExpectBuiltIn();
  CC_Ferrow_OpenCV::SetParams(WeaveParams{});
  TestRegWriteString(kParams, "EID", "");
  EXPECT_EQ(GetOriginalCalibrateParams(BELCOR_EID_IN_REG), -1);
  ExpectBuiltIn();
}

TEST_F(Camera, NewCameraSavesItsImageThenItsFid) {
  ASSERT_EQ(PF_Ferrow::Init(), 0);
  EXPECT_EQ(Count("Current Vant Server platform is Ferrow!\n"), 1);
  // With no FID in the registry the camera counts as new, and this is what leads to its image
  // being read.
  EXPECT_EQ(Count("bFIDEEPExist=1, bFIDRegExist=0, bFIDEEPequalReg=0, bLDCFileExist=0.\n"), 1) << inst.Log();
  ExpectSetHolds(kCamEid);
  EXPECT_EQ(RegText(kParams, "FID"), FidText(0.7));

  const std::filesystem::path folder = inst.dir() / "ProgramData" / "NOVIQ" / "LDC";
  EXPECT_EQ(ReadFile(folder / "FerrowLDC.png"), std::string(png.begin(), png.end()));
  EXPECT_EQ(ReadFile("FPC1.png"), std::string(png.begin(), png.end()));
  EXPECT_EQ(RegText(kWeave9, "ldc_bmp"), (folder / "FerrowLDC.bmp").string());
  // Starts at a value that is neither 0 nor 1, so a read that stores nothing is noticed.
  uint32_t enable = 7;
  EXPECT_TRUE(TestRegReadDword(kWeave9, "ldc_enable", &enable));
  EXPECT_EQ(enable, 1u);

  // The BMP that ldc_bmp names is what the service publishes.
  platform::GrayImage bmp;
  ASSERT_EQ(ReadGrayBmp(folder / "FerrowLDC.bmp", &bmp), 0u);
  EXPECT_EQ(bmp.pixels, Picture().pixels);
  LoadLdcBitmap(RegText(kWeave9, "ldc_bmp").c_str());
  // Held to the end of the test so that the mapping cannot change while its size and pixels are
  // compared.
  std::lock_guard<CritSec> lock(g_csLdcBitmap);
  ASSERT_EQ(g_LdcMapping.width, 13u);
  ASSERT_EQ(g_LdcMapping.height, 7u);
  // The published view has no row padding: 13 * 7 = 91 bytes, although the BMP rows take 16 bytes
  // each.
  EXPECT_EQ(std::memcmp(g_LdcMapping.view, Picture().pixels.data(), 13 * 7), 0);
}

TEST_F(Camera, KnownCameraReadsNoImageAndTriesTheRegistryFirst) {
  // The first start stores the FID in the registry, which makes the camera a known one for the
  // second start.
  ASSERT_EQ(PF_Ferrow::Init(), 0);
  const int imageReads = camera.ReadsBetween(0x100, 0x800);
  // The read counter runs on across starts. Were it zero here, the equality after the second start
  // would prove nothing.
  ASSERT_GT(imageReads, 0);
  // Differs from the camera's own EID, so the values in force afterwards show which of the two was
  // used.
  TestRegWriteString(kParams, "EID", EidText(kRegEid).c_str());
  // A name that saving an image would overwrite, so finding it unchanged shows that no image was
  // saved.
  TestRegWriteString(kWeave9, "ldc_bmp", "kept.bmp");

  ASSERT_EQ(PF_Ferrow::Init(), 0);
  EXPECT_EQ(Count("bFIDEEPExist=1, bFIDRegExist=1, bFIDEEPequalReg=1, bLDCFileExist=1.\n"), 1) << inst.Log();
  EXPECT_EQ(camera.ReadsBetween(0x100, 0x800), imageReads);
  ExpectSetHolds(kRegEid);
  EXPECT_EQ(RegText(kWeave9, "ldc_bmp"), "kept.bmp");
}

// A new camera whose image cannot be read keeps its FID out of the registry,
// so the next start tries again instead of keeping an older image for good.
TEST_F(Camera, AnUnreadableImageIsTriedAgainAtTheNextStart) {
  const std::filesystem::path folder = inst.dir() / "ProgramData" / "NOVIQ" / "LDC";
  std::filesystem::create_directories(folder);
  calibtest::WriteFile(folder / "FerrowLDC.png", "an older camera's image");
  camera.Poke(0x0F2, {0, 0});  // a sum that does not match
  ASSERT_EQ(PF_Ferrow::Init(), 0);
  EXPECT_EQ(Count("bFIDEEPExist=1, bFIDRegExist=0, bFIDEEPequalReg=0, bLDCFileExist=1.\n"), 1) << inst.Log();
  EXPECT_EQ(Count("Belcor GetLDCData() error!\n"), 1);
  // The calibration does not depend on the image: the camera's EID is applied although the image
  // was refused.
  ExpectSetHolds(kCamEid);
  EXPECT_EQ(RegText(kParams, "FID"), "(absent)");
  EXPECT_EQ(ReadFile(folder / "FerrowLDC.png"), "an older camera's image");

  // Writes the contents anew with a matching sum. As the FID is still absent from the registry,
  // the next start treats the camera as new and replaces the old image.
  camera.SetContents(EidText(kCamEid), FidText(0.7), png);
  ASSERT_EQ(PF_Ferrow::Init(), 0);
  EXPECT_EQ(ReadFile(folder / "FerrowLDC.png"), std::string(png.begin(), png.end()));
  EXPECT_EQ(RegText(kParams, "FID"), FidText(0.7));
}

TEST_F(Camera, WithoutAnEepromFidTheRegistryDecides) {
  // A zero first byte makes the FID text empty, which counts as no FID in the EEPROM.
  camera.Poke(0x080, {0});
  TestRegWriteString(kParams, "kpf", "0.00007");
  ASSERT_EQ(PF_Ferrow::Init(), 0);
  EXPECT_EQ(Count("bFIDEEPExist == false\n"), 1);
  // The registry holds no EID text, so that source fails and the single items are tried next,
  // where kpf alone is found.
  EXPECT_EQ(Count("Belcor GetOriginalCalibrateParams(BELCOR_EID_IN_REG) error!\n"), 1);
  EXPECT_EQ(Count("Belcor GetOriginalCalibrateParams(BELCOR_EID_IN_EEP) error!\n"), 0);
  // The upper end is exclusive: the FID at 0x080 is read at start-up and must not be counted here.
  EXPECT_EQ(camera.ReadsBetween(0x020, 0x080), 0) << "the EEPROM EID is not read";
  EXPECT_DOUBLE_EQ(FerrowSet().kpf, 0.00007);
  EXPECT_EQ(FerrowSet().cameraX, 1920) << "the rest built in";
}

TEST_F(Camera, InitFailsWithoutAUsableLibrary) {
  // The cases fail at successive stages: loading the library, finding its entry, and starting the
  // camera. After each one the library must be released, with no camera session left to end.
  const struct {
    const char* what;
    bool installed;
    const char* missing;
    bool plugged;
  } cases[] = {{"not installed", false, "", true}, {"no Cam_Init", true, "Cam_Init", true},
               {"Cam_Init fails", true, "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OberixSetInstalled(c.installed);
    OberixSetMissingEntry(c.missing);
    camera.SetPlugged(c.plugged);
    const int before = Count("PF_Ferrow::Init() ERROR!!!\n");
    EXPECT_EQ(PF_Ferrow::Init(), -1);
    EXPECT_EQ(Count("PF_Ferrow::Init() ERROR!!!\n"), before + 1);
    EXPECT_EQ(OberixLoadedModules(), 0) << "released";
    EXPECT_EQ(camera.UnInits(), 0) << "nothing to end";
    // Zero rather than the built-in 1920 shows that a failed start stops before any calibration
    // source is tried.
    EXPECT_EQ(FerrowSet().cameraX, 0) << "the set keeps its zero values";
  }
  OberixSetInstalled(true);
  OberixSetMissingEntry("");
  camera.SetPlugged(true);
  // The same process recovers once the library and camera are back, so the failures leave nothing
  // behind that blocks a later start.
  ASSERT_EQ(PF_Ferrow::Init(), 0);
  CC_Ferrow_OpenCV::Release();
  EXPECT_EQ(camera.UnInits(), 1);
  EXPECT_EQ(OberixLoadedModules(), 0);
}

TEST_F(Camera, SaveLdcImageGoesWhereTheSettingSays) {
  const std::filesystem::path elsewhere = inst.dir() / "elsewhere";
  // The folder does not exist yet; it is made in the course of saving.
  setenv(kLdcDirEnv, elsewhere.c_str(), 1);
  EXPECT_EQ(SaveLdcImage(png.data(), static_cast<uint32_t>(png.size()), LdcPngPath()), 0);
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "FerrowLDC.bmp"));
  // Bytes that are no PNG: written, but no BMP, and ldc_enable says so.
  std::filesystem::remove(elsewhere / "FerrowLDC.bmp");
  const uint8_t junk[] = {1, 2, 3};
  EXPECT_EQ(SaveLdcImage(junk, sizeof junk, LdcPngPath()), 0);
  uint32_t enable = 7;
  EXPECT_TRUE(TestRegReadDword(kWeave9, "ldc_enable", &enable));
  EXPECT_EQ(enable, 0u);
  // The path names the folder made above, so the image file itself cannot be written. That is an
  // error, unlike an image that cannot be converted.
  EXPECT_EQ(SaveLdcImage(junk, sizeof junk, elsewhere), -1) << "a folder is no file";
  // The environment belongs to the whole process, so a setting left here would redirect the images
  // of later tests.
  unsetenv(kLdcDirEnv);
}

// The BMP as written, byte by byte where it matters, and what the reader refuses.
TEST(GrayBmp, WrittenLayoutAndRefusals) {
  testsupport::TempDir tmp;
  const std::filesystem::path file = tmp.path() / "a.bmp";
  const platform::GrayImage img = Picture();
  ASSERT_EQ(WriteGrayBmp(file, img), 0u);
  const std::string bytes = ReadFile(file);
  // 14 + 40 header bytes, 256 palette entries, rows of 16 bytes (13 padded).
  ASSERT_EQ(bytes.size(), 14u + 40 + 1024 + 16 * 7);
  EXPECT_EQ(bytes.substr(0, 2), "BM");
  EXPECT_EQ(uint8_t(bytes[28]), 8) << "bits per pixel";
  // The offset is stored low byte first: 1078 = 54 + 1024 is 0x0436, so the bytes are 36 04.
  EXPECT_EQ(uint8_t(bytes[10]) | uint8_t(bytes[11]) << 8, 1078) << "pixels offset";
  // Palette entries take 4 bytes, in the order blue, green, red, reserved, so this is the red byte
  // of entry 200, at 54 + 800 + 2 = 856.
  EXPECT_EQ(uint8_t(bytes[54 + 4 * 200 + 2]), 200) << "palette entry 200 is grey 200";
  // Bottom-up: the file's first row is the image's last.
  EXPECT_EQ(uint8_t(bytes[1078]), img.pixels[6 * 13]);

  platform::GrayImage back;
  ASSERT_EQ(ReadGrayBmp(file, &back), 0u);
  EXPECT_EQ(back.width, 13u);
  EXPECT_EQ(back.height, 7u);
  EXPECT_EQ(back.pixels, img.pixels);

  // Top-down rows (negative height) read in file order.
  std::string topDown = bytes;
  const int32_t negative = -7;
  // Only the height at offset 22 changes and the rows stay where they are, so the row stored
  // first, the picture's last, now comes out on top.
  std::memcpy(&topDown[22], &negative, 4);
  calibtest::WriteFile(file, topDown);
  ASSERT_EQ(ReadGrayBmp(file, &back), 0u);
  EXPECT_EQ(back.pixels[0], img.pixels[6 * 13]);

  // Each call patches a fresh copy of the valid file, so a case has just one defect and its result
  // can be put down to that.
  auto patched = [&](size_t at, std::vector<uint8_t> v) {
    std::string s = bytes;
    for (size_t i = 0; i < v.size(); ++i) s[at + i] = char(v[i]);
    return s;
  };
  // Multi-byte fields are patched low byte first: the colour count {1, 1} is 257, one over the 256
  // possible, and the huge width is 0x7F000000. That width is reported as a lack of memory rather
  // than a bad format, although the file is also far too short for it.
  const struct {
    const char* what;
    std::string data;
    DWORD want;
  } bad[] = {
      {"cut short", bytes.substr(0, bytes.size() - 1), ERROR_BAD_FORMAT},
      {"24-bit", patched(28, {24, 0}), ERROR_BAD_FORMAT},
      {"compressed", patched(30, {1, 0, 0, 0}), ERROR_BAD_FORMAT},
      {"not BM", patched(0, {'P', 'N'}), ERROR_BAD_FORMAT},
      {"pixels before the palette", patched(10, {20, 0, 0, 0}), ERROR_BAD_FORMAT},
      {"too many colours", patched(46, {1, 1, 0, 0}), ERROR_BAD_FORMAT},
      {"huge", patched(18, {0, 0, 0, 0x7F}), ERROR_NOT_ENOUGH_MEMORY},
      {"header only", bytes.substr(0, 20), ERROR_BAD_FORMAT},
  };
  for (const auto& c : bad) {
    calibtest::WriteFile(file, c.data);
    EXPECT_EQ(ReadGrayBmp(file, &back), c.want) << c.what;
  }
  EXPECT_EQ(ReadGrayBmp(tmp.path() / "missing.bmp", &back), DWORD{ERROR_FILE_NOT_FOUND});
}

}  // namespace
