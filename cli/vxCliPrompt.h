#pragma once
#include <functional>
#include <optional>
#include <string>

// Asks for a secret on the controlling terminal with echo off, as ssh and sudo do. Only when standard
// input is a terminal: a script's vxpublish never waits for a reader who is not there.
// nullopt when there is no terminal or `interrupted` turned true while waiting (checked a few times a
// second); the terminal's settings are restored in every case.
std::optional<std::string> ReadSecretFromTerminal(const std::string& prompt,
                                                  const std::function<bool()>& interrupted);
