sw_add_fuzzer(profiler_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/profiler_fuzz.cpp
              LIBS machineid_internal)
