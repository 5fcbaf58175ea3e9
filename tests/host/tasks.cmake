vorlune_test(bootstrap_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bootstrap_test.cpp LABELS "host;peer"
  FIXTURES dockerd)
vorlune_test(lists_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lists_test.cpp LABELS "host;peer"
  FIXTURES dockerd)
vorlune_test(live_lists_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/live_lists_test.cpp LABELS "host;peer"
  FIXTURES dockerd)
