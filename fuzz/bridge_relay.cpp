// nqbridge's relay of the service's bytes into text frames: the stream cut
// into reads of any size must give the same messages as cutting it whole at
// its NULs (empty ones skipped, those over the bound dropped), and keep only
// the unfinished tail. The first byte picks the bound (0: the real one), the
// second the read size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <QByteArray>
#include <QtGlobal>

#include "common/protocol.h"
#include "relay_split.h"

namespace {
void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qInstallMessageHandler(Quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const qint64 bound = data[0] == 0 ? static_cast<qint64>(NQS_MAX_MESSAGE_BYTES) : data[0];
    const std::size_t chunk = 1 + data[1];
    const char* bytes = reinterpret_cast<const char*>(data + 2);
    const std::size_t length = size - 2;

    std::vector<QByteArray> got;
    RelaySplitter split(bound);
    for (std::size_t at = 0; at < length; at += chunk) {
        const std::size_t n = length - at < chunk ? length - at : chunk;
        split.feed(QByteArray(bytes + at, static_cast<int>(n)), [&](const QByteArray& m) { got.push_back(m); });
    }

    std::vector<QByteArray> want;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] != '\0') continue;
        const std::size_t n = i - begin;
        if (n > 0 && static_cast<qint64>(n) <= bound) want.emplace_back(bytes + begin, static_cast<int>(n));
        begin = i + 1;
    }
    const std::size_t tail = length - begin;
    if (got != want) std::abort();
    if (split.kept() != (static_cast<qint64>(tail) <= bound ? static_cast<qint64>(tail) : 0)) std::abort();
    return 0;
}
