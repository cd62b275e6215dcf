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
  # What the player's system provides is listed in host-libraries; the web
  # engine's helper programs lie in the engine's own directory.
  set(dir ${CMAKE_SOURCE_DIR}/packaging)
  set(appdir ${CMAKE_BINARY_DIR}/appdirs/${program}.AppDir)
  add_custom_command(OUTPUT ${output}
    COMMAND bash ${dir}/make-appdir --program $<TARGET_FILE:${program}> --appdir ${appdir}
            --version ${version} --icon ${dir}/icons/128x128.png
            --host-libraries ${dir}/host-libraries --engine-directory ${WEBKIT_LIBDIR}/webkit2gtk-4.0
            --apprun $<TARGET_FILE:ardovane-apprun>
    COMMAND bash ${dir}/pack-appimage $<TARGET_FILE:ardovane-appimage-runtime> ${appdir} ${output} ${version}
    DEPENDS ${program} ardovane-appimage-runtime ardovane-apprun ${dir}/make-appdir ${dir}/pack-appimage
            ${dir}/host-libraries ${dir}/rewrite-engine-path ${dir}/start-order.sort ${CMAKE_SOURCE_DIR}/tools/program-version
    COMMENT "Packing ${output}"
    VERBATIM)
  add_custom_target(appimage-${program} ALL DEPENDS ${output})
endfunction()
