# ardovane_appimage(<program target> <version> <output file>): packs the program
# into an AppImage at <output file> (relative: in the build directory) with the
# runtime of packaging/runtime. Defines the target appimage-<program target>,
# part of the default build. Any directory may include this file and call the
# function, also before packaging/ itself has been read.
include_guard(GLOBAL)

function(ardovane_appimage program version output)
  if(NOT IS_ABSOLUTE "${output}")
    set(output ${CMAKE_BINARY_DIR}/${output})
  endif()
  # The host's GTK/WebKitGTK stack is named by its libraries; make-appdir keeps
  # everything that stack loads on the host and bundles the rest.
  set(references)
  foreach(library IN LISTS WEBKIT_LINK_LIBRARIES GTK_LINK_LIBRARIES)
    if(IS_ABSOLUTE "${library}" AND EXISTS "${library}")
      list(APPEND references --host-reference ${library})
    endif()
  endforeach()
  set(dir ${CMAKE_SOURCE_DIR}/packaging)
  set(appdir ${CMAKE_BINARY_DIR}/appdirs/${program}.AppDir)
  add_custom_command(OUTPUT ${output}
    COMMAND bash ${dir}/make-appdir --program $<TARGET_FILE:${program}> --appdir ${appdir}
            --version ${version} --icon ${dir}/icons/128x128.png ${references}
    COMMAND bash ${dir}/pack-appimage $<TARGET_FILE:ardovane-appimage-runtime> ${appdir} ${output} ${version}
    DEPENDS ${program} ardovane-appimage-runtime ${dir}/make-appdir ${dir}/pack-appimage
            ${CMAKE_SOURCE_DIR}/tools/program-version
    COMMENT "Packing ${output}"
    VERBATIM)
  add_custom_target(appimage-${program} ALL DEPENDS ${output})
endfunction()
