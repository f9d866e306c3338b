# update_finisher as the release zip holds it: update_finisher::header (the hand-over header) and
# update_finisher::finisher (update-finisher.exe, to copy beside the program:
# $<TARGET_FILE:update_finisher::finisher>). Nothing to build: point update_finisher_DIR at this
# folder, or unpack the zip with FetchContent (see README.txt).
get_filename_component(_update_finisher_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT TARGET update_finisher::header)
  add_library(update_finisher::header INTERFACE IMPORTED)
  # A new update-finisher.exe's signature and owner are checked; the finisher beside the program
  # is known by its version record.
  set_target_properties(update_finisher::header PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_update_finisher_root}/include"
    INTERFACE_LINK_LIBRARIES "crypt32;wintrust;version;advapi32")
endif()
if(NOT TARGET update_finisher::finisher)
  add_executable(update_finisher::finisher IMPORTED)
  set_target_properties(update_finisher::finisher PROPERTIES IMPORTED_LOCATION "${_update_finisher_root}/update-finisher.exe")
endif()
unset(_update_finisher_root)
set(update_finisher_header_FOUND TRUE)
set(update_finisher_finisher_FOUND TRUE)
