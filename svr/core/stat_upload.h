// Entry points of the statistics upload worker.
#pragma once

// Asks the statistics thread for an internet check and wakes it.
void RequestInternetCheck();
