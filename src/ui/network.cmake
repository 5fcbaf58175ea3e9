# The network page and the link opener; included from src/ui/CMakeLists.txt.
target_sources(vorlune_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/network_page.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link_opener.cpp)
