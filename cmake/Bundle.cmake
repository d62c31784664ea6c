# SetupWizard.app: what it holds and where, in one list. Included from the top-level
# CMakeLists.txt once every folder is added, so every target named here exists.
#
# SW_BUNDLE_ITEMS is a list of <source> <place> pairs. <source> is a target's name or a file's
# absolute path; <place> is its folder inside SetupWizard.app. Two bundles are made from it:
#   build/SetupWizard.app   the build tree's (target `bundle`): the program is linked straight
#                           into its place, every other item is copied there
#   <prefix>/SetupWizard.app  the shipped one (cmake --install, cmake/Package.cmake), which
#                           DeployBundle.cmake then makes self-contained
# A missing file fails the configure step, or, for a file the build generates (one in the
# build folder), the build.

set(SW_BUNDLE_NAME SetupWizard.app)
# The program: Info.plist's CFBundleExecutable.
set(SW_BUNDLE_PROGRAM SetupWizard)

set(SW_BUNDLE_ITEMS
  ${CMAKE_BINARY_DIR}/src/SetupWizard/Info.plist      Contents
  SetupWizard                                         Contents/MacOS
  setupkit                                            Contents/MacOS
  machineid                                           Contents/MacOS
  system_profiler                                     Contents/MacOS
  installer                                           Contents/MacOS
  # The makers' package build tool, beside the installer that reads its packages.
  package-builder                                     Contents/MacOS
  ${PROJECT_SOURCE_DIR}/src/SetupWizard/InstallerWindow.ui Contents/Resources
  # The demo's resources and package; a packager replaces them.
  ${PROJECT_SOURCE_DIR}/demo/resources/SetupWizardSetting.plist Contents/Resources
  ${PROJECT_SOURCE_DIR}/demo/resources/PatchSetup.plist     Contents/Resources
  ${CMAKE_BINARY_DIR}/demo/PreInstallQVL.pkg          Contents/Resources)
# The targets that make the generated files above (Info.plist is configured, not built).
set(SW_BUNDLE_MAKERS demo_package)

# Split into targets and files, each with its place; the ELF files' places relative to the
# bundle, for DeployBundle.cmake.
set(SW_BUNDLE_TARGETS)
set(SW_BUNDLE_FILES)
set(SW_BUNDLE_ELF_EXECUTABLES)
set(SW_BUNDLE_ELF_LIBRARIES)
list(LENGTH SW_BUNDLE_ITEMS _sw_n)
math(EXPR _sw_odd "${_sw_n} % 2")
if(NOT _sw_odd EQUAL 0)
  message(FATAL_ERROR "SW_BUNDLE_ITEMS: <source> <place> pairs expected")
endif()
math(EXPR _sw_last "${_sw_n} - 1")
foreach(_sw_i RANGE 0 ${_sw_last} 2)
  math(EXPR _sw_j "${_sw_i} + 1")
  list(GET SW_BUNDLE_ITEMS ${_sw_i} _sw_source)
  list(GET SW_BUNDLE_ITEMS ${_sw_j} _sw_place)
  if(IS_ABSOLUTE "${_sw_source}")
    string(FIND "${_sw_source}" "${CMAKE_BINARY_DIR}/" _sw_generated)
    if(NOT _sw_generated EQUAL 0 AND NOT EXISTS "${_sw_source}")
      message(FATAL_ERROR "bundle file missing: ${_sw_source}")
    endif()
    list(APPEND SW_BUNDLE_FILES "${_sw_source}" "${_sw_place}")
  else()
    if(NOT TARGET ${_sw_source})
      message(FATAL_ERROR "bundle item ${_sw_source} is neither a target nor an absolute path")
    endif()
    list(APPEND SW_BUNDLE_TARGETS ${_sw_source} ${_sw_place})
    get_target_property(_sw_type ${_sw_source} TYPE)
    get_target_property(_sw_name ${_sw_source} OUTPUT_NAME)
    if(NOT _sw_name)
      set(_sw_name ${_sw_source})
    endif()
    if(_sw_type STREQUAL "EXECUTABLE")
      list(APPEND SW_BUNDLE_ELF_EXECUTABLES ${_sw_place}/${_sw_name})
    elseif(_sw_type STREQUAL "SHARED_LIBRARY")
      list(APPEND SW_BUNDLE_ELF_LIBRARIES
           ${_sw_place}/${CMAKE_SHARED_LIBRARY_PREFIX}${_sw_name}${CMAKE_SHARED_LIBRARY_SUFFIX})
    else()
      message(FATAL_ERROR "bundle item ${_sw_source}: an executable or a shared library expected")
    endif()
  endif()
endforeach()

# The build tree's bundle.
set(SW_BUNDLE_DIR ${CMAKE_BINARY_DIR}/${SW_BUNDLE_NAME})
set(_sw_copies)
set(_sw_places)
foreach(_sw_kind TARGETS FILES)
  set(_sw_pairs ${SW_BUNDLE_${_sw_kind}})
  while(_sw_pairs)
    list(POP_FRONT _sw_pairs _sw_source _sw_place)
    list(APPEND _sw_places ${SW_BUNDLE_DIR}/${_sw_place})
    if(_sw_kind STREQUAL "FILES")
      list(APPEND _sw_copies COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_sw_source}
                                     ${SW_BUNDLE_DIR}/${_sw_place})
    elseif(_sw_source STREQUAL SW_BUNDLE_PROGRAM)
      set_target_properties(${_sw_source} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${SW_BUNDLE_DIR}/${_sw_place})
    else()
      list(APPEND _sw_copies COMMAND ${CMAKE_COMMAND} -E copy_if_different
                                     $<TARGET_FILE:${_sw_source}> ${SW_BUNDLE_DIR}/${_sw_place})
    endif()
  endwhile()
endforeach()
list(REMOVE_DUPLICATES _sw_places)
set(_sw_deps)
set(_sw_pairs ${SW_BUNDLE_TARGETS})
while(_sw_pairs)
  list(POP_FRONT _sw_pairs _sw_source _sw_place)
  list(APPEND _sw_deps ${_sw_source})
endwhile()
add_custom_target(bundle ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_sw_places}
  ${_sw_copies}
  COMMENT "Assembling ${SW_BUNDLE_NAME}"
  VERBATIM)
add_dependencies(bundle ${_sw_deps} ${SW_BUNDLE_MAKERS})
