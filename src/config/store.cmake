# The settings file and the settings commands (included by this folder's CMakeLists.txt).
zirv_library(zirv_config_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_file.cpp ${CMAKE_CURRENT_LIST_DIR}/settings_commands.cpp
  LIBS zirv_config zirv_secret zirv_launch)
