// The handler of every message a client sends. It runs on the ClientThread of the
// sending connection, so on several threads at once.
#pragma once

#include <json/json.h>

#include "common/protocol.h"
#include "core/client_table.h"

void DispatchClientMessage(Json::Value msg, ConnId socket);

// One received message as its case handler sees it. Members are read through
// `reader`; a member that cannot be converted throws and drops the message.
struct ClientRequest {
  const Json::Value& msg;
  NqsReader reader;
  ConnId socket;
  int serverMsg;
  int statedType;      // CLIENT_TYPE the message states: echoed in replies
  int registeredType;  // the connection's registered type (254 before): every gate uses it
};
