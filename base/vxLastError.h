#pragma once
#include <cstdint>

// The calling thread's last error code: an engine code (12000 and up) or an errno value.
// Every failing engine operation sets it; callers read it on the same thread before
// making another call.
uint32_t GetLastError();
void SetLastError(uint32_t code);
