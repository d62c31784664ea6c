sw_add_fuzzer(hex_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hex_fuzz.cpp LIBS setupkit_internal)
