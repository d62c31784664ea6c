sw_add_fuzzer(plist_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/plist_fuzz.cpp LIBS platform)
