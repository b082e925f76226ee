// ThreadDog: the service's once-a-second clock for periodic jobs.
#pragma once

#include <cstdint>

#include "core/client_table.h"
#include "platform/wintypes.h"

// Counters of the watchdog, with their starting values. The periods are in
// ticks, not seconds: a tick is a sleep of one second after the jobs.
struct DogCounters {
  uint32_t seconds = 0;
  uint32_t readyCheck = 5;
  uint32_t internetCountdown = 10;
  uint32_t uuidCountdown = 4;
  uint32_t keepAlive = 1;
  uint32_t trayCheck = 1;
};

constexpr uint32_t DOG_INET_PERIOD_OFFLINE = 60;
constexpr uint32_t DOG_INET_PERIOD_ONLINE = 3600;

// What the jobs act on. ServiceDogJobs is the service's; tests count the calls.
class DogJobs {
 public:
  virtual ~DogJobs() = default;
  virtual void SaveLifeTime() = 0;
  virtual bool NeedReadyCheck() = 0;
  virtual void RequestReadyCheck() = 0;
  virtual bool InternetStatus() = 0;
  virtual void RequestInternetCheck() = 0;
  virtual int GetPcUuid(char* uuid) = 0;                // 128 bytes
  virtual void StorePcUuid(const char* uuid) = 0;       // 128 bytes, then the host facts
  virtual bool FindModule(ConnId* socket) = 0;          // first CLIENT_TYPE 5 client
  virtual int SendKeepAlive(ConnId socket) = 0;         // -1 failed
  virtual void RequestModuleReset() = 0;
  virtual bool TrayRunning() = 0;
  virtual DWORD ActiveSession() = 0;
  virtual void ResetTrayList() = 0;
  virtual void CallTrayInSession(DWORD session) = 0;
  virtual void DropTrayClients(DWORD session) = 0;
  virtual void ForgetTraySession(DWORD session) = 0;
  virtual void SetTrayCountdown(int value) = 0;
  virtual void TrayLaunchTick() = 0;
};

class ServiceDogJobs : public DogJobs {
 public:
  void SaveLifeTime() override;
  bool NeedReadyCheck() override;
  void RequestReadyCheck() override;
  bool InternetStatus() override;
  void RequestInternetCheck() override;
  int GetPcUuid(char* uuid) override;
  void StorePcUuid(const char* uuid) override;
  bool FindModule(ConnId* socket) override;
  int SendKeepAlive(ConnId socket) override;
  void RequestModuleReset() override;
  bool TrayRunning() override;
  DWORD ActiveSession() override;
  void ResetTrayList() override;
  void CallTrayInSession(DWORD session) override;
  void DropTrayClients(DWORD session) override;
  void ForgetTraySession(DWORD session) override;
  void SetTrayCountdown(int value) override;
  void TrayLaunchTick() override;
};

// The jobs of one tick, in their order.
void DogTick(DogCounters& c, DogJobs& jobs);

// Thread routine: never returns.
void ThreadDog();
