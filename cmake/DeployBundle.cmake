# Makes an installed SetupWizard.app self-contained. Runs at install time (see Package.cmake)
# with SW_APP (the bundle), SW_PATCHELF, SW_QT_PLUGINS (Qt's plugin folder) and
# SW_BASE_LIBRARIES (the base-system list) set, and SW_RUNTIME_OPENED (libraries the bundle's
# own libraries open with dlopen, which no DT_NEEDED names: copied to Frameworks like the rest).
#
#   Contents/MacOS/       the program, libsetupkit, libmachineid, the two stand-in tools, qt.conf
#   Contents/Frameworks/  every library they need, transitively, that is not in the base list
#   Contents/PlugIns/     the Qt plugins the window uses
#
# RUNPATH: MacOS "$ORIGIN:$ORIGIN/../Frameworks", Frameworks "$ORIGIN",
# PlugIns/<kind> "$ORIGIN/../../Frameworks". LD_LIBRARY_PATH is never needed.
cmake_minimum_required(VERSION 3.21)
if(NOT SW_PATCHELF)
  message(FATAL_ERROR "patchelf not found (scripts/install-deps.sh installs it)")
endif()

set(contents "${SW_APP}/Contents")
set(frameworks "${contents}/Frameworks")
set(plugins "${contents}/PlugIns")
# A second install over the same folder starts from clean copies.
file(REMOVE_RECURSE "${frameworks}" "${plugins}")
file(MAKE_DIRECTORY "${frameworks}" "${plugins}")

function(sw_is_elf file out)
  set(${out} FALSE PARENT_SCOPE)
  if(IS_DIRECTORY "${file}" OR IS_SYMLINK "${file}")
    return()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

file(STRINGS "${SW_BASE_LIBRARIES}" base_lines)
set(base_regexes)
foreach(line IN LISTS base_lines)
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  list(APPEND base_regexes "^${line}$")
endforeach()

# The Qt plugins: the xcb platform and its GL integrations, the Wayland platform (Qt takes it
# when WAYLAND_DISPLAY is set) with its xdg-shell integration, client-side decorations for
# compositors that draw none and its EGL buffer integration, the offscreen platform for headless
# use, the image formats and the input contexts (compose keys, IBus).
set(wanted_plugins
  platforms/libqxcb.so
  platforms/libqoffscreen.so
  xcbglintegrations/libqxcb-glx-integration.so
  xcbglintegrations/libqxcb-egl-integration.so
  platforms/libqwayland-generic.so
  platforms/libqwayland-egl.so
  wayland-shell-integration/libxdg-shell.so
  wayland-decoration-client/libbradient.so
  wayland-graphics-integration-client/libqt-plugin-wayland-egl.so
  imageformats/libqgif.so
  imageformats/libqico.so
  imageformats/libqjpeg.so
  platforminputcontexts/libcomposeplatforminputcontextplugin.so
  platforminputcontexts/libibusplatforminputcontextplugin.so)
set(modules)
foreach(p IN LISTS wanted_plugins)
  if(NOT EXISTS "${SW_QT_PLUGINS}/${p}")
    message(FATAL_ERROR "Qt plugin missing: ${SW_QT_PLUGINS}/${p}")
  endif()
  get_filename_component(kind "${p}" DIRECTORY)
  file(MAKE_DIRECTORY "${plugins}/${kind}")
  file(COPY_FILE "${SW_QT_PLUGINS}/${p}" "${plugins}/${p}")
  list(APPEND modules "${plugins}/${p}")
endforeach()

file(GLOB macos_files "${contents}/MacOS/*")
set(executables)
set(libraries)
foreach(f IN LISTS macos_files)
  sw_is_elf("${f}" elf)
  if(NOT elf)
    continue()
  endif()
  if(f MATCHES "\\.so$")
    list(APPEND libraries "${f}")
  else()
    list(APPEND executables "${f}")
  endif()
endforeach()

set(opened)
foreach(lib IN LISTS SW_RUNTIME_OPENED)
  if(NOT EXISTS "${lib}")
    message(FATAL_ERROR "library opened at run time not found: ${lib}")
  endif()
  list(APPEND opened "${lib}")
endforeach()

file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES ${executables}
  LIBRARIES ${libraries} ${opened}
  MODULES ${modules}
  DIRECTORIES "${contents}/MacOS"
  RESOLVED_DEPENDENCIES_VAR resolved
  UNRESOLVED_DEPENDENCIES_VAR unresolved
  CONFLICTING_DEPENDENCIES_PREFIX conflicting
  PRE_EXCLUDE_REGEXES ${base_regexes})
if(unresolved)
  message(FATAL_ERROR "libraries not found for the bundle: ${unresolved}")
endif()
if(conflicting_FILENAMES)
  message(FATAL_ERROR "libraries found in more than one place: ${conflicting_FILENAMES}")
endif()

set(copied 0)
foreach(dep IN LISTS resolved)
  string(FIND "${dep}" "${contents}/" inside)
  if(inside EQUAL 0)
    continue()  # the bundle's own libraries stay in MacOS
  endif()
  get_filename_component(name "${dep}" NAME)
  file(REAL_PATH "${dep}" real)
  file(COPY_FILE "${real}" "${frameworks}/${name}")
  file(CHMOD "${frameworks}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  math(EXPR copied "${copied} + 1")
endforeach()

foreach(lib IN LISTS opened)
  get_filename_component(name "${lib}" NAME)
  file(REAL_PATH "${lib}" real)
  file(COPY_FILE "${real}" "${frameworks}/${name}")
  file(CHMOD "${frameworks}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  math(EXPR copied "${copied} + 1")
endforeach()

function(sw_set_runpath file runpath)
  execute_process(COMMAND "${SW_PATCHELF}" --set-rpath "${runpath}" "${file}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "patchelf failed on ${file}: ${err}")
  endif()
endfunction()

foreach(f IN LISTS executables libraries)
  sw_set_runpath("${f}" "\$ORIGIN:\$ORIGIN/../Frameworks")
endforeach()
file(GLOB framework_files "${frameworks}/*")
foreach(f IN LISTS framework_files)
  sw_set_runpath("${f}" "\$ORIGIN")
endforeach()
foreach(f IN LISTS modules)
  sw_set_runpath("${f}" "\$ORIGIN/../../Frameworks")
endforeach()

# Qt reads qt.conf from the program's folder; the prefix is relative to that folder, so every
# Qt path (plugins, libraries, translations, data) lies inside Contents.
file(WRITE "${contents}/MacOS/qt.conf"
  "[Paths]\nPrefix = ..\nLibraries = Frameworks\nPlugins = PlugIns\n")

list(LENGTH modules nplugins)
message(STATUS "Bundle self-contained: ${copied} libraries in Frameworks, ${nplugins} Qt plugins")
