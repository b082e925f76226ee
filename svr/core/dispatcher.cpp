/*
 * Routes a client's JSON message to the case handler for its number and carries out the two
 * registration messages itself. DispatchClientMessage drops anything that is not an object and
 * catches what the handlers throw; Dispatch packs the message into a ClientRequest, looks up the
 * connection's registered type and switches on the message number. Both registration messages go
 * through RegisterClientType, but just the notice form sends an answer. The client table is shared
 * by the connection threads, so g_csClients is taken for short blocks here and released before a
 * reply is sent or another handler runs.
 */
#include "core/dispatcher.h"
#include "core/dispatcher_cases.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "common/protocol.h"
#include "core/dispatcher_cases.h"
#include "core/peer_check.h"
#include "core/state_store.h"
#include "core/svr_log.h"
#include "core/tcp_server.h"

namespace {

using Guard = std::lock_guard<CritSec>;

unsigned long long IdText(ConnId id) { return ConnIdValue(id); }

bool Registrable(int type) { return type >= 0 && type <= CLIENT_TYPE_MAX_REGISTRABLE; }

// The protected roles are refused, like a full type, to programs that may not
// take them.
int RegisterClientType(const ClientRequest& s) {
  // The peer check runs before g_csClients is taken, so other threads can use the table meanwhile.
  // The -3 returned here is the code on which OnNoticeClientType removes the connection.
  if (!PeerMayRegisterAs(s.socket, s.statedType)) {
    LogPrint(1, "Client type %d refused for socket %llu: peer program not allowed.\n", s.statedType,
             IdText(s.socket));
    return -3;
  }
  Guard lock(g_csClients);
  return ClientManage::SetClientType(s.socket, s.statedType);
}

void OnClientType(const ClientRequest& s) {
  // A type out of range is dropped without an answer, and the connection keeps the type it had.
  if (!Registrable(s.statedType)) return;
  // The result is not used: this form of registration sends no reply, and a refused client stays
  // connected.
  RegisterClientType(s);
}

void OnNoticeClientType(const ClientRequest& s) {
  if (!Registrable(s.statedType)) return;
  const int result = RegisterClientType(s);
  LogPrint(2, "New client, SOCKET is %llu, Client type is %d. iret is %d\n", IdText(s.socket), s.statedType,
           result);
  if (result == 0) {
    // Bit 0 of the client control word concerns the weave broadcast, and it is handled here for
    // the module and the tray only. The lock is taken a second time, which is harmless because a
    // ConnId is never reused: the call cannot reach another client's slot.
    if (s.statedType == CLIENT_TYPE_EYETRACK_MODULE || s.statedType == CLIENT_TYPE_TRAY) {
      Guard lock(g_csClients);
      ClientManage::SetClientControlBit(s.socket, s.statedType, 0, 1, 0);
    }
  }
  Json::Value reply = NqsNewMessage(NQS_MSG_CLIENT_TYPE_ACK, s.statedType);
  reply[NQS_KEY_ACTION_STATUS] = result;
  // The last argument limits sending to identified connections. A refused client is not
  // identified, so it is false for a refusal, which could not reach the client otherwise.
  SendJsonToClient(reply, s.socket, result == 0);
  // The main loop's notices to the new client come after its answer.
  if (result == 0) SetStateEvent(g_WakeupMainLoop);
  // The pause lies between the answer and the removal below, which closes the connection, so a
  // refusal has time to go out. No lock is held while sleeping.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Only -3 costs the client its connection; after another failure it has its answer and stays.
  if (result == -3) {
    LogDebugPrint("Sent msg 4, iRetStatus = -3. \n");
    Guard lock(g_csClients);
    ClientManage::DeleteClientInfo(s.socket);
  }
}

void Dispatch(const Json::Value& msg, ConnId socket) {
  const NqsReader r(msg);
  // The request refers to msg rather than copying it, so it is valid only during this call. A
  // handler that needs it longer must copy.
  ClientRequest s{msg, r, socket, r.ServerMsg(), r.ClientType(), CLIENT_TYPE_UNKNOWN};
  const int number = s.serverMsg;
  if (number != NQS_MSG_EYE_DATA) {
    LogPrint(3, "Receive msg [%d] from client %d at socket %llu.\n", number, s.statedType, IdText(socket));
  }
  {
    // The registered type is a snapshot. The lock is gone before the switch because handlers such
    // as OnNoticeClientType take g_csClients themselves.
    Guard lock(g_csClients);
    if (ClientManage::FindClientBySocket(&s.registeredType, socket, 0, nullptr) != 0) {
      s.registeredType = CLIENT_TYPE_UNKNOWN;
    }
  }
  switch (number) {
    case NQS_MSG_CLIENT_TYPE: OnClientType(s); break;
    case NQS_MSG_NOTICE_CLIENT_TYPE: OnNoticeClientType(s); break;
    case NQS_MSG_RESTART_SERVICE: OnRestartService(s); break;
    case NQS_MSG_CAMERA_STATUS: OnCameraStatus(s); break;
    case NQS_MSG_TURN_EYETRACK: OnTurnEyeTrack(s); break;
    case NQS_MSG_TURN_3DFILM: OnTurn3DFilm(s); break;
    case NQS_MSG_SET_3D_MODE: OnSet3DMode(s); break;
    case NQS_MSG_SET_BROADCAST_MODE: OnSetBroadcastMode(s); break;
    case NQS_MSG_LOG_DEBUG_SETTING: OnLogDebugSetting(s); break;
    case NQS_MSG_STAT_ACTION: OnStatAction(s); break;
    case NQS_MSG_KEEP_ALIVE: OnKeepAlive(s); break;
    case NQS_MSG_KEEP_ALIVE_ACK: OnKeepAliveAck(s); break;
    case NQS_MSG_EYE_DATA: OnEyeData(s); break;
    case NQS_MSG_RELOAD_TRAY_OPTIONS: OnReloadTrayOptions(s); break;
    case NQS_MSG_GET_DEVICE_STATUS: OnGetDeviceStatus(s); break;
    case NQS_MSG_GET_VERSION: OnGetVersion(s); break;
    case NQS_MSG_GET_FEATURES: OnGetFeatures(s); break;
    case NQS_MSG_GET_STATUS_WORDS: OnGetStatusWords(s); break;
    case NQS_MSG_GET_PLATFORM_STATUS: OnGetPlatformStatus(s); break;
    case NQS_MSG_CHECK_COMPANION_APP: OnCheckCompanionApp(s); break;
    case NQS_MSG_GET_LDC_PATH: OnGetLdcPath(s); break;
    case NQS_MSG_GET_LDC_DATA: OnGetLdcData(s); break;
    case NQS_MSG_GET_PLATFORM_LIST: OnGetPlatformList(s); break;
    case NQS_MSG_GET_EYETRACK_MODULE_LIST: OnGetEyeTrackModuleList(s); break;
    case NQS_MSG_SELECT_PLATFORM: OnSelectPlatform(s); break;
    case NQS_MSG_SELECT_EYETRACK_MODULE: OnSelectEyeTrackModule(s); break;
    case NQS_MSG_SHOW_EYETRACK_IMAGE: OnShowEyeTrackImage(s); break;
    case NQS_MSG_GET_EYETRACK_CAMERA_LIST: OnGetEyeTrackCameraList(s); break;
    case NQS_MSG_EYETRACK_CAMERA_LIST: OnEyeTrackCameraList(s); break;
    case NQS_MSG_SELECT_EYETRACK_CAMERA: OnSelectEyeTrackCamera(s); break;
    case NQS_MSG_SELECT_EYETRACK_CAMERA_ACK: OnSelectEyeTrackCameraAck(s); break;
    case NQS_MSG_EYETRACK_STATUS: OnEyeTrackStatus(s); break;
    case NQS_MSG_PEER_3DFILM_ACK: OnPeer3DFilmAck(s); break;
    case NQS_MSG_PEER_DEFAULT_PARAMS: OnPeerDefaultParams(s); break;
    case NQS_MSG_SET_CLIENT_CONTROL: OnSetClientControl(s); break;
    case NQS_MSG_GET_CLIENT_CONTROL: OnGetClientControl(s); break;
    case NQS_MSG_SET_EYETRACK_OPTION: OnSetEyeTrackOption(s); break;
    case NQS_MSG_SET_FACE_WIDTH: OnSetFaceWidth(s); break;
    case NQS_MSG_GET_FACE_WIDTH: OnGetFaceWidth(s); break;
    case NQS_MSG_SET_TOBII_OPTION: OnSetTobiiOption(s); break;
    case NQS_MSG_SCREEN_WIDTH: OnScreenWidth(s); break;
    case NQS_MSG_REG_UWP_APP_TO_SYS_EXEMPT_POOL: OnRegUwpAppExempt(s); break;
    // These five share one handler, which switches on serverMsg again.
    case NQS_MSG_SET_DUALCAMERA_PARAMS:
    case NQS_MSG_SET_DEFAULT_PARAMS_OFFSET:
    case NQS_MSG_GET_DEFAULT_PARAMS_OFFSET:
    case NQS_MSG_SET_WEAVE_PARAMS:
    case NQS_MSG_GET_WEAVE_PARAMS: OnWeaveParamsRequest(s); break;
    // An unknown number is ignored without an answer.
    default: break;
  }
}

}  // namespace

void DispatchClientMessage(Json::Value msg, ConnId socket) {
  if (!msg.isObject()) return;
  // A member that cannot be read as its type drops the message; the connection stays.
  try {
    // The catch order matters: Json::Exception derives from std::exception, so the general clause
    // must come last. Nothing a handler did before throwing is undone, so a handler should read
    // its members before it changes shared state.
    Dispatch(msg, socket);
  } catch (const NqsMalformedMessage& e) {
    LogPrint(3, "Malformed member %s, message dropped (socket %llu).\n", e.Member().c_str(), IdText(socket));
  } catch (const Json::Exception& e) {
    LogPrint(3, "Bad message dropped (socket %llu): %s\n", IdText(socket), e.what());
  } catch (const std::exception& e) {
    LogPrint(1, "Message handling failed (socket %llu): %s\n", IdText(socket), e.what());
  }
}
