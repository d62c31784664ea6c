# The shipped bundle: `cmake --install <build> --prefix OUTDIR` writes OUTDIR/SetupWizard.app
# in the same layout as the build tree's bundle, then DeployBundle.cmake makes it
# self-contained (libraries into Contents/Frameworks, Qt plugins into Contents/PlugIns,
# qt.conf, $ORIGIN-relative RUNPATH on every ELF). scripts/package.sh drives it.
option(SW_DEPLOY_BUNDLE "make the installed bundle self-contained (needs patchelf)" ON)

set(SW_PACKAGE_APP SetupWizard.app)
set(SW_PACKAGE_MACOS ${SW_PACKAGE_APP}/Contents/MacOS)
set(SW_PACKAGE_RESOURCES ${SW_PACKAGE_APP}/Contents/Resources)

if(TARGET SetupWizard)
  # The version comes from project(); Info.plist.in carries it as CFBundleShortVersionString
  # and CFBundleVersion.
  configure_file(${PROJECT_SOURCE_DIR}/src/SetupWizard/Info.plist.in
                 ${CMAKE_BINARY_DIR}/package/Info.plist @ONLY)
  install(TARGETS SetupWizard RUNTIME DESTINATION ${SW_PACKAGE_MACOS})
  install(FILES ${CMAKE_BINARY_DIR}/package/Info.plist DESTINATION ${SW_PACKAGE_APP}/Contents)
  install(FILES ${PROJECT_SOURCE_DIR}/src/SetupWizard/InstallerWindow.ui
          DESTINATION ${SW_PACKAGE_RESOURCES})
endif()
foreach(lib setupkit machineid)
  if(TARGET ${lib})
    install(TARGETS ${lib} LIBRARY DESTINATION ${SW_PACKAGE_MACOS})
  endif()
endforeach()
foreach(tool system_profiler installer)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${SW_PACKAGE_MACOS})
  endif()
endforeach()
# The demo's resources, as in the build tree's bundle; a packager replaces them.
foreach(res SetupWizardSetting.plist PatchSetup.plist)
  if(EXISTS ${PROJECT_SOURCE_DIR}/demo/resources/${res})
    install(FILES ${PROJECT_SOURCE_DIR}/demo/resources/${res} DESTINATION ${SW_PACKAGE_RESOURCES})
  endif()
endforeach()
if(TARGET demo_package)
  install(FILES ${CMAKE_BINARY_DIR}/demo/PreInstallQVL.pkg DESTINATION ${SW_PACKAGE_RESOURCES})
endif()

if(SW_DEPLOY_BUNDLE AND TARGET SetupWizard)
  find_program(SW_PATCHELF patchelf)  # checked when the bundle is installed
  # Opened at run time by libsetupkit (src/setupkit/CurlLoader.cpp), so no DT_NEEDED names it.
  find_library(SW_LIBCURL_RUNTIME NAMES libcurl.so.4 HINTS ${CURL_LIBDIR} REQUIRED)
  install(CODE "
    set(SW_RUNTIME_OPENED \"${SW_LIBCURL_RUNTIME}\")
    set(SW_APP \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${SW_PACKAGE_APP}\")
    set(SW_PATCHELF \"${SW_PATCHELF}\")
    set(SW_QT_PLUGINS \"${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}\")
    set(SW_BASE_LIBRARIES \"${PROJECT_SOURCE_DIR}/cmake/BaseLibraries.txt\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/DeployBundle.cmake\")")
endif()
