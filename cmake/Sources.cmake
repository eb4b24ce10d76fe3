# The source files of the tool's libraries, read by the main build and by the fuzz build
# (fuzz/CMakeLists.txt), so that a new file is picked up by both without being named.
set(ZAFTO_SRC "${CMAKE_CURRENT_LIST_DIR}/../src")
cmake_path(NORMAL_PATH ZAFTO_SRC)
file(GLOB zafto_platform_sources CONFIGURE_DEPENDS "${ZAFTO_SRC}/platform/*.cpp")
file(GLOB zafto_util_sources CONFIGURE_DEPENDS "${ZAFTO_SRC}/util/*.cpp")
file(GLOB zafto_languagesupport_sources CONFIGURE_DEPENDS "${ZAFTO_SRC}/languagesupport/*.cpp")
file(GLOB zafto_tqm_sources CONFIGURE_DEPENDS "${ZAFTO_SRC}/tqm/*.cpp")
file(GLOB zafto_frontend_sources CONFIGURE_DEPENDS "${ZAFTO_SRC}/zafto/*.cpp")
list(FILTER zafto_frontend_sources EXCLUDE REGEX "/zafto/main\\.cpp$")
