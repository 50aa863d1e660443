# Embeds the built web UI (ui/dist) as brotli-compressed byte tables.
set(ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
file(GLOB_RECURSE UI_DIST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/dist/*)
add_custom_command(
  OUTPUT ${ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -DDIST=${CMAKE_SOURCE_DIR}/ui/dist -DOUT=${ASSETS_CPP} -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  DEPENDS ${UI_DIST_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  COMMENT "Embedding web assets")
add_library(orvelo_assets STATIC ${ASSETS_CPP})
target_include_directories(orvelo_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(orvelo_assets PUBLIC PkgConfig::BROTLI)
target_link_libraries(orvelo_core PUBLIC orvelo_assets)
