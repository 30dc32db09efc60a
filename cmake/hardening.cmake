# Hardening flags for what we ship: fortified libc calls, stack protector and
# stack-clash protection, position-independent executables, and full RELRO
# with immediate binding, so that the GOT is read-only for the whole run.
#
# Included at the end of the top-level CMakeLists.txt (by packaging.cmake),
# after every directory has made its targets, so the flags are added to each
# target here rather than to the directories before they are read. The
# sanitizer and fuzzing builds are left as they are: their runtimes intercept
# the same libc calls that fortification replaces. -DHARDENING=OFF turns the
# flags off for a build that wants none of them.
option(HARDENING "Build with hardening flags (fortify, stack protector, PIE, RELRO, bind now)" ON)

include(CheckPIESupported)

# Every target that the build makes, in this directory and below it.
function(morvix_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    morvix_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

if(HARDENING AND SANITIZE STREQUAL "" AND NOT FUZZ)
  check_pie_supported(LANGUAGES CXX)
  # _FORTIFY_SOURCE only works with optimisation: a Debug build (-O0) gets
  # the rest of the flags without it.
  set(morvix_harden_compile
      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>
      -fstack-protector-strong -fstack-clash-protection)
  set(morvix_harden_link -Wl,-z,relro -Wl,-z,now)
  morvix_collect_targets(${CMAKE_SOURCE_DIR} all_targets)
  foreach(t ${all_targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$")
      set_property(TARGET ${t} PROPERTY POSITION_INDEPENDENT_CODE ON)
      target_compile_options(${t} PRIVATE ${morvix_harden_compile})
    endif()
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      target_link_options(${t} PRIVATE ${morvix_harden_link})
    endif()
  endforeach()
endif()
