#pragma once
// The engine's version text. Its own unit, so that the source (which writes the version into lines) and the
// multi-source interface (which hands it out) need not include each other.

#include <string>

const char* GetEngineVersion();
