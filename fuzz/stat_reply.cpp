// The statistics server's answer as it arrives: the HTTP reply read from a
// stream cut into pieces of any size, then judged. The reply reader may stop
// before the stream's end only once the body it holds is as long as its
// Content-Length states; a body that is not one JSON object is a server error
// (-6), and a "Code" beyond the int range must not become one of the results
// that act on the queue. The first byte picks the piece size.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <json/json.h>

#include "core/net_stream.h"
#include "core/stat_upload.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kReplyLimit = 8192;  // what SendMsgToServer reads at most

class PieceStream : public NetStream {
 public:
    PieceStream(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
    bool SendAll(const std::string&, ULONGLONG) override { return true; }
    long Receive(char* buf, std::size_t len, ULONGLONG) override {
        const std::size_t n = std::min({len, piece_, bytes_.size() - at_});
        std::copy_n(bytes_.data() + at_, n, buf);
        at_ += n;
        return static_cast<long>(n);
    }

 private:
    std::string_view bytes_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A reply cut short must hold the body its plain decimal Content-Length states.
void CheckStoppedEarly(const std::string& reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) std::abort();
    const std::string header = Lower(std::string_view(reply).substr(0, end));
    const std::size_t at = header.find("\r\ncontent-length:");
    if (at == std::string::npos) std::abort();
    const std::string_view rest = std::string_view(header).substr(at + 17);
    const std::string_view digits = fuzzsupport::LeadingDigits(rest);
    if (!digits.empty() && fuzzsupport::CompareDecimal(digits, reply.size() - end - 4) > 0) std::abort();
}

void CheckJudged(const std::string& reply, int result) {
    const std::size_t end = reply.rfind("\r\n\r\n");
    if (end == std::string::npos || end == 0 || reply.size() <= 134) {
        if (result != 0) std::abort();
        return;
    }
    // A body that is not one JSON object and nothing more is no server answer:
    // the actions stay queued.
    Json::Value root;
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> strict(builder.newCharReader());
    const std::string body = reply.substr(end + 4);
    std::string errors;
    bool parsed = false;
    try {
        parsed = strict->parse(body.data(), body.data() + body.size(), &root, &errors);
    } catch (const Json::Exception&) {
    }
    if (!parsed || !root.isObject()) {
        if (result != -6) std::abort();
        return;
    }
    if (!root.isMember("Code")) return;
    const Json::Value& code = root["Code"];
    if (!code.isString()) return;
    // A code of plain digits beyond INT_MAX, either sign.
    const std::string whole = code.asString();
    std::string_view text = whole;
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return;
    if (fuzzsupport::CompareDecimal(text, INT_MAX) <= 0) return;
    for (int acting : {0, -2, -3, -4, -6, -7}) {
        if (result == acting) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Installation();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    PieceStream stream(bytes, 1 + data[0]);
    const std::string reply = ReadHttpReply(stream, kReplyLimit, ~ULONGLONG{0});
    const std::size_t whole = std::min(bytes.size(), kReplyLimit);
    if (reply != bytes.substr(0, reply.size())) std::abort();
    if (reply.size() < whole) CheckStoppedEarly(reply);
    CheckJudged(reply, JudgeServerReply(reply));
    return 0;
}
