// shim: remove when the platform serial port lands (CSerial then opens COM ports through it).
#include "display/usb_iss.h"

CSerial::CSerial() = default;
CSerial::~CSerial() { Close(); }
int CSerial::Open(int, uint32_t, uint32_t) { return 0; }
void CSerial::Close() { open_ = false; }
bool CSerial::Fill() { return false; }
int CSerial::ReadData(uint8_t*, size_t) { return -1; }
int CSerial::SendData(const uint8_t*, size_t) { return 0; }
int CSerial::InQueue() { return -1; }
int CSerial::WriteRaw(const uint8_t*, size_t) { return 0; }
