# bench_rc4: libsetupkit's RC4 against OpenSSL's.
if(TARGET bench_rc4)
  target_link_libraries(bench_rc4 PRIVATE setupkit_internal OpenSSL::Crypto)
endif()
