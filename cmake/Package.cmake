# Installs the header, the finisher and update_finisherConfig.cmake, so that a project can
#   find_package(update_finisher 1.0 CONFIG REQUIRED)
# and use update_finisher::header and update_finisher::finisher.
include(CMakePackageConfigHelpers)

set(UPDATE_FINISHER_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/update_finisher)

install(FILES ${PROJECT_SOURCE_DIR}/include/update_finisher.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS update_finisher_header EXPORT update_finisherTargets)
if(TARGET update-finisher)
  install(TARGETS update-finisher EXPORT update_finisherTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(EXPORT update_finisherTargets NAMESPACE update_finisher:: DESTINATION ${UPDATE_FINISHER_PACKAGE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/update_finisherConfig.cmake.in
  ${PROJECT_BINARY_DIR}/update_finisherConfig.cmake
  INSTALL_DESTINATION ${UPDATE_FINISHER_PACKAGE_DIR})
# A 1.x finisher takes what a 1.y program hands over: the command line and exit codes hold
# within a major version. The finisher is one x64 file whatever the consumer's own bitness.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/update_finisherConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/update_finisherConfig.cmake ${PROJECT_BINARY_DIR}/update_finisherConfigVersion.cmake
  DESTINATION ${UPDATE_FINISHER_PACKAGE_DIR})
