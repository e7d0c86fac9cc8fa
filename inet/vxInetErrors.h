#pragma once
// English message texts of the engine's own error codes (12000 and up). The transfer library's error
// texts search this table first and the system's (errno) texts second.

#include <cstdint>
#include <string>

// The message of an engine code; "" when the code is not one of the engine's.
std::string vxInetErrorMessage(uint32_t code);
