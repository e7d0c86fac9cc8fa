#pragma once
// The dialogue with the servers, for a protocol log: FTP commands and replies, HTTP request and status
// lines and headers, and libcurl's notes on connecting; passwords and Authorization values are masked
// before any of it reaches the sink.

#include <functional>
#include <string>

// One piece of the dialogue: '>' sent, '<' received, '*' a note; `connection` tells the connections
// apart (stable while one lives); `text` may hold several lines, each ending in "\n".
using TvxInetTraceSink = std::function<void(char direction, const void* connection, const std::string& text)>;

// Sets where the dialogue goes (an empty sink: nowhere; VX_INET_TRACE in the environment gives stderr
// until a sink is set). Calls come from the worker threads, one at a time.
void vxSetInetTraceSink(TvxInetTraceSink sink);
// Whether any sink takes the dialogue; transfers made while it does record it.
bool vxInetTracing();
void vxInetTrace(char direction, const void* connection, const std::string& text);
