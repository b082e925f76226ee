// The handler of every message a client sends. It runs on the ClientThread of the
// sending connection, so on several threads at once.
#pragma once

#include <json/json.h>

#include "core/client_table.h"

void DispatchClientMessage(Json::Value msg, ConnId socket);
