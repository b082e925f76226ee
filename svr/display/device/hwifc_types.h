// Records handed to the hardware-interface thread.
#pragma once

#include <cstdint>

// A mode request: ten signed words.
struct SwitchModeRecord {
  int32_t replySocket;      // 0: send no reply
  int32_t clientType;
  int32_t option;
  int32_t y6Enable;
  int32_t mode;             // the mode the client asked for
  int32_t focusDepth;       // low byte for the display register
  int32_t is2D;
  int32_t bypassFilmSwitch;
  int32_t status;           // 1 applied, 2 refused
  int32_t hwMode;           // 0 TB 3D, 1 SBS 3D, 2 2D-Z, 3 2D, 4 SBS shown as 2D
};

// Weaving values of one sample: slant (already times 3), pitch, view phase.
struct IwdtData {
  float slant;
  float pitch;
  float view;
};
