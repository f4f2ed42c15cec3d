#pragma once
// The few ICU C entry points the portable Unicode helpers call, declared for the Windows build.
// There is no ICU to link against there: platform/win32/unicode.cpp answers these calls, through
// the system's icu.dll when it exists and from Win32 character data when it does not. Values of
// the constants are ICU's own, since they are passed through to icu.dll unchanged.

#include <cstdint>

using UChar = char16_t;
using UChar32 = std::int32_t;
using UBool = std::int8_t;

enum UErrorCode : std::int32_t {
  U_ZERO_ERROR = 0,
  U_ILLEGAL_ARGUMENT_ERROR = 1,
  U_MEMORY_ALLOCATION_ERROR = 7,
  U_BUFFER_OVERFLOW_ERROR = 15,
  U_UNSUPPORTED_ERROR = 16,
};

inline bool U_FAILURE(UErrorCode code) { return code > U_ZERO_ERROR; }
inline bool U_SUCCESS(UErrorCode code) { return code <= U_ZERO_ERROR; }

enum UProperty : std::int32_t {
  UCHAR_ALPHABETIC = 0,
  UCHAR_WHITE_SPACE = 31,
};

enum UCharCategory : std::int32_t {
  U_UNASSIGNED = 0,
  U_DECIMAL_DIGIT_NUMBER = 9,
  U_LETTER_NUMBER = 10,
  U_OTHER_NUMBER = 11,
};

UBool u_hasBinaryProperty(UChar32 c, UProperty which);
std::int8_t u_charType(UChar32 c);
std::int32_t u_strToLower(UChar* dest, std::int32_t dest_capacity, const UChar* src, std::int32_t src_length,
                          const char* locale, UErrorCode* status);
