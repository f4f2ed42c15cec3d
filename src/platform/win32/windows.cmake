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

# ---------------------------------------------------------------------------------------------
# The program itself: the portable subsystems from the same sources as the Linux program, over
# the Win32 backends, with the C libraries cross-built from Debian's source packages
# (scripts/windows-libs) and the generated sources (the embedded front-end, the window icon) and
# build settings of a Linux build tree. Without those two the program is left out.
set(MORVANE_WINDOWS_LIBS "" CACHE PATH "prefix of the cross-built libsodium, SpeexDSP and Brotli")
set(MORVANE_LINUX_BUILD "" CACHE PATH "a configured and built Linux build tree (its generated sources)")
if(MORVANE_WINDOWS_LIBS AND MORVANE_LINUX_BUILD)
  set(LIBS ${MORVANE_WINDOWS_LIBS})
  add_library(morvane_win_c_libs INTERFACE)
  target_include_directories(morvane_win_c_libs SYSTEM INTERFACE ${LIBS}/include)
  # libsodium's headers declare imports from its DLL unless told the library is static.
  target_compile_definitions(morvane_win_c_libs INTERFACE SODIUM_STATIC=1)
  target_link_libraries(morvane_win_c_libs INTERFACE ${LIBS}/lib/libsodium.a ${LIBS}/lib/libspeexdsp.a
    ${LIBS}/lib/libbrotlienc-static.a ${LIBS}/lib/libbrotlidec-static.a ${LIBS}/lib/libbrotlicommon-static.a)

  # The Linux build's settings, so that both programs carry the same endpoints and keys.
  load_cache(${MORVANE_LINUX_BUILD} READ_WITH_PREFIX LINUX_ MORVANE_GATEWAY_HOST MORVANE_UPDATER_ENDPOINT
    MORVANE_UPDATER_PUBKEY MORVANE_WINDOW_ICON)
  file(STRINGS ${MORVANE_ROOT}/CMakeLists.txt version_line REGEX "^project\\(morvane VERSION")
  string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" MORVANE_VERSION "${version_line}")
  set(generated_assets ${MORVANE_LINUX_BUILD}/src/assets/embedded_assets.cpp)
  set(generated_icon ${MORVANE_LINUX_BUILD}/src/manifest/icon_data.cpp)

  set(portable_dirs settings audio stream core injection hotkey auth commands ehr framework framework/sim
    shell manifest context journal)
  set(portable_sources)
  foreach(d IN LISTS portable_dirs)
    file(GLOB s CONFIGURE_DEPENDS ${SRC}/${d}/*.cpp)
    list(APPEND portable_sources ${s})
  endforeach()
  # libpng's decoder; WIC's (platform/win32/png.cpp) stands in for it.
  list(REMOVE_ITEM portable_sources ${SRC}/manifest/png.cpp)
  add_library(morvane_win_app STATIC ${portable_sources} ${generated_assets} ${generated_icon})
  target_link_libraries(morvane_win_app PUBLIC morvane_win32 morvane_win_c_libs)
  target_compile_definitions(morvane_win_app PRIVATE
    MORVANE_GATEWAY_HOST="${LINUX_MORVANE_GATEWAY_HOST}"
    "MORVANE_UPDATER_ENDPOINT=\"${LINUX_MORVANE_UPDATER_ENDPOINT}\""
    "MORVANE_UPDATER_PUBKEY=\"${LINUX_MORVANE_UPDATER_PUBKEY}\"")
  morvane_win_warnings(morvane_win_app)

  # The version resource and the icon group. The icon is the window icon's PNG, stored as it is
  # (Windows reads PNG icon images since Vista), so no .ico needs to be made.
  file(SIZE ${LINUX_MORVANE_WINDOW_ICON} icon_size)
  string(REPLACE "." "," version_commas "${MORVANE_VERSION}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LINUX_MORVANE_WINDOW_ICON})
  configure_file(${MORVANE_ROOT}/windows/morvane.rc.in ${CMAKE_BINARY_DIR}/morvane.rc @ONLY)
  set_source_files_properties(${CMAKE_BINARY_DIR}/morvane.rc PROPERTIES OBJECT_DEPENDS ${LINUX_MORVANE_WINDOW_ICON})
  add_executable(morvane WIN32 ${WIN32_DIR}/program/main.cpp ${CMAKE_BINARY_DIR}/morvane.rc)
  target_link_libraries(morvane PRIVATE morvane_win_app)
  target_link_options(morvane PRIVATE -municode -Wl,--allow-multiple-definition)
  morvane_win_warnings(morvane)
else()
  message(STATUS "morvane.exe is left out: set MORVANE_WINDOWS_LIBS and MORVANE_LINUX_BUILD (scripts/windows-test does)")
endif()
