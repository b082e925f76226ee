// The statistics worker: internet check, network facts (public address and
// geolocation), "stat.cfg" and the upload of the record with the waiting actions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/wintypes.h"

// An outside endpoint of the statistics worker. An empty host: not configured,
// so unreachable, and nothing is sent.
struct NetEndpoint {
  std::string host;
  uint16_t port = 0;
  bool tls = false;
};

// The endpoints, read from the settings file (config/noviq_endpoints.ini,
// section [Statistics]) of the installation folder.
struct StatEndpoints {
  NetEndpoint server;         // "server": the built-in statistics server, host[:port], port 9989
  NetEndpoint checkSites[2];  // "check_site1", "check_site2": web sites of the internet check, port 80
  NetEndpoint ipEcho[3];      // "ip_echo1" .. "ip_echo3": public IP echo services, port 80
  NetEndpoint geoA;           // "geo_a": geolocation service A, host[:port], port 80
  NetEndpoint geoB;           // "geo_b": geolocation service B, http://host[:port] or https://host[:port]
  std::string geoToken;       // "geo_token": service B's access token, 14 lower-case hex digits
  std::string caFile;         // "geo_ca_file": CA certificates (PEM) for https; empty: the system's
};
constexpr const char* STAT_ENDPOINTS_FILE = "noviq_endpoints.ini";
constexpr const char* STAT_ENDPOINTS_SECTION = "Statistics";
constexpr uint16_t STAT_SERVER_PORT = 9989;
constexpr uint16_t WEB_SERVICE_PORT = 80;

// Reads the settings file; a malformed value is logged (never its text) and left unset.
StatEndpoints ReadStatEndpoints(const std::filesystem::path& file);
// Puts endpoints in force: the built-in server becomes server entry 1, and entry 0 too.
void SetStatEndpoints(const StatEndpoints& endpoints);
StatEndpoints GetStatEndpoints();

// Server entry 0 (from "stat.cfg") or 1 (built in).
NetEndpoint GetStatServer(int index);

// Asks the statistics thread for an internet check and wakes it.
void RequestInternetCheck();

// The worker thread, and one turn of its loop after a wake-up.
void ThreadStatisticsProcess();
struct StatThreadState {
  bool reportedOnline = false;  // the connection state last reported
  bool online = false;          // the last check's result
};
void StatisticsWakeup(StatThreadState& state);

int CheckInternet();
void LoadStatConfig();
void SendStatistics(int count);
int SendMsgToServer(const std::string& body);
// The result code of a reply of the statistics server (any reply that arrived).
int JudgeServerReply(const std::string& reply);
int Update_CIS_NetworkInfo();
std::string GetPublicIp();
std::string ParsePublicIp(const std::string& reply);
// city: at most 15 bytes, coordinates at most 63, each cut at a character boundary.
void GetGeoLocation(const std::string& ip, std::string* city, std::string* coordinates);
// One geolocation reply: 1 read (city cut to 15 bytes, coordinates to 63, each at
// a character boundary; either may be empty), 0 malformed (ask the next service),
// -1 no body (ask no other service).
int ReadGeoReply(std::string reply, std::string* city, std::string* coordinates);
// An HTTP reply from stream: up to the length its header states, the stream's
// end, limit bytes or the deadline, whichever comes first.
class NetStream;
std::string ReadHttpReply(NetStream& stream, std::size_t limit, ULONGLONG deadline);
// The reply text, as much as arrived; empty when nothing could be sent or arrived.
std::string HttpGet(const NetEndpoint& endpoint, const char* authorization, const char* path);
// First IPv4 address of host as dotted text: 0, or -1 when not resolved.
int GetHostName(const std::string& host, std::string* address);
// The last IPv4 address of host; empty when not resolved.
std::string ResolveHostIPv4(const std::string& host);

// Time-out of a connect, a send and a whole reply (5000 ms); tests lengthen it.
void SetStatNetTimeoutForTest(DWORD ms);
