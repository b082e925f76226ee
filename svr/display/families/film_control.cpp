/*
 * Moves the 3D film towards what the clients want, one step per call of Control3DFilm, which picks
 * the mode on each call. Both modes compare IsFilmWanted with Get3DFilmState and record a new film
 * state only after success. Simple mode finishes within one call, while acknowledged mode keeps
 * its place in g_AckState between calls and waits there for the peer's answer or a timeout.
 */
#include "display/families/film_control.h"

#include <mutex>

#include "common/log.h"
#include "core/client_table.h"
#include "core/notices.h"
#include "core/state_store.h"
#include "display/families/families_clock.h"
#include "display/families/platform_families.h"

namespace {

uint64_t FilmCloseDeadline() {
  std::lock_guard<CritSec> lock(g_csRuntime);
  return g_RuntimeState.filmCloseDeadline;
}

void Status(uint32_t code) {
  SetFilmStatus(code);
  NotifyStatusChange();
}

// Acknowledged mode, main thread only.
enum AckState {
  ACK_IDLE = 0,
  ACK_WAIT_OPEN = 1,
  ACK_OPEN_FAILED = 2,
  ACK_CLOSE = 3,
  ACK_WAIT_CLOSE = 4,
  ACK_CLOSE_FAILED = 5,
  ACK_GIVE_UP = 6,
  ACK_DONE = 7,
};
int g_AckState = ACK_IDLE;
// True makes the loop in Control3DFilmAck run the next state within the same call; false leaves it
// for the next main-loop turn.
bool g_AckRunAgain = false;
uint64_t g_OpenSentAt = 0;
uint64_t g_CloseSentAt = 0;

void Next(int state, bool runAgain) {
  g_AckState = state;
  g_AckRunAgain = runAgain;
}

void AckIdle() {
  if (!IsFilmWanted()) return Next(ACK_CLOSE, true);
  if (Get3DFilmState() != 0) return Next(ACK_DONE, true);
  Status(FILM_STATUS_OPENING);
  // Clears what an earlier operation may have left, and does so before the command goes out,
  // because clearing afterwards could wipe out a quick answer.
  SetFilmAck(0);
  Platform_Open3DFilm();  // the peer's confirmation is the outcome
  g_OpenSentAt = FamiliesNowMs();
  LogDebugPrint("Open 3d film.\n");
  Next(ACK_WAIT_OPEN, true);
}

void AckWaitOpen() {
  // Looked at before the time: a late confirmation still counts.
  const uint32_t ack = TakeFilmAck();
  if (ack == FILM_ACK_OPENED) {
    Set3DFilmState(1);
    Status(FILM_STATUS_OPENED);
    return Next(ACK_IDLE, false);
  }
  if (ack == FILM_ACK_OPEN_FAILED || ack == FILM_ACK_FAILED) return Next(ACK_OPEN_FAILED, true);
  // Strictly more than the limit: sent at 5000, the wait still holds at 15000 and ends at 15001.
  // An opening that reached no peer also ends here, since its result is not looked at.
  if (FamiliesNowMs() - g_OpenSentAt > FILM_ACK_TIMEOUT_MS) {
    Status(FILM_STATUS_OPEN_TIMEOUT);
    LogPrint(0, "The ack of opening 3D film is timeout. \n");
    return Next(ACK_GIVE_UP, true);
  }
  Next(ACK_WAIT_OPEN, false);
}

void AckClose() {
  if (Get3DFilmState() == 0) return Next(ACK_DONE, true);
  // Before the deadline the step goes back to idle through ACK_DONE, so the next turn checks the
  // requests afresh and a renewed one keeps the film on.
  if (FamiliesNowMs() < FilmCloseDeadline()) {
    LogDebugPrint("Put off closing 3D film.\n");
    return Next(ACK_DONE, true);
  }
  Status(FILM_STATUS_CLOSING);
  SetFilmAck(0);
  Platform_Close3DFilm();
  g_CloseSentAt = FamiliesNowMs();
  LogDebugPrint("close 3d film.\n");
  Next(ACK_WAIT_CLOSE, true);
}

void AckWaitClose() {
  const uint32_t ack = TakeFilmAck();
  if (ack == FILM_ACK_CLOSED) {
    Set3DFilmState(0);
    Status(FILM_STATUS_CLOSED);
    return Next(ACK_IDLE, false);
  }
  if (ack == FILM_ACK_CLOSE_FAILED || ack == FILM_ACK_FAILED) return Next(ACK_CLOSE_FAILED, true);
  if (FamiliesNowMs() - g_CloseSentAt > FILM_ACK_TIMEOUT_MS) {
    Status(FILM_STATUS_CLOSE_TIMEOUT);
    LogPrint(0, "The ack of closing 3D film is timeout. \n");
    return Next(ACK_GIVE_UP, true);
  }
  Next(ACK_WAIT_CLOSE, false);
}

}  // namespace

int Control3DFilmSimple() {
  const bool wanted = IsFilmWanted();
  const bool on = Get3DFilmState() != 0;
  if (wanted && !on) {
    Status(FILM_STATUS_OPENING);
    if (Platform_Open3DFilm() == 0) {
      Set3DFilmState(1);
      SetFilmStatus(FILM_STATUS_OPENED);
    } else {
      // With the requests left in place the film would still be wanted, and every turn would try
      // the failed opening again.
      ClearAllFilmRequests();
      SetFilmStatus(FILM_STATUS_OPEN_FAILED);
    }
    LogDebugPrint("Open 3d film.\n");
  } else if (!wanted && on) {
    if (FamiliesNowMs() < FilmCloseDeadline()) {
      LogDebugPrint("Put off closing 3d film.\n");
      return 0;
    }
    Status(FILM_STATUS_CLOSING);
    if (Platform_Close3DFilm() == 0) {
      Set3DFilmState(0);
      SetFilmStatus(FILM_STATUS_CLOSED);
    } else {
      // The film stays on: the next turn tries again.
      SetFilmStatus(FILM_STATUS_CLOSE_FAILED);
    }
    LogDebugPrint("Close 3d film.\n");
  }
  return 0;
}

int Control3DFilmAck() {
  do {
    g_AckRunAgain = false;
    switch (g_AckState) {
      case ACK_IDLE: AckIdle(); break;
      case ACK_WAIT_OPEN: AckWaitOpen(); break;
      case ACK_OPEN_FAILED:
        Status(FILM_STATUS_OPEN_FAILED);
        Next(ACK_GIVE_UP, true);
        break;
      case ACK_CLOSE: AckClose(); break;
      case ACK_WAIT_CLOSE: AckWaitClose(); break;
      case ACK_CLOSE_FAILED:
        Status(FILM_STATUS_CLOSE_FAILED);
        Next(ACK_GIVE_UP, true);
        break;
      case ACK_GIVE_UP:
        // After a failed opening this stops a retry on each turn. After a failed closing the film
        // state is still on, so the next turn starts another closing.
        ClearAllFilmRequests();
        Next(ACK_IDLE, false);
        break;
      case ACK_DONE: Next(ACK_IDLE, false); break;
      default: Next(ACK_IDLE, false); break;
    }
  } while (g_AckRunAgain);
  return 0;
}

int Control3DFilm() {
  return g_FilmAckModeInUse.load() == 1 ? Control3DFilmAck() : Control3DFilmSimple();
}

void ResetFilmControl() {
  g_AckState = ACK_IDLE;
  g_AckRunAgain = false;
  g_OpenSentAt = 0;
  g_CloseSentAt = 0;
}

int GetFilmAckState() { return g_AckState; }
