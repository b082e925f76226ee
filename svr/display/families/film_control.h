// The 3D film: on while some client asks for it, off a put-off delay after the
// last request is withdrawn. Simple mode takes the platform operation's result
// as the outcome; acknowledged mode (film-ack mode 1) waits for the display
// peer's confirmation.
#pragma once

#include <cstdint>

// Film status codes (STATUS_0 bits 24-27).
constexpr uint32_t FILM_STATUS_OPENING = 1;
constexpr uint32_t FILM_STATUS_CLOSING = 2;
constexpr uint32_t FILM_STATUS_OPENED = 5;
constexpr uint32_t FILM_STATUS_CLOSED = 6;
constexpr uint32_t FILM_STATUS_OPEN_FAILED = 7;
constexpr uint32_t FILM_STATUS_CLOSE_FAILED = 8;
constexpr uint32_t FILM_STATUS_OPEN_TIMEOUT = 9;
constexpr uint32_t FILM_STATUS_CLOSE_TIMEOUT = 10;

// Acknowledgements of the display peer (STATUS of SERVER_MSG 90).
constexpr uint32_t FILM_ACK_OPENED = 5;
constexpr uint32_t FILM_ACK_CLOSED = 6;
constexpr uint32_t FILM_ACK_OPEN_FAILED = 7;
constexpr uint32_t FILM_ACK_CLOSE_FAILED = 8;
constexpr uint32_t FILM_ACK_FAILED = 9;

constexpr uint64_t FILM_ACK_TIMEOUT_MS = 10000;

// One step per main-loop turn, on the main thread. 0.
int Control3DFilm();
int Control3DFilmSimple();
int Control3DFilmAck();

// Tests: the acknowledged mode back to state 0.
void ResetFilmControl();
int GetFilmAckState();
