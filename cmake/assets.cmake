# The data carried inside the executable: the built web UI (ui/dist) as brotli streams, the
# window icon, and the build settings of the application context.
enable_language(ASM)
set(ORVELO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(ASSETS_CPP ${ORVELO_GENERATED_DIR}/embedded_assets.cpp)
set(ASSETS_ASM ${ORVELO_GENERATED_DIR}/embedded_assets.S)
set(WINDOW_ICON ${CMAKE_SOURCE_DIR}/src/platform/linux/icons/32x32.rgba)
file(GLOB_RECURSE UI_DIST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/dist/*)

# THIRD_PARTY_NOTICES.md from the real dependency set: every shared library the programs link (by
# its Debian package's copyright file), the header-only Debian libraries, ONNX Runtime and the npm
# packages of the UI bundle (from the lock file).
set(NOTICES_DIR ${ORVELO_GENERATED_DIR}/notices)
set(NOTICES_FILE ${NOTICES_DIR}/THIRD_PARTY_NOTICES.md)
set(NOTICE_LIBS stdc++ gcc_s c m gomp spdlog fmt tbb z)
foreach(prefix LIBRAW LCMS2 TURBOJPEG JPEG PNG TIFF WEBP EXIV2 ICU BROTLI CURL SODIUM LIBARCHIVE HTTPLIB)
  list(APPEND NOTICE_LIBS ${${prefix}_LINK_LIBRARIES})
endforeach()
if(ORVELO_DESKTOP)
  pkg_check_modules(NOTICE_GTK3 QUIET gtk+-3.0)
  pkg_check_modules(NOTICE_WEBKIT QUIET webkit2gtk-4.1)
  list(APPEND NOTICE_LIBS ${NOTICE_GTK3_LINK_LIBRARIES} ${NOTICE_WEBKIT_LINK_LIBRARIES})
endif()
list(REMOVE_DUPLICATES NOTICE_LIBS)
set(NOTICE_DEBS nlohmann-json3-dev libstb-dev)
set(NOTICE_ARGS --lib ${NOTICE_LIBS} --deb ${NOTICE_DEBS} --npm-lock ${CMAKE_SOURCE_DIR}/ui/package-lock.json)
if(EXISTS ${CMAKE_SOURCE_DIR}/third_party/onnxruntime/LICENSE)
  list(APPEND NOTICE_ARGS --onnxruntime ${CMAKE_SOURCE_DIR}/third_party/onnxruntime)
endif()
find_program(DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_custom_command(
  OUTPUT ${NOTICES_FILE}
  COMMAND ${DEBIAN_PYTHON3} ${CMAKE_SOURCE_DIR}/cmake/third_party_notices.py ${NOTICES_FILE} ${NOTICE_ARGS}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/third_party_notices.py ${CMAKE_SOURCE_DIR}/ui/package-lock.json
  COMMENT "Writing THIRD_PARTY_NOTICES.md")

add_custom_command(
  OUTPUT ${ASSETS_CPP} ${ASSETS_ASM}
  COMMAND ${CMAKE_COMMAND} -DDIST=${CMAKE_SOURCE_DIR}/ui/dist -DEXTRA_DIR=${NOTICES_DIR} -DOUT_DIR=${ORVELO_GENERATED_DIR}
          -DICON=${WINDOW_ICON} -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  DEPENDS ${UI_DIST_FILES} ${NOTICES_FILE} ${WINDOW_ICON} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  COMMENT "Embedding web assets")
add_library(orvelo_assets STATIC ${ASSETS_CPP} ${ASSETS_ASM})
target_include_directories(orvelo_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(orvelo_assets PUBLIC PkgConfig::BROTLI)
target_link_libraries(orvelo_core PUBLIC orvelo_assets)

# Update manifest and signing key of the updater. Dev and CI builds point at a loopback host; a
# release build passes its own values.
set(ORVELO_UPDATER_ENDPOINT "https://127.0.0.1:47615/quillstone/latest.json" CACHE STRING
    "URL of the update manifest")
set(ORVELO_UPDATER_PUBKEY "" CACHE STRING
    "Base64 of the two-line minisign public-key file that update signatures are checked against")
# A development build may load the page from the UI's dev server (npm run dev: port 1420) instead.
set(ORVELO_DEV_SERVER_URL "" CACHE STRING
    "Load the page from this development server (http://127.0.0.1:1420/) instead of the embedded assets")
file(CONFIGURE OUTPUT ${ORVELO_GENERATED_DIR}/orvelo_build_settings.h CONTENT
"#pragma once\n#define ORVELO_UPDATER_ENDPOINT \"@ORVELO_UPDATER_ENDPOINT@\"\n#define ORVELO_UPDATER_PUBKEY \"@ORVELO_UPDATER_PUBKEY@\"\n#define ORVELO_DEV_SERVER_URL \"@ORVELO_DEV_SERVER_URL@\"\n")
target_include_directories(orvelo_core PRIVATE ${ORVELO_GENERATED_DIR})
