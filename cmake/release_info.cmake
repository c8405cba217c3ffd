# What a binary says about itself: the project version (set once, in the
# top-level project() call), the commit it was built from, and the time of
# that commit, used wherever a build would otherwise take the clock.
#
# Sets TESSVIK_SOURCE_COMMIT (empty outside a git checkout; the commit with
# "-modified" after it when the tree has changes not committed, tracked or
# new, or in files git status is told to pass over, so that no binary claims
# to be a commit it is not),
# TESSVIK_SOURCE_EPOCH (seconds; SOURCE_DATE_EPOCH wins when set) and
# TESSVIK_BUILD_COMMENT, and gives tessvik_add_version_resource() to the
# Windows builds.

set(TESSVIK_PRODUCT_NAME "Tessvik receipt printer ports")
set(TESSVIK_COMPANY "Tessvik project")
set(TESSVIK_COPYRIGHT "Copyright (C) the Tessvik project")

find_package(Git QUIET)
set(TESSVIK_SOURCE_COMMIT "")
set(TESSVIK_SOURCE_EPOCH "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _commit
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _status)
  if(_status EQUAL 0)
    set(TESSVIK_SOURCE_COMMIT ${_commit})
    # Checked at every configure (scripts/build_all.sh configures each time).
    # git status and the files it is told to pass over (--assume-unchanged,
    # --skip-worktree), whose content is compared with the commit's.
    find_program(TESSVIK_BASH bash REQUIRED)
    execute_process(COMMAND ${TESSVIK_BASH} ${PROJECT_SOURCE_DIR}/scripts/uncommitted_changes.sh ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE _changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0 OR NOT _changes STREQUAL "")
      set(TESSVIK_SOURCE_COMMIT "${_commit}-modified")
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE TESSVIK_SOURCE_EPOCH
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # A new commit configures again, so the commit in the binaries is never stale.
    foreach(_ref HEAD logs/HEAD)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${_ref}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _path
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      get_filename_component(_path "${_path}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
      if(EXISTS "${_path}")
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_path}")
      endif()
    endforeach()
  endif()
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(TESSVIK_SOURCE_EPOCH $ENV{SOURCE_DATE_EPOCH})
endif()
if(TESSVIK_SOURCE_COMMIT)
  set(TESSVIK_BUILD_COMMENT "Built from commit ${TESSVIK_SOURCE_COMMIT}")
else()
  set(TESSVIK_BUILD_COMMENT "Built outside a git checkout")
endif()
message(STATUS "Tessvik ${PROJECT_VERSION}: ${TESSVIK_BUILD_COMMENT}")

# tessvik_add_version_resource(TARGET FILENAME DESCRIPTION [MANIFEST])
# Compiles a VERSIONINFO resource (and, with MANIFEST, the application
# manifest as resource 1) into TARGET.
function(tessvik_add_version_resource target filename description)
  set(TESSVIK_RC_FILENAME ${filename})
  set(TESSVIK_RC_DESCRIPTION ${description})
  get_filename_component(TESSVIK_RC_INTERNAL_NAME ${filename} NAME_WE)
  set(TESSVIK_RC_VERSION_COMMAS
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "SHARED_LIBRARY")
    set(TESSVIK_RC_FILETYPE VFT_DLL)
  else()
    set(TESSVIK_RC_FILETYPE VFT_APP)
  endif()
  set(TESSVIK_RC_MANIFEST_LINE "")
  if(ARGN STREQUAL "MANIFEST")
    # 1 = CREATEPROCESS_MANIFEST_RESOURCE_ID, 24 = RT_MANIFEST
    set(TESSVIK_RC_MANIFEST_LINE
      "1 24 \"${PROJECT_SOURCE_DIR}/cmake/windows_resources/app.manifest\"")
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows_resources/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  if(ARGN STREQUAL "MANIFEST")
    set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS
      ${PROJECT_SOURCE_DIR}/cmake/windows_resources/app.manifest)
  endif()
endfunction()
