# bench_md5: libmachineid's MD5 against OpenSSL's. bench_machineid: one identifier request
# against one bare run of the profiler stand-in.
if(TARGET bench_md5)
  target_link_libraries(bench_md5 PRIVATE machineid OpenSSL::Crypto)
endif()
if(TARGET bench_machineid)
  target_link_libraries(bench_machineid PRIVATE machineid)
  target_compile_definitions(bench_machineid PRIVATE
    SYSTEM_PROFILER_DIR="$<TARGET_FILE_DIR:system_profiler>")
  add_dependencies(bench_machineid system_profiler)
endif()
