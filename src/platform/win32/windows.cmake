# Included by windows/CMakeLists.txt: the portable base, the Win32 platform backends and their
# contract tests, built with the cross toolchain.

set(SRC ${MORVANE_ROOT}/src)
set(WIN32_DIR ${SRC}/platform/win32)

# The portable part of base, with its Win32 sides: files and the secure random source
# (win32/fs.cpp, win32/random.cpp) and Unicode: ICU has no Windows build here, so base/unicode.cpp
# sees the declarations in win32/icu, answered by win32/unicode.cpp.
add_library(morvane_win_base STATIC
  ${SRC}/base/error.cpp ${SRC}/base/log.cpp ${SRC}/base/panic.cpp ${SRC}/base/json.cpp ${SRC}/base/clock.cpp
  ${SRC}/base/runtime.cpp ${SRC}/base/async_mutex.cpp ${SRC}/base/asio_impl.cpp ${SRC}/base/fs.cpp
  ${SRC}/base/uuid.cpp ${SRC}/base/url.cpp ${SRC}/base/unicode.cpp ${WIN32_DIR}/unicode.cpp ${WIN32_DIR}/fs.cpp ${WIN32_DIR}/random.cpp)
target_include_directories(morvane_win_base PUBLIC ${SRC})
target_include_directories(morvane_win_base SYSTEM PUBLIC ${HEADERS})
target_include_directories(morvane_win_base PRIVATE ${WIN32_DIR}/icu)
# mingw declares the POSIX gmtime_r / localtime_r only when asked to.
target_compile_definitions(morvane_win_base PRIVATE MORVANE_SOURCE_ROOT="${MORVANE_ROOT}" _POSIX_THREAD_SAFE_FUNCTIONS)
target_link_libraries(morvane_win_base PUBLIC ws2_32 mswsock bcrypt)
morvane_win_warnings(morvane_win_base)

# The Win32 backends, with the portable helpers of the platform layer that they stand beside.
file(GLOB win32_sources CONFIGURE_DEPENDS ${WIN32_DIR}/*.cpp)
list(REMOVE_ITEM win32_sources ${WIN32_DIR}/unicode.cpp ${WIN32_DIR}/fs.cpp ${WIN32_DIR}/random.cpp)
add_library(morvane_win32 STATIC ${win32_sources} ${SRC}/platform/input.cpp ${SRC}/platform/net.cpp ${SRC}/platform/audio.cpp)
target_link_libraries(morvane_win32 PUBLIC morvane_win_base user32 gdi32 advapi32 crypt32 shell32 ole32 oleaut32 shcore winhttp windowscodecs)
morvane_win_warnings(morvane_win32)

# The contract tests: the cases every backend must pass, here against Win32 (the Linux build runs
# the same cases against the simulated desktop).
set(CONTRACT ${MORVANE_ROOT}/tests/contract)
file(GLOB contract_cases CONFIGURE_DEPENDS ${CONTRACT}/*.cpp)
list(FILTER contract_cases EXCLUDE REGEX "/sim_[^/]*\\.cpp$")
file(GLOB contract_win32 CONFIGURE_DEPENDS ${CONTRACT}/win32/*.cpp)
# The record-window opening, to see what its callers get from the Win32 UI Automation backend.
add_executable(tests ${contract_cases} ${contract_win32} ${SRC}/ehr/walk.cpp)
target_include_directories(tests PRIVATE ${SRC} ${MORVANE_ROOT}/tests)
target_link_libraries(tests PRIVATE morvane_win32 gmock gtest)
morvane_win_warnings(tests)
# GCC 12 for mingw defines std::type_info::operator== inline in C++23 and again in libstdc++.a
# (GCC bug 110572); both definitions are the same code.
target_link_options(tests PRIVATE -Wl,--allow-multiple-definition)
