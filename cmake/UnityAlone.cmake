# A source file whose head says "// Unity: alone", and why, stays a unit of
# its own in a unity build.
function(corv_keep_alone_files)
  foreach(src ${ARGN})
    file(STRINGS ${src} _alone REGEX "^// Unity: alone" LIMIT_COUNT 1)
    if(_alone)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
