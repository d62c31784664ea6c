# The installer's package reader on arbitrary bytes.
sw_add_fuzzer(pkg_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/pkg_fuzz.cpp LIBS installer_core)
