#pragma once

#include <chrono>
#include <string>

namespace platform {

// A wall-clock instant broken down in the local time zone.
struct LocalTime {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

LocalTime ToLocal(std::chrono::system_clock::time_point t);

// "2024/03/05 07:04", the leveled logger's stamp.
std::string LogStamp(const LocalTime& t);
// "2024/03/05 07:04:09", the plain logger's stamp.
std::string PlainStamp(const LocalTime& t);
// "05-03-2024 07:04:09", the run report's form.
std::string ReportStamp(const LocalTime& t);

}  // namespace platform
