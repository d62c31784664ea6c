# The shipped bundle: `cmake --install <build> --prefix OUTDIR` writes OUTDIR/SetupWizard.app
# from the bundle's description (cmake/Bundle.cmake, included before this file), then
# DeployBundle.cmake makes it self-contained (libraries into Contents/Frameworks, Qt plugins
# into Contents/PlugIns, qt.conf, $ORIGIN-relative RUNPATH on every ELF).
# scripts/package.sh drives it.
option(SW_DEPLOY_BUNDLE "make the installed bundle self-contained (needs patchelf)" ON)

set(_sw_pairs ${SW_BUNDLE_TARGETS})
while(_sw_pairs)
  list(POP_FRONT _sw_pairs _sw_target _sw_place)
  install(TARGETS ${_sw_target}
          RUNTIME DESTINATION ${SW_BUNDLE_NAME}/${_sw_place}
          LIBRARY DESTINATION ${SW_BUNDLE_NAME}/${_sw_place})
endwhile()
set(_sw_pairs ${SW_BUNDLE_FILES})
while(_sw_pairs)
  list(POP_FRONT _sw_pairs _sw_file _sw_place)
  install(FILES ${_sw_file} DESTINATION ${SW_BUNDLE_NAME}/${_sw_place})
endwhile()

if(SW_DEPLOY_BUNDLE)
  find_program(SW_PATCHELF patchelf)  # checked when the bundle is installed
  # Opened at run time by libsetupkit (src/setupkit/CurlLoader.cpp), so no DT_NEEDED names it.
  find_library(SW_LIBCURL_RUNTIME NAMES libcurl.so.4 HINTS ${CURL_LIBDIR} REQUIRED)
  install(CODE "
    set(SW_RUNTIME_OPENED \"${SW_LIBCURL_RUNTIME}\")
    set(SW_APP \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${SW_BUNDLE_NAME}\")
    set(SW_EXECUTABLES \"${SW_BUNDLE_ELF_EXECUTABLES}\")
    set(SW_LIBRARIES \"${SW_BUNDLE_ELF_LIBRARIES}\")
    set(SW_PATCHELF \"${SW_PATCHELF}\")
    set(SW_QT_PLUGINS \"${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}\")
    set(SW_BASE_LIBRARIES \"${PROJECT_SOURCE_DIR}/cmake/BaseLibraries.txt\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/DeployBundle.cmake\")")
endif()
