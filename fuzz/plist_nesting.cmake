sw_add_fuzzer(plist_nesting_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/plist_nesting_fuzz.cpp
              LIBS platform)
