// The ICU calls of the portable Unicode helpers (base/unicode.cpp), answered on Windows. The
// system's icu.dll (Windows 10 1903 and later) gives the exact Unicode data; where it is missing
// the answers come from the fixed White_Space list and the system's character types.

#include <windows.h>

#include <string>

#include "unicode/utypes.h"

namespace {

using HasBinaryProperty = UBool (*)(UChar32, UProperty);
using CharType = std::int8_t (*)(UChar32);
using StrToLower = std::int32_t (*)(UChar*, std::int32_t, const UChar*, std::int32_t, const char*, UErrorCode*);

struct Icu {
  HasBinaryProperty has_binary_property = nullptr;
  CharType char_type = nullptr;
  StrToLower str_to_lower = nullptr;
};

const Icu& icu() {
  static const Icu loaded = [] {
    Icu out;
    // Only from the system folder: a DLL of that name beside the program must never be picked up.
    HMODULE dll = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) return out;
    out.has_binary_property = reinterpret_cast<HasBinaryProperty>(
        reinterpret_cast<void*>(GetProcAddress(dll, "u_hasBinaryProperty")));
    out.char_type = reinterpret_cast<CharType>(reinterpret_cast<void*>(GetProcAddress(dll, "u_charType")));
    out.str_to_lower = reinterpret_cast<StrToLower>(reinterpret_cast<void*>(GetProcAddress(dll, "u_strToLower")));
    if (!out.has_binary_property || !out.char_type || !out.str_to_lower) out = Icu{};
    return out;
  }();
  return loaded;
}

bool white_space(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

WORD ctype1(UChar32 c) {
  if (c < 0 || c > 0xFFFF) return 0;
  const wchar_t unit = static_cast<wchar_t>(c);
  WORD type = 0;
  if (!GetStringTypeW(CT_CTYPE1, &unit, 1, &type)) return 0;
  return type;
}

bool letter(UChar32 c) { return (ctype1(c) & C1_ALPHA) != 0; }

}  // namespace

UBool u_hasBinaryProperty(UChar32 c, UProperty which) {
  if (const auto& lib = icu(); lib.has_binary_property) return lib.has_binary_property(c, which);
  switch (which) {
    case UCHAR_WHITE_SPACE: return white_space(c);
    case UCHAR_ALPHABETIC: return letter(c) && (ctype1(c) & C1_DIGIT) == 0;
  }
  return 0;
}

std::int8_t u_charType(UChar32 c) {
  if (const auto& lib = icu(); lib.char_type) return lib.char_type(c);
  return (ctype1(c) & C1_DIGIT) != 0 ? static_cast<std::int8_t>(U_DECIMAL_DIGIT_NUMBER)
                                     : static_cast<std::int8_t>(U_UNASSIGNED);
}

std::int32_t u_strToLower(UChar* dest, std::int32_t dest_capacity, const UChar* src, std::int32_t src_length,
                          const char* locale, UErrorCode* status) {
  if (const auto& lib = icu(); lib.str_to_lower) {
    return lib.str_to_lower(dest, dest_capacity, src, src_length, locale, status);
  }
  if (!status || U_FAILURE(*status)) return 0;
  if (src_length < 0 || dest_capacity < 0) {
    *status = U_ILLEGAL_ARGUMENT_ERROR;
    return 0;
  }
  std::u16string lowered;
  if (src_length > 0) {
    const auto* in = reinterpret_cast<const wchar_t*>(src);
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, src_length, nullptr, 0, nullptr, nullptr, 0);
    if (n <= 0) {
      *status = U_UNSUPPORTED_ERROR;
      return 0;
    }
    std::wstring simple(static_cast<std::size_t>(n), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, src_length, simple.data(), n, nullptr, nullptr, 0);
    // The two full mappings the simple one lacks: dotted capital I keeps its dot as a combining
    // mark, and capital sigma at the end of a word becomes final sigma.
    const bool one_to_one = simple.size() == static_cast<std::size_t>(src_length);
    for (std::size_t i = 0; i < simple.size(); ++i) {
      if (!one_to_one) {
        lowered += static_cast<char16_t>(simple[i]);
        continue;
      }
      const char16_t original = src[i];
      if (original == 0x0130) {
        lowered += u'i';
        lowered += char16_t{0x0307};
      } else if (original == 0x03A3) {
        const bool after_letter = i > 0 && letter(src[i - 1]);
        const bool before_letter = i + 1 < simple.size() && letter(src[i + 1]);
        lowered += (after_letter && !before_letter) ? char16_t{0x03C2} : char16_t{0x03C3};
      } else {
        lowered += static_cast<char16_t>(simple[i]);
      }
    }
  }
  const auto needed = static_cast<std::int32_t>(lowered.size());
  if (needed > dest_capacity) {
    *status = U_BUFFER_OVERFLOW_ERROR;
    return needed;
  }
  for (std::int32_t i = 0; i < needed; ++i) dest[i] = lowered[static_cast<std::size_t>(i)];
  return needed;
}
