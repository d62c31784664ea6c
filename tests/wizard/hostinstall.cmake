# The package installation and host-integration suites: the controller's methods against fake
# commands first on PATH (pkexec, installer, system_profiler) and a HOME of their own.
foreach(suite install host_integration)
  add_executable(wizard_${suite}_test ${CMAKE_CURRENT_LIST_DIR}/${suite}_test.cpp)
  target_include_directories(wizard_${suite}_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(wizard_${suite}_test PRIVATE wizard_core machineid GTest::gtest Qt6::Core)
  gtest_discover_tests(wizard_${suite}_test DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 120)
endforeach()
