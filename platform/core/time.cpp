// Tick counts, performance counter, and system and local time.
#include "kernel_internal.h"
#include "time_internal.h"

#include <ctime>

namespace trovix::platform::core {

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDifference = 116444736000000000ull;
constexpr uint64_t kTicksPerSecond = 10000000ull;

std::atomic<uint64_t> g_tickBias{0};

int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

bool IsLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint64_t NowFileTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return kEpochDifference + static_cast<uint64_t>(now.tv_sec) * kTicksPerSecond +
         static_cast<uint64_t>(now.tv_nsec) / 100u;
}

FILETIME ToFileTime(uint64_t value) {
  return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

uint64_t FromFileTime(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Seconds east of UTC for the local zone at a given instant.
int64_t LocalOffsetSeconds(time_t at) {
  tm local{};
  localtime_r(&at, &local);
  return local.tm_gmtoff;
}

}  // namespace

void SetTickCountBiasForTesting(uint64_t milliseconds) { g_tickBias.store(milliseconds); }

}  // namespace trovix::platform::core

using namespace trovix::platform::core;

// Milliseconds since boot (suspended time included, as on Windows); the 32-bit
// count is the low half of the 64-bit one and wraps after 49.7 days.
ULONGLONG GetTickCount64(void) {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u +
         g_tickBias.load(std::memory_order_relaxed);
}

DWORD GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (!lpPerformanceCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  lpPerformanceCount->QuadPart = static_cast<LONGLONG>(now.tv_sec) * 10000000LL + now.tv_nsec / 100;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (!lpFrequency) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  lpFrequency->QuadPart = 10000000LL;
  return TRUE;
}

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  if (lpSystemTimeAsFileTime) *lpSystemTimeAsFileTime = ToFileTime(NowFileTime());
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  if (!lpFileTime || !lpSystemTime || (lpFileTime->dwHighDateTime & 0x80000000u)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t value = FromFileTime(*lpFileTime);
  uint64_t totalMilliseconds = value / 10000u;
  int64_t days = static_cast<int64_t>(totalMilliseconds / 86400000u);
  uint64_t inDay = totalMilliseconds % 86400000u;
  // Day 0 of FILETIME is 1601-01-01, a Monday.
  int64_t unixDays = days - 134774;
  int64_t year;
  unsigned month, day;
  CivilFromDays(unixDays, year, month, day);
  lpSystemTime->wYear = static_cast<WORD>(year);
  lpSystemTime->wMonth = static_cast<WORD>(month);
  lpSystemTime->wDay = static_cast<WORD>(day);
  lpSystemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
  lpSystemTime->wHour = static_cast<WORD>(inDay / 3600000u);
  lpSystemTime->wMinute = static_cast<WORD>(inDay / 60000u % 60u);
  lpSystemTime->wSecond = static_cast<WORD>(inDay / 1000u % 60u);
  lpSystemTime->wMilliseconds = static_cast<WORD>(inDay % 1000u);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
  static const unsigned kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!lpSystemTime || !lpFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SYSTEMTIME& t = *lpSystemTime;
  bool valid = t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
               t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
  if (valid) {
    unsigned limit = kDaysInMonth[t.wMonth - 1] + (t.wMonth == 2 && IsLeap(t.wYear) ? 1 : 0);
    valid = t.wDay <= limit;
  }
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) + 134774;
  uint64_t milliseconds = static_cast<uint64_t>(days) * 86400000u + t.wHour * 3600000u + t.wMinute * 60000u +
                          t.wSecond * 1000u + t.wMilliseconds;
  *lpFileTime = ToFileTime(milliseconds * 10000u);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
  if (!lpFileTime || !lpLocalFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t value = FromFileTime(*lpFileTime);
  time_t at = value >= kEpochDifference ? static_cast<time_t>((value - kEpochDifference) / kTicksPerSecond) : 0;
  int64_t shifted = static_cast<int64_t>(value) + LocalOffsetSeconds(at) * static_cast<int64_t>(kTicksPerSecond);
  *lpLocalFileTime = ToFileTime(static_cast<uint64_t>(shifted < 0 ? 0 : shifted));
  return TRUE;
}

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return;
  FILETIME now = ToFileTime(NowFileTime());
  FileTimeToSystemTime(&now, lpSystemTime);
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return;
  FILETIME now = ToFileTime(NowFileTime());
  FILETIME local;
  FileTimeToLocalFileTime(&now, &local);
  FileTimeToSystemTime(&local, lpSystemTime);
}
