#include "grispen/grispen.h"

#include <mutex>
#include <string>

namespace {

std::mutex g_lock;
std::string g_text;

}  // namespace

extern "C" const char* fnGetHandTrackData() {
  // Each caller gets its own copy, so a text set meanwhile never changes it under it.
  thread_local std::string copy;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    copy = g_text;
  }
  return copy.c_str();
}

void GrispenSetHandTrackText(const char* text) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_text = text != nullptr ? text : "";
}
