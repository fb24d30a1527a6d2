/*
 * Holds the engine's version text in one constant that GetEngineVersion returns.
 */
#include "engine/QZ_EngineVersion.h"

namespace {

constexpr const char* kEngineVersion = "18.1.1 190925";

}  // namespace

const char* GetEngineVersion() { return kEngineVersion; }
