// The platform-0 monitor's 3D film, switched through the Kestrum library.
#pragma once

// 0, -1 the link did not open, -2 the monitor failed the handshake.
int KestrumSwitchFilm(bool on);
// The film command of the Norlund family: as KestrumSwitchFilm.
int SwitchMonitorFilm(bool on);
