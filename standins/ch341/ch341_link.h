// The stand-in's connection to the simulator process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ch341link {
struct Link;
// null when no simulator answers.
Link* Connect();
void Close(Link* link);
bool Transfer(Link* link, const uint8_t* w, size_t wn, uint8_t* r, size_t rn);
}  // namespace ch341link
