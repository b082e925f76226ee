// An eye-tracking module program for system tests: copied into an installation
// under a module program's name ("NOVIQVaru") and started by the service with
// no arguments.
//
// Finds the service's port in the registry, registers as the module (type 5),
// reports its tracker (SERVER_MSG 19) and, as the real bridge does, its camera
// as running (22 with status 1) only when the service asks with 21. It answers
// keep-alives, the camera list (67: two cameras, "SimCam 0" current) and the
// camera selection (73: status 1), copying SOURCE_SOCK and SOURCE_TYPE, and
// appends what happens to module_events.txt in its working folder:
// "START <pid>", "KEEPALIVE", "SHOW", "CLOSED". After the service closed the
// connection it stays alive until ended, but never outlives the program that
// started it: a module left running would hold up every later service.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "common/protocol.h"
#include "common/registry.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace {

void Event(const std::string& line) {
  std::ofstream out("module_events.txt", std::ios::app);
  out << line << "\n";
}

void Send(platform::TcpConnection& tcp, const Json::Value& msg) {
  const std::string text = NqsFrameMessage(msg);
  tcp.Send(text.data(), text.size());
}

Json::Value CameraStatus() {
  Json::Value m = NqsNewMessage(NQS_MSG_CAMERA_STATUS, CLIENT_TYPE_EYETRACK_MODULE);
  m[NQS_KEY_CURRENT_CAMERA_STATUS] = 1;
  return m;
}

// An answer to a forwarded request: it names the asker the service added.
Json::Value Answer(int number, const Json::Value& request) {
  Json::Value m = NqsNewMessage(number, CLIENT_TYPE_EYETRACK_MODULE);
  m[NQS_KEY_SOURCE_SOCK] = request[NQS_KEY_SOURCE_SOCK];
  m[NQS_KEY_SOURCE_TYPE] = request[NQS_KEY_SOURCE_TYPE];
  return m;
}

// The program that started this one (the service), 0 when unknown.
platform::ProcessId StarterPid() {
  const platform::ProcessId self = platform::CurrentProcessId();
  for (const platform::ProcessEntry& e : platform::ListProcesses()) {
    if (e.pid == self) return e.parentPid;
  }
  return 0;
}

}  // namespace

int main() {
  const platform::ProcessId starter = StarterPid();
  Event("START " + std::to_string(platform::CurrentProcessId()));
  DWORD idx = 0;
  std::unique_ptr<platform::TcpConnection> tcp;
  if (RegReadDword(HKEY_LOCAL_MACHINE, NQS_REG_KEY, NQS_REG_PORT_IDX, &idx) == ERROR_SUCCESS &&
      idx < static_cast<DWORD>(NQS_PORT_COUNT)) {
    tcp = platform::ConnectTcp("127.0.0.1", NQS_PORTS[idx], nullptr, 3000);
  }
  if (tcp) {
    Send(*tcp, NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, CLIENT_TYPE_EYETRACK_MODULE));
    NqsDeframer deframer;
    for (;;) {
      if (tcp->WaitReadable(100) != 1) continue;
      char buf[2048];
      const long n = tcp->Receive(buf, sizeof buf);
      if (n <= 0) break;
      for (const Json::Value& msg : deframer.Feed(buf, static_cast<std::size_t>(n)).messages) {
        const int number = msg[NQS_KEY_SERVER_MSG].asInt();
        if (number == NQS_MSG_GET_CLIENT_TYPE) {
          Send(*tcp, NqsNewMessage(NQS_MSG_CLIENT_TYPE, CLIENT_TYPE_EYETRACK_MODULE));
        } else if (number == NQS_MSG_CLIENT_TYPE_ACK && msg[NQS_KEY_ACTION_STATUS].asInt() == 0) {
          Json::Value status = NqsNewMessage(NQS_MSG_EYETRACK_STATUS, CLIENT_TYPE_EYETRACK_MODULE);
          status["ETSTATUS"] = 1;
          status["STATUS_CHANGE_FLAG"] = 0;
          Send(*tcp, status);
        } else if (number == NQS_MSG_GET_CAMERA_STATUS) {
          Send(*tcp, CameraStatus());
        } else if (number == NQS_MSG_GET_EYETRACK_CAMERA_LIST) {
          Json::Value list = Answer(NQS_MSG_EYETRACK_CAMERA_LIST, msg);
          list[NQS_KEY_EYETRACK_CAMERA_NUM] = 2;
          list[NQS_KEY_CURRENT_EYETRACK_CAMERA] = "SimCam 0";
          list["EYETRACK_CAMERA_0"] = "SimCam 0";
          list["EYETRACK_CAMERA_1"] = "SimCam 1";
          Send(*tcp, list);
        } else if (number == NQS_MSG_SELECT_EYETRACK_CAMERA) {
          Json::Value ack = Answer(NQS_MSG_SELECT_EYETRACK_CAMERA_ACK, msg);
          ack[NQS_KEY_SELECTED_ITEM] = msg[NQS_KEY_SELECTED_ITEM];
          ack[NQS_KEY_STATUS] = 1;
          Send(*tcp, ack);
        } else if (number == NQS_MSG_SHOW_EYETRACK_IMAGE) {
          Event("SHOW");
        } else if (number == NQS_MSG_KEEP_ALIVE) {
          Send(*tcp, NqsNewMessage(NQS_MSG_KEEP_ALIVE_ACK, CLIENT_TYPE_EYETRACK_MODULE));
          Event("KEEPALIVE");
        }
      }
    }
  }
  Event("CLOSED");
  while (starter == 0 || platform::IsProcessRunning(starter)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::_Exit(0);
}
