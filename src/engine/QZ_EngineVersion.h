#pragma once
// The engine's version text and the check the main window makes on it. Its
// own unit, so that the source (which writes the version into lines) and the
// multi-source interface (which hands it out) need not include each other.

#include <string>

const char* GetEngineVersion();
// The main window's check: at least 18.1.
bool EngineVersionAccepted(const std::string& versionText);
