// Presets of the platform-0 monitor: the registry path at start-up, the
// two-of-three merge of the EEPROM copies, the pick table of the first film
// opening with its registry writes, and the film switch that runs it once.
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "calib_test_util.h"
#include "display/calib/calib_eid.h"
#include "display/calib/monitor_presets.h"
#include "display/display_registry.h"
#include "display/weaving/eyetrack_options.h"
#include "display/weaving/weaving_transform.h"
#include "families_test_util.h"
#include "platform/image.h"
#include "prodid_codes.h"
#include "test_registry.h"

namespace {

using prodidtest::EncodeA;
using prodidtest::kPi;
using prodidtest::RawA;
using prodidtest::Symbols;
using Image = std::array<uint8_t, monsim::kEepromSize>;

// The EID and the six single values live under the first key, the ProdID and the ldc settings
// under the second.
constexpr const char* kEyetrack = "SOFTWARE\\NOVIQ\\Eyetrack";
constexpr const char* kWeave9 = "SOFTWARE\\NOVIQ\\OLD\\weave9";

using Eid = calibtest::EidValues;
using calibtest::EidText;

// The two sets differ in every field, and their checked fields also differ from the built-in
// numbers, so a check shows which source a preset came from.
const Eid kEidA{-0.2651, 4.93, 127.5, 12.5, 181.0, 5.1e-5, 63.0, 900, -30};
const Eid kEidB{-0.2702, 4.95, 126.0, 11.0, 179.0, 5.4e-5, 62.0, 1000, -12};

// A format-A ProdID with slant angle a and pitch field u, and the values the
// selection takes from it (slant; pitch times three), worked from the field formulas.
struct ProdId {
  std::string text;
  double slant, pitch;
};

ProdId MakeProdId(int32_t a, uint32_t u, uint32_t center = 24) {
  // For a = -346000 the angle is about -0.25916 rad, whose tangent is -0.2651. With u = 1654000
  // the pitch is 1.57738 / 0.9666, about 1.6319, and three times that is 4.896.
  const double angle = a * kPi / double(1u << 22);
  ProdId p;
  p.text = Symbols(EncodeA(RawA{a, u, 8000, 100, center, 1}), ProdIdFormat::A);
  // Rounded to float before it is widened again: the tests compare within 1e-9, which is finer
  // than float resolution here, so the rounding has to match the selection's.
  p.slant = float(std::tan(angle));
  p.pitch = 3.0 * float((u + 1.0) / (std::cos(angle) * 1048576.0));
  return p;
}

// slant about -0.2651, pitch about 4.896
const ProdId kProd = MakeProdId(-346000, 1654000);

// The EID text sits at byte 32 and the ProdID at byte 176, and the zeros left behind them end each
// text. An EID of 144 bytes or more would run into the ProdID.
Image EepromImage(const std::string& eid, const std::string& prodId) {
  Image img{};
  std::memcpy(img.data() + 32, eid.data(), eid.size());
  std::memcpy(img.data() + 176, prodId.data(), prodId.size());
  return img;
}

std::string RegText(const char* key, const char* name) {
  char buf[512] = {};
  // A value that cannot be read comes back as a marker text, so it is not confused with an empty
  // one.
  if (DisplayRegReadString(key, name, buf, sizeof buf) != 0) return "(absent)";
  return buf;
}

class Presets : public FamiliesTest {
 protected:
  // Where the camera X rule applies, 1366 gives half the width, 683. Tests that skip this call see
  // the fallback of 960 there.
  static void ScreenWidth(int32_t width) {
    Guard lock(g_csEtOptions);
    g_EtOptions.screenWidthState = SCREEN_WIDTH_RECEIVED;
    g_EtOptions.screenWidth = width;
  }
  // Returns a copy taken under the lock, so the checks can run without holding it.
  static PresetBlock Preset() {
    Guard lock(g_csPreset3D);
    return g_Preset3D;
  }
  static PublishedWeave Published() {
    Guard lock(g_csWeaveResult);
    return g_WeaveResult;
  }
  static uint32_t MarkerB() { return GetRuntimeState().presetMarkerB; }
  static uint32_t MarkerC() { return GetRuntimeState().presetMarkerC; }
  static void RegistryEid(const Eid& e) { TestRegWriteString(kEyetrack, "EID", EidText(e).c_str()); }
  // Neither a slant nor a camera X is among these: the first has to come from a ProdID, the second
  // from the screen width.
  static void SixValues() {
    TestRegWriteString(kEyetrack, "pitch0", "4.85");
    TestRegWriteString(kEyetrack, "period", "125.5");
    TestRegWriteString(kEyetrack, "facewith0", "177");
    TestRegWriteString(kEyetrack, "kpf", "0.000061");
    TestRegWriteString(kEyetrack, "centerview", "9.5");
    TestRegWriteString(kEyetrack, "cameray", "-21.7");
  }
  static void ExpectEid(const PresetBlock& b, const Eid& e) {
    EXPECT_NEAR(b.slant, e.slant, 1e-6);
    EXPECT_NEAR(b.pitch, e.pitch, 1e-6);
    EXPECT_NEAR(b.period, e.period, 1e-4);
    EXPECT_NEAR(b.centerView, e.centerView, 1e-5);
    EXPECT_NEAR(b.faceWidth, e.faceWidth, 1e-4);
    // kpf is only about 5e-5, so it needs a much tighter tolerance than the other fields to tell
    // the value sets apart.
    EXPECT_NEAR(b.kpf, e.kpf, 1e-10);
    EXPECT_EQ(b.cameraX, int32_t(e.camX));
    EXPECT_EQ(b.cameraY, int32_t(e.camY));
  }
  // Camera X is left to the caller because it is 960 or half the screen width, depending on the
  // path taken.
  static void ExpectBuiltIn(const PresetBlock& b) {
    EXPECT_DOUBLE_EQ(b.slant, -0.266572);
    EXPECT_DOUBLE_EQ(b.pitch, 4.912);
    EXPECT_DOUBLE_EQ(b.period, 128.0);
    EXPECT_DOUBLE_EQ(b.centerView, 13.3);
    EXPECT_DOUBLE_EQ(b.faceWidth, 183.0);
    EXPECT_DOUBLE_EQ(b.kpf, 5.23076e-5);
    EXPECT_EQ(b.cameraY, -47);
  }
};

// Rebuilds the log line that reports the sources. v must hold eleven entries in the order of the
// format text: 1 means valid, -1 tried but not usable, 0 not looked at.
std::string Validity(const std::vector<int>& v) {
  char line[512];
  std::snprintf(line, sizeof line,
                "eepromEID = %d,eepromEID_0 = %d,eepromEID_1 = %d,eepromEID_2 = %d,eepromProdID = %d,"
                "eepromProdID_0 = %d,eepromProdID_1 = %d,eepromProdID_2 = %d,registryEID = %d,"
                "registryProdID = %d,registry3dSixPamrams = %d\n",
                v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]);
  return line;
}

TEST_F(Presets, StartUpWithoutRegistryPublishesTheBuiltInValues) {
  ScreenWidth(1366);  // the camera X rule does not apply to the built-in values
  EXPECT_EQ(GetRegistryPreset3DParams(), 0);
  const PresetBlock b = Preset();
  ExpectBuiltIn(b);
  EXPECT_EQ(b.cameraX, 960);
  EXPECT_EQ(b.valid, 0);
  EXPECT_EQ(MarkerC(), 0u);
  const PublishedWeave w = Published();
  EXPECT_EQ(w.cameraX, 960);
  EXPECT_EQ(w.cameraY, -47);
  EXPECT_DOUBLE_EQ(w.view, 13.3);
  EXPECT_DOUBLE_EQ(w.pitch, 4.912);
  // The published slant is three times the preset's, here -0.799716, while the pitch is passed on
  // unscaled.
  EXPECT_DOUBLE_EQ(w.slant, -0.266572 * 3.0);
  // Eight zeros stand for the EEPROM sources that start-up does not touch, then -1 for each of the
  // three registry sources that are absent.
  EXPECT_EQ(CountLog(Validity({0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1})), 1) << Logs();
  EXPECT_EQ(CountLog("Get registry preset 3d parameters done.\n"), 1);
  EXPECT_EQ(monitor.Opens(), 0) << "start-up reads the registry only";
}

TEST_F(Presets, StartUpTakesTheRegistryEid) {
  RegistryEid(kEidA);
  // This ProdID's pitch is about 4.896 against the EID's 4.93, so the check below shows that the
  // EID wins and the ProdID contributes only its text.
  TestRegWriteString(kWeave9, "ProdID", kProd.text.c_str());
  ScreenWidth(1366);
  GetRegistryPreset3DParams();
  const PresetBlock b = Preset();
  ExpectEid(b, kEidA);  // camera X from the EID, not the screen width
  EXPECT_EQ(std::string(b.prodIdText), kProd.text);
  EXPECT_EQ(b.valid, 1);
  EXPECT_EQ(MarkerC(), PRESET_MARKER_SET);
  EXPECT_NEAR(Published().slant, kEidA.slant * 3.0, 1e-6);
  EXPECT_EQ(CountLog(Validity({0, 0, 0, 0, 0, 0, 0, 0, 1, 1, -1})), 1) << Logs();
}

TEST_F(Presets, StartUpTakesTheSixValuesWithTheProdIdSlant) {
  SixValues();
  // The ProdID is also accepted with its groups dashed and square brackets around it.
  TestRegWriteString(kWeave9, "ProdID", ("[" + prodidtest::Grouped(kProd.text) + "]").c_str());
  ScreenWidth(1366);
  GetRegistryPreset3DParams();
  const PresetBlock b = Preset();
  EXPECT_NEAR(b.slant, kProd.slant, 1e-9);
  EXPECT_DOUBLE_EQ(b.pitch, 4.85);
  EXPECT_DOUBLE_EQ(b.period, 125.5);
  EXPECT_DOUBLE_EQ(b.faceWidth, 177.0);
  EXPECT_DOUBLE_EQ(b.kpf, 0.000061);
  EXPECT_DOUBLE_EQ(b.centerView, 9.5);
  // The text -21.7 is cut toward zero, not rounded to -22.
  EXPECT_EQ(b.cameraY, -21);
  EXPECT_EQ(b.cameraX, 683) << "half the screen width";
  EXPECT_EQ(MarkerC(), PRESET_MARKER_SET);
  EXPECT_EQ(CountLog(Validity({0, 0, 0, 0, 0, 0, 0, 0, -1, 1, 1})), 1) << Logs();
}

TEST_F(Presets, StartUpFallsBackWhenAnySourcePieceIsMissing) {
  struct Case {
    const char* what;
    bool prodId, eidBroken;
    const char* dropSix;  // one six value left out, or null
  };
  // No row leaves a complete source: the six values need a ProdID beside them, the ProdID needs
  // all six, and the broken EID has neither a ProdID nor a full set of six to fall back on.
  const Case cases[] = {
      {"six values without a ProdID", false, false, nullptr},
      {"ProdID with five of the six values", true, false, "cameray"},
      {"an EID that does not decode", false, true, "pitch0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Wipes what the previous row wrote, since a leftover value could complete a source.
    platform::DeleteRegTree(HKEY_LOCAL_MACHINE, "SOFTWARE");
    ResetSharedState();
    SixValues();
    if (c.dropSix) {
      platform::RegKey key;
      ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kEyetrack), 0);
      key.DeleteValue(c.dropSix);
    }
    if (c.prodId) TestRegWriteString(kWeave9, "ProdID", kProd.text.c_str());
    // One extra character at the end is enough to make the whole EID unusable.
    if (c.eidBroken) TestRegWriteString(kEyetrack, "EID", (EidText(kEidA) + "x").c_str());
    GetRegistryPreset3DParams();
    ExpectBuiltIn(Preset());
    EXPECT_EQ(MarkerC(), 0u);
  }
}

// ldc_enable as DWORD 1 (the camera step writes that) or as text "1" loads
// the image ldc_bmp names; anything else publishes the grey stand-in image.
TEST_F(Presets, LdcEnableLoadsTheNamedBitmap) {
  platform::GrayImage img;
  img.width = 4;
  img.height = 3;
  img.pixels.assign(12, 7);
  const std::string file = (dir / "ldc.png").string();
  ASSERT_EQ(platform::WritePngGray(file, img), 0u);
  struct Case {
    bool dword;
    uint32_t number;
    const char* text;
    uint32_t width;
  };
  const Case cases[] = {{true, 1, nullptr, 4}, {false, 0, "1", 4}, {true, 0, nullptr, 60},
                        {false, 0, "0", 60},   {true, 2, nullptr, 60}};
  TestRegWriteString(kWeave9, "ldc_bmp", file.c_str());
  for (const Case& c : cases) {
    if (c.dword) {
      TestRegWriteDword(kWeave9, "ldc_enable", c.number);
    } else {
      TestRegWriteString(kWeave9, "ldc_enable", c.text);
    }
    GetRegistryPreset3DParams();
    // The guard ends with the loop pass, so it is not held during the next call that publishes an
    // image.
    Guard lock(g_csLdcBitmap);
    EXPECT_EQ(g_LdcMapping.width, c.width) << (c.dword ? "DWORD " + std::to_string(c.number) : c.text);
  }
}

// Copies as the service reads them: 3 x 256 bytes.
std::vector<uint8_t> Buffer(const std::vector<Image>& copies) {
  // The last 256 bytes stay zero. The third copy's ProdID field runs past its own copy, and its
  // text finds an end there.
  std::vector<uint8_t> buf(1024, 0);
  for (size_t k = 0; k < copies.size(); ++k) std::memcpy(buf.data() + 256 * k, copies[k].data(), 256);
  return buf;
}

TEST_F(Presets, TwoOfThreeCopiesMustAgree) {
  const Image a = EepromImage(EidText(kEidA), kProd.text);
  const Image b = EepromImage(EidText(kEidB), MakeProdId(-340000, 1660000).text);
  const Image junk = EepromImage("not an eid", "not a code");
  struct Case {
    const char* what;
    std::vector<Image> copies;
    int valid;  // of the merged block
    std::vector<int> each;
  };
  // In the second row all three copies are valid and 0 equals 2, yet the merge fails: a match
  // between those two does not count there. A single valid copy is not enough either.
  const Case cases[] = {
      {"0 and 1 equal", {a, a, junk}, 1, {1, 1, -1}},
      {"0 and 1 differ, 2 equals 0", {a, b, a}, -1, {1, 1, 1}},
      {"0 broken, 1 and 2 equal", {junk, b, b}, 1, {-1, 1, 1}},
      {"only 2 valid", {junk, junk, a}, -1, {-1, -1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> buf = Buffer(c.copies);
    PresetWorkSet s;
    // Starts with validity 0 throughout, so a 1 or -1 below was set by the parsers.
    std::memset(&s, 0, sizeof s);
    ParseEepromEid(buf.data(), &s);
    ParseEepromProdId(buf.data(), &s);
    EXPECT_EQ((std::vector<int>{s.eepromEID_0.valid, s.eepromEID_1.valid, s.eepromEID_2.valid}), c.each);
    EXPECT_EQ((std::vector<int>{s.eepromProdID_0.valid, s.eepromProdID_1.valid, s.eepromProdID_2.valid}), c.each);
    EXPECT_EQ(s.eepromEID.valid, c.valid);
    EXPECT_EQ(s.eepromProdID.valid, c.valid);
    if (c.valid == 1) {
      // Copy 1 belongs to the matching pair in both rows that succeed, so its text is what the
      // merged block must hold.
      const Image& first = c.copies[1];
      EXPECT_EQ(std::string(s.eepromEID.eidText), std::string(reinterpret_cast<const char*>(first.data()) + 32));
      EXPECT_EQ(std::string(s.eepromProdID.prodIdText), std::string(reinterpret_cast<const char*>(first.data()) + 176));
    }
  }
}

// One run of the pick table: what registry and EEPROM hold, the log line naming the row that must
// be chosen, and the values and registry writes expected from it.
struct PickCase {
  const char* what;
  bool registryEid;            // kEidB in the registry (R)
  bool eepromEidSameAsReg;     // the EEPROM holds kEidB instead of its own EID
  bool eepromEid, eepromProd;  // what the EEPROM holds (E, P)
  double pitchOffset;          // EEPROM EID pitch - ProdID pitch
  const char* row;
  // expected
  const char* slantFrom;  // "eid", "prod", "reg", "builtin"
  int32_t cameraX;
  bool writesEid, writesProdId;
};

TEST_F(Presets, FirstOpeningPicksByTheTable) {
  // The EEPROM EID within 0.01 of the ProdID: slant 0.0009 off.
  auto eepromEid = [](double pitchOffset) {
    // The slant stays close enough in all rows, so pitchOffset alone decides the comparison: 0.005
    // passes and 0.02 fails.
    Eid e = kEidA;
    e.slant = kProd.slant + 0.0009;
    e.pitch = kProd.pitch + pitchOffset;
    return e;
  };
  // Camera X tells the source: 1000 from the registry EID, 900 from the EEPROM EID, 683 from the
  // screen width. A ProdID carries no camera, so row 6 keeps the registry's 1000. Row 1 writes
  // nothing, not even the ProdID.
  const PickCase cases[] = {
      {"row 1", true, true, true, true, 0.005, "eepromEID==true && registryEID==true && eepromEID==registryEID",
       "reg", 1000, false, false},
      {"row 2", false, false, false, false, 0, "eepromEID==false && eepromProdID==false", "builtin", 683, false,
       false},
      {"row 2, registry EID", true, false, false, false, 0, "eepromEID==false && eepromProdID==false", "reg", 1000,
       false, false},
      {"row 3", false, false, true, false, 0, "eepromEID==true && eepromProdID==false", "eid", 900, true, false},
      {"row 4", false, false, true, true, 0.005, "eepromEID==true && eepromProdID==true && comparison==true", "eid",
       900, true, true},
      {"row 5", false, false, true, true, 0.02, "eepromEID==true && eepromProdID==true && comparison==false", "prod",
       683, false, true},
      {"row 5, registry EID", true, false, true, true, 0.02,
       "eepromEID==true && eepromProdID==true && comparison==false", "prod", 1000, false, true},
      {"row 6", true, false, false, true, 0, "eepromEID==false && eepromProdID==true", "prod", 1000, false, true},
  };
  for (const PickCase& c : cases) {
    SCOPED_TRACE(c.what);
    platform::DeleteRegTree(HKEY_LOCAL_MACHINE, "SOFTWARE");
    ResetSharedState();
    ScreenWidth(1366);
    if (c.registryEid) RegistryEid(kEidB);
    const Eid eid = c.eepromEidSameAsReg ? kEidB : eepromEid(c.pitchOffset);
    const std::string eidText = c.eepromEid ? EidText(eid) : "";
    monitor.SetEeprom(EepromImage(eidText, c.eepromProd ? kProd.text : ""));
    // Rows 2 and 5 are each run twice, so the check is on the increase and not on the total.
    const int before = CountLog(c.row);

    EXPECT_EQ(GetPreset3DParams(), 0);
    EXPECT_EQ(CountLog(std::string(c.row) + "\n"), before + 1) << Logs();
    const PresetBlock b = Preset();
    // This flag follows the EEPROM EID and not the chosen source: row 5 has 1 although the
    // ProdID's values are taken, and row 2 with a registry EID has -1.
    EXPECT_EQ(b.valid, c.eepromEid ? 1 : -1) << "the EEPROM EID's validity";
    EXPECT_EQ(b.cameraX, c.cameraX);
    const std::string slantFrom = c.slantFrom;
    if (slantFrom == "eid") {
      ExpectEid(b, eid);
    } else if (slantFrom == "reg") {
      ExpectEid(b, kEidB);
    } else if (slantFrom == "builtin") {
      EXPECT_DOUBLE_EQ(b.slant, -0.266572);
      EXPECT_DOUBLE_EQ(b.pitch, 4.912);
    } else {
      EXPECT_NEAR(b.slant, kProd.slant, 1e-9);
      EXPECT_NEAR(b.pitch, kProd.pitch, 1e-9);
      // The ProdID supplies only slant and pitch here, so with a registry EID present the period
      // must be that EID's 126.0.
      if (c.registryEid) {
        EXPECT_NEAR(b.period, kEidB.period, 1e-4) << "the rest from the registry choice";
      }
    }
    EXPECT_NEAR(Published().slant, b.slant * 3.0, 1e-12);
    EXPECT_EQ(Published().cameraX, c.cameraX);

    const std::string regEid = RegText(kEyetrack, "EID");
    // The key ends up with the EEPROM's EID if the row writes it; otherwise it keeps kEidB or
    // stays without a value.
    EXPECT_EQ(regEid, c.writesEid ? eidText : c.registryEid ? EidText(kEidB) : "(absent)");
    // Stored in the dashed form, not in the plain form the EEPROM holds.
    EXPECT_EQ(RegText(kWeave9, "ProdID"), c.writesProdId ? prodidtest::Grouped(kProd.text) : "(absent)");
  }
}

TEST_F(Presets, NoMonitorAndNoRegistryGiveTheBuiltInValues) {
  monitor.SetPlugged(false);
  GetPreset3DParams();
  ExpectBuiltIn(Preset());
  EXPECT_EQ(Preset().cameraX, 960) << "no screen width yet";
  // The EEPROM sources are -1 here instead of the 0 seen at start-up, because this path tried to
  // read them and failed.
  EXPECT_EQ(CountLog(Validity({-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1})), 1) << Logs();
}

TEST_F(Presets, AFailedTransferSpoilsOnlyItsCopy) {
  monitor.SetEeprom(EepromImage(EidText(kEidA), kProd.text));
  monitor.SetReadFailure([](int pass, uint8_t offset) { return pass == 0 && offset == 40; });
  GetPreset3DParams();
  // A full copy takes 32 reads of 8 bytes. Offset 40 is the sixth read, after 0, 8, 16, 24 and 32,
  // so the total is 70 instead of 96.
  EXPECT_EQ(monitor.EepromReads(), 6 + 32 + 32) << "copy 0 stops at its failed read";
  // Copies 1 and 2 still agree, so the merged EID and ProdID are valid. Copy 0 loses its ProdID
  // too, since byte 176 was never reached.
  EXPECT_EQ(CountLog(Validity({1, -1, 1, 1, 1, -1, 1, 1, -1, -1, -1})), 1) << Logs();
}

// A ProdID that decodes but runs past 255 characters once dashed is not
// written; the rest of the pick goes on.
TEST_F(Presets, AProdIdTooLongForTheRegistryIsNotWritten) {
  // Copy k's ProdID field runs 336 bytes into copy k+1: symbols in the unused
  // first bytes, '-' everywhere else but the end.
  Image img;
  img.fill('-');
  // The field starts at byte 176, so it opens with 80 dashes, meets these symbols at the start of
  // the next copy and goes on with dashes. They do not disturb the decoding but count toward the
  // length.
  std::memcpy(img.data(), kProd.text.data(), kProd.text.size());
  monitor.SetEeprom(img);
  ScreenWidth(1366);
  GetPreset3DParams();
  EXPECT_EQ(CountLog("eepromEID==false && eepromProdID==true\n"), 1) << Logs();
  EXPECT_EQ(CountLog("EEPROM ProdID too long to store in registry, not written.\n"), 1);
  EXPECT_EQ(RegText(kWeave9, "ProdID"), "(absent)");
  // The code itself is still used for the preset; only the registry write is skipped.
  EXPECT_NEAR(Preset().slant, kProd.slant, 1e-9);
}

TEST_F(Presets, FilmSwitchRunsTheSelectionOnceAtTheFirstOpening) {
  monitor.SetEeprom(EepromImage(EidText(kEidA), ""));
  EXPECT_EQ(SwitchMonitorFilm(false), 0);
  EXPECT_EQ(monitor.EepromReads(), 0) << "switching off first selects nothing";
  EXPECT_EQ(MarkerB(), 0u);

  EXPECT_EQ(SwitchMonitorFilm(true), 0);
  // Three copies of 32 reads each, all done within the first switch-on.
  EXPECT_EQ(monitor.EepromReads(), 96);
  EXPECT_EQ(MarkerB(), PRESET_MARKER_SET);
  EXPECT_EQ(slept, 100u);
  ExpectEid(Preset(), kEidA);

  EXPECT_EQ(SwitchMonitorFilm(false), 0);
  EXPECT_EQ(SwitchMonitorFilm(true), 0);
  // Still 96: the second switch-on goes straight to the film command and reads nothing again.
  EXPECT_EQ(monitor.EepromReads(), 96);
  EXPECT_EQ(CountLog("Get preset 3d parameters...\n"), 1);
  // off, the EEPROM read's on, then the film commands themselves
  EXPECT_EQ(monitor.FilmCommands(), (std::vector<uint8_t>{0, 1, 1, 0, 1}));
  EXPECT_FALSE(monitor.IsOpen());
}

}  // namespace
