// Grispen hand-tracking library (stand-in). The system makes one call.
#pragma once

// The current hand-tracking text, NUL-terminated. The caller copies it at once
// and never frees it; the address stays valid until the calling thread's next
// call. A null address counts as the empty text.
extern "C" const char* fnGetHandTrackData();

// Stand-in only: the text the library reports from now on (null: none).
void GrispenSetHandTrackText(const char* text);
