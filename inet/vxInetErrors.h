#pragma once
// The engine's errors: the calling thread's last error and last server response, the mapping of libcurl's
// results to the engine's codes, and the English message texts of those codes (12000 and up). The transfer
// library's error texts search that table first and the system's (errno) texts second.

#include "inet/vxInet.h"

#include <curl/curl.h>

#include <cstdint>
#include <string>

// The message of an engine code; "" when the code is not one of the engine's.
std::string vxInetErrorMessage(uint32_t code);

// ---- Errors and the thread's last response ------------------------------------------------------------

// Sets the calling thread's last error; returns false (resp. 0) for `return vxInetFail(code);`.
bool vxInetFail(uint32_t code);
HINTERNET vxInetFailHandle(uint32_t code);
// Success: clears the last error, returns true.
bool vxInetSucceed();
// An engine code for a libcurl result (12002, 12007, 12014, 12017, 12029, 12030, ...).
uint32_t vxInetCurlErrorCode(CURLcode code);
bool vxInetFailCurl(CURLcode code);
// ERROR_INTERNET_EXTENDED_ERROR with the server's reply kept as the thread's last response.
bool vxInetFailExtended(int replyCode, const std::string& replyText);
// The thread's last response (InternetGetLastResponseInfoA).
void vxInetSetLastResponse(int replyCode, const std::string& replyText);
const std::string& vxInetLastResponseText();
