#pragma once
// What the dialogs that offer sessions share: the main window's session slots
// (empty slots are null, so that a slot's position is the session index), the
// text a session is listed by, and the folder check of the folder and log
// dialogs.

#include <string>
#include <vector>

class TSessionItem;

// Index = session index; null for an empty slot. The dialogs never own the sessions.
using TSessionSlots = std::vector<TSessionItem*>;

// "A", or "A: <friendly name>" when the session has one.
std::string SessionChoiceText(const TSessionItem& session);

// The folder exists or was made, with its missing parents. False for an empty
// name and for a folder that cannot be made (a file in the way, no right).
bool EnsureFolder(const std::string& folder);

// The folder with one separator at its end.
std::string WithTrailingSeparator(const std::string& folder);
