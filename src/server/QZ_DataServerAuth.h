#pragma once
// Shared by the data server and its receiver: the first line on every data
// connection, so a receiver knows it talks to one of our servers.

#include <string_view>

inline constexpr std::string_view QZ_DataServerAuthLine = "QZ-DATASERVER-V001";
static_assert(QZ_DataServerAuthLine.size() == 18);
