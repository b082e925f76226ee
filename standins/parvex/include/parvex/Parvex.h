// Calibration-parameter codec: a set of named values <-> a short code text.
//
// The template names the properties as "name=default#format;..." where the
// format is "[-]W.D": optional sign, W decimal digits in all, D of them after
// the point. A value that the format holds exactly (or to float precision for
// a float value) takes W digits' worth of bits; any other value is carried as
// its raw float or double, so what was set always comes back. Unset values are
// not carried and decode to their template defaults. The text is base64url
// (A-Z a-z 0-9 - _), protected by a CRC-32 that also covers the template's
// names and formats, so damaged texts and texts of another template fail.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class Parvex {
public:
    // Value of getPropVal for a name the template lacks and after a failed
    // decode: below the -99999 that callers treat as invalid.
    static constexpr double kInvalidValue = -999999.0;
    static constexpr size_t kMaxTextLength = 255;

    Parvex();
    ~Parvex();
    Parvex(const Parvex&) = delete;
    Parvex& operator=(const Parvex&) = delete;

    // 0, or -1 for a malformed template (the object then has no properties).
    int initPropertys(const char* templ);
    // 0, or -1 for a name the template lacks.
    int setPropVal(const char* name, double value);
    // Header fields of the next ezenc; they may be set before initPropertys.
    int setDays(unsigned short days);
    int setLns(unsigned short lns);
    int setNos(unsigned short nos);
    int setVer(unsigned short ver);

    // The code text, or a text starting "ERROR" when there is no template or
    // the code would exceed 255 characters. Texts live as long as the object.
    const char* ezenc(unsigned short mode);
    // "OK", or a text starting "ERROR" for an empty, damaged or foreign text.
    const char* ezdec(const char* text);
    double getPropVal(const char* name);

    // Header fields of the last successful decode (or as set for encoding).
    unsigned short getDays() const { return days_; }
    unsigned short getLns() const { return lns_; }
    unsigned short getNos() const { return nos_; }
    unsigned short getVer() const { return ver_; }
    unsigned short getMode() const { return mode_; }

private:
    struct Prop {
        std::string name;
        double defaultValue = 0;
        double value = 0;
        bool set = false;
        bool signedFormat = false;
        int width = 0;     // decimal digits in all
        int decimals = 0;  // digits after the point
    };

    Prop* find(const char* name);
    const char* keep(std::string text);
    std::string fingerprint() const;

    std::vector<Prop> props_;
    unsigned short days_ = 0, lns_ = 0, nos_ = 0, ver_ = 0, mode_ = 0;
    std::deque<std::string> texts_;  // every text returned; deque keeps them in place
};
