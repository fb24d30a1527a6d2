#pragma once
// Recordings of what a counter sends: the frames of a number of seconds of
// measurement, made without waiting, so that a fixed seed gives the same file
// byte for byte every time (replay tests compare against reviewed outputs).

#include <cstdint>
#include <string>

#include "devices/QZ_ReportEncoder.h"
#include "testcounter/CounterSettings.h"

// Serial frames alternate their end byte 0xBF, 0xBD, ... as on a live line;
// binary frames all end in 0xBF. True with the number of frames written;
// false with the reason in error.
bool WriteRecording(const std::string& path, TQZ_FrameStyle style, uint64_t seconds,
                    const TCounterSettings& settings, uint64_t& frames, std::string& error);
