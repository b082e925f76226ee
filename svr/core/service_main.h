// Start-up, main loop and shut-down of NOVIQService.
#pragma once

// The service's WinMain: runs until a stop request and returns 0 on every path.
// The caller ends the process.
int ServiceWinMain();

// Processes of this image name that run this installation's program, this one
// included (1: alone). -1 for no name.
int CountServiceInstances(const char* imageName);

// Creates ThreadStatisticsProcess, ThreadDog, ThreadWinMsg and, when
// ET_KEEP_RUNNING is 1, NQClientThread. 0, or -1 when one could not be created.
int StartWorkerThreads();
// Forgets the worker threads (they are not stopped). 0.
int CloseWorkerThreadHandles();

// One main-loop turn after the wait: false when the loop must end.
bool MainLoopTurn();
