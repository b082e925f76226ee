#pragma once
// The tray's background work that the main dialog starts: the download queue,
// the remote configuration files and the issue files.
#include "tray/download.h"
#include "tray/issue_files.h"
#include "tray/remote_config.h"
