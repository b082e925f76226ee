// shim: remove when platform sockets land (the simulator process is then reached over them).
#include "ch341_link.h"

namespace ch341link {
struct Link {};
Link* Connect() { return nullptr; }
void Close(Link*) {}
bool Transfer(Link*, const uint8_t*, size_t, uint8_t*, size_t) { return false; }
}  // namespace ch341link
