#pragma once
// The program runs only on a measurement library of at least version 18.1.
// Its info string looks like "18.1.1 190925": the first blank-separated word
// is split at '.', and the version is accepted when the first number is above
// 18, or is 18 with a second number above 0. A part that is not a number
// rejects the version.
//
// Pure logic.

#include <string>

bool QZLibraryVersionOk(const std::string& info);
// "Invalid version of QZ library: <info>, minimal version needed: 18.1"
std::string QZLibraryVersionError(const std::string& info);
